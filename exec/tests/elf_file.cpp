/*
 * Loads a whole ELF file into memory, copies its tables out into typed vectors and answers lookups
 * from them. elf_file_read has to succeed first; the lookups then go from a dynamic tag to a
 * virtual address, through the PT_LOAD segments to a file offset, and from there to the bytes.
 */
#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

template <typename T>
bool read_record(const std::vector<unsigned char> &bytes, uint64_t offset, T *out)
{
	// Comparing with the bytes that remain, instead of adding offset and size, keeps a huge offset
	// from wrapping around and passing.
	if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
		return false;
	memcpy(out, bytes.data() + offset, sizeof(T));
	return true;
}

template <typename T>
bool read_table(const std::vector<unsigned char> &bytes, uint64_t offset, uint64_t count,
		uint64_t entry_size, std::vector<T> *out)
{
	// A stride larger than T is accepted and its extra bytes are skipped. With a count of 0 the
	// stride is not looked at.
	if (count && entry_size < sizeof(T))
		return false;
	for (uint64_t i = 0; i < count; i++) {
		T record;
		if (!read_record(bytes, offset + i * entry_size, &record))
			return false;
		out->push_back(record);
	}
	return true;
}

} // namespace

std::optional<std::string_view> elf_file_bytes(const elf_file &elf, uint64_t offset, uint64_t size)
{
	if (offset > elf.bytes.size() || elf.bytes.size() - offset < size)
		return std::nullopt;
	return std::string_view(reinterpret_cast<const char *>(elf.bytes.data()) + offset, size);
}

std::optional<uint64_t> elf_file_offset_of(const elf_file &elf, uint64_t vaddr)
{
	// The bound is p_filesz, not p_memsz: an address in the zero-filled tail of a segment has no
	// bytes in the file.
	for (const Elf64_Phdr &p : elf.segments)
		if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz)
			return p.p_offset + (vaddr - p.p_vaddr);
	return std::nullopt;
}

std::optional<std::string> elf_file_string_at(const elf_file &elf, uint64_t vaddr)
{
	auto offset = elf_file_offset_of(elf, vaddr);
	if (!offset)
		return std::nullopt;
	auto rest = elf_file_bytes(elf, *offset, elf.bytes.size() - *offset);
	size_t end = rest->find('\0');
	if (end == std::string_view::npos)
		return std::nullopt;
	return std::string(rest->substr(0, end));
}

std::vector<uint64_t> elf_file_dynamic_values(const elf_file &elf, int64_t tag)
{
	std::vector<uint64_t> values;
	for (const Elf64_Dyn &d : elf.dynamic)
		if (d.d_tag == tag)
			values.push_back(d.d_un.d_val);
	return values;
}

std::vector<std::string> elf_file_needed(const elf_file &elf)
{
	std::vector<std::string> names;
	auto strtab = elf_file_dynamic_values(elf, DT_STRTAB);
	// The DT_NEEDED values are offsets into this table, so without exactly one table there is no
	// base to add them to. The empty result then looks the same as that of a file which needs no
	// library.
	if (strtab.size() != 1)
		return names;
	for (uint64_t at : elf_file_dynamic_values(elf, DT_NEEDED))
		names.push_back(elf_file_string_at(elf, strtab[0] + at).value_or("?"));
	return names;
}

// The tables are appended to while bytes is replaced, so elf should be a fresh object on each
// call. After an error it keeps whatever was parsed up to that point.
std::string elf_file_read(const std::string &path, elf_file *elf)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return "cannot open " + path;
	elf->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

	Elf64_Ehdr &h = elf->header;
	if (!read_record(elf->bytes, 0, &h) || memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
		return path + " is not an ELF file";
	if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB)
		return path + " is not 64-bit little-endian ELF";
	if (!read_table(elf->bytes, h.e_phoff, h.e_phnum, h.e_phentsize, &elf->segments))
		return path + ": program headers outside the file";

	std::vector<Elf64_Shdr> shdrs;
	if (!read_table(elf->bytes, h.e_shoff, h.e_shnum, h.e_shentsize, &shdrs))
		return path + ": section headers outside the file";
	const Elf64_Shdr *names = h.e_shstrndx < shdrs.size() ? &shdrs[h.e_shstrndx] : nullptr;
	for (const Elf64_Shdr &s : shdrs) {
		std::string name;
		// A name that cannot be read stays empty and the section is still recorded.
		if (names && s.sh_name < names->sh_size) {
			auto text = elf_file_bytes(*elf, names->sh_offset + s.sh_name,
						   names->sh_size - s.sh_name);
			if (text)
				name = std::string(text->substr(0, text->find('\0')));
		}
		elf->sections.push_back({name, s});
	}

	for (const Elf64_Phdr &p : elf->segments) {
		if (p.p_type != PT_DYNAMIC)
			continue;
		std::vector<Elf64_Dyn> entries;
		if (!read_table(elf->bytes, p.p_offset, p.p_filesz / sizeof(Elf64_Dyn),
				sizeof(Elf64_Dyn), &entries))
			return path + ": dynamic section outside the file";
		for (const Elf64_Dyn &d : entries) {
			if (d.d_tag == DT_NULL)
				break;
			elf->dynamic.push_back(d);
		}
	}
	return "";
}
