// How a device's registers are described: every register once, by the
// name the hardware documentation gives it, with its offset, width and
// access type; every field of a register by its bit range. The drivers
// (vfio/lib/drivers/) and the simulated devices (sim/devices/) each write
// their own description of a device in these terms from the documents,
// and a test compares the two by name, so that a wrong offset, width,
// access type or bit range on either side shows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <type_traits>

// What software may do with a register, as the documentation states it.
enum reg_access : uint8_t {
	REG_RO,   // read only; writes are ignored
	REG_RW,   // read and write
	REG_RW1C, // read; writing 1 to a bit clears it
	REG_WO,   // write only; reads return nothing useful
	REG_RC,   // read; the read clears it
	REG_RWS,  // read and write; the device sets bits of it itself as well
};

// A register where it is and what it is, without a C++ type for its
// width: what a description lists, and what a model's register table is
// built from.
struct reg_desc {
	uint64_t offset;
	uint8_t width; // bytes: 1, 2, 4 or 8
	reg_access access;

	// The same register in the n-th instance of a repeated block.
	constexpr reg_desc at(uint64_t stride, unsigned n) const
	{
		return {offset + stride * n, width, access};
	}
	// Whether the offset is naturally aligned for the width: the
	// hardware splits or refuses anything else.
	constexpr bool aligned() const { return offset % width == 0; }
};

// One register with its width as its type T (uint8_t to uint64_t), so an
// access through it always has the documented width (see the drivers'
// mmio.h).
template <typename T> struct reg {
	static_assert(std::is_unsigned_v<T> && sizeof(T) <= 8);
	using type = T;

	uint64_t offset;
	reg_access access;

	static constexpr unsigned width = 8 * sizeof(T);
	static constexpr unsigned bytes = sizeof(T);
	constexpr reg at(uint64_t stride, unsigned n) const
	{
		return {offset + stride * n, access};
	}
	constexpr bool aligned() const { return offset % sizeof(T) == 0; }
	constexpr operator reg_desc() const { return {offset, (uint8_t)sizeof(T), access}; }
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

// The bits of a mask from its lowest to its highest set bit: a one-bit
// flag or a contiguous mask as a field (a gap in the mask shows as a
// different mask()).
constexpr reg_field reg_field_of_mask(uint64_t mask)
{
	unsigned lo = 0, hi = 63;
	while (lo < 63 && !(mask & (1ull << lo)))
		lo++;
	while (hi > lo && !(mask & (1ull << hi)))
		hi--;
	return {lo, hi};
}

// ---- A device's description, as lists its test compares ----

// A register by its documented name.
struct reg_named {
	const char *name;
	reg_desc reg;
};

// A field of a named register by its documented name (a flag is a field
// of one bit).
struct reg_field_named {
	const char *reg;
	const char *name;
	reg_field bits;
};

// One block of registers (a BAR, configuration space, a descriptor).
struct reg_block {
	const char *name;
	std::span<const reg_named> regs;
	std::span<const reg_field_named> fields;
};

constexpr reg_field_named reg_flag(const char *reg, const char *name, uint64_t mask)
{
	return {reg, name, reg_field_of_mask(mask)};
}
constexpr reg_field_named reg_flag(const char *reg, const char *name, reg_field bits)
{
	return {reg, name, bits};
}

// A register of a repeated run of n words (a 256-bit capability, a set of
// error words) as one entry: its width is the run's.
template <typename T> constexpr reg_desc reg_words(reg<T> r, unsigned n)
{
	return {r.offset, (uint8_t)(sizeof(T) * n), r.access};
}

// A word of a structure in memory (a descriptor, a completion record) as
// a register of its block: where it is and how wide, from the member.
#define REG_MEMBER(type, member)                                              \
	reg_desc                                                              \
	{                                                                     \
		offsetof(type, member), (uint8_t)sizeof(type::member), REG_RW \
	}
