// The interpreter a 64-bit ELF program names in its PT_INTERP header.
#pragma once

#include <string>

// The path, or a parenthesised account of why there is none.
std::string elf_read_interp(const std::string &path);
