// How the drivers describe a device: every register once, by the name the
// hardware documentation gives it, with its offset, width and access type;
// every field of a register by its bit range. The width is the register's
// type, so an access through the description always has the documented
// width (see mmio.h), and the layout of each block is checked at compile
// time where it is declared.
#pragma once

#include <stdint.h>

#include <type_traits>

// What software may do with a register, as the documentation states it.
enum reg_access : uint8_t {
	REG_RO,   // read only; writes are ignored
	REG_RW,   // read and write
	REG_RW1C, // read; writing 1 to a bit clears it
	REG_WO,   // write only; reads return nothing useful
	REG_RC,   // read; the read clears it
};

// One register of a block: T is its width (uint8_t to uint64_t).
template <typename T> struct reg {
	static_assert(std::is_unsigned_v<T> && sizeof(T) <= 8);
	using type = T;

	uint64_t offset;
	reg_access access;

	static constexpr unsigned width = 8 * sizeof(T);
	// The same register in the n-th instance of a repeated block.
	constexpr reg at(uint64_t stride, unsigned n) const
	{
		return {offset + stride * n, access};
	}
	// Whether the offset is naturally aligned for the width: the
	// hardware splits or refuses anything else.
	constexpr bool aligned() const { return offset % sizeof(T) == 0; }
};

// A field of bits lo to hi (inclusive) of a register or descriptor word.
struct reg_field {
	unsigned lo, hi;

	constexpr uint64_t mask() const { return ((2ull << (hi - lo)) - 1) << lo; }
	constexpr uint64_t get(uint64_t value) const { return (value & mask()) >> lo; }
	// v placed in the field's bits (bits of v beyond the field are dropped).
	constexpr uint64_t make(uint64_t v) const { return (v << lo) & mask(); }
};

constexpr uint64_t reg_bit(unsigned n)
{
	return 1ull << n;
}
