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

// ---- The description, by the documentation's names (compared with the
// device model's own by a test) ----
constexpr reg_named IGB_BAR0_REGS[] = {
	{"CTRL", IGB_CTRL},
	{"STATUS", IGB_STATUS},
	{"EECD", IGB_EECD},
	{"CTRL_EXT", IGB_CTRL_EXT},
	{"MDIC", IGB_MDIC},
	{"ICR", IGB_ICR},
	{"ICS", IGB_ICS},
	{"IMS", IGB_IMS},
	{"IMC", IGB_IMC},
	{"RCTL", IGB_RCTL},
	{"TCTL", IGB_TCTL},
	{"GPIE", IGB_GPIE},
	{"EICS", IGB_EICS},
	{"EIMS", IGB_EIMS},
	{"EIMC", IGB_EIMC},
	{"EIAC", IGB_EIAC},
	{"EIAM", IGB_EIAM},
	{"EICR", IGB_EICR},
	{"IVAR0", IGB_IVAR0},
	{"RAL0", IGB_RAL0},
	{"RAH0", IGB_RAH0},
	{"GCR", IGB_GCR},
	{"RDBAL0", IGB_RDBAL.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)},
	{"RDBAH0", IGB_RDBAH.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)},
	{"RDLEN0", IGB_RDLEN.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)},
	{"SRRCTL0", IGB_SRRCTL.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)},
	{"RDH0", IGB_RDH.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)},
	{"RDT0", IGB_RDT.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)},
	{"RXDCTL0", IGB_RXDCTL.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)},
	{"TDBAL0", IGB_TDBAL.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)},
	{"TDBAH0", IGB_TDBAH.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)},
	{"TDLEN0", IGB_TDLEN.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)},
	{"TDH0", IGB_TDH.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)},
	{"TDT0", IGB_TDT.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)},
	{"TXDCTL0", IGB_TXDCTL.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)},
};
constexpr reg_field_named IGB_BAR0_FIELDS[] = {
	reg_flag("CTRL", "FD", IGB_CTRL_FD),
	reg_flag("CTRL", "SLU", IGB_CTRL_SLU),
	reg_flag("CTRL", "SPEED", IGB_CTRL_SPEED),
	reg_flag("CTRL", "FRCSPD", IGB_CTRL_FRCSPD),
	reg_flag("CTRL", "FRCDPLX", IGB_CTRL_FRCDPLX),
	reg_flag("CTRL", "RST", IGB_CTRL_RST),
	reg_flag("CTRL", "PHY_RST", IGB_CTRL_PHY_RST),
	reg_flag("STATUS", "FD", IGB_STATUS_FD),
	reg_flag("STATUS", "LU", IGB_STATUS_LU),
	reg_flag("STATUS", "SPEED", IGB_STATUS_SPEED),
	reg_flag("EECD", "PRES", IGB_EECD_PRES),
	reg_flag("EECD", "AUTO_RD", IGB_EECD_AUTO_RD),
	reg_flag("CTRL_EXT", "LINK_MODE", IGB_CTRL_EXT_LINK_MODE),
	reg_flag("CTRL_EXT", "DRV_LOAD", IGB_CTRL_EXT_DRV_LOAD),
	reg_flag("MDIC", "DATA", IGB_MDIC_DATA),
	reg_flag("MDIC", "REGADD", IGB_MDIC_REGADD),
	reg_flag("MDIC", "PHYADD", IGB_MDIC_PHYADD),
	reg_flag("MDIC", "OP", IGB_MDIC_OP),
	reg_flag("MDIC", "READY", IGB_MDIC_READY),
	reg_flag("MDIC", "INT_EN", IGB_MDIC_INT_EN),
	reg_flag("MDIC", "ERROR", IGB_MDIC_ERROR),
	reg_flag("RCTL", "EN", IGB_RCTL_EN),
	reg_flag("RCTL", "SBP", IGB_RCTL_SBP),
	reg_flag("RCTL", "UPE", IGB_RCTL_UPE),
	reg_flag("RCTL", "MPE", IGB_RCTL_MPE),
	reg_flag("RCTL", "LPE", IGB_RCTL_LPE),
	reg_flag("RCTL", "LBM", IGB_RCTL_LBM),
	reg_flag("RCTL", "BAM", IGB_RCTL_BAM),
	reg_flag("RCTL", "SECRC", IGB_RCTL_SECRC),
	reg_flag("TCTL", "EN", IGB_TCTL_EN),
	reg_flag("TCTL", "PSP", IGB_TCTL_PSP),
	reg_flag("RXDCTL0", "ENABLE", IGB_XDCTL_ENABLE),
	reg_flag("TXDCTL0", "ENABLE", IGB_XDCTL_ENABLE),
	reg_flag("SRRCTL0", "BSIZEPACKET", IGB_SRRCTL_BSIZEPACKET),
	reg_flag("SRRCTL0", "DESCTYPE", IGB_SRRCTL_DESCTYPE),
	reg_flag("GPIE", "MULTIPLE_MSIX", IGB_GPIE_MULTIPLE_MSIX),
	reg_flag("GPIE", "EIAME", IGB_GPIE_EIAME),
	reg_flag("GPIE", "PBA", IGB_GPIE_PBA),
	reg_flag("IVAR0", "RX0_VECTOR", IGB_IVAR0_RX0_VECTOR),
	reg_flag("IVAR0", "RX0_VALID", IGB_IVAR0_RX0_VALID),
	reg_flag("CTRL", "GIO_MASTER_DISABLE", IGB_CTRL_GIO_MASTER_DISABLE),
	reg_flag("CTRL", "VME", IGB_CTRL_VME),
	reg_flag("GPIE", "NSICR", IGB_GPIE_NSICR),
	reg_flag("SRRCTL0", "BSIZEHEADER", IGB_SRRCTL_BSIZEHEADER),
};
constexpr reg_field_named IGB_DESCRIPTOR_FIELDS[] = {
	reg_flag("cmd_type_len", "DTALEN", IGB_TXD_DTALEN),
	reg_flag("cmd_type_len", "DTYP", IGB_TXD_DTYP),
	reg_flag("cmd_type_len", "CMD_EOP", IGB_TXD_CMD_EOP),
	reg_flag("cmd_type_len", "CMD_IFCS", IGB_TXD_CMD_IFCS),
	reg_flag("cmd_type_len", "CMD_RS", IGB_TXD_CMD_RS),
	reg_flag("cmd_type_len", "CMD_DEXT", IGB_TXD_CMD_DEXT),
	reg_flag("olinfo_status", "PAYLEN", IGB_TXD_PAYLEN),
	reg_flag("olinfo_status", "STAT_DD", IGB_TXD_STAT_DD),
	reg_flag("status_error", "STAT_DD", IGB_RXD_STAT_DD),
	reg_flag("status_error", "STAT_EOP", IGB_RXD_STAT_EOP),
};
constexpr reg_block IGB_DESCRIPTION[] = {
	{"BAR 0", IGB_BAR0_REGS, IGB_BAR0_FIELDS},
	{"descriptor", {}, IGB_DESCRIPTOR_FIELDS},
};
