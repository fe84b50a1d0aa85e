// Intel Data Streaming Accelerator as its architecture describes it to
// software: capability registers, a command interface, group and work
// queue configuration tables in BAR 0, work-queue portals in BAR 2 that
// take 64-byte descriptors, completion records and completion interrupts,
// and the software error register for what cannot be reported in a
// completion record.
//
// Options:
//   xfer_shift=13    log2 of the largest transfer (GENCAP bits 16-20)
//   batch_shift=10   log2 of the largest batch (GENCAP bits 21-24)
//   wq_size=128      total work-queue size (WQCAP bits 0-15)
//   int_handles=1    the device requires interrupt handles to be requested
//   op_config=1      a version 2.0 device with per-queue operation
//                    configuration (WQCAP bit 54): each queue's OPCFG, every
//                    operation of OPCAP after a reset, says what it takes
//   swerr=CODE       the first descriptor after the device is enabled is not
//                    run but reported in SWERR with error CODE
//   latency=NS       nanoseconds from a descriptor's arrival until the engine
//                    has run it (default 20000; 0: inside the portal write);
//                    the device thread runs it then, polled or not
//   hang=1           descriptors are taken and never run
//   trace=1          log commands and every descriptor the engine runs
#include <string.h>

#include "dsa_model.h"

namespace {

using namespace sim_dsa_model;

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t dsa_device_id = 0x0b25;
constexpr uint32_t PCI_CLASS_SYSTEM_OTHER = 0x0880;
// Commands 1 to 12 are always there; the interrupt handle ones only when
// the device requires handles.
constexpr uint32_t cmdcap_base = ((1u << (CMD_ABORT_PASID + 1)) - 1) & ~1u;

uint64_t gencap(const sim_device *dev)
{
	const dsa_options &o = options(dev);
	// Block on fault, overlapping copies, cache control, the command
	// capability register, configuration by software.
	return GENCAP_BLOCK_ON_FAULT | GENCAP_OVERLAP_COPY | GENCAP_CACHE_CONTROL_MEM |
	       GENCAP_CACHE_CONTROL_CACHE | GENCAP_CMD_CAP |
	       GENCAP_MAX_XFER_SHIFT.make(o.xfer_shift) |
	       GENCAP_MAX_BATCH_SHIFT.make(o.batch_shift) | GENCAP_CONFIG_EN;
}

uint64_t wqcap(const sim_device *dev)
{
	// Shared and dedicated modes, ATS, priority, occupancy. A version 1.0
	// device has no per-queue operation configuration: every queue
	// takes every operation OPCAP names.
	return WQCAP_TOTAL_WQ_SIZE.make(options(dev).wq_size) | WQCAP_NUM_WQS.make(num_wqs) |
	       WQCAP_WQCFG_SIZE.make(wqcfg_size_code) | WQCAP_SHARED_MODE | WQCAP_DEDICATED_MODE |
	       WQCAP_WQ_ATS_SUPPORT | WQCAP_PRIORITY | WQCAP_OCCUPANCY |
	       (options(dev).op_config ? WQCAP_OP_CONFIG : 0);
}

uint32_t cmdcap(const sim_device *dev)
{
	uint32_t caps = cmdcap_base;
	if (options(dev).int_handles)
		caps |= 1u << CMD_REQUEST_INT_HANDLE | 1u << CMD_RELEASE_INT_HANDLE;
	return caps;
}

// The work-queue configuration after a reset: zero, but for OPCFG, which
// allows every operation the device implements.
void wqcfg_reset(dsa_state *st, const dsa_options &o)
{
	memset(st->wqcfg, 0, sizeof(st->wqcfg));
	if (!o.op_config)
		return;
	for (unsigned wq = 0; wq < num_wqs; wq++)
		for (unsigned i = 0; i < WQCFG_OP_CONFIG_WORDS; i++)
			set_wqcfg_word(st, wq, WQCFG_OP_CONFIG_WORD + i, opcfg_allowed(i));
}

void device_reset(sim_device *dev)
{
	dsa_state *st = state(dev);
	st->gencfg = st->genctrl = 0;
	st->genstatus = st->intcause = st->cmdsts = 0;
	memset(st->swerr, 0, sizeof(st->swerr));
	memset(st->grpcfg, 0, sizeof(st->grpcfg));
	wqcfg_reset(st, options(dev));
	memset(st->wq_enabled, 0, sizeof(st->wq_enabled));
	st->queue_head = st->queue_count = 0;
}

void set_wq_state(dsa_state *st, unsigned wq, bool enabled)
{
	st->wq_enabled[wq] = enabled;
	uint32_t w = wqcfg_word(st, wq, WQCFG_STATE_WORD);
	w = (w & ~WQCFG_WQ_STATE.mask()) |
	    (enabled ? WQCFG_WQ_STATE.make(WQCFG_WQ_STATE_ENABLED) : 0);
	memcpy(st->wqcfg[wq] + 4 * WQCFG_STATE_WORD, &w, 4);
}

// Returns 0 or the error code for CMDSTS, and changes nothing until all checks have passed. The
// order of the checks decides which error is reported when several apply.
uint32_t enable_device(sim_device *dev)
{
	dsa_state *st = state(dev);
	if (GENSTS_STATE.get(st->genstatus) != GENSTS_DISABLED)
		return CMDSTS_ERR_DEV_ENABLED;
	if (!sim_bus_master(dev))
		return CMDSTS_ERR_BUSMASTER_EN;
	unsigned total = 0;
	bool usable_group = false;
	for (unsigned wq = 0; wq < num_wqs; wq++)
		total += WQCFG_WQ_SIZE.get(wqcfg_word(st, wq, WQCFG_SIZE_WORD));
	// The queues share one pool of entries. With the default 128, eight queues of 16 just fit, and
	// one more entry in any of them fails.
	if (total > options(dev).wq_size)
		return CMDSTS_ERR_WQ_SIZE_ERANGE;
	for (unsigned g = 0; g < num_groups; g++) {
		uint64_t wqs, engines;
		memcpy(&wqs, st->grpcfg[g] + GRPCFG_WQS, 8);
		memcpy(&engines, st->grpcfg[g] + GRPCFG_ENGINES, 8);
		// Anything left after the shift names a queue or engine that does not exist, such as bit 8
		// of the queue mask.
		if (wqs >> num_wqs || engines >> num_engines)
			return CMDSTS_ERR_GRP_CONFIG;
		// A group with queues but no engine could never run them.
		if (wqs && !engines)
			return CMDSTS_ERR_GRP_CONFIG;
		// Empty groups, or groups with engines and no queues, are allowed as long as at least one
		// group has both.
		usable_group |= wqs && engines;
	}
	if (!usable_group)
		return CMDSTS_ERR_CONFIG;
	st->genstatus = GENSTS_ENABLED;
	// Armed at each successful enable, so disabling and enabling the device again produces the
	// configured error again.
	st->swerr_pending = options(dev).swerr != 0;
	return 0;
}

// Returns the lowest-numbered group whose mask contains the queue, or -1 if none does.
int wq_group(const dsa_state *st, unsigned wq)
{
	for (unsigned g = 0; g < num_groups; g++) {
		uint64_t wqs;
		memcpy(&wqs, st->grpcfg[g] + GRPCFG_WQS, 8);
		if (wqs & (1ull << wq))
			return g;
	}
	return -1;
}

// Validates the queue's table entry against the device's limits before the queue goes live. From
// then on writes to the entry are refused, so the values checked here still hold when descriptors
// run.
uint32_t enable_wq(sim_device *dev, uint32_t wq)
{
	dsa_state *st = state(dev);
	if (wq >= num_wqs)
		return CMDSTS_ERR_INVAL_WQIDX;
	if (GENSTS_STATE.get(st->genstatus) != GENSTS_ENABLED)
		return CMDSTS_ERR_DEV_NOT_EN;
	if (st->wq_enabled[wq])
		return CMDSTS_ERR_WQ_ENABLED;
	uint32_t size = WQCFG_WQ_SIZE.get(wqcfg_word(st, wq, WQCFG_SIZE_WORD));
	uint32_t mode = wqcfg_word(st, wq, WQCFG_MODE_WORD);
	uint32_t shifts = wqcfg_word(st, wq, WQCFG_SHIFTS_WORD);
	if (!size || size > options(dev).wq_size)
		return CMDSTS_ERR_WQ_SIZE;
	if (WQCFG_PRIORITY.get(mode) == 0)
		return CMDSTS_ERR_WQ_PRIOR;
	// A queue that is not in dedicated mode and a queue in no group share this error.
	if (!(mode & WQCFG_MODE_DEDICATED) || wq_group(st, wq) < 0)
		return CMDSTS_ERR_WQ_MODE;
	if (WQCFG_MAX_XFER_SHIFT.get(shifts) > options(dev).xfer_shift)
		return CMDSTS_ERR_MAX_XFER_SIZE;
	if (WQCFG_MAX_BATCH_SHIFT.get(shifts) > options(dev).batch_shift)
		return CMDSTS_ERR_MAX_BATCH_SIZE;
	set_wq_state(st, wq, true);
	return 0;
}

// The queues a Disable, Drain, Abort or Reset WQ operand names, as a mask
// of this device's queues; CMDSTS_ERR_INVAL_WQIDX when it names one the
// device does not have.
uint32_t wq_mask(uint32_t operand, uint32_t *mask)
{
	static_assert(num_wqs <= 32);
	uint32_t bits = CMD_WQ_MASK.get(operand);
	unsigned first = CMD_WQ_BLOCK.get(operand) * CMD_WQS_PER_BLOCK;
	*mask = 0;
	for (unsigned i = 0; i < CMD_WQS_PER_BLOCK; i++) {
		if (!(bits & (1u << i)))
			continue;
		if (first + i >= num_wqs)
			return CMDSTS_ERR_INVAL_WQIDX;
		*mask |= 1u << (first + i);
	}
	return 0;
}

// A work-queue command on the queues of its operand's mask: disabling
// waits for what they hold to finish, aborting drops it.
uint32_t wq_command(sim_device *dev, uint32_t code, uint32_t operand)
{
	dsa_state *st = state(dev);
	uint32_t mask;
	if (uint32_t err = wq_mask(operand, &mask))
		return err;
	if (code == CMD_ABORT_WQ || code == CMD_RESET_WQ)
		engine_abort(dev, mask);
	else
		engine_drain(dev);
	if (code != CMD_DRAIN_WQ && code != CMD_ABORT_WQ)
		for (unsigned wq = 0; wq < num_wqs; wq++)
			if (mask & (1u << wq))
				set_wq_state(st, wq, false);
	return 0;
}

void command(sim_device *dev, uint32_t value)
{
	dsa_state *st = state(dev);
	uint32_t code = CMD_CODE.get(value), operand = CMD_OPERAND.get(value), err = 0;

	switch (code) {
	case CMD_ENABLE_DEVICE:
		err = enable_device(dev);
		break;
	case CMD_DISABLE_DEVICE:
		engine_drain(dev);
		if (GENSTS_STATE.get(st->genstatus) == GENSTS_DISABLED)
			err = CMDSTS_ERR_DEV_NOT_EN;
		st->genstatus = GENSTS_DISABLED;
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
	case CMD_DRAIN_WQ:
	case CMD_ABORT_WQ:
	case CMD_RESET_WQ:
		err = wq_command(dev, code, operand);
		break;
	case CMD_DRAIN_ALL:
	case CMD_DRAIN_PASID:
		// The engines run in order: draining is finishing what is held.
		engine_drain(dev);
		break;
	case CMD_ABORT_ALL:
	case CMD_ABORT_PASID:
		engine_abort(dev, (1u << num_wqs) - 1);
		break;
	default:
		if (code < 32 && (cmdcap(dev) & (1u << code)))
			break;
		sim_log(dev, "dsa: command %u (operand 0x%x) not implemented; ignored", code,
			operand);
		err = CMDSTS_ERR_INVAL_CMD;
	}
	st->cmdsts = err;
	if (value & CMD_INT_REQ) {
		// Completion of the command is signalled on the device's vector.
		st->intcause |= INTCAUSE_CMD;
		sim_irq_raise(dev, MSIX_INDEX, 0);
	}
	if (options(dev).trace)
		sim_log(dev, "dsa: command %u (0x%x) status 0x%x", code, operand, err);
}

// An access to BAR 0 that no register takes: a write to a read-only
// register is ignored, anything else is named once per offset.
void note_unimplemented(sim_device *dev, uint64_t offset, unsigned size, bool is_write,
			uint64_t value)
{
	dsa_state *st = state(dev);
	if (!is_write)
		sim_unclaimed_read(dev, &st->unclaimed, "dsa", 0, offset, size);
	else if (!sim_described(bar0_regs, offset))
		sim_unclaimed_write(dev, &st->unclaimed, "dsa", 0, offset, size, value);
	else if (sim_unclaimed_first(dev, &st->unclaimed, "dsa", 0, offset))
		sim_log(dev,
			"dsa: write of 0x%lx to BAR 0 offset 0x%lx, which takes no writes; ignored",
			value, offset);
}

// A queue's OPCFG keeps only operations the device has.
void keep_opcfg_to_opcap(sim_device *dev, unsigned wq, uint64_t offset)
{
	dsa_state *st = state(dev);
	for (unsigned i = 0; i < WQCFG_OP_CONFIG_WORDS; i++) {
		uint32_t w = wqcfg_word(st, wq, WQCFG_OP_CONFIG_WORD + i);
		if (!(w & ~opcfg_allowed(i)))
			continue;
		sim_log(dev,
			"dsa: WQCFG write at 0x%lx: work queue %u's OPCFG word %u bits 0x%x name "
			"operations the device does not have; ignored",
			offset, wq, i, w & ~opcfg_allowed(i));
		set_wqcfg_word(st, wq, WQCFG_OP_CONFIG_WORD + i, w & opcfg_allowed(i));
	}
}

uint64_t read_reg(sim_device *dev, uint64_t offset, unsigned size)
{
	dsa_state *st = state(dev);
	switch (offset) {
	case VERSION.offset:
		return options(dev).op_config ? VERSION_2_0 : VERSION_1_0;
	case GENCAP.offset:
		return gencap(dev);
	case WQCAP.offset:
		return wqcap(dev);
	case GRPCAP.offset:
		return GRPCAP_NUM_GROUPS.make(num_groups) | GRPCAP_TOTAL_RDBUFS.make(total_rdbufs);
	case ENGCAP.offset:
		return ENGCAP_NUM_ENGINES.make(num_engines);
	case OPCAP.offset:
		return opcap_low;
	case OPCAP.offset + 8:
	case OPCAP.offset + 16:
	case OPCAP.offset + 24:
		return 0;
	case OFFSETS.offset:
		return OFFSETS_GRPCFG.make(grpcfg_unit) | OFFSETS_WQCFG.make(wqcfg_unit) |
		       OFFSETS_MSIX_PERM.make(msix_perm_unit);
	case OFFSETS.offset + 8:
		return 0;        // no performance monitoring, no interrupt message store
	case VERSION.offset + 8: // reserved
		return 0;
	case GENCFG.offset:
		return st->gencfg;
	case GENCTRL.offset:
		return st->genctrl;
	case GENSTS.offset:
		return st->genstatus;
	case INTCAUSE.offset:
		return st->intcause;
	case CMDSTS.offset:
		return st->cmdsts;
	case CMDCAP.offset:
		return cmdcap(dev);
	case SWERROR.offset:
	case SWERROR.offset + 8:
	case SWERROR.offset + 16:
	case SWERROR.offset + 24:
		return st->swerr[(offset - SWERROR.offset) / 8];
	}
	note_unimplemented(dev, offset, size, false, 0);
	return 0;
}

// Registers are read in naturally aligned pieces of 8 bytes; narrower
// reads take their part.
uint64_t dsa_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	dsa_state *st = state(dev);
	if (bar != 0) {
		sim_unclaimed_read(dev, &st->unclaimed, "dsa", bar, offset, size);
		return 0;
	}
	engine_service(dev);
	uint64_t v = 0;
	uint64_t grp = grpcfg_unit * OFFSETS_UNIT, wqt = wqcfg_unit * OFFSETS_UNIT;
	if (offset >= grp && offset + size <= grp + sizeof(st->grpcfg))
		memcpy(&v, (uint8_t *)st->grpcfg + (offset - grp), size);
	else if (offset >= wqt && offset + size <= wqt + sizeof(st->wqcfg))
		memcpy(&v, (uint8_t *)st->wqcfg + (offset - wqt), size);
	else
		v = read_reg(dev, offset & ~7ull, size) >> (8 * (offset & 7));
	return size == 8 ? v : v & ((1ull << (8 * size)) - 1);
}

void dsa_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	dsa_state *st = state(dev);
	if (bar != 0) {
		// Portals take only 64-byte direct stores.
		sim_unclaimed_write(dev, &st->unclaimed, "dsa", bar, offset, size, value);
		return;
	}
	engine_service(dev);
	uint64_t grp = grpcfg_unit * OFFSETS_UNIT, wqt = wqcfg_unit * OFFSETS_UNIT;
	bool enabled = GENSTS_STATE.get(st->genstatus) != GENSTS_DISABLED;
	if (offset >= grp && offset + size <= grp + sizeof(st->grpcfg)) {
		if (!enabled)
			memcpy((uint8_t *)st->grpcfg + (offset - grp), &value, size);
		else
			sim_log(dev,
				"dsa: GRPCFG write at 0x%lx while the device is enabled; ignored",
				offset);
		return;
	}
	if (offset >= wqt && offset + size <= wqt + sizeof(st->wqcfg)) {
		unsigned wq = (offset - wqt) / wqcfg_bytes, at = (offset - wqt) % wqcfg_bytes;
		// The state word is read-only; without operation configuration
		// its words are reserved; an enabled queue keeps its set-up.
		unsigned state_at = 4 * WQCFG_STATE_WORD, opcfg_at = 4 * WQCFG_OP_CONFIG_WORD;
		if (st->wq_enabled[wq])
			sim_log(dev,
				"dsa: WQCFG write at 0x%lx while work queue %u is enabled; ignored",
				offset, wq);
		else if (at + size > opcfg_at && !(wqcap(dev) & WQCAP_OP_CONFIG)) {
			if (value)
				sim_log(dev,
					"dsa: WQCFG write of 0x%lx at 0x%lx to work queue %u's "
					"OPCFG, which this device does not have; ignored",
					value, offset, wq);
		} else if (!(at < state_at + 4 && at + size > state_at)) {
			memcpy((uint8_t *)st->wqcfg + (offset - wqt), &value, size);
			if (at + size > opcfg_at)
				keep_opcfg_to_opcap(dev, wq, offset);
		}
		return;
	}
	switch (offset) {
	case GENCFG.offset:
		st->gencfg = (uint32_t)value;
		break;
	case GENCTRL.offset:
		st->genctrl = value & (GENCTRL_SOFTERR_INT_EN | GENCTRL_HALT_INT_EN);
		break;
	case INTCAUSE.offset:
		st->intcause &= ~(uint32_t)value;
		break;
	case CMD.offset:
		command(dev, value);
		break;
	case SWERROR.offset:
		if (value & SWERR_VALID)
			memset(st->swerr, 0, sizeof(st->swerr));
		break;
	case SWERROR.offset + 8:
	case SWERROR.offset + 16:
	case SWERROR.offset + 24:
		break; // read only
	default:
		note_unimplemented(dev, offset, size, true, value);
	}
}

void dsa_mmio_write64b(sim_device *dev, int bar, uint64_t offset, const void *data)
{
	dsa_state *st = state(dev);
	if (bar != 2)
		return;
	// Any portal page of a queue leads to that queue, because the division drops the position
	// within its stride.
	unsigned wq = offset / portal_stride;
	dsa_desc d;
	memcpy(&d, data, sizeof(d));
	// The range test comes first because it guards the array index. A rejected descriptor gets no
	// completion record, just the software error.
	if (wq >= num_wqs || !st->wq_enabled[wq] ||
	    GENSTS_STATE.get(st->genstatus) != GENSTS_ENABLED) {
		report_swerr(dev, SWERR_CODE_WQ_DISABLED, &d, false, 0, 0);
		return;
	}
	// Older due work runs before the new descriptor is taken, which frees ring slots and keeps
	// arrival order.
	engine_service(dev);
	submit(dev, wq, &d);
}

void dsa_defaults(sim_device_config *cfg)
{
	cfg->vendor = PCI_VENDOR_ID_INTEL;
	cfg->device = dsa_device_id;
	cfg->class_code = PCI_CLASS_SYSTEM_OTHER << 8;
	cfg->bars[0] = {
		.size = 64 * 1024, .io = false, .mem64 = true, .prefetch = false, .mmap = true};
	cfg->bars[2] = {.size = num_wqs * portal_stride,
			.io = false,
			.mem64 = true,
			.prefetch = false,
			.mmap = true};
	cfg->msix_vectors = msix_vectors;
	cfg->msix_bar = 0;
	cfg->msix_table_offset = 0x2000;
	cfg->msix_pba_offset = 0x3000;
	// A storm of 32 batches of 1024 copies then moves 256 MiB.
	*(dsa_options *)cfg->model_config = {
		.xfer_shift = 13,
		.batch_shift = 10,
		.wq_size = 128,
		.int_handles = false,
		.op_config = false,
		.swerr = 0,
		.trace = false,
		.hang = false,
		.latency_ns = sim_default_latency_ns,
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
	else if (key == "op_config" && v <= 1)
		o->op_config = v;
	else if (key == "swerr" && v <= 0xff)
		o->swerr = v;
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

void *dsa_create(sim_device *dev)
{
	dsa_state *st = new dsa_state {};
	wqcfg_reset(st, options(dev));
	return st;
}

void dsa_reset(sim_device *dev)
{
	device_reset(dev);
}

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
	.service = engine_run_due,
};

} // namespace

SIM_MODEL_REGISTER(dsa_model)
