// Register tables for device models: a model describes each register once
// (offset, width, reset value, which bits a write stores, which bits a
// write of 1 clears, and hooks for side effects) and lets sim_regs do the
// decoding of accesses, including narrower accesses inside a register.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

struct sim_device;

struct sim_reg {
	uint32_t offset;
	uint8_t width; // bytes: 1, 2, 4 or 8
	const char *name;
	uint64_t reset;
	uint64_t writable; // bits a write stores
	uint64_t w1c;      // bits a write of 1 clears
	// Side effects. on_read returns the value the access sees (it may
	// change the stored value through sim_regs_set); on_write runs after
	// the stored value was updated and sees the value before and the
	// value written.
	uint64_t (*on_read)(sim_device *dev, uint64_t value);
	void (*on_write)(sim_device *dev, uint64_t old, uint64_t written);
};

// The values of one register table; values[i] belongs to table[i].
struct sim_regs {
	std::span<const sim_reg> table;
	uint64_t *values;
};

void sim_regs_reset(sim_regs *regs);
// An access that falls inside one register; false if none holds it (the
// caller decides what unclaimed space does).
bool sim_regs_read(sim_regs *regs, sim_device *dev, uint64_t offset, unsigned size, uint64_t *out);
bool sim_regs_write(sim_regs *regs, sim_device *dev, uint64_t offset, unsigned size,
		    uint64_t value);
uint64_t sim_regs_get(const sim_regs *regs, uint32_t offset);
void sim_regs_set(sim_regs *regs, uint32_t offset, uint64_t value);
