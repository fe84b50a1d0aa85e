// Intel 82576 gigabit Ethernet controller, port 0, as its datasheet
// describes the parts a driver meets: device control and reset, the NVM
// (auto-read flag, EERD word reads, a valid checksum), the semaphores
// software shares with the firmware, MDI access to the internal IGP PHY
// and its auto-negotiation with a link partner, legacy and advanced
// descriptors on all 16 transmit queues (receive on queue 0, the other
// receive queues' registers kept), MAC loopback, receive filtering,
// statistics, and extended interrupts through MSI-X, each queue's cause on
// the vector its IVAR entry names.
// Frames sent to the wire reach the partner, which drops them unless it
// echoes them.
//
// Options:
//   phy=ok|error|stuck   how the PHY answers MDI writes (stuck: never ready)
//   link=partner|echo|none|down
//                        partner (default): a 1000BASE-T link partner, the
//                        link up once auto-negotiated (or at the PHY's
//                        forced speed); echo: the partner sends every frame
//                        back; none (or up): no cable, a link only in loopback
//                        (forced MAC or PHY loopback); down: never a link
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
constexpr uint16_t advertise_default = ADVERTISE_CSMA | ADVERTISE_ALL | ADVERTISE_PAUSE_CAP |
				       ADVERTISE_PAUSE_ASYM;
constexpr uint16_t ctrl1000_default = ADVERTISE_1000FULL | ADVERTISE_1000HALF;
constexpr uint16_t estatus_default = ESTATUS_1000_TFULL | ESTATUS_1000_THALF;

// The link partner: every speed and duplex, both pause abilities.
constexpr uint16_t partner_lpa = LPA_LPACK | LPA_PAUSE_CAP | LPA_PAUSE_ASYM | LPA_100FULL |
				 LPA_100HALF | LPA_10FULL | LPA_10HALF | ADVERTISE_CSMA;
constexpr uint16_t partner_stat1000 = LPA_1000LOCALRXOK | LPA_1000REMRXOK | LPA_1000FULL |
				      LPA_1000HALF;

constexpr uint8_t mac_address[6] = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x01};

// The NVM's words other than the MAC address and the checksum.
constexpr uint16_t nvm_version = 0x1080; // 1.8-0
constexpr uint16_t nvm_pba[2] = {0x1234, 0x5678};
// Initialization control word 2: both pause abilities advertised.
constexpr uint16_t nvm_init_control2 = NVM_WORD0F_PAUSE | NVM_WORD0F_ASM_DIR;
// No alternate MAC address.
constexpr uint16_t nvm_no_alt_mac = 0xffff;

// A resolved link: its speed (STATUS's code) and duplex.
struct link_speed {
	bool up;
	uint32_t speed;
	bool full;
};

// The abilities in the order of priority of IEEE 802.3 Annex 28B.3: the
// PHY register and bit that advertise each, ours and the partner's.
struct ability {
	uint8_t our_reg;
	uint16_t ours;
	uint8_t their_reg;
	uint16_t theirs;
	uint32_t speed;
	bool full;
};
constexpr ability abilities[] = {
	{.our_reg = MII_CTRL1000,
	 .ours = ADVERTISE_1000FULL,
	 .their_reg = MII_STAT1000,
	 .theirs = LPA_1000FULL,
	 .speed = STATUS_SPEED_1000_CODE,
	 .full = true},
	{.our_reg = MII_CTRL1000,
	 .ours = ADVERTISE_1000HALF,
	 .their_reg = MII_STAT1000,
	 .theirs = LPA_1000HALF,
	 .speed = STATUS_SPEED_1000_CODE,
	 .full = false},
	{.our_reg = MII_ADVERTISE,
	 .ours = ADVERTISE_100FULL,
	 .their_reg = MII_LPA,
	 .theirs = LPA_100FULL,
	 .speed = STATUS_SPEED_100,
	 .full = true},
	{.our_reg = MII_ADVERTISE,
	 .ours = ADVERTISE_100HALF,
	 .their_reg = MII_LPA,
	 .theirs = LPA_100HALF,
	 .speed = STATUS_SPEED_100,
	 .full = false},
	{.our_reg = MII_ADVERTISE,
	 .ours = ADVERTISE_10FULL,
	 .their_reg = MII_LPA,
	 .theirs = LPA_10FULL,
	 .speed = STATUS_SPEED_10,
	 .full = true},
	{.our_reg = MII_ADVERTISE,
	 .ours = ADVERTISE_10HALF,
	 .their_reg = MII_LPA,
	 .theirs = LPA_10HALF,
	 .speed = STATUS_SPEED_10,
	 .full = false},
};

// The highest ability both ends advertise.
link_speed negotiate(const uint16_t *phy)
{
	for (const ability &a : abilities) {
		uint16_t theirs = a.their_reg == MII_STAT1000 ? partner_stat1000 : partner_lpa;
		if ((phy[a.our_reg] & a.ours) && (theirs & a.theirs))
			return {true, a.speed, a.full};
	}
	return {false, 0, false};
}

// The speed the PHY's control register forces.
link_speed forced(uint16_t bmcr)
{
	uint32_t speed = (bmcr & BMCR_SPEED1000)  ? STATUS_SPEED_1000_CODE
			 : (bmcr & BMCR_SPEED100) ? STATUS_SPEED_100
						  : STATUS_SPEED_10;
	return {true, speed, (bmcr & BMCR_FULLDPLX) != 0};
}

// A queue register's offset in its own block for a legacy alias (queues
// 0-3), the offset otherwise.
uint32_t canonical(uint32_t offset)
{
	for (uint32_t legacy : {RX_LEGACY_BASE, TX_LEGACY_BASE}) {
		uint32_t block = (offset - legacy) / QUEUE_BLOCK_SIZE;
		uint32_t within = (offset - legacy) % QUEUE_BLOCK_SIZE;
		if (offset >= legacy && block < LEGACY_QUEUES && within < QUEUE_STRIDE)
			return (legacy == RX_LEGACY_BASE ? RX_QUEUE_BASE : TX_QUEUE_BASE) +
			       block * QUEUE_STRIDE + within;
	}
	return offset;
}

// The queue of a (canonical) offset in the queues' blocks, 0 elsewhere.
unsigned queue_of(uint32_t off)
{
	for (uint32_t base : {RX_QUEUE_BASE, TX_QUEUE_BASE})
		if (off >= base && off < base + QUEUES * QUEUE_STRIDE)
			return (off - base) / QUEUE_STRIDE;
	return 0;
}

// Queue 0's register that stands for a (canonical) offset: every queue's
// registers behave as queue 0's.
uint32_t queue0_offset(uint32_t off)
{
	return off - queue_of(off) * QUEUE_STRIDE;
}

} // namespace

namespace {

bool has_partner(sim_device *dev)
{
	link_mode m = (link_mode)options(dev).link;
	return m == LINK_PARTNER || m == LINK_ECHO;
}

// What the PHY sees: itself in loopback, or the partner once
// auto-negotiated (or at the speed it forces, which the partner detects).
link_speed phy_link(sim_device *dev, igb_state *st)
{
	uint16_t bmcr = st->phy[MII_BMCR];
	if ((link_mode)options(dev).link == LINK_DOWN || (bmcr & (BMCR_PDOWN | BMCR_RESET)))
		return {false, 0, false};
	if (bmcr & BMCR_LOOPBACK)
		return forced(bmcr);
	if (!has_partner(dev))
		return {false, 0, false};
	if (!(bmcr & BMCR_ANENABLE))
		return forced(bmcr);
	return {st->an_complete, st->an_speed, st->an_full};
}

// The MAC's link: CTRL.SLU, and the PHY's link or speed and duplex forced
// (what MAC loopback needs).
link_speed mac_link(sim_device *dev, igb_state *st)
{
	uint32_t ctrl = reg(st, CTRL);
	if ((link_mode)options(dev).link == LINK_DOWN || !(ctrl & CTRL_SLU))
		return {false, 0, false};
	link_speed phy = phy_link(dev, st);
	bool frcspd = ctrl & CTRL_FRCSPD, frcdplx = ctrl & CTRL_FRCDPLX;
	if (frcspd && frcdplx)
		return {true, (uint32_t)CTRL_SPEED.get(ctrl), (ctrl & CTRL_FD) != 0};
	if (!phy.up)
		return phy;
	if (frcspd)
		phy.speed = CTRL_SPEED.get(ctrl);
	if (frcdplx)
		phy.full = ctrl & CTRL_FD;
	return phy;
}

} // namespace

bool link_up(sim_device *dev, igb_state *st)
{
	return mac_link(dev, st).up;
}

bool link_through_partner(sim_device *dev, igb_state *st)
{
	uint32_t ctrl = reg(st, CTRL);
	bool frc = (ctrl & CTRL_FRCSPD) && (ctrl & CTRL_FRCDPLX);
	return link_up(dev, st) && has_partner(dev) && !frc && !(st->phy[MII_BMCR] & BMCR_LOOPBACK);
}

void count_sent(igb_state *st, size_t len)
{
	reg(st, GPTC)++;
	reg(st, TPT)++;
	uint64_t octets = ((uint64_t)reg(st, GOTCH) << 32 | reg(st, GOTCL)) + len + fcs_size;
	reg(st, GOTCL) = (uint32_t)octets;
	reg(st, GOTCH) = (uint32_t)(octets >> 32);
}

void count_received(igb_state *st, size_t len)
{
	reg(st, GPRC)++;
	reg(st, TPR)++;
	uint64_t octets = ((uint64_t)reg(st, GORCH) << 32 | reg(st, GORCL)) + len + fcs_size;
	reg(st, GORCL) = (uint32_t)octets;
	reg(st, GORCH) = (uint32_t)(octets >> 32);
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


// Causes of ICR (a link status change among them, or what software sets
// through ICS), signalled where IMS allows them: in MSI-X mode as the
// "other" cause, on the vector IVAR_MISC names.
void raise_icr(sim_device *dev, igb_state *st, uint32_t causes)
{
	reg(st, ICR) |= causes;
	if (!(reg(st, IMS) & causes))
		return;
	uint32_t misc = reg(st, IVAR_MISC);
	if ((reg(st, GPIE) & GPIE_MULTIPLE_MSIX) && (misc & IVAR_MISC_OTHER_VALID)) {
		reg(st, EICR) |= 1u << IVAR_MISC_OTHER.get(misc);
		eval_interrupts(dev, st);
	} else if (!(reg(st, GPIE) & GPIE_MULTIPLE_MSIX)) {
		sim_irq_raise(dev, MSIX_INDEX, 0);
		sim_irq_raise(dev, MSI_INDEX, 0);
	}
}

// The PHY's status registers and the MAC's STATUS as the link stands.
void update_status(sim_device *dev, igb_state *st)
{
	link_speed mac = mac_link(dev, st), phy = phy_link(dev, st);
	uint32_t old = reg(st, STATUS);
	uint32_t s = old & ~(STATUS_FD | STATUS_LU | STATUS_SPEED.mask());
	if (mac.up)
		s |= STATUS_LU | STATUS_SPEED.make(mac.speed) | (mac.full ? STATUS_FD : 0);
	reg(st, STATUS) = s;

	bool negotiated = st->an_complete && has_partner(dev) &&
			  (st->phy[MII_BMCR] & BMCR_ANENABLE) && !(st->phy[MII_BMCR] & BMCR_PDOWN);
	st->phy[MII_BMSR] = bmsr_default | (phy.up ? BMSR_LSTATUS : 0) |
			    (negotiated || (phy.up && (st->phy[MII_BMCR] & BMCR_LOOPBACK))
				     ? BMSR_ANEGCOMPLETE
				     : 0);
	st->phy[MII_LPA] = negotiated ? partner_lpa : 0;
	st->phy[MII_STAT1000] = negotiated ? partner_stat1000 : 0;
	st->phy[MII_EXPANSION] = negotiated ? EXPANSION_NWAY : 0;
	constexpr uint32_t igp_speed[] = {1, 2, 3}; // 10, 100, 1000 Mb/s
	st->phy[IGP_PHY_PORT_STATUS] =
		phy.up ? (uint16_t)(IGP_PSSR_LINK_UP | IGP_PSSR_SPEED.make(igp_speed[phy.speed]) |
				    (phy.full ? IGP_PSSR_FULL_DUPLEX : 0))
		       : 0;
	if ((old ^ s) & STATUS_LU)
		raise_icr(dev, st, ICR_LSC);
}

// Auto-negotiation with the partner: done at once, with the abilities
// advertised at the time (a restart or a reset of the PHY starts it
// over); without a partner it never completes.
void autonegotiate(sim_device *dev, igb_state *st)
{
	link_speed agreed = negotiate(st->phy);
	st->an_complete = has_partner(dev) && agreed.up;
	st->an_speed = agreed.speed;
	st->an_full = agreed.full;
}

void phy_reset(sim_device *dev, igb_state *st)
{
	memset(st->phy, 0, sizeof(st->phy));
	st->phy[MII_BMCR] = bmcr_default;
	st->phy[MII_BMSR] = bmsr_default;
	st->phy[MII_PHYSID1] = PHY_ID1;
	st->phy[MII_PHYSID2] = PHY_ID2;
	st->phy[MII_ADVERTISE] = advertise_default;
	st->phy[MII_CTRL1000] = ctrl1000_default;
	st->phy[MII_ESTATUS] = estatus_default;
	autonegotiate(dev, st);
}

// The NVM as the factory programs it: MAC address, IDs, control words,
// and the checksum word that makes words 0x00-0x3f add up to 0xbaba.
void nvm_program(sim_device *dev, igb_state *st)
{
	const sim_device_config *cfg = sim_device_cfg(dev);
	uint16_t *w = st->nvm;
	memset(w, 0, sizeof(st->nvm));
	for (unsigned i = 0; i < 3; i++)
		w[NVM_MAC_ADDR + i] = mac_address[2 * i] | mac_address[2 * i + 1] << 8;
	w[NVM_ID_LED_SETTINGS] = 0xffff; // the default LED settings
	w[NVM_VERSION] = nvm_version;
	w[NVM_PBA_0] = nvm_pba[0];
	w[NVM_PBA_1] = nvm_pba[1];
	w[NVM_SUBSYSTEM_ID] = cfg->subsystem_device;
	w[NVM_SUBSYSTEM_VENDOR_ID] = cfg->subsystem_vendor;
	w[NVM_DEVICE_ID] = cfg->device;
	w[NVM_VENDOR_ID] = cfg->vendor;
	w[NVM_INIT_CONTROL2] = nvm_init_control2;
	w[NVM_ALT_MAC_ADDR_PTR] = nvm_no_alt_mac;
	uint16_t sum = 0;
	for (unsigned i = 0; i < NVM_CHECKSUM_WORD; i++)
		sum += w[i];
	w[NVM_CHECKSUM_WORD] = (uint16_t)(NVM_SUM - sum);
}

// The MAC's own reset: registers back to their defaults, the EEPROM read
// again (which sets the auto-read flag and the receive address).
void mac_reset(sim_device *dev, igb_state *st)
{
	memset(st->regs, 0, sizeof(st->regs));
	st->tx_hung = st->rx_hung = false;
	st->tx.pending = false; // what was offered is not sent
	reg(st, EECD) = EECD_PRES | EECD_ADDR_BITS | EECD_SIZE.make(nvm_size_code) |
			(options(dev).no_autoread ? 0 : EECD_AUTO_RD);
	reg(st, EEMNGCTL) = options(dev).no_autoread ? 0 : EEMNGCTL_CFG_DONE_PORT_0;
	// The receive address comes from the NVM's words 0-2.
	reg(st, RAL0) = st->nvm[NVM_MAC_ADDR] | (uint32_t)st->nvm[NVM_MAC_ADDR + 1] << 16;
	reg(st, RAH0) = st->nvm[NVM_MAC_ADDR + 2] | RAH_AV;
	for (unsigned q = 0; q < QUEUES; q++)
		qreg(st, SRRCTL0, q) = SRRCTL_BSIZEPACKET.make(default_rx_buffer / 1024) |
				       SRRCTL_DESCTYPE.make(SRRCTL_DESCTYPE_LEGACY);
	update_status(dev, st);
}


// The PHY registers that only the PHY sets: status, identifier, the
// partner's abilities, 1000BASE-T status, extended status, port status.
bool phy_read_only(unsigned r)
{
	constexpr unsigned read_only[] = {MII_BMSR,    MII_PHYSID1,        MII_PHYSID2,
					  MII_LPA,     MII_EXPANSION,      MII_STAT1000,
					  MII_ESTATUS, IGP_PHY_PORT_STATUS};
	for (unsigned ro : read_only)
		if (r == ro)
			return true;
	return false;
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
				phy_reset(dev, st);
			} else {
				uint16_t was = st->phy[MII_BMCR];
				st->phy[MII_BMCR] = data & ~BMCR_ANRESTART;
				// Auto-negotiation runs again when restarted, newly
				// enabled, or the PHY powered up again.
				if ((data & BMCR_ANRESTART) || ((data & ~was) & BMCR_ANENABLE) ||
				    ((was & ~data) & BMCR_PDOWN))
					autonegotiate(dev, st);
			}
			update_status(dev, st);
		} else if (phy_read_only(r)) {
			sim_log(dev, "igb: write of 0x%x to read-only PHY register %u; ignored",
				data, r);
		} else {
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
		phy_reset(dev, st);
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

// An EERD read of one NVM word is done at once.
void on_eerd(sim_device *dev, uint64_t, uint64_t value)
{
	igb_state *st = state(dev);
	if (!(value & EERD_START))
		return;
	unsigned addr = EERD_ADDR.get(value);
	uint16_t data = 0;
	if (addr < nvm_words)
		data = st->nvm[addr];
	else
		sim_log(dev, "igb: EERD read of NVM word 0x%x, beyond its %u words; ignored", addr,
			nvm_words);
	reg(st, EERD) = (uint32_t)(EERD_ADDR.make(addr) | EERD_DATA.make(data) | EERD_DONE);
}

// SWSM.SMBI is the software semaphore: a read that finds it clear takes
// it (the next read sees it set) until software writes it clear. The
// firmware never holds the other semaphores, so SWESMBI and SW_FW_SYNC
// store what software writes.
uint64_t read_swsm(sim_device *dev, uint64_t value)
{
	reg(state(dev), SWSM) = (uint32_t)value | SWSM_SMBI;
	return value;
}

// The statistics registers clear when read.
template <const reg_desc &r> uint64_t read_clear(sim_device *dev, uint64_t value)
{
	reg(state(dev), r) = 0;
	return value;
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
void on_ics(sim_device *dev, uint64_t, uint64_t value)
{
	raise_icr(dev, state(dev), (uint32_t)value);
}
void on_eics(sim_device *dev, uint64_t, uint64_t value)
{
	reg(state(dev), EICR) |= value;
	eval_interrupts(dev, state(dev));
}
void on_tdt(sim_device *dev, uint64_t, uint64_t value)
{
	igb_state *st = state(dev);
	if (options(dev).trace && st->access_queue)
		sim_log(dev, "igb: transmit queue %u tail written: %u", st->access_queue,
			(uint32_t)value);
	else if (options(dev).trace)
		sim_log(dev, "igb: transmit tail written: %u", (uint32_t)value);
	transmit_start(dev, st);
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
	{SIM_HW_ROW(EERD), .writable = EERD_START | EERD_ADDR.mask(), .on_write = on_eerd},
	{SIM_HW_ROW(EEMNGCTL)},
	{SIM_HW_ROW(SWSM), .writable = SWSM_SMBI | SWSM_SWESMBI, .on_read = read_swsm},
	{SIM_HW_ROW(GPRC), .on_read = read_clear<GPRC>},
	{SIM_HW_ROW(GPTC), .on_read = read_clear<GPTC>},
	{SIM_HW_ROW(GORCL), .on_read = read_clear<GORCL>},
	{SIM_HW_ROW(GORCH), .on_read = read_clear<GORCH>},
	{SIM_HW_ROW(GOTCL), .on_read = read_clear<GOTCL>},
	{SIM_HW_ROW(GOTCH), .on_read = read_clear<GOTCH>},
	{SIM_HW_ROW(TPR), .on_read = read_clear<TPR>},
	{SIM_HW_ROW(TPT), .on_read = read_clear<TPT>},
	{SIM_HW_ROW(MDIC), .on_write = on_mdic},
	{SIM_HW_ROW(ICR), .w1c = all, .on_read = read_icr},
	{SIM_HW_ROW(ICS), .on_read = read_zero, .on_write = on_ics},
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

// Whether the model knows the register at a (canonical) offset: one it
// models, one of its description (any queue's), or one it only stores.
bool described(uint32_t off)
{
	if (igb_reg_at(queue0_offset(off)) || sim_described(bar0_regs, queue0_offset(off)))
		return true;
	for (const storage_block &b : storage_blocks)
		if (off >= b.offset && off < b.offset + b.bytes)
			return true;
	return false;
}

// A ring's base and length stay as they are while its queue is enabled.
bool ring_locked(igb_state *st, uint32_t off)
{
	unsigned q = queue_of(off);
	off = queue0_offset(off);
	if (off == TDBAL0.offset || off == TDBAH0.offset || off == TDLEN0.offset)
		return qreg(st, TXDCTL0, q) & XDCTL_ENABLE;
	if (off == RDBAL0.offset || off == RDBAH0.offset || off == RDLEN0.offset ||
	    off == SRRCTL0.offset)
		return qreg(st, RXDCTL0, q) & XDCTL_ENABLE;
	return false;
}

uint64_t igb_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	igb_state *st = state(dev);
	transmit_service(dev, sim_now_ns());
	uint32_t off = canonical(offset);
	if (bar != 0 || size != 4 || (offset & 3) || !described(off)) {
		sim_unclaimed_read(dev, &st->unclaimed, "igb", bar, offset, size);
		return 0;
	}
	uint32_t v = st->regs[off / 4];
	if (const sim_reg *r = igb_reg_at(queue0_offset(off)); r && r->on_read)
		v = r->on_read(dev, v);
	return v;
}

void igb_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	igb_state *st = state(dev);
	transmit_service(dev, sim_now_ns());
	uint32_t off = canonical(offset), v = value;
	if (bar != 0 || size != 4 || (offset & 3) || !described(off)) {
		sim_unclaimed_write(dev, &st->unclaimed, "igb", bar, offset, size, value);
		return;
	}
	if (ring_locked(st, off)) {
		sim_log(dev,
			"igb: write of 0x%x to ring register 0x%x while its queue is enabled; ignored",
			v, (unsigned)offset);
		return;
	}
	const sim_reg *r = igb_reg_at(queue0_offset(off));
	if (!r) {
		st->regs[off / 4] = v;
		return;
	}
	st->access_queue = queue_of(off);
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
					     .link = LINK_PARTNER,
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
	if (key == "link") {
		if (value == "partner")
			o->link = LINK_PARTNER;
		else if (value == "echo")
			o->link = LINK_ECHO;
		else if (value == "none" || value == "up")
			o->link = LINK_NONE;
		else if (value == "down")
			o->link = LINK_DOWN;
		else
			return false;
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
	nvm_program(dev, st);
	phy_reset(dev, st);
	mac_reset(dev, st);
	return st;
}

// Function-level reset: the MAC and the PHY start over.
void igb_reset(sim_device *dev)
{
	igb_state *st = state(dev);
	if (options(dev).trace)
		sim_log(dev, "igb: function-level reset");
	phy_reset(dev, st);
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
