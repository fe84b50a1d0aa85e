// The ELF layout of both payloads, read from the files the build made.
// A loader test relies on these layouts (fixed addresses, header order,
// where the interpreter path sits), so a toolchain default that drifts
// must show here rather than as a puzzling loader failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elf_file.h"

namespace {

constexpr uint64_t probe_base = 0x400000;
constexpr uint64_t probe_limit = 0x500000;
// The end of the window in which exec_identity_probe accepts its own addresses: 0x400000 +
// 0x1000000.
constexpr uint64_t image_window_end = 0x1400000;
// The path has 23 characters and the zero makes 24. The length is spelled out because a view built
// from the bare literal would stop before the zero.
constexpr std::string_view interp_path {"$ORIGIN/redirect_interp", 24}; // with its zero

std::string bin(const char *name)
{
	return std::string(PLEX_BIN) + "/" + name;
}

std::vector<Elf64_Phdr> segments_of(const elf_file &elf, uint32_t type)
{
	std::vector<Elf64_Phdr> out;
	std::copy_if(elf.segments.begin(), elf.segments.end(), std::back_inserter(out),
		     [type](const Elf64_Phdr &p) { return p.p_type == type; });
	return out;
}

// Besides lying within the outer address range, the inner segment must keep the same distance from
// the outer start in the file as in memory. Otherwise the two headers would give different file
// bytes for one address. The subtractions are unsigned, so for an inner segment that starts
// earlier they wrap alike on both sides.
bool inside(const Elf64_Phdr &inner, const Elf64_Phdr &outer)
{
	return inner.p_vaddr >= outer.p_vaddr &&
	       inner.p_vaddr + inner.p_memsz <= outer.p_vaddr + outer.p_memsz &&
	       inner.p_offset - outer.p_offset == inner.p_vaddr - outer.p_vaddr;
}

// Sections that occupy memory within a segment, in address order.
std::vector<std::string> sections_in(const elf_file &elf, const Elf64_Phdr &segment)
{
	// These point into elf.sections, so the vector must not change while they are in use.
	std::vector<const elf_section *> found;
	for (const elf_section &s : elf.sections)
		if ((s.header.sh_flags & SHF_ALLOC) && s.header.sh_size &&
		    s.header.sh_addr >= segment.p_vaddr &&
		    s.header.sh_addr + s.header.sh_size <= segment.p_vaddr + segment.p_memsz)
			found.push_back(&s);
	// Sections at the same address keep their order from the section table, which makes the
	// resulting list repeatable.
	std::stable_sort(found.begin(), found.end(),
			 [](auto *a, auto *b) { return a->header.sh_addr < b->header.sh_addr; });
	std::vector<std::string> names;
	for (auto *s : found)
		names.push_back(s->name);
	return names;
}

// GoogleTest builds a new fixture object for each test, so elf starts empty every time, as
// elf_file_read needs. A failed assertion in SetUp keeps the test body from running on a half-read
// file.
class probe_layout : public testing::Test {
protected:
	void SetUp() override
	{
		std::string why = elf_file_read(bin("exec_identity_probe"), &elf);
		ASSERT_EQ(why, "");
	}
	elf_file elf;
};

TEST_F(probe_layout, is_a_static_x86_64_executable)
{
	EXPECT_EQ(elf.header.e_machine, EM_X86_64);
	EXPECT_EQ(elf.header.e_type, ET_EXEC) << "position-independent or not an executable";
	EXPECT_TRUE(segments_of(elf, PT_INTERP).empty());
	EXPECT_TRUE(segments_of(elf, PT_DYNAMIC).empty());
	EXPECT_TRUE(elf.dynamic.empty());
}

TEST_F(probe_layout, headers_head_the_first_segment_at_the_base)
{
	auto loads = segments_of(elf, PT_LOAD);
	ASSERT_FALSE(loads.empty());
	const Elf64_Phdr &first = loads[0];
	EXPECT_EQ(first.p_vaddr, probe_base);
	EXPECT_EQ(first.p_offset, 0u);
	// What the kernel will report as AT_PHDR.
	EXPECT_EQ(first.p_vaddr + elf.header.e_phoff, probe_base + 0x40);
	// Both factors are 16 bits wide and would be multiplied as int; the cast moves the product to
	// 64 bits.
	uint64_t headers_end = elf.header.e_phoff +
			       uint64_t(elf.header.e_phnum) * elf.header.e_phentsize;
	// The program headers must be loaded along with the first segment, or the address reported for
	// them would point at nothing.
	EXPECT_LE(headers_end, first.p_filesz);
}

TEST_F(probe_layout, segments_are_headers_code_rodata_data_in_that_order)
{
	std::vector<uint32_t> flags;
	for (const Elf64_Phdr &p : segments_of(elf, PT_LOAD))
		flags.push_back(p.p_flags);
	// The whole list is compared, so an extra, missing or merged segment fails here as well as a
	// wrong permission.
	std::vector<uint32_t> expected = {PF_R, PF_R | PF_X, PF_R, PF_R | PF_W};
	EXPECT_EQ(flags, expected);

	auto loads = segments_of(elf, PT_LOAD);
	for (size_t i = 1; i < loads.size(); i++)
		EXPECT_GE(loads[i].p_vaddr, loads[i - 1].p_vaddr + loads[i - 1].p_memsz)
			<< "segment " << i;
	// The expectations above let the test run on after a failure. This assertion stops it before
	// loads[1] is used on a shorter list.
	ASSERT_EQ(loads.size(), 4u);
	uint64_t entry = elf.header.e_entry;
	EXPECT_TRUE(entry >= loads[1].p_vaddr && entry < loads[1].p_vaddr + loads[1].p_filesz)
		<< "entry 0x" << std::hex << entry << " is not in the code segment";
}

TEST_F(probe_layout, has_tls_and_a_stack_that_cannot_execute)
{
	auto tls = segments_of(elf, PT_TLS);
	ASSERT_EQ(tls.size(), 1u);
	auto loads = segments_of(elf, PT_LOAD);
	ASSERT_FALSE(loads.empty());
	// Initial thread data must lie in the last, writable segment. Without any initial bytes
	// (p_filesz 0) there is nothing to place, so containment is not demanded.
	EXPECT_TRUE(inside(tls[0], loads.back()) || tls[0].p_filesz == 0);

	auto stack = segments_of(elf, PT_GNU_STACK);
	ASSERT_EQ(stack.size(), 1u);
	EXPECT_EQ(stack[0].p_flags, uint32_t(PF_R | PF_W));
}

TEST_F(probe_layout, whole_image_ends_below_0x500000)
{
	for (const Elf64_Phdr &p : segments_of(elf, PT_LOAD)) {
		EXPECT_GE(p.p_vaddr, probe_base);
		EXPECT_LE(p.p_vaddr + p.p_memsz, probe_limit)
			<< "segment at 0x" << std::hex << p.p_vaddr << " runs to 0x"
			<< p.p_vaddr + p.p_memsz;
	}
	// Ties the two limits together at compile time: an image that ends by 0x500000 also ends
	// inside the window that the probe checks at run time.
	static_assert(probe_limit < image_window_end);
}

class stub_layout : public testing::Test {
protected:
	void SetUp() override
	{
		std::string why = elf_file_read(bin("interp_redirect_stub"), &elf);
		ASSERT_EQ(why, "");
		loads = segments_of(elf, PT_LOAD);
		// Asserted here so that the tests below can index loads[0] to loads[2] without a check of
		// their own.
		ASSERT_EQ(loads.size(), 3u);
	}
	elf_file elf;
	std::vector<Elf64_Phdr> loads;
};

TEST_F(stub_layout, is_a_pie_bound_now_against_the_c_library)
{
	EXPECT_EQ(elf.header.e_machine, EM_X86_64);
	EXPECT_EQ(elf.header.e_type, ET_DYN);
	auto flags = elf_file_dynamic_values(elf, DT_FLAGS);
	ASSERT_EQ(flags.size(), 1u);
	// The flags are tested bit by bit, since other bits may be set too, while the list of needed
	// libraries has to match exactly.
	EXPECT_TRUE(flags[0] & DF_BIND_NOW);
	auto flags_1 = elf_file_dynamic_values(elf, DT_FLAGS_1);
	ASSERT_EQ(flags_1.size(), 1u);
	EXPECT_TRUE(flags_1[0] & DF_1_PIE);
	EXPECT_TRUE(flags_1[0] & DF_1_NOW);
	EXPECT_EQ(elf_file_needed(elf), std::vector<std::string> {"libc.so.6"});
}

TEST_F(stub_layout, program_headers_come_in_the_agreed_order)
{
	std::vector<uint32_t> types;
	for (const Elf64_Phdr &p : elf.segments)
		types.push_back(p.p_type);
	std::vector<uint32_t> expected = {
		PT_PHDR,         PT_INTERP,    PT_LOAD,      PT_LOAD, PT_LOAD,
		PT_DYNAMIC,      PT_NOTE,      PT_NOTE,      PT_NOTE, PT_GNU_PROPERTY,
		PT_GNU_EH_FRAME, PT_GNU_STACK, PT_GNU_RELRO,
	};
	EXPECT_EQ(types, expected);

	auto phdr = segments_of(elf, PT_PHDR);
	ASSERT_EQ(phdr.size(), 1u);
	// PT_PHDR must describe the very table that the ELF header announces. With the 13 entries
	// listed above, of 56 bytes each, p_filesz comes to 728.
	EXPECT_EQ(phdr[0].p_offset, elf.header.e_phoff);
	EXPECT_EQ(phdr[0].p_filesz, uint64_t(elf.header.e_phnum) * elf.header.e_phentsize);
}

TEST_F(stub_layout, interpreter_path_sits_alone_at_0x1000)
{
	auto interp = segments_of(elf, PT_INTERP);
	ASSERT_EQ(interp.size(), 1u);
	EXPECT_EQ(interp[0].p_offset, 0x1000u);
	EXPECT_EQ(interp[0].p_vaddr, 0x1000u);
	EXPECT_EQ(interp[0].p_filesz, interp_path.size());
	// The size includes the terminating zero, so a path stored without it fails this comparison.
	auto bytes = elf_file_bytes(elf, interp[0].p_offset, interp[0].p_filesz);
	ASSERT_TRUE(bytes);
	EXPECT_EQ(*bytes, interp_path);
	EXPECT_TRUE(inside(interp[0], loads[1]));
}

TEST_F(stub_layout, first_segment_holds_headers_and_code)
{
	const Elf64_Phdr &text = loads[0];
	EXPECT_EQ(text.p_flags, uint32_t(PF_R | PF_X));
	EXPECT_EQ(text.p_offset, 0u);
	EXPECT_EQ(text.p_vaddr, 0u);
	uint64_t headers_end = elf.header.e_phoff +
			       uint64_t(elf.header.e_phnum) * elf.header.e_phentsize;
	EXPECT_LE(headers_end, text.p_filesz);
	// The entry is a virtual address, but as this segment starts at address 0 and offset 0 it can
	// be compared with file sizes directly.
	EXPECT_LT(elf.header.e_entry, text.p_filesz);
	EXPECT_GE(elf.header.e_entry, headers_end);
	auto names = sections_in(elf, text);
	EXPECT_NE(std::find(names.begin(), names.end(), ".text"), names.end());
	// The linker script has to keep the path out of this segment; it belongs at the start of the
	// next one.
	EXPECT_EQ(std::find(names.begin(), names.end(), ".interp"), names.end());
}

TEST_F(stub_layout, second_segment_begins_with_the_path_then_tables_then_notes)
{
	const Elf64_Phdr &rodata = loads[1];
	EXPECT_EQ(rodata.p_flags, uint32_t(PF_R));
	EXPECT_EQ(rodata.p_offset, 0x1000u);
	EXPECT_EQ(rodata.p_vaddr, 0x1000u);

	auto names = sections_in(elf, rodata);
	ASSERT_FALSE(names.empty());
	EXPECT_EQ(names.front(), ".interp");
	// These follow one another in this order, whatever else lies between.
	std::vector<std::string> in_order = {
		".interp",       ".dynsym",   ".gnu.version",       ".rela.dyn",
		".eh_frame_hdr", ".eh_frame", ".note.gnu.property", ".note.gnu.build-id",
		".note.ABI-tag"};
	// Each search starts where the previous name was found, so a name that occurs only earlier in
	// the list counts as missing. Other sections in between are passed over.
	auto at = names.begin();
	for (const std::string &name : in_order) {
		at = std::find(at, names.end(), name);
		EXPECT_NE(at, names.end()) << name << " missing or out of order";
		// Once the end is reached every later search would fail too; stopping leaves one message,
		// for the first name that is out of place.
		if (at == names.end())
			break;
	}

	// A type with no segment would pass this loop unnoticed. That each of them is present is
	// settled by the test of the program header order.
	for (uint32_t type :
	     {uint32_t(PT_NOTE), uint32_t(PT_GNU_PROPERTY), uint32_t(PT_GNU_EH_FRAME)})
		for (const Elf64_Phdr &p : segments_of(elf, type))
			EXPECT_TRUE(inside(p, rodata)) << "segment type 0x" << std::hex << type;
}

TEST_F(stub_layout, data_segment_holds_dynamic_and_relro)
{
	const Elf64_Phdr &data = loads[2];
	EXPECT_EQ(data.p_flags, uint32_t(PF_R | PF_W));
	// Greater is allowed as well as equal, so alignment padding may lie between the two segments.
	EXPECT_GE(data.p_vaddr, loads[1].p_vaddr + loads[1].p_memsz);
	for (uint32_t type : {uint32_t(PT_DYNAMIC), uint32_t(PT_GNU_RELRO)}) {
		auto found = segments_of(elf, type);
		ASSERT_EQ(found.size(), 1u);
		EXPECT_TRUE(inside(found[0], data)) << "segment type 0x" << std::hex << type;
	}
	auto stack = segments_of(elf, PT_GNU_STACK);
	ASSERT_EQ(stack.size(), 1u);
	EXPECT_EQ(stack[0].p_flags, uint32_t(PF_R | PF_W));
}

} // namespace
