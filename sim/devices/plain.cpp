// The plain kind: a PCI function with BARs, MSI, MSI-X and reset but no DMA
// engine. BAR0 starts with a small register block that exercises every
// behaviour a register model has (read-only identity, read-write scratch,
// write-1-to-clear status, a side effect on read, a doorbell that raises
// an interrupt, a 64-byte portal); the rest of BAR0 and the other memory
// BARs behave as plain memory.
//
//	0x00 ID           ro   0x504c4e31
//	0x04 VERSION      ro   0x00010000
//	0x08 SCRATCH      rw   32 bits
//	0x10 SCRATCH64    rw   64 bits
//	0x18 STATUS       w1c  bits set through STATUS_SET
//	0x1c STATUS_SET   wo   ORs the written bits into STATUS
//	0x20 READ_COUNT   ro   counts its own reads (the read returns the count before it)
//	0x24 DOORBELL     wo   raises vector bits 15:0 of index bits 17:16 (1 MSI, 2 MSI-X)
//	0x28 IRQ_COUNT    ro   interrupts signalled through DOORBELL
//	0x2c RESET_COUNT  ro   function-level resets since the device was created
//	0x40 PORTAL       rw   64 bytes, filled whole by a 64-byte store
//	0x80 PORTAL_COUNT ro   64-byte stores received
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sim/device.h"
#include "sim/regs.h"

#include "unclaimed.h"

namespace {

enum : uint32_t {
	reg_id = 0x00,
	reg_version = 0x04,
	reg_scratch = 0x08,
	reg_scratch64 = 0x10,
	reg_status = 0x18,
	reg_status_set = 0x1c,
	reg_read_count = 0x20,
	reg_doorbell = 0x24,
	reg_irq_count = 0x28,
	reg_reset_count = 0x2c,
	reg_portal = 0x40,
	reg_portal_count = 0x80,
	reg_block_end = 0x100,
};

struct plain_state {
	sim_regs regs;
	uint32_t resets;
	uint8_t *ram[6];
	sim_unclaimed unclaimed;
};

plain_state *st(sim_device *dev)
{
	return static_cast<plain_state *>(sim_device_state(dev));
}

uint64_t read_count(sim_device *dev, uint64_t value)
{
	sim_regs_set(&st(dev)->regs, reg_read_count, value + 1);
	return value;
}

void status_set(sim_device *dev, uint64_t, uint64_t written)
{
	sim_regs *r = &st(dev)->regs;
	sim_regs_set(r, reg_status, sim_regs_get(r, reg_status) | written);
	sim_regs_set(r, reg_status_set, 0);
}

void doorbell(sim_device *dev, uint64_t, uint64_t written)
{
	sim_regs *r = &st(dev)->regs;
	unsigned index = (written >> 16) & 3;
	if (sim_irq_raise(dev, index ? index : 2, written & 0xffff))
		sim_regs_set(r, reg_irq_count, sim_regs_get(r, reg_irq_count) + 1);
	sim_regs_set(r, reg_doorbell, 0);
}

uint64_t reset_count(sim_device *dev, uint64_t)
{
	return st(dev)->resets;
}

constexpr sim_reg plain_regs[] = {
	{reg_id, 4, "ID", 0x504c4e31, 0, 0, nullptr, nullptr},
	{reg_version, 4, "VERSION", 0x00010000, 0, 0, nullptr, nullptr},
	{reg_scratch, 4, "SCRATCH", 0, 0xffffffff, 0, nullptr, nullptr},
	{reg_scratch64, 8, "SCRATCH64", 0, ~0ull, 0, nullptr, nullptr},
	{reg_status, 4, "STATUS", 0, 0, 0xffffffff, nullptr, nullptr},
	{reg_status_set, 4, "STATUS_SET", 0, 0xffffffff, 0, nullptr, status_set},
	{reg_read_count, 4, "READ_COUNT", 0, 0, 0, read_count, nullptr},
	{reg_doorbell, 4, "DOORBELL", 0, 0xffffffff, 0, nullptr, doorbell},
	{reg_irq_count, 4, "IRQ_COUNT", 0, 0, 0, nullptr, nullptr},
	{reg_reset_count, 4, "RESET_COUNT", 0, 0, 0, reset_count, nullptr},
	{reg_portal + 0x00, 8, "PORTAL0", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal + 0x08, 8, "PORTAL1", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal + 0x10, 8, "PORTAL2", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal + 0x18, 8, "PORTAL3", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal + 0x20, 8, "PORTAL4", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal + 0x28, 8, "PORTAL5", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal + 0x30, 8, "PORTAL6", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal + 0x38, 8, "PORTAL7", 0, ~0ull, 0, nullptr, nullptr},
	{reg_portal_count, 4, "PORTAL_COUNT", 0, 0, 0, nullptr, nullptr},
};
static_assert(sizeof(plain_regs) / sizeof(plain_regs[0]) <= 19);

void plain_defaults(sim_device_config *cfg)
{
	cfg->vendor = 0x1b36;
	cfg->device = 0x0005;
	cfg->class_code = 0x00ff00;
	cfg->subsystem_vendor = 0x1af4;
	cfg->subsystem_device = 0x1100;
	cfg->interrupt_pin = 1;
	cfg->bars[0] = {
		.size = 1 << 20, .io = false, .mem64 = true, .prefetch = false, .mmap = true};
	cfg->bars[2] = {
		.size = 64 << 10, .io = false, .mem64 = false, .prefetch = false, .mmap = true};
	cfg->msi_vectors = 1;
	cfg->msix_vectors = 32;
	cfg->msix_bar = 2;
	cfg->msix_table_offset = 0;
	cfg->msix_pba_offset = 0x8000;
	cfg->vf_device = 0x0006;
}

struct plain_storage {
	plain_state state;
	uint64_t values[sizeof(plain_regs) / sizeof(plain_regs[0])];
};

void *plain_create(sim_device *dev)
{
	auto *s = new plain_storage {};
	s->state.regs = {plain_regs, s->values};
	sim_regs_reset(&s->state.regs);
	const sim_device_config *cfg = sim_device_cfg(dev);
	for (int i = 0; i < 6; i++) {
		const sim_bar_config &b = cfg->bars[i];
		if (!b.size || b.io)
			continue;
		void *p = (void *)syscall(SYS_mmap, nullptr, b.size, PROT_READ | PROT_WRITE,
					  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		s->state.ram[i] = p == MAP_FAILED ? nullptr : (uint8_t *)p;
	}
	return &s->state;
}

void plain_reset(sim_device *dev)
{
	plain_state *s = st(dev);
	sim_regs_reset(&s->regs);
	s->resets++;
}

bool in_block(int bar, uint64_t offset)
{
	return bar == 0 && offset < reg_block_end;
}

uint64_t plain_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	plain_state *s = st(dev);
	uint64_t v = 0;
	if (in_block(bar, offset)) {
		if (!sim_regs_read(&s->regs, dev, offset, size, &v))
			sim_unclaimed_read(dev, &s->unclaimed, "plain", bar, offset, size);
		return v;
	}
	if (s->ram[bar])
		memcpy(&v, s->ram[bar] + offset, size);
	return v;
}

void plain_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	plain_state *s = st(dev);
	if (in_block(bar, offset)) {
		if (!sim_regs_write(&s->regs, dev, offset, size, value))
			sim_unclaimed_write(dev, &s->unclaimed, "plain", bar, offset, size, value);
		return;
	}
	if (s->ram[bar])
		memcpy(s->ram[bar] + offset, &value, size);
}

void plain_write64b(sim_device *dev, int bar, uint64_t offset, const void *data)
{
	plain_state *s = st(dev);
	if (in_block(bar, offset)) {
		if (offset == reg_portal) {
			for (unsigned i = 0; i < 8; i++) {
				uint64_t v;
				memcpy(&v, (const uint8_t *)data + 8 * i, 8);
				sim_regs_set(&s->regs, reg_portal + 8 * i, v);
			}
			sim_regs_set(&s->regs, reg_portal_count,
				     sim_regs_get(&s->regs, reg_portal_count) + 1);
		}
		return;
	}
	if (s->ram[bar])
		memcpy(s->ram[bar] + offset, data, 64);
}

const sim_model_ops plain_ops = {
	.kind = "plain",
	.defaults = plain_defaults,
	.option = nullptr,
	.create = plain_create,
	.reset = plain_reset,
	.mmio_read = plain_read,
	.mmio_write = plain_write,
	.mmio_write64b = plain_write64b,
	.config_written = nullptr,
	.service = nullptr,
};

} // namespace

SIM_MODEL_REGISTER(plain_ops)
