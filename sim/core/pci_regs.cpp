// Register tables for models.
#include "core.h"
#include "sim/regs.h"

namespace {

const sim_reg *reg_at(const sim_regs *regs, uint64_t offset, unsigned size, size_t *index)
{
	for (size_t i = 0; i < regs->table.size(); i++) {
		const sim_reg &r = regs->table[i];
		if (offset >= r.offset && offset + size <= (uint64_t)r.offset + r.width) {
			*index = i;
			return &r;
		}
	}
	return nullptr;
}

uint64_t width_mask(unsigned bytes)
{
	return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
}

} // namespace

void sim_regs_reset(sim_regs *regs)
{
	for (size_t i = 0; i < regs->table.size(); i++)
		regs->values[i] = regs->table[i].reset;
}

bool sim_regs_read(sim_regs *regs, sim_device *dev, uint64_t offset, unsigned size, uint64_t *out)
{
	size_t i;
	const sim_reg *r = reg_at(regs, offset, size, &i);
	if (!r)
		return false;
	uint64_t v = regs->values[i];
	if (r->on_read)
		v = r->on_read(dev, v);
	*out = (v >> (8 * (offset - r->offset))) & width_mask(size);
	return true;
}

bool sim_regs_write(sim_regs *regs, sim_device *dev, uint64_t offset, unsigned size, uint64_t value)
{
	size_t i;
	const sim_reg *r = reg_at(regs, offset, size, &i);
	if (!r)
		return false;
	unsigned shift = 8 * (offset - r->offset);
	uint64_t lane = width_mask(size) << shift;
	uint64_t written = (value & width_mask(size)) << shift;
	uint64_t old = regs->values[i];
	uint64_t v = (old & ~(r->writable & lane)) | (written & r->writable);
	v &= ~(written & r->w1c);
	regs->values[i] = v & width_mask(r->width);
	if (r->on_write)
		r->on_write(dev, old, written);
	return true;
}

uint64_t sim_regs_get(const sim_regs *regs, uint32_t offset)
{
	for (size_t i = 0; i < regs->table.size(); i++)
		if (regs->table[i].offset == offset)
			return regs->values[i];
	return 0;
}

void sim_regs_set(sim_regs *regs, uint32_t offset, uint64_t value)
{
	for (size_t i = 0; i < regs->table.size(); i++)
		if (regs->table[i].offset == offset)
			regs->values[i] = value & width_mask(regs->table[i].width);
}
