// A small reader of 64-bit ELF files, enough to check the layout our
// payloads are linked with: header, program headers, section headers and
// the dynamic section. Every table is bounds-checked against the file, so
// a broken build fails a test instead of crashing it.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct elf_section {
	std::string name;
	Elf64_Shdr header;
};

struct elf_file {
	std::vector<unsigned char> bytes;
	Elf64_Ehdr header;
	std::vector<Elf64_Phdr> segments; // in file order
	std::vector<elf_section> sections;
	std::vector<Elf64_Dyn> dynamic; // up to and without DT_NULL
};

// Reads and parses path; returns an empty string or what is wrong.
std::string elf_file_read(const std::string &path, elf_file *elf);

// The file bytes [offset, offset + size), or nothing when out of bounds.
std::optional<std::string_view> elf_file_bytes(const elf_file &elf, uint64_t offset, uint64_t size);

// The file offset of a virtual address that a PT_LOAD maps from the file.
std::optional<uint64_t> elf_file_offset_of(const elf_file &elf, uint64_t vaddr);

// The zero-terminated string at a virtual address.
std::optional<std::string> elf_file_string_at(const elf_file &elf, uint64_t vaddr);

// Values of every dynamic entry with this tag, in order.
std::vector<uint64_t> elf_file_dynamic_values(const elf_file &elf, int64_t tag);

// Names of the DT_NEEDED libraries.
std::vector<std::string> elf_file_needed(const elf_file &elf);
