// The 82576's transmit and receive paths: the transmit rings' descriptors
// fetched and their frames gathered, descriptors written back, and frames
// the MAC loops back (or the link partner echoes) filtered and written
// into receive queue 0's ring.
#include <string.h>

#include <algorithm>

#include "igb_model.h"

namespace sim_igb_model {

enum ivar_entry : unsigned { IVAR_RX = 0, IVAR_TX = IVAR_TX_ENTRY };

// A queue's interrupt cause: the EICR bit of the vector its entry in the
// Interrupt Vector Allocation Registers (IVAR) names, if the entry is
// valid.
void raise_queue_cause(sim_device *dev, igb_state *st, unsigned q, ivar_entry which)
{
	uint32_t ivar = reg(st, IVAR0.at(sizeof(uint32_t), q % IVAR_REGS));
	unsigned entry = which + (q >= IVAR_REGS ? IVAR_HIGH_QUEUES_ENTRY : 0);
	ivar >>= IVAR_ENTRY_BITS * entry;
	if (!(ivar & IVAR_VALID))
		return;
	reg(st, EICR) |= 1u << IVAR_RX0_ALLOC.get(ivar);
	eval_interrupts(dev, st);
}

uint32_t crc32(const uint8_t *p, size_t n)
{
	constexpr uint32_t crc32_polynomial = 0xedb88320; // IEEE 802.3, bit-reversed
	uint32_t c = ~0u;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (crc32_polynomial & (0 - (c & 1)));
	}
	return ~c;
}

bool rx_filter_accepts(igb_state *st, const uint8_t *frame)
{
	uint32_t rctl = reg(st, RCTL);
	static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	constexpr uint8_t group_bit = 1; // of the first address byte
	if (!memcmp(frame, broadcast, 6))
		return rctl & RCTL_BAM;
	if (frame[0] & group_bit)
		return rctl & RCTL_MPE;
	if (rctl & RCTL_UPE)
		return true;
	uint8_t own[6];
	uint32_t lo = reg(st, RAL0), hi = reg(st, RAH0);
	for (int i = 0; i < 4; i++)
		own[i] = lo >> (8 * i);
	own[4] = hi;
	own[5] = hi >> 8;
	return (hi & RAH_AV) && !memcmp(frame, own, 6);
}

uint64_t ring_base(igb_state *st, const reg_desc &lo, const reg_desc &hi)
{
	return (uint64_t)reg(st, hi) << 32 | (reg(st, lo) & XDBAL_MASK);
}

uint32_t ring_entries(igb_state *st, const reg_desc &len)
{
	return (reg(st, len) & XDLEN_MASK) / DESC_SIZE;
}

// Receives one frame into queue 0. Returns false when the frame is
// dropped.
bool receive(sim_device *dev, igb_state *st, uint8_t *frame, size_t len)
{
	uint32_t rctl = reg(st, RCTL);
	if (!(rctl & RCTL_EN) || !(reg(st, RXDCTL0) & XDCTL_ENABLE) || st->rx_hung)
		return false;
	if (len < min_frame || (len > max_normal_frame && !(rctl & RCTL_LPE)) ||
	    !rx_filter_accepts(st, frame))
		return false;

	size_t total = len;
	if (!(rctl & RCTL_SECRC)) {
		uint32_t crc = crc32(frame, len);
		memcpy(frame + len, &crc, fcs_size);
		total += fcs_size;
	}

	uint32_t srrctl = reg(st, SRRCTL0);
	bool advanced = SRRCTL_DESCTYPE.get(srrctl) == SRRCTL_DESCTYPE_ADV_ONEBUF;
	size_t bsize = SRRCTL_BSIZEPACKET.get(srrctl) ? SRRCTL_BSIZEPACKET.get(srrctl) * 1024
						      : default_rx_buffer;
	uint32_t entries = ring_entries(st, RDLEN0);
	uint64_t base = ring_base(st, RDBAL0, RDBAH0);
	if (!entries)
		return false;

	// The frame and its descriptors first, then the write-backs, so that
	// a faulting buffer leaves no descriptor done.
	for (size_t done = 0; done < total;) {
		uint32_t head = reg(st, RDH0) % entries;
		if (head == reg(st, RDT0) % entries)
			return false; // no descriptor: the frame is missed
		uint64_t at = base + DESC_SIZE * head;
		uint64_t desc[2];
		if (sim_dma_read(dev, at, desc, sizeof(desc))) {
			st->rx_hung = true;
			sim_log(dev,
				"igb: receive descriptor fetch at IOVA 0x%lx faulted; receive stops",
				at);
			return false;
		}
		size_t n = std::min(bsize, total - done);
		if (sim_dma_write(dev, desc[0], frame + done, n)) {
			st->rx_hung = true;
			sim_log(dev,
				"igb: receive buffer write at IOVA 0x%lx faulted; receive stops",
				desc[0]);
			return false;
		}
		done += n;
		bool eop = done == total;
		uint32_t wb[4];
		if (advanced) {
			wb[0] = 0; // packet type: plain L2
			wb[1] = 0;
			wb[2] = RXD_STAT_DD | (eop ? RXD_STAT_EOP : 0);
			wb[3] = n;
		} else {
			uint64_t length_csum = n;
			memcpy(wb, &desc[0], 8);
			memcpy(wb + 2, &length_csum, 4);
			wb[3] = RXD_STAT_DD | (eop ? RXD_STAT_EOP : 0);
		}
		if (sim_dma_write(dev, at, wb, sizeof(wb))) {
			st->rx_hung = true;
			return false;
		}
		reg(st, RDH0) = (head + 1) % entries;
	}
	count_received(st, len);
	raise_queue_cause(dev, st, 0, IVAR_RX);
	return true;
}

// Sends what transmit queue q holds between head and tail.
void transmit_queue(sim_device *dev, igb_state *st, unsigned q)
{
	uint32_t entries = ring_entries(st, queue_reg(TDLEN0, q));
	uint64_t base = ring_base(st, queue_reg(TDBAL0, q), queue_reg(TDBAH0, q));
	uint32_t &tdh = qreg(st, TDH0, q), &tdt = qreg(st, TDT0, q);
	unsigned sent = 0, received = 0;
	bool written_back = false;
	size_t len = 0;

	if (!(qreg(st, TXDCTL0, q) & XDCTL_ENABLE) || !entries)
		return;

	while (!st->tx_hung && tdh % entries != tdt % entries) {
		uint32_t head = tdh % entries;
		uint64_t at = base + DESC_SIZE * head;
		uint64_t buffer;
		uint32_t cmd, olinfo;
		uint8_t raw[DESC_SIZE];
		if (sim_dma_read(dev, at, raw, sizeof(raw))) {
			st->tx_hung = true;
			sim_log(dev,
				"igb: transmit descriptor fetch at IOVA 0x%lx faulted; transmit stops",
				at);
			break;
		}
		memcpy(&buffer, raw, 8);
		memcpy(&cmd, raw + 8, 4);
		memcpy(&olinfo, raw + 12, 4);

		// Legacy and advanced descriptors keep EOP and RS at the same bits.
		bool dext = cmd & TXD_CMD_DEXT;
		uint32_t length = TXD_LENGTH.get(cmd);
		bool eop = cmd & TXD_CMD_EOP;
		bool rs = cmd & TXD_CMD_RS;

		if (dext && TXD_DTYP.get(cmd) != TXD_DTYP_DATA) {
			// A context descriptor carries no data.
			tdh = (head + 1) % entries;
			continue;
		}
		if (len + length > max_frame) {
			length = 0;
			eop = true;
		}
		if (length && sim_dma_read(dev, buffer, st->frame + len, length)) {
			// The read completes with an error; the transmit engine
			// gives up on the frame and stays where it is.
			st->tx_hung = true;
			sim_log(dev,
				"igb: transmit buffer read at IOVA 0x%lx faulted; transmit stops",
				buffer);
			break;
		}
		len += length;
		if (rs) {
			if (dext) {
				olinfo |= TXD_STAT_DD;
				sim_dma_write(dev, at + 12, &olinfo, 4);
			} else {
				uint8_t sta = raw[12] | TXD_STAT_DD;
				sim_dma_write(dev, at + 12, &sta, 1);
			}
			written_back = true;
		}
		tdh = (head + 1) % entries;
		if (!eop)
			continue;

		if ((reg(st, TCTL) & TCTL_PSP) && len < min_frame) {
			memset(st->frame + len, 0, min_frame - len);
			len = min_frame;
		}
		sent++;
		count_sent(st, len);
		// MAC loopback; without it the frame leaves on the wire, where
		// a partner that echoes sends it back.
		bool looped = (reg(st, RCTL) & RCTL_LBM.mask()) == RCTL_LBM_MAC;
		bool echoed = !looped && (link_mode)options(dev).link == LINK_ECHO &&
			      link_through_partner(dev, st);
		if ((looped || echoed) && receive(dev, st, st->frame, len))
			received++;
		len = 0;
	}
	// A descriptor written back with its status is the queue's transmit
	// cause (Transmit Descriptor Write-Back; Interrupt Vector
	// Allocation Registers).
	if (written_back)
		raise_queue_cause(dev, st, q, IVAR_TX);
	if (!options(dev).trace)
		return;
	if (q == 0)
		sim_log(dev, "igb: transmit tail %u: %u frames sent, %u received", tdt, sent,
			received);
	else
		sim_log(dev, "igb: transmit queue %u tail %u: %u frames sent, %u received", q, tdt,
			sent, received);
}

// Sends what the transmit rings hold between head and tail, queue by
// queue.
void transmit(sim_device *dev, igb_state *st)
{
	if (!(reg(st, TCTL) & TCTL_EN) || st->tx_hung || !link_up(dev, st))
		return;
	for (unsigned q = 0; q < QUEUES; q++)
		transmit_queue(dev, st, q);
}

void transmit_start(sim_device *dev, igb_state *st)
{
	const igb_options &o = options(dev);
	if (o.hang)
		return;
	if (!o.latency_ns)
		transmit(dev, st);
	else if (!st->tx.pending)
		sim_deferred_start(dev, &st->tx, o.latency_ns);
}

uint64_t transmit_service(sim_device *dev, uint64_t now_ns)
{
	igb_state *st = state(dev);
	if (sim_deferred_due_at(&st->tx, now_ns))
		transmit(dev, st);
	return sim_deferred_next(&st->tx);
}

} // namespace sim_igb_model
