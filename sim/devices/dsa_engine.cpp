// The DSA's engines: each descriptor a work queue takes is run (a batch
// descriptor by the descriptors it points to), its completion record
// written and its completion interrupt raised; what cannot be reported in
// a completion record goes to the software error register.
#include <string.h>

#include <algorithm>

#include "dsa_model.h"

namespace sim_dsa_model {

// A software error; a second one while the first is unread only sets the
// overflow bit.
void report_swerr(sim_device *dev, uint8_t error, const dsa_desc *d, bool batch, unsigned batch_idx,
		  uint64_t fault_addr)
{
	dsa_state *st = state(dev);
	if (st->swerr[0] & SWERR_VALID) {
		st->swerr[0] |= SWERR_OVERFLOW;
		return;
	}
	uint64_t w0 = SWERR_VALID | SWERR_ERROR.make(error);
	if (d) {
		w0 |= SWERR_DESC_VALID | SWERR_WQ_IDX_VALID;
		if (d->pasid_priv & DESC_PRIV)
			w0 |= SWERR_PRIV;
		w0 |= SWERR_OPERATION.make(d->opcode);
		w0 |= SWERR_PASID.make(DESC_PASID.get(d->pasid_priv));
	}
	if (batch)
		w0 |= SWERR_BATCH;
	st->swerr[0] = w0;
	st->swerr[1] = batch ? SWERR_BATCH_IDX.make(batch_idx) : 0;
	if (d && error == COMP_INVALID_FLAGS)
		st->swerr[1] |= SWERR_INVALID_FLAGS.make(d->flag_bits());
	st->swerr[2] = fault_addr;
	st->swerr[3] = 0;
	st->intcause |= INTCAUSE_SOFTERR;
	if (st->genctrl & GENCTRL_SOFTERR_INT_EN)
		sim_irq_raise(dev, MSIX_INDEX, 0);
	sim_log(dev, "dsa: software error 0x%x", error);
}

// Writes the completion record if the descriptor asked for one, or on
// failure if it gave an address; a record that cannot be written is a
// software error.
void complete(sim_device *dev, const dsa_desc *d, const dsa_completion &cr, bool in_batch,
	      unsigned idx)
{
	uint32_t flags = d->flag_bits();
	bool want = (flags & DESC_FLAG_RCR) ||
		    ((flags & DESC_FLAG_CRAV) && cr.status != COMP_SUCCESS);
	if (!want)
		return;
	if (sim_dma_write(dev, d->completion_addr, &cr, sizeof(cr))) {
		report_swerr(dev, COMP_CRA_XLAT, d, in_batch, idx, d->completion_addr);
		return;
	}
	if ((flags & DESC_FLAG_RCI) && d->int_handle > 0 && d->int_handle < msix_vectors)
		sim_irq_raise(dev, MSIX_INDEX, d->int_handle);
}

dsa_completion memmove(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_state *st = state(dev);
	dsa_completion cr = {};
	unsigned wq_xfer_shift = WQCFG_MAX_XFER_SHIFT.get(wqcfg_word(st, wq, WQCFG_SHIFTS_WORD));
	if (d->xfer_size > (1ull << wq_xfer_shift)) {
		cr.status = COMP_XFER_ERANGE;
		return cr;
	}
	uint64_t done;
	bool write_failed;
	if (sim_dma_copy(dev, d->src_addr, d->dst_addr, d->xfer_size, &done, &write_failed)) {
		cr.fault_addr = (write_failed ? d->dst_addr : d->src_addr) + done;
		cr.status = COMP_PAGE_FAULT_NOBOF | (write_failed ? COMP_STATUS_WRITE : 0);
		cr.bytes_completed = done;
		return cr;
	}
	cr.status = COMP_SUCCESS;
	return cr;
}

// A fill writes the 8-byte pattern (in the source address's place) over
// the destination, a piece at a time: a fault stops it where it happened.
constexpr size_t fill_piece = 1024;

dsa_completion memfill(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_state *st = state(dev);
	dsa_completion cr = {};
	unsigned wq_xfer_shift = WQCFG_MAX_XFER_SHIFT.get(wqcfg_word(st, wq, WQCFG_SHIFTS_WORD));
	if (d->xfer_size > (1ull << wq_xfer_shift)) {
		cr.status = COMP_XFER_ERANGE;
		return cr;
	}
	uint8_t piece[fill_piece];
	for (size_t i = 0; i < sizeof(piece); i++)
		piece[i] = (uint8_t)(d->src_addr >> (8 * (i % 8)));
	for (uint64_t done = 0; done < d->xfer_size;) {
		// Pieces end at the pattern's period, so each starts with its
		// first byte.
		uint64_t n = std::min<uint64_t>(sizeof(piece), d->xfer_size - done);
		if (sim_dma_write(dev, d->dst_addr + done, piece, n)) {
			cr.fault_addr = d->dst_addr + done;
			cr.status = COMP_PAGE_FAULT_NOBOF | COMP_STATUS_WRITE;
			cr.bytes_completed = done;
			return cr;
		}
		done += n;
	}
	cr.status = COMP_SUCCESS;
	return cr;
}

// An operation the engines do not implement, or one the queue's OPCFG
// (where it has one) does not allow: refused in its completion record,
// as the hardware does, the first said.
dsa_completion check_opcode(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_completion cr = {};
	uint8_t op = d->opcode;
	if (op >= 64 || !(opcap_low & (1ull << op))) {
		sim_log(dev, "dsa: descriptor operation 0x%x not implemented; ignored", op);
		cr.status = COMP_BAD_OPCODE;
	} else if (options(dev).op_config &&
		   !(wqcfg_word(state(dev), wq, WQCFG_OP_CONFIG_WORD + op / 32) &
		     (1u << (op % 32)))) {
		cr.status = COMP_BAD_OPCODE;
	}
	return cr;
}

// The operations a descriptor of a batch or one on its own may ask for.
dsa_completion run_one(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_completion cr = {};
	switch (d->opcode) {
	case OPCODE_MEMMOVE:
		return memmove(dev, wq, d);
	case OPCODE_MEMFILL:
		return memfill(dev, wq, d);
	case OPCODE_NOOP:
	case OPCODE_DRAIN: // the engines run in order: nothing is left before it
		cr.status = COMP_SUCCESS;
		return cr;
	}
	cr.status = COMP_BAD_OPCODE; // a batch is run by run_batch
	return cr;
}

dsa_completion check_flags(const dsa_desc *d)
{
	dsa_completion cr = {};
	uint32_t flags = d->flag_bits();
	if ((flags & (DESC_FLAG_RCR | DESC_FLAG_RCI)) && !(flags & DESC_FLAG_CRAV))
		cr.status = COMP_INVALID_FLAGS;
	return cr;
}

void run_batch(sim_device *dev, unsigned wq, const dsa_desc *batch)
{
	dsa_completion cr = check_flags(batch);
	unsigned max = 1u << WQCFG_MAX_BATCH_SHIFT.get(
			       wqcfg_word(state(dev), wq, WQCFG_SHIFTS_WORD));
	if (options(dev).trace)
		sim_log(dev, "dsa: batch of %u descriptors, flags 0x%x", batch->xfer_size,
			batch->flag_bits());
	if (!cr.status && (batch->xfer_size < 2 || batch->xfer_size > max))
		cr.status = COMP_DESC_CNT_ERANGE;
	if (cr.status) {
		complete(dev, batch, cr, false, 0);
		return;
	}
	bool failed = false;
	for (unsigned i = 0; i < batch->xfer_size; i++) {
		dsa_desc d;
		if (sim_dma_read(dev, batch->src_addr + sizeof(d) * i, &d, sizeof(d))) {
			cr.status = COMP_BATCH_PAGE_FAULT;
			cr.fault_addr = batch->src_addr + sizeof(d) * i;
			cr.bytes_completed = i;
			complete(dev, batch, cr, false, 0);
			return;
		}
		dsa_completion one = check_flags(&d);
		if (!one.status)
			one = check_opcode(dev, wq, &d);
		// A batch does not hold batches.
		if (!one.status && d.opcode == OPCODE_BATCH)
			one.status = COMP_BAD_OPCODE;
		if (!one.status)
			one = run_one(dev, wq, &d);
		failed |= one.status != COMP_SUCCESS;
		complete(dev, &d, one, true, i);
	}
	cr.status = failed ? COMP_BATCH_FAIL : COMP_SUCCESS;
	cr.bytes_completed = batch->xfer_size;
	complete(dev, batch, cr, false, 0);
}

void run(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_state *st = state(dev);
	if (st->swerr_pending) {
		st->swerr_pending = false;
		report_swerr(dev, options(dev).swerr, d, d->opcode == OPCODE_BATCH, 0, 0);
		return;
	}
	if (options(dev).trace && d->opcode != OPCODE_BATCH)
		sim_log(dev, "dsa: op %u of %u bytes, flags 0x%x", d->opcode, d->xfer_size,
			d->flag_bits());

	dsa_completion cr = check_flags(d);
	if (!cr.status)
		cr = check_opcode(dev, wq, d);
	if (cr.status) {
		complete(dev, d, cr, false, 0);
		return;
	}
	if (d->opcode == OPCODE_BATCH) {
		run_batch(dev, wq, d);
		return;
	}
	complete(dev, d, run_one(dev, wq, d), false, 0);
}

// Runs the oldest descriptor in flight.
void run_oldest(sim_device *dev)
{
	dsa_state *st = state(dev);
	dsa_state::in_flight &f = st->queue[st->queue_head];
	st->queue_head = (st->queue_head + 1) % max_in_flight;
	st->queue_count--;
	if (options(dev).trace)
		sim_log(dev, "dsa: %u accesses saw the descriptor in flight", st->polls);
	st->polls = 0;
	run(dev, f.wq, &f.d);
}

uint64_t engine_run_due(sim_device *dev, uint64_t now_ns)
{
	dsa_state *st = state(dev);
	while (st->queue_count && sim_deferred_due_at(&st->queue[st->queue_head].run, now_ns))
		run_oldest(dev);
	return st->queue_count ? sim_deferred_next(&st->queue[st->queue_head].run) : sim_idle;
}

// Runs the descriptors whose time has come, in the order they arrived.
void engine_service(sim_device *dev)
{
	dsa_state *st = state(dev);
	if (!st->queue_count)
		return;
	while (st->queue_count && sim_deferred_due(&st->queue[st->queue_head].run))
		run_oldest(dev);
	if (st->queue_count)
		st->polls++;
}

// Disabling drains: what is in flight finishes first.
void engine_drain(sim_device *dev)
{
	while (state(dev)->queue_count)
		run_oldest(dev);
}

void engine_abort(sim_device *dev, uint32_t wq_mask)
{
	dsa_state *st = state(dev);
	unsigned kept = 0;
	for (unsigned i = 0; i < st->queue_count; i++) {
		dsa_state::in_flight &f = st->queue[(st->queue_head + i) % max_in_flight];
		if (!(wq_mask & (1u << f.wq)))
			st->queue[(st->queue_head + kept++) % max_in_flight] = f;
	}
	if (options(dev).trace)
		sim_log(dev, "dsa: %u descriptors aborted", st->queue_count - kept);
	st->queue_count = kept;
}

void submit(sim_device *dev, unsigned wq, const dsa_desc *d)
{
	dsa_state *st = state(dev);
	const dsa_options &o = options(dev);
	if (o.hang)
		return;
	if (!o.latency_ns) {
		run(dev, wq, d);
		return;
	}
	if (st->queue_count == max_in_flight)
		run_oldest(dev);
	dsa_state::in_flight &f = st->queue[(st->queue_head + st->queue_count++) % max_in_flight];
	f.d = *d;
	f.wq = wq;
	sim_deferred_start(dev, &f.run, o.latency_ns);
}

} // namespace sim_dsa_model
