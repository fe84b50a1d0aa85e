// Intel 82576 gigabit Ethernet controller, port 0, as its datasheet
// describes the parts a driver of one transmit and one receive queue
// meets: device control and reset, the EEPROM auto-read flag, MDI access
// to the internal PHY, legacy and advanced descriptors, MAC loopback,
// receive filtering, and extended interrupts through MSI-X. There is no
// wire: frames are only ever received when the MAC loops them back.
//
// Options:
//   phy=ok|error|stuck   how the PHY answers MDI writes (stuck: never ready)
//   link=up|down         down: the link never comes up, nothing is sent; up:
//                        it comes up in loopback (forced MAC or PHY loopback)
//   rst=ok|stuck         stuck: CTRL.RST never clears
//   autoread=1|0         0: the EEPROM auto-read done flag never shows
//   latency=NS           nanoseconds from a tail write until the frames are sent,
//                        looped back and their descriptors written back
//                        (default 20000; 0: inside the write); the device
//                        thread sends them then, polled or not
//   hang=1               the transmit unit never sends what it is offered
//   trace=1              log each transmit tail write and what it sent
#include <string.h>

#include "sim/regs.h"
#include "sim/uapi.h"

#include "igb_model.h"

namespace sim_igb_model {
namespace {

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t igb_device_id = 0x10c9;
constexpr uint16_t igb_subsystem_device = 0xa03c;
constexpr uint32_t PCI_CLASS_NETWORK_ETHERNET = 0x0200;
constexpr unsigned MSI_INDEX = sim_uapi::VFIO_PCI_MSI_IRQ_INDEX;
constexpr unsigned MSIX_INDEX = sim_uapi::VFIO_PCI_MSIX_IRQ_INDEX;

// The internal PHY's power-on register values.
constexpr uint16_t bmcr_default = BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED1000;
constexpr uint16_t BMSR_PREAMBLE_SUPPRESSION = 0x0040;
constexpr uint16_t bmsr_default = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF |
				  BMSR_ESTATEN | BMSR_PREAMBLE_SUPPRESSION | BMSR_ANEGCAPABLE |
				  BMSR_ERCAP;
constexpr uint16_t phy_id1 = 0x0141, phy_id2 = 0x0cb0;

constexpr uint8_t mac_address[6] = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x01};

uint32_t canonical(uint32_t offset)
{
	if (offset >= RX_LEGACY_BASE && offset < RX_LEGACY_BASE + QUEUE_BLOCK_SIZE)
		return offset - RX_LEGACY_BASE + RX_QUEUE_BASE;
	if (offset >= TX_LEGACY_BASE && offset < TX_LEGACY_BASE + QUEUE_BLOCK_SIZE)
		return offset - TX_LEGACY_BASE + TX_QUEUE_BASE;
	return offset;
}

} // namespace

// There is no wire: the link comes up only when the MAC is forced up at a
// set speed and duplex (what MAC loopback needs), or when the PHY loops
// back itself and the MAC is told to take the PHY's link.
bool link_up(sim_device *dev, igb_state *st)
{
	uint32_t ctrl = reg(st, CTRL);
	if (options(dev).link_down || !(ctrl & CTRL_SLU))
		return false;
	bool forced = (ctrl & CTRL_FRCSPD) && (ctrl & CTRL_FRCDPLX);
	return forced || (st->phy[MII_BMCR] & BMCR_LOOPBACK);
}

// Extended interrupts in MSI-X mode: each cause bit is its own vector.
void eval_interrupts(sim_device *dev, igb_state *st)
{
	uint32_t pending = reg(st, EICR) & reg(st, EIMS);
	if (!pending)
		return;
	if (!(reg(st, GPIE) & GPIE_MULTIPLE_MSIX)) {
		// One vector for everything.
		sim_irq_raise(dev, MSIX_INDEX, 0);
		sim_irq_raise(dev, MSI_INDEX, 0);
	} else {
		for (unsigned v = 0; v < EICR_CAUSES; v++)
			if (pending & (1u << v))
				sim_irq_raise(dev, MSIX_INDEX, v);
	}
	reg(st, EICR) &= ~(pending & reg(st, EIAC));
	if (reg(st, GPIE) & GPIE_EIAME)
		reg(st, EIMS) &= ~(pending & reg(st, EIAM));
}

namespace {


void update_status(sim_device *dev, igb_state *st)
{
	uint32_t s = reg(st, STATUS) & ~(STATUS_FD | STATUS_LU | STATUS_SPEED.mask());
	if (link_up(dev, st))
		s |= STATUS_LU | STATUS_SPEED_1000 | (reg(st, CTRL) & CTRL_FD ? STATUS_FD : 0);
	reg(st, STATUS) = s;
	st->phy[MII_BMSR] = link_up(dev, st) ? (bmsr_default | BMSR_LSTATUS | BMSR_ANEGCOMPLETE)
					     : bmsr_default;
}

void phy_reset(igb_state *st)
{
	memset(st->phy, 0, sizeof(st->phy));
	st->phy[MII_BMCR] = bmcr_default;
	st->phy[MII_BMSR] = bmsr_default;
	st->phy[MII_PHYSID1] = phy_id1;
	st->phy[MII_PHYSID2] = phy_id2;
}

// The MAC's own reset: registers back to their defaults, the EEPROM read
// again (which sets the auto-read flag and the receive address).
void mac_reset(sim_device *dev, igb_state *st)
{
	memset(st->regs, 0, sizeof(st->regs));
	st->tx_hung = st->rx_hung = false;
	st->tx.pending = false; // what was offered is not sent
	reg(st, EECD) = EECD_PRES | (options(dev).no_autoread ? 0 : EECD_AUTO_RD);
	reg(st, RAL0) = mac_address[0] | mac_address[1] << 8 | mac_address[2] << 16 |
			(uint32_t)mac_address[3] << 24;
	reg(st, RAH0) = mac_address[4] | mac_address[5] << 8 | RAH_AV;
	reg(st, SRRCTL0) = SRRCTL_BSIZEPACKET.put(default_rx_buffer / 1024) |
			   SRRCTL_DESCTYPE.put(SRRCTL_DESCTYPE_LEGACY);
	update_status(dev, st);
}


void mdic_write(sim_device *dev, igb_state *st, uint32_t value)
{
	uint32_t op = MDIC_OP.get(value), addr = MDIC_PHYADD.get(value), r = MDIC_REGADD.get(value);
	// The operation and status bits are the device's own.
	uint32_t v = value & (MDIC_DATA.mask() | MDIC_REGADD.mask() | MDIC_PHYADD.mask());
	phy_mode mode = (phy_mode)options(dev).phy;

	if (mode == PHY_STUCK) {
		reg(st, MDIC) = v;
		return;
	}
	if (addr != PHY_ADDR || mode == PHY_ERROR || (op != MDIC_OP_WRITE && op != MDIC_OP_READ)) {
		reg(st, MDIC) = v | MDIC_READY | MDIC_ERROR;
		return;
	}
	if (op == MDIC_OP_WRITE) {
		uint16_t data = MDIC_DATA.get(value);
		if (r == MII_BMCR) {
			if (data & BMCR_RESET) {
				phy_reset(st);
				update_status(dev, st);
			} else {
				st->phy[MII_BMCR] = data & ~BMCR_ANRESTART;
				update_status(dev, st);
			}
		} else if (r != MII_BMSR && r != MII_PHYSID1 && r != MII_PHYSID2) {
			st->phy[r] = data;
		}
	} else {
		v = (v & ~MDIC_DATA.mask()) | st->phy[r];
	}
	reg(st, MDIC) = v | MDIC_READY;
}

void on_ctrl(sim_device *dev, uint64_t, uint64_t value)
{
	igb_state *st = state(dev);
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
	transmit_start(dev, st);
}

// Nothing else contends for the EEPROM: a request is granted at once. The
// serial interface behind the bits is not there; data out reads 0.
void on_eecd(sim_device *dev, uint64_t, uint64_t value)
{
	uint32_t &eecd = reg(state(dev), EECD);
	eecd = (eecd & ~EECD_GNT) | (value & EECD_REQ ? EECD_GNT : 0);
}

void on_mdic(sim_device *dev, uint64_t, uint64_t value)
{
	mdic_write(dev, state(dev), value);
}
void on_ims(sim_device *dev, uint64_t, uint64_t value)
{
	reg(state(dev), IMS) |= value;
}
void on_imc(sim_device *dev, uint64_t, uint64_t value)
{
	reg(state(dev), IMS) &= ~value;
}
void on_eims(sim_device *dev, uint64_t, uint64_t value)
{
	reg(state(dev), EIMS) |= value;
	eval_interrupts(dev, state(dev));
}
void on_eimc(sim_device *dev, uint64_t, uint64_t value)
{
	reg(state(dev), EIMS) &= ~value;
}
void on_eics(sim_device *dev, uint64_t, uint64_t value)
{
	reg(state(dev), EICR) |= value;
	eval_interrupts(dev, state(dev));
}
void on_tdt(sim_device *dev, uint64_t, uint64_t value)
{
	if (options(dev).trace)
		sim_log(dev, "igb: transmit tail written: %u", (uint32_t)value);
	transmit_start(dev, state(dev));
}
void on_transmit_control(sim_device *dev, uint64_t, uint64_t)
{
	transmit_start(dev, state(dev));
}

// A read of ICR returns the causes and clears them.
uint64_t read_icr(sim_device *dev, uint64_t value)
{
	reg(state(dev), ICR) = 0;
	return value;
}
// Write-only registers read as 0.
uint64_t read_zero(sim_device *, uint64_t)
{
	return 0;
}

constexpr uint32_t all = ~0u;
constexpr uint32_t EECD_WRITABLE = EECD_SK | EECD_CS | EECD_DI | EECD_FWE.mask() | EECD_REQ;

// The registers that do more than store what is written; every other
// offset of BAR 0 stores what is written. In MSI-X mode a read of EICR does
// not clear the causes.
constexpr sim_reg igb_regs[] = {
	{SIM_HW_ROW(CTRL), .on_write = on_ctrl},
	{SIM_HW_ROW(STATUS)},
	{SIM_HW_ROW(EECD), .writable = EECD_WRITABLE, .on_write = on_eecd},
	{SIM_HW_ROW(MDIC), .on_write = on_mdic},
	{SIM_HW_ROW(ICR), .w1c = all, .on_read = read_icr},
	{SIM_HW_ROW(ICS), .writable = all, .on_read = read_zero},
	{SIM_HW_ROW(IMS), .on_write = on_ims},
	{SIM_HW_ROW(IMC), .on_read = read_zero, .on_write = on_imc},
	{SIM_HW_ROW(TCTL), .writable = all, .on_write = on_transmit_control},
	{SIM_HW_ROW(EICS), .on_read = read_zero, .on_write = on_eics},
	{SIM_HW_ROW(EIMS), .on_write = on_eims},
	{SIM_HW_ROW(EIMC), .on_read = read_zero, .on_write = on_eimc},
	{SIM_HW_ROW(EICR), .w1c = all},
	{SIM_HW_ROW(RDLEN0), .writable = XDLEN_MASK},
	{SIM_HW_ROW(RDH0), .writable = XDHT_MASK},
	{SIM_HW_ROW(RDT0), .writable = XDHT_MASK},
	{SIM_HW_ROW(TDLEN0), .writable = XDLEN_MASK},
	{SIM_HW_ROW(TDH0), .writable = XDHT_MASK},
	{SIM_HW_ROW(TDT0), .writable = all, .on_write = on_tdt},
	{SIM_HW_ROW(TXDCTL0), .writable = all, .on_write = on_transmit_control},
};

const sim_reg *igb_reg_at(uint32_t offset)
{
	for (const sim_reg &r : igb_regs)
		if (r.offset == offset)
			return &r;
	return nullptr;
}

// A ring's base and length stay as they are while its queue is enabled.
bool ring_locked(igb_state *st, uint32_t off)
{
	if (off == TDBAL0.offset || off == TDBAH0.offset || off == TDLEN0.offset)
		return reg(st, TXDCTL0) & XDCTL_ENABLE;
	if (off == RDBAL0.offset || off == RDBAH0.offset || off == RDLEN0.offset ||
	    off == SRRCTL0.offset)
		return reg(st, RXDCTL0) & XDCTL_ENABLE;
	return false;
}

uint64_t igb_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	igb_state *st = state(dev);
	transmit_service(dev, sim_now_ns());
	if (bar != 0 || size != 4 || (offset & 3))
		return 0;
	uint32_t off = canonical(offset);
	uint32_t v = st->regs[off / 4];
	if (const sim_reg *r = igb_reg_at(off); r && r->on_read)
		v = r->on_read(dev, v);
	return v;
}

void igb_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	igb_state *st = state(dev);
	transmit_service(dev, sim_now_ns());
	if (bar != 0 || size != 4 || (offset & 3))
		return;
	uint32_t off = canonical(offset), v = value;
	if (ring_locked(st, off)) {
		sim_log(dev,
			"igb: write of 0x%x to ring register 0x%x while its queue is enabled; ignored",
			v, (unsigned)offset);
		return;
	}
	const sim_reg *r = igb_reg_at(off);
	if (!r) {
		st->regs[off / 4] = v;
		return;
	}
	uint32_t &stored = st->regs[off / 4];
	uint32_t old = stored;
	stored = ((old & ~r->writable) | (v & r->writable)) & ~(v & r->w1c);
	if (r->on_write)
		r->on_write(dev, old, v);
}

void igb_defaults(sim_device_config *cfg)
{
	cfg->vendor = PCI_VENDOR_ID_INTEL;
	cfg->device = igb_device_id;
	cfg->subsystem_vendor = PCI_VENDOR_ID_INTEL;
	cfg->subsystem_device = igb_subsystem_device;
	cfg->class_code = PCI_CLASS_NETWORK_ETHERNET << 8;
	cfg->revision = 0x01;
	cfg->interrupt_pin = 1;
	cfg->bars[0] = {
		.size = bar0_size, .io = false, .mem64 = false, .prefetch = false, .mmap = true};
	cfg->bars[2] = {.size = 32, .io = true, .mem64 = false, .prefetch = false, .mmap = false};
	cfg->bars[3] = {
		.size = 16 * 1024, .io = false, .mem64 = false, .prefetch = false, .mmap = true};
	cfg->msi_vectors = 1;
	cfg->msix_vectors = 10;
	cfg->msix_bar = 3;
	cfg->msix_table_offset = 0;
	cfg->msix_pba_offset = 0x2000;
	*(igb_options *)cfg->model_config = {.phy = PHY_OK,
					     .link_down = false,
					     .reset_stuck = false,
					     .no_autoread = false,
					     .trace = false,
					     .hang = false,
					     .latency_ns = sim_default_latency_ns};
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
	if ((key == "autoread" || key == "trace" || key == "hang") &&
	    (value == "0" || value == "1")) {
		if (key == "autoread")
			o->no_autoread = value == "0";
		else if (key == "trace")
			o->trace = value == "1";
		else
			o->hang = value == "1";
		return true;
	}
	if (key == "latency")
		return sim_parse_u64(value, &o->latency_ns);
	return false;
}

void *igb_create(sim_device *dev)
{
	igb_state *st = new igb_state {};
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
	.service = transmit_service,
};

} // namespace

SIM_MODEL_REGISTER(igb_model)

} // namespace sim_igb_model
