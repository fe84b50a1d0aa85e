/*
 * Layout of interp_redirect_stub.
 *
 * The stock layout puts the interpreter path right behind the program
 * headers. A loader that redirects "$ORIGIN/redirect_interp" is meant to
 * find it page-aligned instead, at file offset and address 0x1000, at the
 * head of its own read-only segment. So the code goes first, in the
 * segment that also maps the ELF and program headers, and every program
 * header is named here, which fixes their order as well.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)

PHDRS
{
	phdr		PT_PHDR PHDRS FLAGS(4);
	interp		PT_INTERP FLAGS(4);
	text		PT_LOAD FILEHDR PHDRS FLAGS(5);
	rodata		PT_LOAD FLAGS(4);
	data		PT_LOAD FLAGS(6);
	dynamic		PT_DYNAMIC FLAGS(6);
	note_property	PT_NOTE FLAGS(4);
	note_build_id	PT_NOTE FLAGS(4);
	note_abi_tag	PT_NOTE FLAGS(4);
	gnu_property	0x6474e553 FLAGS(4);	/* PT_GNU_PROPERTY */
	eh_frame_hdr	PT_GNU_EH_FRAME FLAGS(4);
	stack		PT_GNU_STACK FLAGS(6);
	relro		PT_GNU_RELRO FLAGS(4);
}

SECTIONS
{
	. = SIZEOF_HEADERS;
	.init		: { KEEP(*(SORT_NONE(.init))) } :text
	.plt		: { *(.plt) *(.iplt) } :text
	.plt.got	: { *(.plt.got) } :text
	.plt.sec	: { *(.plt.sec) } :text
	.text		: {
		*(.text.unlikely .text.*_unlikely .text.unlikely.*)
		*(.text.exit .text.exit.*)
		*(.text.startup .text.startup.*)
		*(.text.hot .text.hot.*)
		*(.text .stub .text.*)
	} :text
	.fini		: { KEEP(*(SORT_NONE(.fini))) } :text

	/* Everything above must fit in front of the interpreter's page. */
	ASSERT(. <= 0x1000, "interp_redirect_stub: code does not fit below 0x1000")
	. = 0x1000;
	.interp		: { *(.interp) } :rodata :interp
	.gnu.hash	: { *(.gnu.hash) } :rodata
	.hash		: { *(.hash) } :rodata
	.dynsym		: { *(.dynsym) } :rodata
	.dynstr		: { *(.dynstr) } :rodata
	.gnu.version	: { *(.gnu.version) } :rodata
	.gnu.version_d	: { *(.gnu.version_d) } :rodata
	.gnu.version_r	: { *(.gnu.version_r) } :rodata
	.rela.dyn	: { *(.rela.init) *(.rela.text .rela.text.*) *(.rela.fini)
			    *(.rela.rodata .rela.rodata.*) *(.rela.data .rela.data.*)
			    *(.rela.tdata .rela.tdata.*) *(.rela.tbss .rela.tbss.*)
			    *(.rela.got) *(.rela.bss .rela.bss.*) *(.rela.ifunc) } :rodata
	.rela.plt	: { *(.rela.plt) *(.rela.iplt) } :rodata
	.relr.dyn	: { *(.relr.dyn) } :rodata
	.rodata		: { *(.rodata .rodata.*) } :rodata
	.rodata1	: { *(.rodata1) } :rodata
	.eh_frame_hdr	: { *(.eh_frame_hdr) } :rodata :eh_frame_hdr
	.eh_frame	: { KEEP(*(.eh_frame)) *(.eh_frame.*) } :rodata
	.gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) } :rodata
	.note.gnu.property : { *(.note.gnu.property) } :rodata :note_property :gnu_property
	.note.gnu.build-id : { *(.note.gnu.build-id) } :rodata :note_build_id
	.note.ABI-tag	: { *(.note.ABI-tag) } :rodata :note_abi_tag

	/* Read-write data, its relocated head protected once bound (NOW). */
	. = DATA_SEGMENT_ALIGN(0x1000, 0x1000);
	.tdata		: { *(.tdata .tdata.*) } :data
	.tbss		: { *(.tbss .tbss.*) *(.tcommon) } :data
	.preinit_array	: {
		PROVIDE_HIDDEN(__preinit_array_start = .);
		KEEP(*(.preinit_array))
		PROVIDE_HIDDEN(__preinit_array_end = .);
	} :data
	.init_array	: {
		PROVIDE_HIDDEN(__init_array_start = .);
		KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
		KEEP(*(.init_array))
		PROVIDE_HIDDEN(__init_array_end = .);
	} :data
	.fini_array	: {
		PROVIDE_HIDDEN(__fini_array_start = .);
		KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
		KEEP(*(.fini_array))
		PROVIDE_HIDDEN(__fini_array_end = .);
	} :data
	.data.rel.ro	: { *(.data.rel.ro.local*) *(.data.rel.ro .data.rel.ro.*) } :data
	.dynamic	: { *(.dynamic) } :data :dynamic
	.got		: { *(.got.plt) *(.igot.plt) *(.got) *(.igot) } :data
	. = DATA_SEGMENT_RELRO_END(0, .);
	.data		: { *(.data .data.*) } :data
	_edata = .;
	PROVIDE(edata = .);
	__bss_start = .;
	.bss		: { *(.dynbss) *(.bss .bss.*) *(COMMON) } :data
	_end = .;
	PROVIDE(end = .);
	. = DATA_SEGMENT_END(.);

	/DISCARD/	: { *(.note.GNU-stack) *(.gnu_debuglink) }
}
