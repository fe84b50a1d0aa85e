// How the device models' register descriptions (sim/devices/*_regs.h) name
// a register: where it is, how wide it is and what an access to it does.
// The descriptions follow the hardware's documentation on their own; the
// drivers in vfio/lib/drivers/ keep a description of their own, and a test
// compares the two, so that a wrong offset on either side shows.
#pragma once

#include <stdint.h>

enum sim_hw_access : uint8_t {
	SIM_HW_RO,   // read only; writes are ignored
	SIM_HW_RW,   // read and write
	SIM_HW_RW1C, // read; a write of 1 clears the bit
	SIM_HW_RC,   // read; the read clears it
	SIM_HW_WO,   // write only; reads return 0
	SIM_HW_RWS,  // read and write; bits the device sets itself as well
};

struct sim_hw_reg {
	uint32_t offset;
	uint8_t width; // bytes
	sim_hw_access access;
};

// A field of a register or descriptor: bits [shift, shift + bits).
struct sim_hw_field {
	uint8_t shift;
	uint8_t bits;

	constexpr uint64_t mask() const
	{
		return (bits >= 64 ? ~0ull : (1ull << bits) - 1) << shift;
	}
	constexpr uint64_t get(uint64_t v) const { return (v & mask()) >> shift; }
	constexpr uint64_t put(uint64_t v) const { return (v << shift) & mask(); }
};

// The first fields of a sim_reg row (sim/regs.h) for a described register:
// { SIM_HW_ROW(CHANSTS), .reset = ... }.
#define SIM_HW_ROW(r) .offset = (r).offset, .width = (r).width, .name = #r
