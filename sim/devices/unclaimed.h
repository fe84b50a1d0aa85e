// Accesses no register of a model's description covers. A model names
// each such offset once, on standard error, with the access that found it
// (read or write, BAR, offset, width), and goes on as the hardware does: a
// read answers 0, a write changes nothing. Nothing is dropped without a
// word, and a driver polling a wrong offset does not flood the log.
#pragma once

#include <stdint.h>

#include <span>

#include <plex/reg_desc.h>

#include "sim/device.h"

// The offsets already named, per device: a fixed table, so that noting
// one never allocates in the middle of an emulated access.
struct sim_unclaimed {
	static constexpr unsigned capacity = 512;
	uint64_t seen[capacity] = {}; // (BAR << 56 | offset) + 1; 0: free
	bool full = false;
};

// Whether (bar, offset) is new to the table, adding it. When the table is
// full, one more line says so and later offsets go unnamed.
inline bool sim_unclaimed_first(sim_device *dev, sim_unclaimed *u, const char *kind, int bar,
				uint64_t offset)
{
	uint64_t key = ((uint64_t)bar << 56 | offset) + 1;
	unsigned h = (unsigned)((key * 0x9e3779b97f4a7c15ull) >> 55) % sim_unclaimed::capacity;
	for (unsigned i = 0; i < sim_unclaimed::capacity; i++) {
		uint64_t &slot = u->seen[(h + i) % sim_unclaimed::capacity];
		if (slot == key)
			return false;
		if (!slot) {
			slot = key;
			return true;
		}
	}
	if (!u->full)
		sim_log(dev, "%s: more than %u offsets without a register; the rest go unnamed",
			kind, sim_unclaimed::capacity);
	u->full = true;
	return false;
}

inline void sim_unclaimed_read(sim_device *dev, sim_unclaimed *u, const char *kind, int bar,
			       uint64_t offset, unsigned size)
{
	if (sim_unclaimed_first(dev, u, kind, bar, offset))
		sim_log(dev,
			"%s: read of BAR %d offset 0x%lx (%u bytes), which no register describes; "
			"ignored, reads 0",
			kind, bar, (unsigned long)offset, size);
}

inline void sim_unclaimed_write(sim_device *dev, sim_unclaimed *u, const char *kind, int bar,
				uint64_t offset, unsigned size, uint64_t value)
{
	if (sim_unclaimed_first(dev, u, kind, bar, offset))
		sim_log(dev,
			"%s: write of 0x%lx to BAR %d offset 0x%lx (%u bytes), which no register "
			"describes; ignored",
			kind, (unsigned long)value, bar, (unsigned long)offset, size);
}

// Whether a register of the description holds the byte at offset.
inline bool sim_described(std::span<const reg_named> regs, uint64_t offset)
{
	for (const reg_named &r : regs)
		if (offset >= r.reg.offset && offset < r.reg.offset + r.reg.width)
			return true;
	return false;
}
