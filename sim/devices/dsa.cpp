// Intel Data Streaming Accelerator as its architecture describes it to
// software: capability registers, a command interface, group and work
// queue configuration tables in BAR 0, work-queue portals in BAR 2 that
// take 64-byte descriptors, completion records and completion interrupts,
// and the software error register for what cannot be reported in a
// completion record. The engine runs each descriptor when it arrives.
//
// Options:
//   xfer_shift=13    log2 of the largest transfer (GENCAP bits 16-20)
//   batch_shift=10   log2 of the largest batch (GENCAP bits 21-24)
//   wq_size=128      total work-queue size (WQCAP bits 0-15)
//   int_handles=1    the device requires interrupt handles to be requested
//   swerr=CODE       the first descriptor after the device is enabled is not
//                    run but reported in SWERR with error CODE
//   trace=1          log commands and every descriptor the engine runs
#include <string.h>

#include <algorithm>

#include "sim/device.h"

namespace {

// BAR 0 registers.
constexpr uint64_t VERSION = 0x00, GENCAP = 0x10, WQCAP = 0x20, GRPCAP = 0x30, ENGCAP = 0x38;
constexpr uint64_t OPCAP = 0x40, TABLE_OFFSETS = 0x60, GENCFG = 0x80, GENCTRL = 0x88;
constexpr uint64_t GENSTATUS = 0x90, INTCAUSE = 0x98, CMD = 0xa0, CMDSTS = 0xa8, CMDCAP = 0xb0;
constexpr uint64_t SWERR = 0xc0;

// Where the configuration tables live, in units of 256 bytes.
constexpr uint64_t grpcfg_unit = 4, wqcfg_unit = 5, msix_perm_unit = 7;
constexpr unsigned num_groups = 4, num_engines = 4, num_wqs = 8;
constexpr unsigned wqcfg_size_code = 1; // 64 bytes per work queue
constexpr unsigned wqcfg_bytes = 32u << wqcfg_size_code;
constexpr unsigned grpcfg_bytes = 64;
constexpr uint64_t portal_stride = 4 * 4096; // four portals per work queue
constexpr unsigned msix_vectors = 9;          // 0 for the device, 1-8 for completions

constexpr uint8_t OP_NOOP = 0, OP_BATCH = 1, OP_MEMMOVE = 3;
constexpr uint32_t FLAG_CRAV = 0x04, FLAG_RCR = 0x08, FLAG_RCI = 0x10;

// Completion status codes.
constexpr uint8_t ST_SUCCESS = 0x01, ST_PAGE_FAULT = 0x03, ST_BATCH_FAIL = 0x05;
constexpr uint8_t ST_BATCH_LIST_FAULT = 0x06, ST_UNSUPPORTED_OP = 0x10, ST_INVALID_FLAGS = 0x11;
constexpr uint8_t ST_INVALID_SIZE = 0x13, ST_INVALID_COUNT = 0x14;
// Software error codes for descriptors that cannot report in a record.
constexpr uint8_t SWERR_WQ_NOT_ENABLED = 0x0c, SWERR_COMPLETION_FAULT = 0x1a;

// Command status error codes.
constexpr uint32_t CMD_INVALID = 0x01, CMD_INVALID_WQIDX = 0x02;
constexpr uint32_t CMD_DEV_ENABLED = 0x10, CMD_CONFIG = 0x11, CMD_BUSMASTER = 0x12;
constexpr uint32_t CMD_WQ_SIZE_RANGE = 0x14, CMD_GROUP_CONFIG = 0x15;
constexpr uint32_t CMD_DEV_NOT_ENABLED = 0x20, CMD_WQ_ENABLED = 0x21, CMD_WQ_SIZE = 0x22;
constexpr uint32_t CMD_WQ_PRIORITY = 0x23, CMD_WQ_MODE = 0x24, CMD_MAX_BATCH = 0x27;
constexpr uint32_t CMD_MAX_XFER = 0x28;

enum dsa_command : uint32_t {
	CMD_ENABLE_DEVICE = 1, CMD_DISABLE_DEVICE = 2, CMD_RESET_DEVICE = 5,
	CMD_ENABLE_WQ = 6, CMD_DISABLE_WQ = 7, CMD_RESET_WQ = 10, CMD_REQUEST_INT_HANDLE = 13,
	CMD_RELEASE_INT_HANDLE = 14,
};

struct dsa_desc {
	uint32_t pasid_priv;
	uint8_t flags[3];
	uint8_t opcode;
	uint64_t completion;
	uint64_t src;
	uint64_t dst;
	uint32_t size; // descriptor count of a batch
	uint16_t int_handle;
	uint8_t rsvd[26];

	uint32_t flag_bits() const { return flags[0] | flags[1] << 8 | flags[2] << 16; }
};
static_assert(sizeof(dsa_desc) == 64);

struct dsa_completion {
	uint8_t status;
	uint8_t result;
	uint16_t rsvd;
	uint32_t bytes_completed;
	uint64_t fault_addr;
	uint8_t rest[16];
};
static_assert(sizeof(dsa_completion) == 32);

struct dsa_options {
	uint8_t xfer_shift;
	uint8_t batch_shift;
	uint16_t wq_size;
	bool int_handles;
	uint8_t swerr;
	bool trace;
};

struct dsa_state {
	uint64_t gencfg, genctrl;
	uint32_t genstatus, intcause, cmdsts;
	uint64_t swerr[4];
	uint8_t grpcfg[num_groups][grpcfg_bytes];
	uint8_t wqcfg[num_wqs][wqcfg_bytes];
	bool wq_enabled[num_wqs];
	bool swerr_pending; // the configured software error is still to come
	uint8_t bounce[64 * 1024];
};

const dsa_options &options(const sim_device *dev)
{
	return *(const dsa_options *)sim_device_cfg(dev)->model_config;
}

dsa_state *state(sim_device *dev) { return (dsa_state *)sim_device_state(dev); }

uint32_t wqcfg_word(const dsa_state *st, unsigned wq, unsigned word)
{
	uint32_t v;
	memcpy(&v, st->wqcfg[wq] + 4 * word, 4);
	return v;
}

uint64_t gencap(const sim_device *dev)
{
	const dsa_options &o = options(dev);
	// Block on fault, overlapping copies, cache control, the command
	// capability register, configuration by software.
	return 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | (uint64_t)o.xfer_shift << 16 |
	       (uint64_t)o.batch_shift << 21 | 1ull << 31;
}

uint64_t wqcap(const sim_device *dev)
{
	// Shared and dedicated modes, ATS, priority, occupancy, per-queue
	// operation configuration.
	return options(dev).wq_size | (uint64_t)num_wqs << 16 | (uint64_t)wqcfg_size_code << 24 |
	       1ull << 48 | 1ull << 49 | 1ull << 50 | 1ull << 51 | 1ull << 52 | 1ull << 54;
}

uint32_t cmdcap(const sim_device *dev)
{
	uint32_t caps = 0x1ffe; // commands 1 to 12
	if (options(dev).int_handles)
		caps |= 1u << CMD_REQUEST_INT_HANDLE | 1u << CMD_RELEASE_INT_HANDLE;
	return caps;
}

void device_reset(sim_device *dev)
{
	dsa_state *st = state(dev);
	st->gencfg = st->genctrl = 0;
	st->genstatus = st->intcause = st->cmdsts = 0;
	memset(st->swerr, 0, sizeof(st->swerr));
	memset(st->grpcfg, 0, sizeof(st->grpcfg));
	memset(st->wqcfg, 0, sizeof(st->wqcfg));
	memset(st->wq_enabled, 0, sizeof(st->wq_enabled));
}

void set_wq_state(dsa_state *st, unsigned wq, bool enabled)
{
	st->wq_enabled[wq] = enabled;
	uint32_t w5 = wqcfg_word(st, wq, 5);
	w5 = (w5 & ~3u) | (enabled ? 1 : 0);
	memcpy(st->wqcfg[wq] + 20, &w5, 4);
}

// A software error; a second one while the first is unread only sets the
// overflow bit.
void report_swerr(sim_device *dev, uint8_t error, const dsa_desc *d, bool batch, unsigned batch_idx,
		  uint64_t fault_addr)
{
	dsa_state *st = state(dev);
	if (st->swerr[0] & 1) {
		st->swerr[0] |= 2;
		return;
	}
	uint64_t w0 = 1 | (uint64_t)error << 8;
	if (d) {
		w0 |= 1u << 2 | 1u << 3; // descriptor and work queue index valid
		w0 |= (uint64_t)(d->pasid_priv >> 31) << 6;
		w0 |= (uint64_t)d->opcode << 32;
		w0 |= (uint64_t)(d->pasid_priv & 0xfffff) << 40;
	}
	if (batch)
		w0 |= 1u << 4;
	st->swerr[0] = w0;
	st->swerr[1] = batch ? batch_idx : 0;
	if (d && error == ST_INVALID_FLAGS)
		st->swerr[1] |= (uint64_t)d->flag_bits() << 32;
	st->swerr[2] = fault_addr;
	st->swerr[3] = 0;
	st->intcause |= 1;
	if (st->genctrl & 1)
		sim_irq_raise(dev, 2, 0);
	sim_log(dev, "dsa: software error 0x%x", error);
}

// Writes the completion record if the descriptor asked for one, or on
// failure if it gave an address; a record that cannot be written is a
// software error.
void complete(sim_device *dev, const dsa_desc *d, const dsa_completion &cr, bool in_batch, unsigned idx)
{
	uint32_t flags = d->flag_bits();
	bool want = (flags & FLAG_RCR) || ((flags & FLAG_CRAV) && cr.status != ST_SUCCESS);
	if (!want)
		return;
	if (sim_dma_write(dev, d->completion, &cr, sizeof(cr))) {
		report_swerr(dev, SWERR_COMPLETION_FAULT, d, in_batch, idx, d->completion);
		return;
	}
	if ((flags & FLAG_RCI) && d->int_handle > 0 && d->int_handle < msix_vectors)
		sim_irq_raise(dev, 2, d->int_handle);
}

dsa_completion memmove(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_state *st = state(dev);
	dsa_completion cr = {};
	unsigned wq_xfer_shift = wqcfg_word(st, wq, 3) & 0x1f;
	if (d->size > (1ull << wq_xfer_shift)) {
		cr.status = ST_INVALID_SIZE;
		return cr;
	}
	for (uint64_t done = 0; done < d->size;) {
		uint64_t n = std::min<uint64_t>(d->size - done, sizeof(st->bounce));
		if (sim_dma_read(dev, d->src + done, st->bounce, n)) {
			cr.fault_addr = d->src + done;
			cr.status = ST_PAGE_FAULT;
		} else if (sim_dma_write(dev, d->dst + done, st->bounce, n)) {
			cr.fault_addr = d->dst + done;
			cr.status = ST_PAGE_FAULT | 0x80; // write fault
		}
		if (cr.status) {
			cr.bytes_completed = done;
			return cr;
		}
		done += n;
	}
	cr.status = ST_SUCCESS;
	return cr;
}

bool op_allowed(const dsa_state *st, unsigned wq, uint8_t op)
{
	return wqcfg_word(st, wq, 8 + op / 32) & (1u << (op % 32));
}

dsa_completion check_flags(const dsa_desc *d)
{
	dsa_completion cr = {};
	uint32_t flags = d->flag_bits();
	if ((flags & (FLAG_RCR | FLAG_RCI)) && !(flags & FLAG_CRAV))
		cr.status = ST_INVALID_FLAGS;
	return cr;
}

void run_batch(sim_device *dev, unsigned wq, const dsa_desc *batch)
{
	dsa_completion cr = check_flags(batch);
	unsigned max = 1u << ((wqcfg_word(state(dev), wq, 3) >> 5) & 0xf);
	if (options(dev).trace)
		sim_log(dev, "dsa: batch of %u descriptors, flags 0x%x", batch->size, batch->flag_bits());
	if (!cr.status && (batch->size < 2 || batch->size > max))
		cr.status = ST_INVALID_COUNT;
	if (cr.status) {
		complete(dev, batch, cr, false, 0);
		return;
	}
	bool failed = false;
	for (unsigned i = 0; i < batch->size; i++) {
		dsa_desc d;
		if (sim_dma_read(dev, batch->src + 64ull * i, &d, sizeof(d))) {
			cr.status = ST_BATCH_LIST_FAULT;
			cr.fault_addr = batch->src + 64ull * i;
			cr.bytes_completed = i;
			complete(dev, batch, cr, false, 0);
			return;
		}
		dsa_completion one = check_flags(&d);
		if (!one.status) {
			if (!op_allowed(state(dev), wq, d.opcode) || d.opcode == OP_BATCH)
				one.status = ST_UNSUPPORTED_OP;
			else if (d.opcode == OP_MEMMOVE)
				one = memmove(dev, wq, &d);
			else if (d.opcode == OP_NOOP)
				one.status = ST_SUCCESS;
			else
				one.status = ST_UNSUPPORTED_OP;
		}
		failed |= one.status != ST_SUCCESS;
		complete(dev, &d, one, true, i);
	}
	cr.status = failed ? ST_BATCH_FAIL : ST_SUCCESS;
	cr.bytes_completed = batch->size;
	complete(dev, batch, cr, false, 0);
}

void run(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_state *st = state(dev);
	if (st->swerr_pending) {
		st->swerr_pending = false;
		report_swerr(dev, options(dev).swerr, d, d->opcode == OP_BATCH, 0, 0);
		return;
	}
	if (options(dev).trace && d->opcode != OP_BATCH)
		sim_log(dev, "dsa: op %u of %u bytes, flags 0x%x", d->opcode, d->size, d->flag_bits());

	dsa_completion cr = check_flags(d);
	if (!cr.status && !op_allowed(st, wq, d->opcode))
		cr.status = ST_UNSUPPORTED_OP;
	if (cr.status) {
		complete(dev, d, cr, false, 0);
		return;
	}
	switch (d->opcode) {
	case OP_BATCH:
		run_batch(dev, wq, d);
		return;
	case OP_MEMMOVE:
		cr = memmove(dev, wq, d);
		break;
	case OP_NOOP:
		cr.status = ST_SUCCESS;
		break;
	default:
		cr.status = ST_UNSUPPORTED_OP;
	}
	complete(dev, d, cr, false, 0);
}

uint32_t enable_device(sim_device *dev)
{
	dsa_state *st = state(dev);
	if (st->genstatus & 3)
		return CMD_DEV_ENABLED;
	if (!sim_bus_master(dev))
		return CMD_BUSMASTER;
	unsigned total = 0;
	bool usable_group = false;
	for (unsigned wq = 0; wq < num_wqs; wq++)
		total += wqcfg_word(st, wq, 0) & 0xffff;
	if (total > options(dev).wq_size)
		return CMD_WQ_SIZE_RANGE;
	for (unsigned g = 0; g < num_groups; g++) {
		uint64_t wqs, engines;
		memcpy(&wqs, st->grpcfg[g], 8);
		memcpy(&engines, st->grpcfg[g] + 0x20, 8);
		if (wqs >> num_wqs || engines >> num_engines)
			return CMD_GROUP_CONFIG;
		// A group with queues but no engine could never run them.
		if (wqs && !engines)
			return CMD_GROUP_CONFIG;
		usable_group |= wqs && engines;
	}
	if (!usable_group)
		return CMD_CONFIG;
	st->genstatus = 1;
	st->swerr_pending = options(dev).swerr != 0;
	return 0;
}

int wq_group(const dsa_state *st, unsigned wq)
{
	for (unsigned g = 0; g < num_groups; g++) {
		uint64_t wqs;
		memcpy(&wqs, st->grpcfg[g], 8);
		if (wqs & (1ull << wq))
			return g;
	}
	return -1;
}

uint32_t enable_wq(sim_device *dev, uint32_t wq)
{
	dsa_state *st = state(dev);
	if (wq >= num_wqs)
		return CMD_INVALID_WQIDX;
	if ((st->genstatus & 3) != 1)
		return CMD_DEV_NOT_ENABLED;
	if (st->wq_enabled[wq])
		return CMD_WQ_ENABLED;
	uint32_t size = wqcfg_word(st, wq, 0) & 0xffff;
	uint32_t mode = wqcfg_word(st, wq, 2);
	uint32_t shifts = wqcfg_word(st, wq, 3);
	if (!size || size > options(dev).wq_size)
		return CMD_WQ_SIZE;
	if (((mode >> 4) & 0xf) == 0)
		return CMD_WQ_PRIORITY;
	if (!(mode & 1) || wq_group(st, wq) < 0)
		return CMD_WQ_MODE;
	if ((shifts & 0x1f) > options(dev).xfer_shift)
		return CMD_MAX_XFER;
	if (((shifts >> 5) & 0xf) > options(dev).batch_shift)
		return CMD_MAX_BATCH;
	set_wq_state(st, wq, true);
	return 0;
}

void command(sim_device *dev, uint32_t value)
{
	dsa_state *st = state(dev);
	uint32_t code = (value >> 20) & 0x1f, operand = value & 0xfffff, err = 0;

	switch (code) {
	case CMD_ENABLE_DEVICE:
		err = enable_device(dev);
		break;
	case CMD_DISABLE_DEVICE:
		if (!(st->genstatus & 3))
			err = CMD_DEV_NOT_ENABLED;
		st->genstatus = 0;
		for (unsigned wq = 0; wq < num_wqs; wq++)
			set_wq_state(st, wq, false);
		break;
	case CMD_RESET_DEVICE:
		device_reset(dev);
		break;
	case CMD_ENABLE_WQ:
		err = enable_wq(dev, operand);
		break;
	case CMD_DISABLE_WQ:
	case CMD_RESET_WQ:
		if (operand >= num_wqs)
			err = CMD_INVALID_WQIDX;
		else
			set_wq_state(st, operand, false);
		break;
	default:
		err = (code < 32 && (cmdcap(dev) & (1u << code))) ? 0 : CMD_INVALID;
	}
	st->cmdsts = err;
	if (options(dev).trace)
		sim_log(dev, "dsa: command %u (0x%x) status 0x%x", code, operand, err);
}

uint64_t read_reg(sim_device *dev, uint64_t offset)
{
	dsa_state *st = state(dev);
	switch (offset) {
	case VERSION: return 0x100;
	case GENCAP: return gencap(dev);
	case WQCAP: return wqcap(dev);
	case GRPCAP: return num_groups | 0x40 << 8;
	case ENGCAP: return num_engines;
	case OPCAP: return 1u << OP_NOOP | 1u << OP_BATCH | 1u << OP_MEMMOVE;
	case TABLE_OFFSETS: return grpcfg_unit | wqcfg_unit << 16 | msix_perm_unit << 32;
	case GENCFG: return st->gencfg;
	case GENCTRL: return st->genctrl;
	case GENSTATUS: return st->genstatus;
	case INTCAUSE: return st->intcause;
	case CMDSTS: return st->cmdsts;
	case CMDCAP: return cmdcap(dev);
	case SWERR: case SWERR + 8: case SWERR + 16: case SWERR + 24:
		return st->swerr[(offset - SWERR) / 8];
	}
	return 0;
}

// Registers are read in naturally aligned pieces of 8 bytes; narrower
// reads take their part.
uint64_t dsa_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	if (bar != 0)
		return 0;
	dsa_state *st = state(dev);
	uint64_t v = 0;
	uint64_t grp = grpcfg_unit * 256, wqt = wqcfg_unit * 256;
	if (offset >= grp && offset + size <= grp + sizeof(st->grpcfg))
		memcpy(&v, (uint8_t *)st->grpcfg + (offset - grp), size);
	else if (offset >= wqt && offset + size <= wqt + sizeof(st->wqcfg))
		memcpy(&v, (uint8_t *)st->wqcfg + (offset - wqt), size);
	else
		v = read_reg(dev, offset & ~7ull) >> (8 * (offset & 7));
	return size == 8 ? v : v & ((1ull << (8 * size)) - 1);
}

void dsa_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	dsa_state *st = state(dev);
	if (bar != 0)
		return; // portals take only 64-byte direct stores
	uint64_t grp = grpcfg_unit * 256, wqt = wqcfg_unit * 256;
	bool enabled = st->genstatus & 3;
	if (offset >= grp && offset + size <= grp + sizeof(st->grpcfg)) {
		if (!enabled)
			memcpy((uint8_t *)st->grpcfg + (offset - grp), &value, size);
		return;
	}
	if (offset >= wqt && offset + size <= wqt + sizeof(st->wqcfg)) {
		unsigned wq = (offset - wqt) / wqcfg_bytes, at = (offset - wqt) % wqcfg_bytes;
		// The state word is read-only; an enabled queue keeps its set-up.
		if (!st->wq_enabled[wq] && !(at < 24 && at + size > 20))
			memcpy((uint8_t *)st->wqcfg + (offset - wqt), &value, size);
		return;
	}
	switch (offset) {
	case GENCFG: st->gencfg = value; break;
	case GENCTRL: st->genctrl = value & 3; break;
	case INTCAUSE: st->intcause &= ~(uint32_t)value; break;
	case CMD: command(dev, value); break;
	case SWERR:
		if (value & 1)
			memset(st->swerr, 0, sizeof(st->swerr));
		break;
	}
}

void dsa_mmio_write64b(sim_device *dev, int bar, uint64_t offset, const void *data)
{
	dsa_state *st = state(dev);
	if (bar != 2)
		return;
	unsigned wq = offset / portal_stride;
	dsa_desc d;
	memcpy(&d, data, sizeof(d));
	if (wq >= num_wqs || !st->wq_enabled[wq] || (st->genstatus & 3) != 1) {
		report_swerr(dev, SWERR_WQ_NOT_ENABLED, &d, false, 0, 0);
		return;
	}
	run(dev, wq, &d);
}

void dsa_defaults(sim_device_config *cfg)
{
	cfg->vendor = 0x8086;
	cfg->device = 0x0b25;
	cfg->class_code = 0x088000;
	cfg->bars[0] = { .size = 64 * 1024, .io = false, .mem64 = true, .prefetch = false, .mmap = true };
	cfg->bars[2] = { .size = num_wqs * portal_stride, .io = false, .mem64 = true, .prefetch = false,
			 .mmap = true };
	cfg->msix_vectors = msix_vectors;
	cfg->msix_bar = 0;
	cfg->msix_table_offset = 0x2000;
	cfg->msix_pba_offset = 0x3000;
	// A storm of 32 batches of 1024 copies then moves 256 MiB.
	*(dsa_options *)cfg->model_config = {
		.xfer_shift = 13, .batch_shift = 10, .wq_size = 128, .int_handles = false, .swerr = 0,
		.trace = false,
	};
}

bool dsa_option(sim_device_config *cfg, std::string_view key, std::string_view value)
{
	dsa_options *o = (dsa_options *)cfg->model_config;
	uint64_t v;
	if (!sim_parse_u64(value, &v))
		return false;
	if (key == "xfer_shift" && v <= 31)
		o->xfer_shift = v;
	else if (key == "batch_shift" && v <= 15)
		o->batch_shift = v;
	else if (key == "wq_size" && v <= 0xffff)
		o->wq_size = v;
	else if (key == "int_handles" && v <= 1)
		o->int_handles = v;
	else if (key == "swerr" && v <= 0xff)
		o->swerr = v;
	else if (key == "trace" && v <= 1)
		o->trace = v;
	else
		return false;
	return true;
}

void *dsa_create(sim_device *) { return new dsa_state{}; }

void dsa_reset(sim_device *dev) { device_reset(dev); }

const sim_model_ops dsa_model = {
	.kind = "dsa",
	.defaults = dsa_defaults,
	.option = dsa_option,
	.create = dsa_create,
	.reset = dsa_reset,
	.mmio_read = dsa_mmio_read,
	.mmio_write = dsa_mmio_write,
	.mmio_write64b = dsa_mmio_write64b,
	.config_written = nullptr,
};

} // namespace

SIM_MODEL_REGISTER(dsa_model)
