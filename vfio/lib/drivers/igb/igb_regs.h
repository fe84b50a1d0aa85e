// Intel 82576 gigabit Ethernet controller: the registers of BAR 0 the
// driver uses, their bits, and the advanced transmit and receive
// descriptors, as the 82576 datasheet names them. Every register is 32
// bits wide.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../regs.h"

// Identification.
constexpr uint16_t IGB_VENDOR_INTEL = 0x8086;
constexpr uint16_t IGB_DEVICE_82576 = 0x10c9;

using igb_reg = reg<uint32_t>;

// ---- General ----
constexpr igb_reg IGB_CTRL {.offset = 0x00000, .access = REG_RW};
constexpr igb_reg IGB_STATUS {.offset = 0x00008, .access = REG_RO};
constexpr igb_reg IGB_EECD {.offset = 0x00010, .access = REG_RW};
constexpr igb_reg IGB_CTRL_EXT {.offset = 0x00018, .access = REG_RW};
constexpr igb_reg IGB_MDIC {.offset = 0x00020, .access = REG_RW};
constexpr igb_reg IGB_GCR {.offset = 0x05b00, .access = REG_RW}; // PCIe control

// CTRL.
constexpr uint32_t IGB_CTRL_FD = 1u << 0; // full duplex
constexpr uint32_t IGB_CTRL_GIO_MASTER_DISABLE = 1u << 2;
constexpr uint32_t IGB_CTRL_SLU = 1u << 6; // set link up
constexpr reg_field IGB_CTRL_SPEED {.lo = 8, .hi = 9};
constexpr uint32_t IGB_CTRL_SPEED_10 = 0, IGB_CTRL_SPEED_100 = 1, IGB_CTRL_SPEED_1000 = 2;
constexpr uint32_t IGB_CTRL_FRCSPD = 1u << 11;  // force speed
constexpr uint32_t IGB_CTRL_FRCDPLX = 1u << 12; // force duplex
constexpr uint32_t IGB_CTRL_RST = 1u << 26;     // cleared by the device when the reset is done
constexpr uint32_t IGB_CTRL_VME = 1u << 30;
constexpr uint32_t IGB_CTRL_PHY_RST = 1u << 31;

// STATUS.
constexpr uint32_t IGB_STATUS_FD = 1u << 0;
constexpr uint32_t IGB_STATUS_LU = 1u << 1;
constexpr reg_field IGB_STATUS_SPEED {.lo = 6, .hi = 7};

// EECD.
constexpr uint32_t IGB_EECD_PRES = 1u << 8;    // an EEPROM is present
constexpr uint32_t IGB_EECD_AUTO_RD = 1u << 9; // the read of the EEPROM after a reset is done

// CTRL_EXT.
constexpr reg_field IGB_CTRL_EXT_LINK_MODE {.lo = 22, .hi = 23}; // 0: direct copper (internal PHY)
constexpr uint32_t IGB_CTRL_EXT_DRV_LOAD = 1u << 28;

// MDIC: one PHY register access.
constexpr reg_field IGB_MDIC_DATA {.lo = 0, .hi = 15};
constexpr reg_field IGB_MDIC_REGADD {.lo = 16, .hi = 20};
constexpr reg_field IGB_MDIC_PHYADD {.lo = 21, .hi = 25};
constexpr reg_field IGB_MDIC_OP {.lo = 26, .hi = 27};
constexpr uint32_t IGB_MDIC_OP_WRITE = 1, IGB_MDIC_OP_READ = 2;
constexpr uint32_t IGB_MDIC_READY = 1u << 28;
constexpr uint32_t IGB_MDIC_INT_EN = 1u << 29;
constexpr uint32_t IGB_MDIC_ERROR = 1u << 30;

// GCR.
constexpr uint32_t IGB_GCR_CMPL_TMOUT_RESEND = 1u
					       << 16; // resend a request whose completion timed out

// ---- Interrupts ----
constexpr igb_reg IGB_ICR {.offset = 0x000c0, .access = REG_RC};
constexpr igb_reg IGB_ICS {.offset = 0x000c8, .access = REG_WO};
constexpr igb_reg IGB_IMS {.offset = 0x000d0, .access = REG_RW};
constexpr igb_reg IGB_IMC {.offset = 0x000d8, .access = REG_WO};
constexpr igb_reg IGB_GPIE {.offset = 0x01514, .access = REG_RW};
constexpr igb_reg IGB_EICS {.offset = 0x01520, .access = REG_WO};
constexpr igb_reg IGB_EIMS {.offset = 0x01524, .access = REG_RW};
constexpr igb_reg IGB_EIMC {.offset = 0x01528, .access = REG_WO};
constexpr igb_reg IGB_EIAC {.offset = 0x0152c, .access = REG_RW};
constexpr igb_reg IGB_EIAM {.offset = 0x01530, .access = REG_RW};
constexpr igb_reg IGB_EICR {.offset = 0x01580, .access = REG_RW1C};
constexpr igb_reg IGB_IVAR0 {.offset = 0x01700, .access = REG_RW};

constexpr uint32_t IGB_IMC_ALL = 0xffffffff; // every legacy cause
constexpr uint32_t IGB_EICR_ALL = 0xffffffff;

// GPIE.
constexpr uint32_t IGB_GPIE_NSICR = 1u << 0;
constexpr uint32_t IGB_GPIE_MULTIPLE_MSIX = 1u << 4;
constexpr uint32_t IGB_GPIE_EIAME = 1u << 30; // extended auto-mask enable
constexpr uint32_t IGB_GPIE_PBA = 1u << 31;

// IVAR0: receive queue 0's vector and its valid bit.
constexpr reg_field IGB_IVAR0_RX0_VECTOR {.lo = 0, .hi = 4};
constexpr uint32_t IGB_IVAR0_RX0_VALID = 1u << 7;

// The extended cause of MSI-X vector n.
constexpr uint32_t igb_eicr_msix(unsigned n)
{
	return 1u << n;
}

// ---- Receive and transmit ----
constexpr igb_reg IGB_RCTL {.offset = 0x00100, .access = REG_RW};
constexpr igb_reg IGB_TCTL {.offset = 0x00400, .access = REG_RW};

// RCTL.
constexpr uint32_t IGB_RCTL_EN = 1u << 1;
constexpr uint32_t IGB_RCTL_SBP = 1u << 2; // store bad packets
constexpr uint32_t IGB_RCTL_UPE = 1u << 3; // unicast promiscuous
constexpr uint32_t IGB_RCTL_MPE = 1u << 4; // multicast promiscuous
constexpr uint32_t IGB_RCTL_LPE = 1u << 5; // long packets
constexpr reg_field IGB_RCTL_LBM {.lo = 6, .hi = 7};
constexpr uint32_t IGB_RCTL_LBM_NONE = 0, IGB_RCTL_LBM_MAC = 1;
constexpr uint32_t IGB_RCTL_BAM = 1u << 15;   // accept broadcast
constexpr uint32_t IGB_RCTL_SECRC = 1u << 26; // strip the Ethernet CRC

// TCTL.
constexpr uint32_t IGB_TCTL_EN = 1u << 1;
constexpr uint32_t IGB_TCTL_PSP = 1u << 3; // pad short packets

// Queue 0. The 82576 also decodes queue 0's registers at the locations
// older controllers had them; those are the ones given here (queue n's
// own block is at 0x0c000 + 0x40 * n for receive, 0x0e000 + 0x40 * n for
// transmit).
constexpr igb_reg IGB_RDBAL {.offset = 0x02800, .access = REG_RW};
constexpr igb_reg IGB_RDBAH {.offset = 0x02804, .access = REG_RW};
constexpr igb_reg IGB_RDLEN {.offset = 0x02808, .access = REG_RW};
constexpr igb_reg IGB_SRRCTL {.offset = 0x0280c, .access = REG_RW};
constexpr igb_reg IGB_RDH {.offset = 0x02810, .access = REG_RW};
constexpr igb_reg IGB_RDT {.offset = 0x02818, .access = REG_RW};
constexpr igb_reg IGB_RXDCTL {.offset = 0x02828, .access = REG_RW};
constexpr igb_reg IGB_TDBAL {.offset = 0x03800, .access = REG_RW};
constexpr igb_reg IGB_TDBAH {.offset = 0x03804, .access = REG_RW};
constexpr igb_reg IGB_TDLEN {.offset = 0x03808, .access = REG_RW};
constexpr igb_reg IGB_TDH {.offset = 0x03810, .access = REG_RW};
constexpr igb_reg IGB_TDT {.offset = 0x03818, .access = REG_RW};
constexpr igb_reg IGB_TXDCTL {.offset = 0x03828, .access = REG_RW};
constexpr uint64_t IGB_RX_QUEUE0 = 0x0c000, IGB_TX_QUEUE0 = 0x0e000;
constexpr uint64_t IGB_QUEUE0_ALIAS_RX = 0x02800, IGB_QUEUE0_ALIAS_TX = 0x03800;

// Receive address 0: the station's own address.
constexpr igb_reg IGB_RAL0 {.offset = 0x05400, .access = REG_RW};
constexpr igb_reg IGB_RAH0 {.offset = 0x05404, .access = REG_RW};

// SRRCTL.
constexpr reg_field IGB_SRRCTL_BSIZEPACKET {.lo = 0, .hi = 6}; // in KiB
constexpr reg_field IGB_SRRCTL_BSIZEHEADER {.lo = 8, .hi = 13};
constexpr reg_field IGB_SRRCTL_DESCTYPE {.lo = 25, .hi = 27};
constexpr uint32_t IGB_SRRCTL_DESCTYPE_LEGACY = 0, IGB_SRRCTL_DESCTYPE_ADV_ONEBUF = 1;

// RXDCTL, TXDCTL.
constexpr uint32_t IGB_XDCTL_ENABLE = 1u << 25;

// ---- Descriptors (16 bytes) ----
// Advanced transmit data descriptor.
struct igb_tx_desc {
	uint64_t buffer_addr;
	uint32_t cmd_type_len;  // IGB_TXD_DTALEN, IGB_TXD_DTYP, IGB_TXD_CMD_*
	uint32_t olinfo_status; // IGB_TXD_PAYLEN
};
static_assert(sizeof(igb_tx_desc) == 16 && offsetof(igb_tx_desc, cmd_type_len) == 8);

constexpr reg_field IGB_TXD_DTALEN {.lo = 0, .hi = 15};
constexpr reg_field IGB_TXD_DTYP {.lo = 20, .hi = 23};
constexpr uint32_t IGB_TXD_DTYP_DATA = 3;
constexpr uint32_t IGB_TXD_CMD_EOP = 1u << 24;  // end of packet
constexpr uint32_t IGB_TXD_CMD_IFCS = 1u << 25; // insert the Ethernet CRC
constexpr uint32_t IGB_TXD_CMD_RS = 1u << 27;   // report status
constexpr uint32_t IGB_TXD_CMD_DEXT = 1u << 29; // advanced (extended) descriptor
constexpr reg_field IGB_TXD_PAYLEN {.lo = 14, .hi = 31};
// In the second word of the write-back.
constexpr uint32_t IGB_TXD_STAT_DD = 1u << 0;

// The legacy transmit descriptor's second word: length, then CMD in the
// top byte (EOP, IFCS and RS at the same bits as above).
constexpr reg_field IGB_LEGACY_TXD_LENGTH {.lo = 0, .hi = 15};

// Advanced receive descriptor, one buffer: read format, then the device's
// write-back.
union igb_rx_desc {
	struct {
		uint64_t pkt_addr;
		uint64_t hdr_addr;
	} read;
	struct {
		uint32_t info;
		uint32_t rss;
		uint32_t status_error; // IGB_RXD_STAT_*
		uint16_t length;
		uint16_t vlan;
	} wb;
};
static_assert(sizeof(igb_rx_desc) == 16 && offsetof(igb_rx_desc, wb.status_error) == 8 &&
	      offsetof(igb_rx_desc, wb.length) == 12);

constexpr uint32_t IGB_RXD_STAT_DD = 1u << 0; // descriptor done
constexpr uint32_t IGB_RXD_STAT_EOP = 1u << 1;

// ---- The PHY: IEEE 802.3 clause 22 registers through MDIC ----
constexpr uint32_t IGB_PHY_ADDRESS = 1; // the internal PHY
