#include "mm/pattern.h"

#include <stdint.h>
#include <string.h>

#include <array>

// The pattern repeats every 256 bytes, so one cache-resident block of it
// serves every block-aligned offset: the fill becomes block copies and the
// check block compares, both running at the speed of the C library's
// memcpy and memcmp instead of a byte loop. Only a block that differs is
// walked byte by byte, which keeps the reported offset exact.
namespace {

constexpr size_t block_size = 16384; // large enough for the string-copy instructions
static_assert(block_size % 256 == 0);

constexpr auto make_block()
{
	std::array<unsigned char, block_size> b {};
	for (size_t i = 0; i < block_size; i++)
		b[i] = i & 0xff;
	return b;
}

alignas(64) constexpr auto block = make_block();

} // namespace

void mm_pattern_fill(void *addr, size_t len)
{
	auto *p = static_cast<unsigned char *>(addr);
	size_t off = 0;
	for (; len - off >= block_size; off += block_size)
		memcpy(p + off, block.data(), block_size);
	memcpy(p + off, block.data(), len - off);
}

size_t mm_pattern_check(const void *addr, size_t len)
{
	const auto *p = static_cast<const unsigned char *>(addr);
	for (size_t off = 0; off < len; off += block_size) {
		size_t n = len - off < block_size ? len - off : block_size;
		if (memcmp(p + off, block.data(), n) == 0)
			continue;
		for (size_t i = 0; i < n; i++)
			if (p[off + i] != block[i])
				return off + i;
	}
	return len;
}
