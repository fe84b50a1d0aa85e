// Intel I/OAT (Crystal Beach) DMA engine with one channel, as its
// registers present it: global registers at the start of BAR 0, the
// channel's block at 0x80, descriptors fetched from a chain in memory and
// run as many times as the DMA count register says.
//
// Options:
//   version=0x33   hardware version byte (CBVER)
//   xfercap=12     log2 of the largest transfer one descriptor may ask for
//   latency=NS     nanoseconds from the DMA count write until the engine has
//                  run the descriptors (default 20000; 0: inside the write);
//                  the device thread runs them then, polled or not
//   hang=1         the engine takes the descriptors and never finishes them
//   trace=1        log every register and configuration write
#include <string.h>

#include <algorithm>

#include "sim/device.h"
#include "sim/regs.h"
#include "sim/uapi.h"

#include "deferred.h"
#include "ioat_regs.h"
#include "unclaimed.h"

namespace {

using namespace sim_ioat;

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t ioat_device_id = 0x2021;
constexpr uint32_t PCI_CLASS_SYSTEM_OTHER = 0x0880;

// The CHANERR bits this engine reports. The engine sits next to the IOMMU
// in the chipset: a translation fault comes back to it as an address error
// of the access that caused it.
constexpr uint32_t ERR_SRC_ADDR = CHANERR_DMA_TRANSFER_SRC_ADDR_ERR;
constexpr uint32_t ERR_DST_ADDR = CHANERR_DMA_XFER_DEST_ADDR_ERR;
constexpr uint32_t ERR_NEXT_DESC_ADDR = CHANERR_NEXT_DESC_ADDR_ERR;
constexpr uint32_t ERR_LENGTH = CHANERR_LENGTH_ERR;
constexpr uint32_t ERR_CONTROL = CHANERR_CONTROL_ERR;

constexpr uint8_t INTRCTRL_WRITABLE = INTRCTRL_MASTER_INT_EN | INTRCTRL_INT |
				      INTRCTRL_MSIX_VECTOR_CONTROL;
constexpr uint16_t INTRDELAY_WRITABLE = 0x3fff;
constexpr unsigned MSIX_INDEX = sim_uapi::VFIO_PCI_MSIX_IRQ_INDEX;
constexpr uint64_t bar0_size = 16 * 1024;
// A fill writes its pattern a piece at a time: a fault stops it there.
constexpr size_t fill_piece = 1024;

struct ioat_options {
	uint8_t version;
	uint8_t xfercap;
	bool trace;
	bool hang;
	uint64_t latency_ns;
};

const ioat_options &options(const sim_device *dev)
{
	return *(const ioat_options *)sim_device_cfg(dev)->model_config;
}

void on_chancmd(sim_device *dev, uint64_t old, uint64_t written);
void on_dmacount(sim_device *dev, uint64_t old, uint64_t written);
void on_chainaddr(sim_device *dev, uint64_t old, uint64_t written);
void on_chanctrl(sim_device *dev, uint64_t old, uint64_t written);

constexpr sim_reg ioat_regs[] = {
	{SIM_HW_ROW(CHANCNT), .reset = 1},
	{SIM_HW_ROW(XFERCAP)},
	{SIM_HW_ROW(GENCTRL), .writable = 0xff},
	{SIM_HW_ROW(INTRCTRL), .writable = INTRCTRL_WRITABLE, .w1c = INTRCTRL_INT_STATUS},
	{SIM_HW_ROW(ATTNSTATUS)},
	{SIM_HW_ROW(CBVER)},
	{SIM_HW_ROW(INTRDELAY), .writable = INTRDELAY_WRITABLE},
	{SIM_HW_ROW(CS_STATUS)},
	{SIM_HW_ROW(DMACAPABILITY), .reset = DMACAP_PAGEBREAK | DMACAP_FILL_BLOCK},
	{SIM_HW_ROW(DCAOFFSET)},
	{SIM_HW_ROW(CHANCTRL), .writable = CHANCTRL_WRITABLE, .on_write = on_chanctrl},
	{SIM_HW_ROW(CHANCMD), .writable = CHANCMD_WRITABLE, .on_write = on_chancmd},
	{SIM_HW_ROW(DMACOUNT), .writable = 0xffff, .on_write = on_dmacount},
	{SIM_HW_ROW(CHANSTS), .reset = CHANSTS_HALTED},
	{SIM_HW_ROW(CHAINADDR), .writable = CHAINADDR_ADDR, .on_write = on_chainaddr},
	{SIM_HW_ROW(CHANCMP), .writable = CHANCMP_ADDR},
	{SIM_HW_ROW(CHANERR), .w1c = 0xffffffff},
	{SIM_HW_ROW(CHANERRMSK), .writable = 0xffffffff},
	{SIM_HW_ROW(DCACTRL), .writable = 0xffffffff},
};

constexpr size_t nr_regs = sizeof(ioat_regs) / sizeof(ioat_regs[0]);

struct ioat_state {
	uint64_t values[nr_regs];
	sim_regs regs;
	uint64_t next_desc; // where the engine fetches the next descriptor
	uint16_t completed; // descriptors run since CHAINADDR was written
	bool armed;         // a completion interrupt may be sent
	sim_deferred run;   // the descriptors the count asked for, in flight
	unsigned polls;     // status reads while they were
	// The places of BAR 0, 8 bytes each, whose unimplemented access was
	// said already.
	sim_unclaimed unclaimed;
};

ioat_state *state(sim_device *dev)
{
	return (ioat_state *)sim_device_state(dev);
}

uint64_t reg(sim_device *dev, const reg_desc &r)
{
	return sim_regs_get(&state(dev)->regs, r.offset);
}
void set_reg(sim_device *dev, const reg_desc &r, uint64_t v)
{
	sim_regs_set(&state(dev)->regs, r.offset, v);
}

void set_status(sim_device *dev, chansts_status s, uint64_t last_desc)
{
	set_reg(dev, CHANSTS, (last_desc & CHANSTS_COMPLETED_DESCRIPTOR_ADDR) | s);
}

void channel_reset(sim_device *dev)
{
	ioat_state *st = state(dev);
	// Errors stay latched: software clears them before it resets.
	uint32_t chanerr = reg(dev, CHANERR);
	for (const reg_desc *r : {&CHANCTRL, &DMACOUNT, &CHAINADDR, &CHANCMP, &CHANCMD})
		set_reg(dev, *r, 0);
	set_reg(dev, CHANERR, chanerr);
	set_status(dev, CHANSTS_HALTED, 0);
	st->next_desc = 0;
	st->completed = 0;
	st->armed = false;
	st->run.pending = false;
}

// An error halts the channel, because the driver asks for abort on any
// error, and is signalled only when error interrupts are enabled.
void channel_error(sim_device *dev, uint32_t bits, uint64_t desc)
{
	set_reg(dev, CHANERR, reg(dev, CHANERR) | bits);
	// Configuration space shows the channel's errors too.
	sim_config_set_bits(dev, CHANERR_INT.offset, CHANERR_INT.width, bits);
	set_status(dev, CHANSTS_HALTED, desc);
	if (reg(dev, CHANCTRL) & CHANCTRL_ERR_INT_EN)
		sim_irq_raise(dev, MSIX_INDEX, 0);
}

// Moves size bytes; returns the CHANERR bits of a fault, or 0. What was
// moved before the fault stays moved.
uint32_t copy(sim_device *dev, uint64_t src, uint64_t dst, uint64_t size)
{
	uint64_t done;
	bool write_failed;
	if (!sim_dma_copy(dev, src, dst, size, &done, &write_failed))
		return 0;
	sim_log(dev, "ioat: DMA %s fault at IOVA 0x%lx", write_failed ? "write" : "read",
		(write_failed ? dst : src) + done);
	return write_failed ? ERR_DST_ADDR : ERR_SRC_ADDR;
}

// Writes the 8-byte pattern over size bytes at dst; the CHANERR bits of a
// fault, or 0.
uint32_t fill(sim_device *dev, uint64_t pattern, uint64_t dst, uint64_t size)
{
	uint8_t piece[fill_piece];
	for (size_t i = 0; i < sizeof(piece); i++)
		piece[i] = (uint8_t)(pattern >> (8 * (i % 8)));
	for (uint64_t done = 0; done < size;) {
		uint64_t n = std::min<uint64_t>(sizeof(piece), size - done);
		if (sim_dma_write(dev, dst + done, piece, n)) {
			sim_log(dev, "ioat: DMA write fault at IOVA 0x%lx", dst + done);
			return ERR_DST_ADDR;
		}
		done += n;
	}
	return 0;
}

// What one descriptor asks of the engine: a copy, a fill, or nothing at
// all (a null descriptor, for its completion and interrupt); the CHANERR
// bits of what went wrong, or 0.
uint32_t run_descriptor(sim_device *dev, uint64_t at, const dma_descriptor &d)
{
	if (d.ctl & DESC_CTL_NULL)
		return 0;
	uint8_t op = DESC_CTL_OP.get(d.ctl);
	if (op != OP_COPY && op != OP_FILL) {
		sim_log(dev,
			"ioat: descriptor operation 0x%x at IOVA 0x%lx not implemented; ignored",
			op, at);
		return ERR_CONTROL;
	}
	if (d.size == 0 || d.size > (1ull << reg(dev, XFERCAP)))
		return ERR_LENGTH;
	if (op == OP_FILL)
		return fill(dev, d.src_addr, d.dst_addr, d.size);
	return copy(dev, d.src_addr, d.dst_addr, d.size);
}

// Runs descriptors until the number completed since the chain address was
// set reaches the DMA count.
void channel_run(sim_device *dev)
{
	ioat_state *st = state(dev);
	uint16_t target = reg(dev, DMACOUNT);
	uint64_t last = reg(dev, CHANSTS) & CHANSTS_COMPLETED_DESCRIPTOR_ADDR;

	if (reg(dev, CHANERR)) {
		set_status(dev, CHANSTS_HALTED, last);
		return;
	}
	while (st->completed != target) {
		uint64_t at = st->next_desc;
		dma_descriptor d;
		if (sim_dma_read(dev, at, &d, sizeof(d))) {
			channel_error(dev, ERR_NEXT_DESC_ADDR, last);
			return;
		}
		if (uint32_t err = run_descriptor(dev, at, d)) {
			channel_error(dev, err, at);
			return;
		}
		if (d.ctl & DESC_CTL_COMPL_WRITE) {
			uint64_t sts = (at & CHANSTS_COMPLETED_DESCRIPTOR_ADDR) | CHANSTS_DONE;
			sim_dma_write(dev, reg(dev, CHANCMP), &sts, sizeof(sts));
		}
		last = at;
		st->completed++;
		st->next_desc = d.next;
		if ((d.ctl & DESC_CTL_INT_GN) && st->armed) {
			st->armed = false;
			sim_irq_raise(dev, MSIX_INDEX, 0);
		}
	}
	set_status(dev, CHANSTS_DONE, last);
	if (options(dev).trace)
		sim_log(dev, "ioat: ran %u descriptors", (unsigned)st->completed);
}

void on_chanctrl(sim_device *dev, uint64_t, uint64_t written)
{
	if (written & CHANCTRL_INT_REARM)
		state(dev)->armed = true;
}

// The chain address cannot change under an active channel; otherwise it
// arms the channel, which the DMA count then starts. A channel with an
// error latched stays halted.
void on_chainaddr(sim_device *dev, uint64_t old, uint64_t)
{
	uint64_t sts = reg(dev, CHANSTS);
	if (CHANSTS_STATUS.get(sts) == CHANSTS_ACTIVE) {
		sim_log(dev, "ioat: CHAINADDR written while the channel is active; ignored");
		set_reg(dev, CHAINADDR, old);
		return;
	}
	state(dev)->next_desc = reg(dev, CHAINADDR);
	state(dev)->completed = 0;
	if (!reg(dev, CHANERR))
		set_status(dev, CHANSTS_ARMED, sts);
}

// The count write starts the engine; the channel is active until the
// descriptors have run.
void on_dmacount(sim_device *dev, uint64_t, uint64_t)
{
	ioat_state *st = state(dev);
	const ioat_options &o = options(dev);
	if (st->run.pending) {
		// A new count while the engine is still busy: it gets there
		// first.
		st->run.pending = false;
		channel_run(dev);
	}
	if (!o.latency_ns && !o.hang) {
		channel_run(dev);
		return;
	}
	set_status(dev, CHANSTS_ACTIVE, reg(dev, CHANSTS));
	st->polls = 0;
	if (!o.hang)
		sim_deferred_start(dev, &st->run, o.latency_ns);
}

void finish_run(sim_device *dev)
{
	if (options(dev).trace)
		sim_log(dev, "ioat: %u status reads saw the channel active", state(dev)->polls);
	channel_run(dev);
}

// At an access: finishes the work in flight once it is due.
void engine_service(sim_device *dev)
{
	ioat_state *st = state(dev);
	if (!st->run.pending)
		return;
	if (!sim_deferred_due(&st->run)) {
		st->polls++;
		return;
	}
	finish_run(dev);
}

// On the device thread: the same, whether or not the driver looks.
uint64_t ioat_service(sim_device *dev, uint64_t now_ns)
{
	ioat_state *st = state(dev);
	if (sim_deferred_due_at(&st->run, now_ns))
		finish_run(dev);
	return sim_deferred_next(&st->run);
}

void on_chancmd(sim_device *dev, uint64_t, uint64_t written)
{
	uint64_t sts = reg(dev, CHANSTS);
	if (written & (CHANCMD_RESET | CHANCMD_ABORT))
		state(dev)->run.pending = false; // the work in flight is dropped
	if (written & CHANCMD_RESET) {
		// The reset finishes at once, and the command bit reads clear.
		channel_reset(dev);
		return;
	}
	if ((written & CHANCMD_SUSPEND) && CHANSTS_STATUS.get(sts) != CHANSTS_HALTED)
		set_status(dev, CHANSTS_SUSPENDED, sts);
	if (written & CHANCMD_ABORT)
		set_status(dev, CHANSTS_HALTED, sts);
	// Resume takes a suspended channel on from where it stopped, to the
	// count it was given.
	if ((written & CHANCMD_RESUME) && CHANSTS_STATUS.get(sts) == CHANSTS_SUSPENDED) {
		set_status(dev, CHANSTS_DONE, sts);
		if (state(dev)->completed != reg(dev, DMACOUNT))
			on_dmacount(dev, 0, 0);
	}
	// Start and append belong to the first versions of the engine;
	// the DMA count does their work here.
	if (written & (CHANCMD_START | CHANCMD_APPEND))
		sim_log(dev, "ioat: CHANCMD 0x%x: %s not implemented on this version; ignored",
			(unsigned)written, written & CHANCMD_START ? "start" : "append");
	set_reg(dev, CHANCMD, 0);
}

void ioat_defaults(sim_device_config *cfg)
{
	cfg->vendor = PCI_VENDOR_ID_INTEL;
	cfg->device = ioat_device_id;
	cfg->class_code = PCI_CLASS_SYSTEM_OTHER << 8;
	cfg->bars[0] = {
		.size = bar0_size, .io = false, .mem64 = true, .prefetch = false, .mmap = true};
	cfg->msix_vectors = 1;
	cfg->msix_bar = 0;
	cfg->msix_table_offset = 0x2000;
	cfg->msix_pba_offset = 0x3000;
	// Kept small so that a storm of 65535 copies moves 256 MiB.
	*(ioat_options *)cfg->model_config = {
		.version = 0x33,
		.xfercap = 12,
		.trace = false,
		.hang = false,
		.latency_ns = sim_default_latency_ns,
	};
}

bool ioat_option(sim_device_config *cfg, std::string_view key, std::string_view value)
{
	ioat_options *o = (ioat_options *)cfg->model_config;
	uint64_t v;
	if (!sim_parse_u64(value, &v))
		return false;
	if (key == "version" && v <= 0xff)
		o->version = v;
	else if (key == "xfercap" && v <= 31)
		o->xfercap = v;
	else if (key == "trace" && v <= 1)
		o->trace = v;
	else if (key == "hang" && v <= 1)
		o->hang = v;
	else if (key == "latency")
		o->latency_ns = v;
	else
		return false;
	return true;
}

// Power-on values; the read-only identification registers come from the
// options.
void ioat_power_on(ioat_state *st, const ioat_options &o)
{
	sim_regs_reset(&st->regs);
	sim_regs_set(&st->regs, XFERCAP.offset, o.xfercap);
	sim_regs_set(&st->regs, CBVER.offset, o.version);
	st->next_desc = 0;
	st->completed = 0;
	st->armed = false;
	st->run.pending = false;
}

// The error registers of configuration space, clear. None of the errors
// this engine reports is an uncorrectable DMA error, so DMAUNCERRSTS stays
// clear.
void define_config_errors(sim_device *dev)
{
	for (const reg_desc *r : {&CHANERR_INT, &DMAUNCERRSTS})
		sim_config_define(dev, r->offset, r->width, 0, 0, ~0u);
}

void ioat_reset(sim_device *dev)
{
	ioat_power_on(state(dev), options(dev));
	define_config_errors(dev);
}

void *ioat_create(sim_device *dev)
{
	ioat_state *st = new ioat_state {};
	st->regs = {ioat_regs, st->values};
	ioat_power_on(st, options(dev));
	define_config_errors(dev);
	return st;
}

uint64_t ioat_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	uint64_t v = 0;
	engine_service(dev);
	if (bar != 0 || !sim_regs_read(&state(dev)->regs, dev, offset, size, &v))
		sim_unclaimed_read(dev, &state(dev)->unclaimed, "ioat", bar, offset, size);
	return v;
}

void ioat_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	if (options(dev).trace)
		sim_log(dev, "ioat: write bar%d+0x%lx/%u = 0x%lx", bar, offset, size, value);
	engine_service(dev);
	if (bar != 0 || !sim_regs_write(&state(dev)->regs, dev, offset, size, value))
		sim_unclaimed_write(dev, &state(dev)->unclaimed, "ioat", bar, offset, size, value);
}

void ioat_config_written(sim_device *dev, unsigned offset, unsigned size)
{
	if (options(dev).trace)
		sim_log(dev, "ioat: config write 0x%x/%u = 0x%x", offset, size,
			sim_config_read(dev, offset, size));
}

const sim_model_ops ioat_model = {
	.kind = "ioat",
	.defaults = ioat_defaults,
	.option = ioat_option,
	.create = ioat_create,
	.reset = ioat_reset,
	.mmio_read = ioat_mmio_read,
	.mmio_write = ioat_mmio_write,
	.mmio_write64b = nullptr,
	.config_written = ioat_config_written,
	.service = ioat_service,
};

} // namespace

SIM_MODEL_REGISTER(ioat_model)
