// The byte pattern the huge-page programs write over a mapping and read
// back: byte i holds the low 8 bits of i.
#pragma once

#include <stddef.h>

void mm_pattern_fill(void *addr, size_t len);
// The offset of the first byte that differs from the pattern, or len when
// every byte matches.
size_t mm_pattern_check(const void *addr, size_t len);
