// Parsers for the text that procfs and sysfs files of the memory
// subsystem show. They are pure functions over a buffer: no file access,
// no allocation, no global state, so they can be fed any bytes at all.
#pragma once

#include <stdint.h>

#include <string_view>

// Leading white space, then decimal digits up to the first non-digit, as
// strtoul does for a file that holds one number. A value that does not fit
// saturates at UINT64_MAX. False when there is no digit.
bool mm_parse_ulong(std::string_view text, uint64_t *value);

// The first line that starts with label, then optional blanks and a
// decimal ("Hugepagesize:       2048 kB", "ksm_zero_pages 12").
bool mm_parse_field(std::string_view text, std::string_view label, uint64_t *value);

// The size in kB of a hugetlb pool directory named "hugepages-<N>kB".
bool mm_parse_pool_dir(std::string_view name, uint64_t *kb);

// The word between "[" and "]" of a THP mode file ("always [madvise]
// never"); false when the text has no bracketed word.
bool mm_parse_bracket_word(std::string_view text, std::string_view *word);

// The text after prefix on the first line starting with prefix in the
// smaps entry of the mapping that starts at addr, without the line end.
// Entries begin with a "start-end ..." line in lower-case hex.
bool mm_parse_smaps_field(std::string_view smaps, uint64_t addr, std::string_view prefix,
			  std::string_view *field);

// The VmFlags field of the smaps entry whose range holds addr. A fresh
// mapping may have merged with a neighbour of the same kind, and then no
// entry starts at its address; the flags of the merged entry are its own.
bool mm_parse_smaps_flags(std::string_view smaps, uint64_t addr, std::string_view *field);

// Whether the space-separated words of a VmFlags field include flag.
bool mm_parse_has_word(std::string_view words, std::string_view flag);
