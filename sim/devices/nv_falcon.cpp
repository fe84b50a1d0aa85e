// An NVIDIA GPU as far as the DMA engine of one Falcon micro-controller
// goes: the identification register, the engine enables, boot and
// memory-clear status, the Falcon's reset, scrubbing and DMA registers and
// its own data memory, and on GPUs whose Falcon the firmware security
// processor (FSP) guards, the FSP's shared memory and its command and
// message queues. Which Falcon answers depends on the architecture in
// PMC_BOOT_0, as it does on the hardware.
//
// Options:
//   pmc_boot_0=0x170000a1  the identification register
//   ofa=unsupported        the FSP firmware marks the DMA as not allowed
//   dma=hang               no DMA ever reports done
//   fsp_status=N           status the FSP answers the FBDMA request with
//   fsp=silent|short       silent: no reply; short: a reply of no words
//   boot=stuck             boot (or FSP boot) status never reports done
//   trace=1                log every DMA block
#include <string.h>

#include <algorithm>

#include "sim/device.h"

namespace {

constexpr uint32_t PMC_BOOT_0 = 0x000000, PMC_ENABLE = 0x000200, FSP_BOOT_STATUS = 0x0200bc;
constexpr uint32_t MEM_CLEAR_STATUS = 0x100b20, DMA_ADDR_HI = 0x100f04, BOOT_STATUS = 0x118234;
constexpr uint32_t OFA_DMA_STATUS = 0x8443c0;
constexpr uint32_t FSP_EMEM_CTRL = 0x8f2ad0, FSP_EMEM_DATA = 0x8f2ad4;
constexpr uint32_t FSP_CMD_HEAD = 0x8f2c10, FSP_CMD_TAIL = 0x8f2c14;
constexpr uint32_t FSP_MSG_HEAD = 0x8f2c90, FSP_MSG_TAIL = 0x8f2c94;

// Relative to the Falcon's base.
constexpr uint32_t F_DMACTL = 0x10c, F_DMA_BASE = 0x110, F_DMA_MEMOFF = 0x114, F_DMA_CMD = 0x118;
constexpr uint32_t F_DMA_OFFSET = 0x11c, F_DMA_BASE1 = 0x128, F_ENGINE_RESET = 0x3c0;
constexpr uint32_t F_BOOT_FAULT = 0x40c, F_SCRUB_CTRL = 0x1668;

constexpr uint32_t DMA_CMD_WRITE = 1u << 5, DMA_CMD_IDLE = 1u << 1;
constexpr uint32_t DMACTL_SCRUBBING = 0x6;

constexpr size_t dmem_size = 64 * 1024;
constexpr size_t emem_size = 8 * 1024;

struct arch_class {
	uint32_t pmc_mask;    // engine enable bits in PMC_ENABLE, or 0: the Falcon's own reset
	uint32_t base;        // the Falcon that does the DMA
	bool behind_fsp;
	bool boot_status;     // the boot status register reports a finished boot
};

// By architecture field (PMC_BOOT_0 bits 24-28); the implementation field
// makes no difference to the Falcon used except on 0x13.
const arch_class *arch_of(uint32_t boot0)
{
	static constexpr arch_class old_pmu = { 0x20002000, 0x10a000, false, false };
	static constexpr arch_class pmu = { 0x00002000, 0x10a000, false, false };
	static constexpr arch_class pmu_own_reset = { 0, 0x10a000, false, false };
	static constexpr arch_class gsp = { 0, 0x110000, false, false };
	static constexpr arch_class gsp_boot = { 0, 0x110000, false, true };
	static constexpr arch_class pmu_boot = { 0, 0x10a000, false, true };
	static constexpr arch_class fsp = { 0, 0x844000, true, false };
	uint32_t arch = (boot0 >> 24) & 0x1f, impl = (boot0 >> 20) & 0xf;
	switch (arch) {
	case 0x0e: case 0x0f: case 0x10: case 0x11: return &old_pmu;
	case 0x12: return &pmu;
	case 0x13: return impl ? &pmu_own_reset : &pmu;
	case 0x14: return &gsp;
	case 0x16: case 0x17: return &gsp_boot;
	case 0x19: return &pmu_boot;
	case 0x18: return &fsp;
	}
	return nullptr;
}

enum fsp_mode : uint8_t { FSP_REPLY, FSP_SILENT, FSP_SHORT };

struct falcon_options {
	uint32_t pmc_boot_0;
	uint32_t fsp_status;
	bool ofa_unsupported;
	bool dma_hang;
	bool boot_stuck;
	uint8_t fsp;
	bool trace;
};

struct falcon_state {
	const arch_class *arch;
	uint32_t pmc_enable;
	uint32_t engine_reset;
	uint32_t dmactl, scrub_ctrl, scrub_reads;
	uint32_t dma_base, dma_memoff, dma_cmd, dma_offset, dma_base1, dma_addr_hi;
	uint32_t other[4096];  // the Falcon's other registers, stored as written
	uint8_t dmem[dmem_size];
	// The FSP.
	uint8_t emem[emem_size];
	uint32_t emem_ctrl;
	uint32_t cmd_head, cmd_tail, msg_head, msg_tail;
	bool fbdma_enabled;
};

const falcon_options &options(const sim_device *dev)
{
	return *(const falcon_options *)sim_device_cfg(dev)->model_config;
}

falcon_state *state(sim_device *dev) { return (falcon_state *)sim_device_state(dev); }

bool falcon_in_reset(const falcon_state *st)
{
	if (st->arch->behind_fsp)
		return false;
	if (st->arch->pmc_mask)
		return (st->pmc_enable & st->arch->pmc_mask) != st->arch->pmc_mask || st->engine_reset;
	return st->engine_reset;
}

// Taking the Falcon out of reset starts scrubbing its memories, which
// takes a little while.
void falcon_reset_changed(falcon_state *st, bool was_in_reset)
{
	bool now = falcon_in_reset(st);
	if (now) {
		memset(st->dmem, 0, sizeof(st->dmem));
		st->dmactl = 0;
	} else if (was_in_reset) {
		st->dmactl |= DMACTL_SCRUBBING;
		st->scrub_reads = 3;
	}
}

void power_on(const sim_device *dev, falcon_state *st)
{
	const falcon_options &o = options(dev);
	memset(st, 0, sizeof(*st));
	st->arch = arch_of(o.pmc_boot_0);
	if (!st->arch) {
		// An architecture no Falcon of ours belongs to: registers only.
		static constexpr arch_class none = { 0, 0x10a000, false, false };
		st->arch = &none;
	}
	st->pmc_enable = 0xffffffff;
	st->engine_reset = 0;
	st->dma_cmd = DMA_CMD_IDLE;
}

uint32_t emem_rw(falcon_state *st, bool write, uint32_t value)
{
	uint32_t off = st->emem_ctrl & 0xfffc;
	uint32_t v = 0;
	if (off + 4 <= emem_size) {
		if (write)
			memcpy(st->emem + off, &value, 4);
		else
			memcpy(&v, st->emem + off, 4);
	}
	if (st->emem_ctrl & (write ? (1u << 24) : (1u << 25)))
		st->emem_ctrl = (st->emem_ctrl & ~0xffffu) | ((off + 4) & 0xffff);
	return v;
}

void emem_put(falcon_state *st, uint32_t off, uint32_t value)
{
	if (off + 4 <= emem_size)
		memcpy(st->emem + off, &value, 4);
}

// The FSP takes the command between head and tail (tail names its last
// word) and answers in the message queue.
void fsp_command(sim_device *dev, falcon_state *st)
{
	if (!st->arch->behind_fsp || st->cmd_head == st->cmd_tail)
		return;
	uint32_t words = (st->cmd_tail + 4 - st->cmd_head) / 4, cmd[8] = {};
	for (uint32_t i = 0; i < words && i < 8; i++)
		memcpy(&cmd[i], st->emem + std::min<uint32_t>(st->cmd_head + 4 * i, emem_size - 4), 4);
	st->cmd_tail = st->cmd_head;  // consumed

	const falcon_options &o = options(dev);
	if (o.fsp == FSP_SILENT)
		return;
	uint32_t type = cmd[1] >> 24;
	bool fbdma = words >= 3 && (cmd[1] & 0xffffff) == 0x10de7e && type == 0x22;
	uint32_t status = fbdma ? o.fsp_status : 0xffff;
	if (o.trace)
		sim_log(dev, "nv_falcon: FSP command of %u words, type 0x%x, answered with status %u", words,
			type, status);
	if (fbdma && !status)
		st->fbdma_enabled = true;
	uint32_t reply[5] = { cmd[0], 0x15000000 | (cmd[1] & 0xffffff), 0, type, status };
	uint32_t base = 0x800;
	for (unsigned i = 0; i < 5; i++)
		emem_put(st, base + 4 * i, reply[i]);
	st->msg_head = base;
	// A short reply leaves head and tail one word apart backwards: no words.
	st->msg_tail = o.fsp == FSP_SHORT ? base - 4 : base + 4 * 4;
}

uint64_t dma_address(const falcon_state *st)
{
	uint64_t addr = (uint64_t)st->dma_base << 8;
	addr &= (1ull << 40) - 1;
	addr += st->dma_offset & 0xff;
	addr |= (uint64_t)(st->dma_base1 & 0x7f) << 40;
	addr |= (uint64_t)st->dma_addr_hi << 47;
	return addr;
}

void falcon_dma(sim_device *dev, falcon_state *st, uint32_t cmd)
{
	st->dma_cmd = cmd & ~DMA_CMD_IDLE;
	uint32_t size = 4u << ((cmd >> 8) & 7);
	bool to_system = cmd & DMA_CMD_WRITE;
	uint64_t addr = dma_address(st);
	uint32_t off = st->dma_memoff;

	if (options(dev).trace)
		sim_log(dev, "nv_falcon: DMA %s of %u bytes at IOVA 0x%lx", to_system ? "write" : "read",
			size, addr);
	if (options(dev).dma_hang || falcon_in_reset(st) || size > 256 || off + size > dmem_size ||
	    (st->arch->behind_fsp && !st->fbdma_enabled))
		return;  // the engine never gets going
	int r = to_system ? sim_dma_write(dev, addr, st->dmem + off, size)
			  : sim_dma_read(dev, addr, st->dmem + off, size);
	if (r) {
		sim_log(dev, "nv_falcon: DMA %s at IOVA 0x%lx faulted; the engine stops",
			to_system ? "write" : "read", addr);
		return;
	}
	st->dma_cmd |= DMA_CMD_IDLE;
}

uint32_t read32(sim_device *dev, uint32_t off)
{
	falcon_state *st = state(dev);
	const falcon_options &o = options(dev);
	uint32_t base = st->arch->base;

	switch (off) {
	case PMC_BOOT_0: return o.pmc_boot_0;
	case PMC_ENABLE: return st->pmc_enable;
	case FSP_BOOT_STATUS: return st->arch->behind_fsp && !o.boot_stuck ? 0xff : 0;
	case MEM_CLEAR_STATUS: return 1;
	case DMA_ADDR_HI: return st->dma_addr_hi;
	case BOOT_STATUS: return st->arch->boot_status && !o.boot_stuck ? 0x3ff : 0;
	case FSP_EMEM_CTRL: return st->emem_ctrl;
	case FSP_EMEM_DATA: return emem_rw(st, false, 0);
	case FSP_CMD_HEAD: return st->cmd_head;
	case FSP_CMD_TAIL: return st->cmd_tail;
	case FSP_MSG_HEAD: return st->msg_head;
	case FSP_MSG_TAIL: return st->msg_tail;
	}
	if (st->arch->behind_fsp && off == OFA_DMA_STATUS)
		return o.ofa_unsupported ? 0xbadf0000 : 0;
	if (off < base || off >= base + 0x2000)
		return 0;
	switch (off - base) {
	case F_DMACTL:
		if (st->scrub_reads && !--st->scrub_reads)
			st->dmactl &= ~DMACTL_SCRUBBING;
		return st->dmactl;
	case F_DMA_BASE: return st->dma_base;
	case F_DMA_MEMOFF: return st->dma_memoff;
	case F_DMA_CMD: return st->dma_cmd;
	case F_DMA_OFFSET: return st->dma_offset;
	case F_DMA_BASE1: return st->dma_base1;
	case F_ENGINE_RESET: return st->engine_reset;
	case F_BOOT_FAULT: return 0;
	case F_SCRUB_CTRL: return st->scrub_ctrl;
	}
	return st->other[(off - base) / 4 % 4096];
}

void write32(sim_device *dev, uint32_t off, uint32_t v)
{
	falcon_state *st = state(dev);
	uint32_t base = st->arch->base;
	bool was_in_reset = falcon_in_reset(st);

	switch (off) {
	case PMC_ENABLE:
		st->pmc_enable = v;
		falcon_reset_changed(st, was_in_reset);
		return;
	case DMA_ADDR_HI: st->dma_addr_hi = v; return;
	case FSP_EMEM_CTRL: st->emem_ctrl = v; return;
	case FSP_EMEM_DATA: emem_rw(st, true, v); return;
	case FSP_CMD_HEAD:
		st->cmd_head = v;
		fsp_command(dev, st);
		return;
	case FSP_CMD_TAIL: st->cmd_tail = v; return;
	case FSP_MSG_HEAD: st->msg_head = v; return;
	case FSP_MSG_TAIL: st->msg_tail = v; return;
	}
	if (off < base || off >= base + 0x2000 || (st->arch->behind_fsp && off - base == F_ENGINE_RESET))
		return;
	switch (off - base) {
	case F_DMACTL: st->dmactl = (st->dmactl & DMACTL_SCRUBBING) | (v & ~DMACTL_SCRUBBING); return;
	case F_DMA_BASE: st->dma_base = v; return;
	case F_DMA_MEMOFF: st->dma_memoff = v; return;
	case F_DMA_CMD: falcon_dma(dev, st, v); return;
	case F_DMA_OFFSET: st->dma_offset = v; return;
	case F_DMA_BASE1: st->dma_base1 = v; return;
	case F_ENGINE_RESET:
		st->engine_reset = v & 1;
		falcon_reset_changed(st, was_in_reset);
		return;
	case F_SCRUB_CTRL: st->scrub_ctrl = v; return;
	}
	st->other[(off - base) / 4 % 4096] = v;
}

uint64_t falcon_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	if (bar != 0 || size != 4 || (offset & 3))
		return 0;
	return read32(dev, offset);
}

void falcon_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	if (bar != 0 || size != 4 || (offset & 3))
		return;
	write32(dev, offset, value);
}

void falcon_defaults(sim_device_config *cfg)
{
	cfg->vendor = 0x10de;
	cfg->device = 0x2684;
	cfg->class_code = 0x030000;
	cfg->revision = 0xa1;
	cfg->interrupt_pin = 1;
	cfg->bars[0] = { .size = 16 << 20, .io = false, .mem64 = false, .prefetch = false, .mmap = true };
	cfg->bars[1] = { .size = 256 << 20, .io = false, .mem64 = true, .prefetch = true, .mmap = true };
	cfg->bars[3] = { .size = 32 << 20, .io = false, .mem64 = true, .prefetch = true, .mmap = true };
	cfg->msi_vectors = 1;
	cfg->msix_vectors = 0;
	*(falcon_options *)cfg->model_config = { .pmc_boot_0 = 0x170000a1, .fsp_status = 0,
						 .ofa_unsupported = false, .dma_hang = false,
						 .boot_stuck = false, .fsp = FSP_REPLY, .trace = false };
}

bool falcon_option(sim_device_config *cfg, std::string_view key, std::string_view value)
{
	falcon_options *o = (falcon_options *)cfg->model_config;
	uint64_t v;
	if (key == "pmc_boot_0" && sim_parse_u64(value, &v) && v <= 0xffffffff)
		o->pmc_boot_0 = v;
	else if (key == "fsp_status" && sim_parse_u64(value, &v) && v <= 0xffffffff)
		o->fsp_status = v;
	else if (key == "ofa" && (value == "unsupported" || value == "supported"))
		o->ofa_unsupported = value == "unsupported";
	else if (key == "dma" && (value == "hang" || value == "ok"))
		o->dma_hang = value == "hang";
	else if (key == "boot" && (value == "stuck" || value == "ok"))
		o->boot_stuck = value == "stuck";
	else if (key == "fsp" && value == "silent")
		o->fsp = FSP_SILENT;
	else if (key == "fsp" && value == "short")
		o->fsp = FSP_SHORT;
	else if (key == "trace" && (value == "0" || value == "1"))
		o->trace = value == "1";
	else
		return false;
	return true;
}

void *falcon_create(sim_device *dev)
{
	falcon_state *st = new falcon_state;
	power_on(dev, st);
	return st;
}

void falcon_reset(sim_device *dev) { power_on(dev, state(dev)); }

const sim_model_ops falcon_model = {
	.kind = "nv_falcon",
	.defaults = falcon_defaults,
	.option = falcon_option,
	.create = falcon_create,
	.reset = falcon_reset,
	.mmio_read = falcon_mmio_read,
	.mmio_write = falcon_mmio_write,
	.mmio_write64b = nullptr,
	.config_written = nullptr,
};

} // namespace

SIM_MODEL_REGISTER(falcon_model)
