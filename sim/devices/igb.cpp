// Intel 82576 gigabit Ethernet controller, port 0, as its datasheet
// describes the parts a driver of one transmit and one receive queue
// meets: device control and reset, the EEPROM auto-read flag, MDI access
// to the internal PHY, legacy and advanced descriptors, MAC loopback,
// receive filtering, and extended interrupts through MSI-X. There is no
// wire: frames are only ever received when the MAC loops them back.
//
// Options:
//   phy=ok|error|stuck   how the PHY answers MDI writes (stuck: never ready)
//   link=up|down         down: the link never comes up, nothing is sent
//   rst=ok|stuck         stuck: CTRL.RST never clears
//   autoread=1|0         0: the EEPROM auto-read done flag never shows
//   trace=1              log each transmit tail write and what it sent
#include <string.h>

#include <algorithm>

#include "sim/device.h"

namespace {

constexpr uint32_t bar0_size = 128 * 1024;

// Registers the model gives behaviour to; the others store what is written.
constexpr uint32_t CTRL = 0x0000, STATUS = 0x0008, EECD = 0x0010, MDIC = 0x0020;
constexpr uint32_t ICR = 0x00c0, ICS = 0x00c8, IMS = 0x00d0, IMC = 0x00d8;
constexpr uint32_t RCTL = 0x0100, TCTL = 0x0400;
constexpr uint32_t GPIE = 0x1514, EICS = 0x1520, EIMS = 0x1524, EIMC = 0x1528, EIAC = 0x152c;
constexpr uint32_t EIAM = 0x1530, EICR = 0x1580, IVAR0 = 0x1700;
constexpr uint32_t RAL0 = 0x5400, RAH0 = 0x5404;
// Queue 0's registers; the legacy addresses 0x2800 and 0x3800 alias them.
constexpr uint32_t RDBAL = 0xc000, RDBAH = 0xc004, RDLEN = 0xc008, SRRCTL = 0xc00c;
constexpr uint32_t RDH = 0xc010, RDT = 0xc018, RXDCTL = 0xc028;
constexpr uint32_t TDBAL = 0xe000, TDBAH = 0xe004, TDLEN = 0xe008, TDH = 0xe010, TDT = 0xe018;
constexpr uint32_t TXDCTL = 0xe028;

constexpr uint32_t CTRL_FD = 1u << 0, CTRL_SLU = 1u << 6, CTRL_RST = 1u << 26, CTRL_PHY_RST = 1u << 31;
constexpr uint32_t STATUS_FD = 1u << 0, STATUS_LU = 1u << 1, STATUS_SPEED_1000 = 2u << 6;
constexpr uint32_t EECD_PRES = 1u << 8, EECD_AUTO_RD = 1u << 9;
constexpr uint32_t MDIC_READY = 1u << 28, MDIC_ERROR = 1u << 30;
constexpr uint32_t RCTL_EN = 1u << 1, RCTL_UPE = 1u << 3, RCTL_MPE = 1u << 4, RCTL_LPE = 1u << 5;
constexpr uint32_t RCTL_BAM = 1u << 15, RCTL_SECRC = 1u << 26;
constexpr uint32_t TCTL_EN = 1u << 1, TCTL_PSP = 1u << 3;
constexpr uint32_t XDCTL_ENABLE = 1u << 25;
constexpr uint32_t GPIE_MULTIPLE_MSIX = 1u << 4, GPIE_EIAME = 1u << 30;

constexpr uint32_t TXD_DEXT = 1u << 29, TXD_EOP = 1u << 24, TXD_RS = 1u << 27;
constexpr uint32_t TXD_LEGACY_EOP = 1u << 24, TXD_LEGACY_RS = 1u << 27;
constexpr uint32_t RXD_DD = 1u << 0, RXD_EOP = 1u << 1;

constexpr unsigned phy_addr = 1;
constexpr uint16_t bmcr_default = 0x1140, bmsr_default = 0x7949;
constexpr uint16_t BMCR_RESET = 1u << 15, BMCR_RESTART_AN = 1u << 9;
constexpr uint16_t BMSR_LINK = 1u << 2, BMSR_AN_DONE = 1u << 5;

constexpr uint8_t mac_address[6] = { 0x00, 0x1b, 0x21, 0x00, 0x00, 0x01 };
constexpr size_t max_frame = 16 * 1024;

enum phy_mode : uint8_t { PHY_OK, PHY_ERROR, PHY_STUCK };

struct igb_options {
	uint8_t phy;
	bool link_down;
	bool reset_stuck;
	bool no_autoread;
	bool trace;
};

struct igb_state {
	uint32_t regs[bar0_size / 4];
	uint16_t phy[32];
	bool tx_hung, rx_hung; // a DMA of theirs faulted: they stop until reset
	uint8_t frame[max_frame + 4]; // room for the frame check sequence
};

const igb_options &options(const sim_device *dev)
{
	return *(const igb_options *)sim_device_cfg(dev)->model_config;
}

igb_state *state(sim_device *dev) { return (igb_state *)sim_device_state(dev); }

uint32_t &reg(igb_state *st, uint32_t offset) { return st->regs[offset / 4]; }

uint32_t canonical(uint32_t offset)
{
	if (offset >= 0x2800 && offset < 0x2900)
		return offset - 0x2800 + 0xc000;
	if (offset >= 0x3800 && offset < 0x3900)
		return offset - 0x3800 + 0xe000;
	return offset;
}

bool link_up(sim_device *dev, igb_state *st)
{
	return !options(dev).link_down && (reg(st, CTRL) & CTRL_SLU);
}

void update_status(sim_device *dev, igb_state *st)
{
	uint32_t s = reg(st, STATUS) & ~(STATUS_FD | STATUS_LU | (3u << 6));
	if (link_up(dev, st))
		s |= STATUS_LU | STATUS_SPEED_1000 | (reg(st, CTRL) & CTRL_FD ? STATUS_FD : 0);
	reg(st, STATUS) = s;
	st->phy[1] = link_up(dev, st) ? (bmsr_default | BMSR_LINK | BMSR_AN_DONE) : bmsr_default;
}

void phy_reset(igb_state *st)
{
	memset(st->phy, 0, sizeof(st->phy));
	st->phy[0] = bmcr_default;
	st->phy[1] = bmsr_default;
	st->phy[2] = 0x0141;
	st->phy[3] = 0x0cb0;
}

// The MAC's own reset: registers back to their defaults, the EEPROM read
// again (which sets the auto-read flag and the receive address).
void mac_reset(sim_device *dev, igb_state *st)
{
	memset(st->regs, 0, sizeof(st->regs));
	st->tx_hung = st->rx_hung = false;
	reg(st, EECD) = EECD_PRES | (options(dev).no_autoread ? 0 : EECD_AUTO_RD);
	reg(st, RAL0) = mac_address[0] | mac_address[1] << 8 | mac_address[2] << 16 | (uint32_t)mac_address[3] << 24;
	reg(st, RAH0) = mac_address[4] | mac_address[5] << 8 | 1u << 31;
	reg(st, SRRCTL) = 0x2;  // 2 KiB buffers, legacy descriptors
	update_status(dev, st);
}

// Extended interrupts in MSI-X mode: each cause bit is its own vector.
void eval_interrupts(sim_device *dev, igb_state *st)
{
	uint32_t pending = reg(st, EICR) & reg(st, EIMS);
	if (!pending)
		return;
	if (!(reg(st, GPIE) & GPIE_MULTIPLE_MSIX)) {
		// One vector for everything.
		sim_irq_raise(dev, 2, 0);
		sim_irq_raise(dev, 1, 0);
	} else {
		for (unsigned v = 0; v < 25; v++)
			if (pending & (1u << v))
				sim_irq_raise(dev, 2, v);
	}
	reg(st, EICR) &= ~(pending & reg(st, EIAC));
	if (reg(st, GPIE) & GPIE_EIAME)
		reg(st, EIMS) &= ~(pending & reg(st, EIAM));
}

void raise_rx_queue_cause(sim_device *dev, igb_state *st)
{
	uint32_t ivar = reg(st, IVAR0);
	if (!(ivar & 0x80))
		return;
	reg(st, EICR) |= 1u << (ivar & 0x1f);
	eval_interrupts(dev, st);
}

uint32_t crc32(const uint8_t *p, size_t n)
{
	uint32_t c = 0xffffffff;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
	}
	return ~c;
}

bool rx_filter_accepts(igb_state *st, const uint8_t *frame)
{
	uint32_t rctl = reg(st, RCTL);
	static constexpr uint8_t broadcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	if (!memcmp(frame, broadcast, 6))
		return rctl & RCTL_BAM;
	if (frame[0] & 1)
		return rctl & RCTL_MPE;
	if (rctl & RCTL_UPE)
		return true;
	uint8_t own[6];
	uint32_t lo = reg(st, RAL0), hi = reg(st, RAH0);
	for (int i = 0; i < 4; i++)
		own[i] = lo >> (8 * i);
	own[4] = hi;
	own[5] = hi >> 8;
	return (hi & (1u << 31)) && !memcmp(frame, own, 6);
}

uint64_t ring_base(igb_state *st, uint32_t lo, uint32_t hi)
{
	return (uint64_t)reg(st, hi) << 32 | (reg(st, lo) & ~0x7fu);
}

uint32_t ring_entries(igb_state *st, uint32_t len) { return (reg(st, len) & 0xfff80) / 16; }

// Receives one frame into queue 0. Returns false when the frame is
// dropped.
bool receive(sim_device *dev, igb_state *st, uint8_t *frame, size_t len)
{
	uint32_t rctl = reg(st, RCTL);
	if (!(rctl & RCTL_EN) || !(reg(st, RXDCTL) & XDCTL_ENABLE) || st->rx_hung)
		return false;
	if (len < 60 || (len > 1518 && !(rctl & RCTL_LPE)) || !rx_filter_accepts(st, frame))
		return false;

	size_t total = len;
	if (!(rctl & RCTL_SECRC)) {
		uint32_t crc = crc32(frame, len);
		memcpy(frame + len, &crc, 4);
		total += 4;
	}

	uint32_t srrctl = reg(st, SRRCTL);
	bool advanced = ((srrctl >> 25) & 7) == 1;
	size_t bsize = (srrctl & 0x7f) ? (srrctl & 0x7f) * 1024 : 2048;
	uint32_t entries = ring_entries(st, RDLEN);
	uint64_t base = ring_base(st, RDBAL, RDBAH);
	if (!entries)
		return false;

	// The frame and its descriptors first, then the write-backs, so that
	// a faulting buffer leaves no descriptor done.
	for (size_t done = 0; done < total;) {
		uint32_t head = reg(st, RDH) % entries;
		if (head == reg(st, RDT) % entries)
			return false;  // no descriptor: the frame is missed
		uint64_t at = base + 16ull * head;
		uint64_t desc[2];
		if (sim_dma_read(dev, at, desc, sizeof(desc))) {
			st->rx_hung = true;
			sim_log(dev, "igb: receive descriptor fetch at IOVA 0x%lx faulted; receive stops", at);
			return false;
		}
		size_t n = std::min(bsize, total - done);
		if (sim_dma_write(dev, desc[0], frame + done, n)) {
			st->rx_hung = true;
			sim_log(dev, "igb: receive buffer write at IOVA 0x%lx faulted; receive stops", desc[0]);
			return false;
		}
		done += n;
		bool eop = done == total;
		uint32_t wb[4];
		if (advanced) {
			wb[0] = 0;  // packet type: plain L2
			wb[1] = 0;
			wb[2] = RXD_DD | (eop ? RXD_EOP : 0);
			wb[3] = n;
		} else {
			uint64_t length_csum = n;
			memcpy(wb, &desc[0], 8);
			memcpy(wb + 2, &length_csum, 4);
			wb[3] = RXD_DD | (eop ? RXD_EOP : 0);
		}
		if (sim_dma_write(dev, at, wb, sizeof(wb))) {
			st->rx_hung = true;
			return false;
		}
		reg(st, RDH) = (head + 1) % entries;
	}
	raise_rx_queue_cause(dev, st);
	return true;
}

// Sends what the transmit ring holds between head and tail.
void transmit(sim_device *dev, igb_state *st)
{
	uint32_t entries = ring_entries(st, TDLEN);
	uint64_t base = ring_base(st, TDBAL, TDBAH);
	unsigned sent = 0, received = 0;
	size_t len = 0;

	if (!(reg(st, TCTL) & TCTL_EN) || !(reg(st, TXDCTL) & XDCTL_ENABLE) || st->tx_hung || !entries ||
	    !link_up(dev, st))
		return;

	while (reg(st, TDH) % entries != reg(st, TDT) % entries) {
		uint32_t head = reg(st, TDH) % entries;
		uint64_t at = base + 16ull * head;
		uint64_t buffer;
		uint32_t cmd, olinfo;
		uint8_t raw[16];
		if (sim_dma_read(dev, at, raw, sizeof(raw))) {
			st->tx_hung = true;
			sim_log(dev, "igb: transmit descriptor fetch at IOVA 0x%lx faulted; transmit stops", at);
			break;
		}
		memcpy(&buffer, raw, 8);
		memcpy(&cmd, raw + 8, 4);
		memcpy(&olinfo, raw + 12, 4);

		bool dext = cmd & TXD_DEXT;
		uint32_t dtyp = (cmd >> 20) & 0xf;
		uint32_t length = cmd & 0xffff;
		bool eop = dext ? (cmd & TXD_EOP) : (cmd & TXD_LEGACY_EOP);
		bool rs = dext ? (cmd & TXD_RS) : (cmd & TXD_LEGACY_RS);

		if (dext && dtyp != 3) {
			// A context descriptor carries no data.
			reg(st, TDH) = (head + 1) % entries;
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
			sim_log(dev, "igb: transmit buffer read at IOVA 0x%lx faulted; transmit stops", buffer);
			break;
		}
		len += length;
		if (rs) {
			if (dext) {
				olinfo |= 1;  // DD
				sim_dma_write(dev, at + 12, &olinfo, 4);
			} else {
				uint8_t sta = raw[12] | 1;
				sim_dma_write(dev, at + 12, &sta, 1);
			}
		}
		reg(st, TDH) = (head + 1) % entries;
		if (!eop)
			continue;

		if ((reg(st, TCTL) & TCTL_PSP) && len < 60) {
			memset(st->frame + len, 0, 60 - len);
			len = 60;
		}
		sent++;
		// MAC loopback; without it the frame leaves on the wire.
		if (((reg(st, RCTL) >> 6) & 3) == 1 && receive(dev, st, st->frame, len))
			received++;
		len = 0;
	}
	if (options(dev).trace)
		sim_log(dev, "igb: transmit tail %u: %u frames sent, %u received", reg(st, TDT), sent, received);
}

void mdic_write(sim_device *dev, igb_state *st, uint32_t value)
{
	uint32_t op = (value >> 26) & 3, addr = (value >> 21) & 0x1f, r = (value >> 16) & 0x1f;
	uint32_t v = value & 0x03ffffff;
	phy_mode mode = (phy_mode)options(dev).phy;

	if (mode == PHY_STUCK) {
		reg(st, MDIC) = v;
		return;
	}
	if (addr != phy_addr || mode == PHY_ERROR || (op != 1 && op != 2)) {
		reg(st, MDIC) = v | MDIC_READY | MDIC_ERROR;
		return;
	}
	if (op == 1) {
		uint16_t data = value & 0xffff;
		if (r == 0) {
			if (data & BMCR_RESET) {
				phy_reset(st);
				update_status(dev, st);
			} else {
				st->phy[0] = data & ~BMCR_RESTART_AN;
			}
		} else if (r != 1 && r != 2 && r != 3) {
			st->phy[r] = data;
		}
	} else {
		v = (v & ~0xffffu) | st->phy[r];
	}
	reg(st, MDIC) = v | MDIC_READY;
}

void ctrl_write(sim_device *dev, igb_state *st, uint32_t value)
{
	if (value & CTRL_RST) {
		mac_reset(dev, st);
		if (options(dev).reset_stuck) {
			reg(st, CTRL) = CTRL_RST;
			reg(st, EECD) &= ~EECD_AUTO_RD;
		}
		return;
	}
	if (value & CTRL_PHY_RST)
		phy_reset(st);
	reg(st, CTRL) = value & ~CTRL_PHY_RST;
	update_status(dev, st);
	transmit(dev, st);
}

uint64_t igb_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	igb_state *st = state(dev);
	if (bar != 0 || size != 4 || (offset & 3))
		return 0;
	uint32_t off = canonical(offset);
	uint32_t v = reg(st, off);
	switch (off) {
	case EICR:
		// In MSI-X mode a read does not clear the causes.
		break;
	case ICR:
		reg(st, ICR) = 0;
		break;
	case EICS: case EIMC: case IMC: case ICS:
		return 0;  // write-only
	}
	return v;
}

void igb_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	igb_state *st = state(dev);
	if (bar != 0 || size != 4 || (offset & 3))
		return;
	uint32_t off = canonical(offset), v = value;
	switch (off) {
	case CTRL:
		ctrl_write(dev, st, v);
		return;
	case STATUS: case EECD:
		return;
	case MDIC:
		mdic_write(dev, st, v);
		return;
	case IMS:
		reg(st, IMS) |= v;
		return;
	case IMC:
		reg(st, IMS) &= ~v;
		return;
	case ICR:
		reg(st, ICR) &= ~v;
		return;
	case EIMS:
		reg(st, EIMS) |= v;
		eval_interrupts(dev, st);
		return;
	case EIMC:
		reg(st, EIMS) &= ~v;
		return;
	case EICS:
		reg(st, EICR) |= v;
		eval_interrupts(dev, st);
		return;
	case EICR:
		reg(st, EICR) &= ~v;
		return;
	case RDH: case TDH: case RDT: case RDLEN: case TDLEN:
		reg(st, off) = v & (off == RDLEN || off == TDLEN ? 0xfff80 : 0xffff);
		break;
	default:
		reg(st, off) = v;
	}
	if (options(dev).trace && off == TDT)
		sim_log(dev, "igb: transmit tail written: %u", v);
	if (off == TDT || off == TCTL || off == TXDCTL)
		transmit(dev, st);
}

void igb_defaults(sim_device_config *cfg)
{
	cfg->vendor = 0x8086;
	cfg->device = 0x10c9;
	cfg->subsystem_vendor = 0x8086;
	cfg->subsystem_device = 0xa03c;
	cfg->class_code = 0x020000;
	cfg->revision = 0x01;
	cfg->interrupt_pin = 1;
	cfg->bars[0] = { .size = bar0_size, .io = false, .mem64 = false, .prefetch = false, .mmap = true };
	cfg->bars[2] = { .size = 32, .io = true, .mem64 = false, .prefetch = false, .mmap = false };
	cfg->bars[3] = { .size = 16 * 1024, .io = false, .mem64 = false, .prefetch = false, .mmap = true };
	cfg->msi_vectors = 1;
	cfg->msix_vectors = 10;
	cfg->msix_bar = 3;
	cfg->msix_table_offset = 0;
	cfg->msix_pba_offset = 0x2000;
	*(igb_options *)cfg->model_config = { .phy = PHY_OK, .link_down = false, .reset_stuck = false,
					      .no_autoread = false, .trace = false };
}

bool igb_option(sim_device_config *cfg, std::string_view key, std::string_view value)
{
	igb_options *o = (igb_options *)cfg->model_config;
	if (key == "phy") {
		if (value == "ok")
			o->phy = PHY_OK;
		else if (value == "error")
			o->phy = PHY_ERROR;
		else if (value == "stuck")
			o->phy = PHY_STUCK;
		else
			return false;
		return true;
	}
	if (key == "link" && (value == "up" || value == "down")) {
		o->link_down = value == "down";
		return true;
	}
	if (key == "rst" && (value == "ok" || value == "stuck")) {
		o->reset_stuck = value == "stuck";
		return true;
	}
	if ((key == "autoread" || key == "trace") && (value == "0" || value == "1")) {
		if (key == "autoread")
			o->no_autoread = value == "0";
		else
			o->trace = value == "1";
		return true;
	}
	return false;
}

void *igb_create(sim_device *dev)
{
	igb_state *st = new igb_state{};
	phy_reset(st);
	mac_reset(dev, st);
	return st;
}

// Function-level reset: the MAC and the PHY start over.
void igb_reset(sim_device *dev)
{
	igb_state *st = state(dev);
	if (options(dev).trace)
		sim_log(dev, "igb: function-level reset");
	phy_reset(st);
	mac_reset(dev, st);
}

const sim_model_ops igb_model = {
	.kind = "igb",
	.defaults = igb_defaults,
	.option = igb_option,
	.create = igb_create,
	.reset = igb_reset,
	.mmio_read = igb_mmio_read,
	.mmio_write = igb_mmio_write,
	.mmio_write64b = nullptr,
	.config_written = nullptr,
};

} // namespace

SIM_MODEL_REGISTER(igb_model)
