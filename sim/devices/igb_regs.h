// Intel 82576 gigabit Ethernet controller: the registers of BAR 0 that a
// driver meets (queue 0's standing for every queue's), their bits, and the
// descriptor formats, as the controller's datasheet names them. The PHY's
// own registers are the standard ones of <linux/mii.h>.
#pragma once

#include <linux/mii.h>
#include <stdint.h>

#include "hw_reg.h"

namespace sim_igb {

constexpr reg_desc CTRL = {.offset = 0x0000, .width = 4, .access = REG_RWS};
constexpr reg_desc STATUS = {.offset = 0x0008, .width = 4, .access = REG_RO};
constexpr reg_desc EECD = {.offset = 0x0010, .width = 4, .access = REG_RW};
constexpr reg_desc EERD = {.offset = 0x0014, .width = 4, .access = REG_RWS};
constexpr reg_desc CTRL_EXT = {.offset = 0x0018, .width = 4, .access = REG_RW};
constexpr reg_desc MDIC = {.offset = 0x0020, .width = 4, .access = REG_RWS};
constexpr reg_desc ICR = {.offset = 0x00c0, .width = 4, .access = REG_RC};
constexpr reg_desc ICS = {.offset = 0x00c8, .width = 4, .access = REG_WO};
constexpr reg_desc IMS = {.offset = 0x00d0, .width = 4, .access = REG_RWS};
constexpr reg_desc IMC = {.offset = 0x00d8, .width = 4, .access = REG_WO};
constexpr reg_desc RCTL = {.offset = 0x0100, .width = 4, .access = REG_RW};
constexpr reg_desc TCTL = {.offset = 0x0400, .width = 4, .access = REG_RW};
constexpr reg_desc GPIE = {.offset = 0x1514, .width = 4, .access = REG_RW};
constexpr reg_desc EICS = {.offset = 0x1520, .width = 4, .access = REG_WO};
constexpr reg_desc EIMS = {.offset = 0x1524, .width = 4, .access = REG_RWS};
constexpr reg_desc EIMC = {.offset = 0x1528, .width = 4, .access = REG_WO};
constexpr reg_desc EIAC = {.offset = 0x152c, .width = 4, .access = REG_RW};
constexpr reg_desc EIAM = {.offset = 0x1530, .width = 4, .access = REG_RW};
constexpr reg_desc EICR = {.offset = 0x1580, .width = 4, .access = REG_RW1C};
constexpr reg_desc IVAR0 = {.offset = 0x1700, .width = 4, .access = REG_RW};
constexpr reg_desc IVAR_MISC = {.offset = 0x1740, .width = 4, .access = REG_RW};
constexpr reg_desc EEMNGCTL = {.offset = 0x1010, .width = 4, .access = REG_RO};
constexpr reg_desc RAL0 = {.offset = 0x5400, .width = 4, .access = REG_RW};
constexpr reg_desc RAH0 = {.offset = 0x5404, .width = 4, .access = REG_RW};
constexpr reg_desc GCR = {.offset = 0x5b00, .width = 4, .access = REG_RW};
// The semaphores software and the manageability firmware share.
constexpr reg_desc SWSM = {.offset = 0x5b50, .width = 4, .access = REG_RWS};
constexpr reg_desc SW_FW_SYNC = {.offset = 0x5b5c, .width = 4, .access = REG_RWS};
// Statistics, cleared by a read: good packets and octets received and
// transmitted, total packets received and transmitted.
constexpr reg_desc GPRC = {.offset = 0x4074, .width = 4, .access = REG_RC};
constexpr reg_desc GPTC = {.offset = 0x4080, .width = 4, .access = REG_RC};
constexpr reg_desc GORCL = {.offset = 0x4088, .width = 4, .access = REG_RC};
constexpr reg_desc GORCH = {.offset = 0x408c, .width = 4, .access = REG_RC};
constexpr reg_desc GOTCL = {.offset = 0x4090, .width = 4, .access = REG_RC};
constexpr reg_desc GOTCH = {.offset = 0x4094, .width = 4, .access = REG_RC};
constexpr reg_desc TPR = {.offset = 0x40d0, .width = 4, .access = REG_RC};
constexpr reg_desc TPT = {.offset = 0x40d4, .width = 4, .access = REG_RC};
// Queue 0; the legacy block at RX_LEGACY_BASE (TX_LEGACY_BASE) aliases the
// one at RX_QUEUE_BASE (TX_QUEUE_BASE).
constexpr uint32_t RX_QUEUE_BASE = 0xc000, RX_LEGACY_BASE = 0x2800;
constexpr uint32_t TX_QUEUE_BASE = 0xe000, TX_LEGACY_BASE = 0x3800;
constexpr uint32_t QUEUE_BLOCK_SIZE = 0x100;
// The controller's 16 transmit and 16 receive queues: queue N's registers
// at the offsets of queue 0's plus N * QUEUE_STRIDE, queues 0-3 also in
// the legacy blocks, one QUEUE_BLOCK_SIZE apart.
constexpr unsigned QUEUES = 16, LEGACY_QUEUES = 4;
constexpr uint32_t QUEUE_STRIDE = 0x40;
constexpr reg_desc RDBAL0 = {.offset = 0xc000, .width = 4, .access = REG_RW};
constexpr reg_desc RDBAH0 = {.offset = 0xc004, .width = 4, .access = REG_RW};
constexpr reg_desc RDLEN0 = {.offset = 0xc008, .width = 4, .access = REG_RW};
constexpr reg_desc SRRCTL0 = {.offset = 0xc00c, .width = 4, .access = REG_RW};
constexpr reg_desc RDH0 = {.offset = 0xc010, .width = 4, .access = REG_RWS};
constexpr reg_desc RDT0 = {.offset = 0xc018, .width = 4, .access = REG_RW};
constexpr reg_desc RXDCTL0 = {.offset = 0xc028, .width = 4, .access = REG_RW};
constexpr reg_desc TDBAL0 = {.offset = 0xe000, .width = 4, .access = REG_RW};
constexpr reg_desc TDBAH0 = {.offset = 0xe004, .width = 4, .access = REG_RW};
constexpr reg_desc TDLEN0 = {.offset = 0xe008, .width = 4, .access = REG_RW};
constexpr reg_desc TDH0 = {.offset = 0xe010, .width = 4, .access = REG_RWS};
constexpr reg_desc TDT0 = {.offset = 0xe018, .width = 4, .access = REG_RW};
constexpr reg_desc TXDCTL0 = {.offset = 0xe028, .width = 4, .access = REG_RW};

// CTRL.
constexpr uint32_t CTRL_FD = 1u << 0;
constexpr uint32_t CTRL_GIO_MASTER_DISABLE = 1u << 2;
constexpr uint32_t CTRL_SLU = 1u << 6;
constexpr reg_field CTRL_SPEED = {.lo = 8, .hi = 9};
constexpr uint32_t CTRL_SPEED_1000 = 2u << 8;
constexpr uint32_t CTRL_FRCSPD = 1u << 11;
constexpr uint32_t CTRL_FRCDPLX = 1u << 12;
constexpr uint32_t CTRL_RST = 1u << 26;
constexpr uint32_t CTRL_PHY_RST = 1u << 31;

// STATUS.
constexpr uint32_t STATUS_FD = 1u << 0;
constexpr uint32_t STATUS_LU = 1u << 1;
constexpr reg_field STATUS_SPEED = {.lo = 6, .hi = 7};
constexpr uint32_t STATUS_SPEED_10 = 0, STATUS_SPEED_100 = 1, STATUS_SPEED_1000_CODE = 2;
constexpr uint32_t STATUS_SPEED_1000 = 2u << 6;
constexpr uint32_t STATUS_PF_RST_DONE = 1u << 9;

// EECD: software's direct access to the EEPROM (clock, chip select, data
// in and out, the request and grant of the interface), the flash write
// enable, and the read-only presence and auto-read flags.
constexpr uint32_t EECD_SK = 1u << 0;
constexpr uint32_t EECD_CS = 1u << 1;
constexpr uint32_t EECD_DI = 1u << 2;
constexpr uint32_t EECD_DO = 1u << 3;
constexpr reg_field EECD_FWE = {.lo = 4, .hi = 5};
constexpr uint32_t EECD_REQ = 1u << 6;
constexpr uint32_t EECD_GNT = 1u << 7;
constexpr uint32_t EECD_PRES = 1u << 8;
constexpr uint32_t EECD_AUTO_RD = 1u << 9;
constexpr uint32_t EECD_ADDR_BITS = 1u << 10; // 16-bit addressing of the SPI EEPROM
// The NVM's size: 1 << (EE_SIZE + 6) words.
constexpr reg_field EECD_SIZE = {.lo = 11, .hi = 14};
constexpr unsigned EECD_SIZE_BASE_SHIFT = 6;

// EERD: a read of one NVM word.
constexpr uint32_t EERD_START = 1u << 0;
constexpr uint32_t EERD_DONE = 1u << 1;
constexpr reg_field EERD_ADDR = {.lo = 2, .hi = 15};
constexpr reg_field EERD_DATA = {.lo = 16, .hi = 31};

// EEMNGCTL: the configuration read after a reset is done, port 0.
constexpr uint32_t EEMNGCTL_CFG_DONE_PORT_0 = 1u << 18;

// SWSM: the software semaphore (set by a read that finds it clear) and
// the software/firmware semaphore.
constexpr uint32_t SWSM_SMBI = 1u << 0;
constexpr uint32_t SWSM_SWESMBI = 1u << 1;

// The NVM's words a driver reads: the MAC address in words 0-2, the
// initialization control words, the IDs, the alternate MAC address
// pointer and the checksum word: words 0x00-0x3f add up to 0xbaba.
constexpr unsigned NVM_MAC_ADDR = 0x00;
constexpr unsigned NVM_COMPAT = 0x03;
constexpr unsigned NVM_ID_LED_SETTINGS = 0x04;
constexpr unsigned NVM_VERSION = 0x05;
constexpr unsigned NVM_PBA_0 = 0x08, NVM_PBA_1 = 0x09;
constexpr unsigned NVM_INIT_CONTROL1 = 0x0a;
constexpr unsigned NVM_SUBSYSTEM_ID = 0x0b, NVM_SUBSYSTEM_VENDOR_ID = 0x0c;
constexpr unsigned NVM_DEVICE_ID = 0x0d, NVM_VENDOR_ID = 0x0e;
constexpr unsigned NVM_INIT_CONTROL2 = 0x0f;
constexpr unsigned NVM_INIT_CONTROL3_PORT_A = 0x24;
constexpr unsigned NVM_ALT_MAC_ADDR_PTR = 0x37;
constexpr unsigned NVM_CHECKSUM_WORD = 0x3f;
constexpr uint16_t NVM_SUM = 0xbaba;
// Initialization control word 2: the pause abilities to advertise.
constexpr uint16_t NVM_WORD0F_PAUSE = 1u << 12;
constexpr uint16_t NVM_WORD0F_ASM_DIR = 1u << 13;

// CTRL_EXT.
constexpr reg_field CTRL_EXT_LINK_MODE = {.lo = 22, .hi = 23};
constexpr uint32_t CTRL_EXT_DRV_LOAD = 1u << 28;

// MDIC.
constexpr reg_field MDIC_DATA = {.lo = 0, .hi = 15};
constexpr reg_field MDIC_REGADD = {.lo = 16, .hi = 20};
constexpr reg_field MDIC_PHYADD = {.lo = 21, .hi = 25};
constexpr reg_field MDIC_OP = {.lo = 26, .hi = 27};
constexpr uint32_t MDIC_OP_WRITE = 1, MDIC_OP_READ = 2;
constexpr uint32_t MDIC_READY = 1u << 28;
constexpr uint32_t MDIC_INT_EN = 1u << 29;
constexpr uint32_t MDIC_ERROR = 1u << 30;

// RCTL.
constexpr uint32_t RCTL_EN = 1u << 1;
constexpr uint32_t RCTL_SBP = 1u << 2;
constexpr uint32_t RCTL_UPE = 1u << 3;
constexpr uint32_t RCTL_MPE = 1u << 4;
constexpr uint32_t RCTL_LPE = 1u << 5;
constexpr reg_field RCTL_LBM = {.lo = 6, .hi = 7};
constexpr uint32_t RCTL_LBM_MAC = 1u << 6;
constexpr uint32_t RCTL_BAM = 1u << 15;
constexpr uint32_t RCTL_SECRC = 1u << 26;

// TCTL.
constexpr uint32_t TCTL_EN = 1u << 1;
constexpr uint32_t TCTL_PSP = 1u << 3;

// RXDCTL and TXDCTL.
constexpr uint32_t XDCTL_ENABLE = 1u << 25;

// SRRCTL.
constexpr reg_field SRRCTL_BSIZEPACKET = {.lo = 0, .hi = 6}; // KiB
constexpr reg_field SRRCTL_DESCTYPE = {.lo = 25, .hi = 27};
constexpr uint32_t SRRCTL_DESCTYPE_LEGACY = 0, SRRCTL_DESCTYPE_ADV_ONEBUF = 1;

// RDLEN and TDLEN: bytes, a multiple of 128.
constexpr uint32_t XDLEN_MASK = 0xfff80;
// Head and tail: descriptor indices.
constexpr uint32_t XDHT_MASK = 0xffff;
// The ring base's low bits are zero.
constexpr uint32_t XDBAL_MASK = ~0x7fu;

// GPIE.
constexpr uint32_t GPIE_MULTIPLE_MSIX = 1u << 4;
constexpr uint32_t GPIE_EIAME = 1u << 30;
constexpr uint32_t GPIE_PBA = 1u << 31;

// IVAR0: receive queue 0's vector in bits 0-4, valid in bit 7.
constexpr reg_field IVAR_RX0_ALLOC = {.lo = 0, .hi = 4};
constexpr uint32_t IVAR_VALID = 1u << 7;
// IVAR0-7: register N maps queues N and N + 8, a byte each (vector in
// bits 0-4, valid in bit 7): receive queue N, transmit queue N, receive
// queue N + 8, transmit queue N + 8, from the lowest byte up.
constexpr unsigned IVAR_REGS = 8;
constexpr unsigned IVAR_ENTRY_BITS = 8, IVAR_TX_ENTRY = 1, IVAR_HIGH_QUEUES_ENTRY = 2;

// ICR and IMS: the link status change cause.
constexpr uint32_t ICR_LSC = 1u << 2;

// IVAR_MISC: the vector of the "other" causes (link status change among
// them) in bits 8-12, valid in bit 15.
constexpr reg_field IVAR_MISC_OTHER = {.lo = 8, .hi = 12};
constexpr uint32_t IVAR_MISC_OTHER_VALID = 1u << 15;

// RAH.
constexpr uint32_t RAH_AV = 1u << 31;

// Extended interrupt causes: 25 of them in MSI-X mode.
constexpr unsigned EICR_CAUSES = 25;

// Transmit descriptors: the command, type and length word.
constexpr reg_field TXD_LENGTH = {.lo = 0, .hi = 15};
constexpr reg_field TXD_DTYP = {.lo = 20, .hi = 23};
constexpr uint32_t TXD_DTYP_CONTEXT = 2, TXD_DTYP_DATA = 3;
constexpr uint32_t TXD_CMD_EOP = 1u << 24;
constexpr uint32_t TXD_CMD_IFCS = 1u << 25;
constexpr uint32_t TXD_CMD_RS = 1u << 27;
constexpr uint32_t TXD_CMD_DEXT = 1u << 29;
// The advanced data descriptor's second word.
constexpr reg_field TXD_PAYLEN = {.lo = 14, .hi = 31};
constexpr uint32_t TXD_STAT_DD = 1u << 0;

// Receive descriptors' write-back status.
constexpr uint32_t RXD_STAT_DD = 1u << 0;
constexpr uint32_t RXD_STAT_EOP = 1u << 1;

constexpr unsigned DESC_SIZE = 16;

// The internal PHY, an IGP PHY: its identifier, and the port status
// register of its own (speed and duplex it resolved, link).
constexpr unsigned PHY_ADDR = 1;
constexpr uint16_t PHY_ID1 = 0x02a8, PHY_ID2 = 0x0390;
constexpr unsigned IGP_PHY_PORT_STATUS = 0x11;
constexpr unsigned IGP_PHY_PAGE_SELECT = 0x1f;
constexpr uint16_t IGP_PSSR_FULL_DUPLEX = 1u << 9;
constexpr uint16_t IGP_PSSR_LINK_UP = 1u << 10;
constexpr reg_field IGP_PSSR_SPEED = {.lo = 14, .hi = 15}; // 3: 1000, 2: 100, 1: 10

// Registers drivers set up that the model keeps as written and answers
// with, but does not otherwise model (filters, flow control, interrupt
// throttling, packet buffer sizes, the firmware semaphore) and the
// statistics counters it does not count, which read 0.
struct storage_block {
	const char *name;
	uint32_t offset, bytes;
};
constexpr storage_block storage_blocks[] = {
	{"FCAL, FCAH, FCT", 0x00028, 12},
	{"VET", 0x00038, 4},
	{"FCTTV", 0x00170, 4},
	{"TCTL_EXT, TIPG", 0x00404, 16},
	{"LEDCTL", 0x00e00, 4},
	{"EITR", 0x01680, 25 * 4},
	{"IVAR 1-7", 0x01704, 7 * 4},
	{"FCRTL", 0x02160, 4},
	{"FCRTH", 0x02168, 4},
	{"RXPBS", 0x02404, 4},
	{"TXPBS", 0x03404, 4},
	{"statistics", 0x04000, 0x1000},
	{"RXCSUM, RLPML", 0x05000, 8},
	{"MTA", 0x05200, 128 * 4},
	{"RAL, RAH 0-15", 0x05400, 16 * 8},
	{"RAL, RAH 16-23", 0x054e0, 8 * 8},
	{"VFTA", 0x05600, 128 * 4},
	{"WUC, WUFC, MRQC, VT_CTL, MANC", 0x05800, 0x24},
	{"RETA, RSSRK", 0x05c00, 0xa8},
	{"FWSM", 0x05b54, 4},
	{"UTA", 0x0a000, 128 * 4},
};

// ---- The description, by the documentation's names (compared with the
// driver's own by a test) ----
constexpr reg_named bar0_regs[] = {
	{"EERD", EERD},
	{"IVAR_MISC", IVAR_MISC},
	{"EEMNGCTL", EEMNGCTL},
	{"SWSM", SWSM},
	{"SW_FW_SYNC", SW_FW_SYNC},
	{"GPRC", GPRC},
	{"GPTC", GPTC},
	{"GORCL", GORCL},
	{"GORCH", GORCH},
	{"GOTCL", GOTCL},
	{"GOTCH", GOTCH},
	{"TPR", TPR},
	{"TPT", TPT},
	{"CTRL", CTRL},
	{"STATUS", STATUS},
	{"EECD", EECD},
	{"CTRL_EXT", CTRL_EXT},
	{"MDIC", MDIC},
	{"ICR", ICR},
	{"ICS", ICS},
	{"IMS", IMS},
	{"IMC", IMC},
	{"RCTL", RCTL},
	{"TCTL", TCTL},
	{"GPIE", GPIE},
	{"EICS", EICS},
	{"EIMS", EIMS},
	{"EIMC", EIMC},
	{"EIAC", EIAC},
	{"EIAM", EIAM},
	{"EICR", EICR},
	{"IVAR0", IVAR0},
	{"RAL0", RAL0},
	{"RAH0", RAH0},
	{"GCR", GCR},
	{"RDBAL0", RDBAL0},
	{"RDBAH0", RDBAH0},
	{"RDLEN0", RDLEN0},
	{"SRRCTL0", SRRCTL0},
	{"RDH0", RDH0},
	{"RDT0", RDT0},
	{"RXDCTL0", RXDCTL0},
	{"TDBAL0", TDBAL0},
	{"TDBAH0", TDBAH0},
	{"TDLEN0", TDLEN0},
	{"TDH0", TDH0},
	{"TDT0", TDT0},
	{"TXDCTL0", TXDCTL0},
};
constexpr reg_field_named bar0_fields[] = {
	reg_flag("CTRL", "FD", CTRL_FD),
	reg_flag("CTRL", "SLU", CTRL_SLU),
	reg_flag("CTRL", "SPEED", CTRL_SPEED),
	reg_flag("CTRL", "FRCSPD", CTRL_FRCSPD),
	reg_flag("CTRL", "FRCDPLX", CTRL_FRCDPLX),
	reg_flag("CTRL", "RST", CTRL_RST),
	reg_flag("CTRL", "PHY_RST", CTRL_PHY_RST),
	reg_flag("STATUS", "FD", STATUS_FD),
	reg_flag("STATUS", "LU", STATUS_LU),
	reg_flag("STATUS", "SPEED", STATUS_SPEED),
	reg_flag("EECD", "PRES", EECD_PRES),
	reg_flag("EECD", "AUTO_RD", EECD_AUTO_RD),
	reg_flag("CTRL_EXT", "LINK_MODE", CTRL_EXT_LINK_MODE),
	reg_flag("CTRL_EXT", "DRV_LOAD", CTRL_EXT_DRV_LOAD),
	reg_flag("MDIC", "DATA", MDIC_DATA),
	reg_flag("MDIC", "REGADD", MDIC_REGADD),
	reg_flag("MDIC", "PHYADD", MDIC_PHYADD),
	reg_flag("MDIC", "OP", MDIC_OP),
	reg_flag("MDIC", "READY", MDIC_READY),
	reg_flag("MDIC", "INT_EN", MDIC_INT_EN),
	reg_flag("MDIC", "ERROR", MDIC_ERROR),
	reg_flag("RCTL", "EN", RCTL_EN),
	reg_flag("RCTL", "SBP", RCTL_SBP),
	reg_flag("RCTL", "UPE", RCTL_UPE),
	reg_flag("RCTL", "MPE", RCTL_MPE),
	reg_flag("RCTL", "LPE", RCTL_LPE),
	reg_flag("RCTL", "LBM", RCTL_LBM),
	reg_flag("RCTL", "BAM", RCTL_BAM),
	reg_flag("RCTL", "SECRC", RCTL_SECRC),
	reg_flag("TCTL", "EN", TCTL_EN),
	reg_flag("TCTL", "PSP", TCTL_PSP),
	reg_flag("RXDCTL0", "ENABLE", XDCTL_ENABLE),
	reg_flag("TXDCTL0", "ENABLE", XDCTL_ENABLE),
	reg_flag("SRRCTL0", "BSIZEPACKET", SRRCTL_BSIZEPACKET),
	reg_flag("SRRCTL0", "DESCTYPE", SRRCTL_DESCTYPE),
	reg_flag("GPIE", "MULTIPLE_MSIX", GPIE_MULTIPLE_MSIX),
	reg_flag("GPIE", "EIAME", GPIE_EIAME),
	reg_flag("GPIE", "PBA", GPIE_PBA),
	reg_flag("IVAR0", "RX0_VECTOR", IVAR_RX0_ALLOC),
	reg_flag("IVAR0", "RX0_VALID", IVAR_VALID),
	reg_flag("CTRL", "GIO_MASTER_DISABLE", CTRL_GIO_MASTER_DISABLE),
	reg_flag("STATUS", "PF_RST_DONE", STATUS_PF_RST_DONE),
	reg_flag("EECD", "SK", EECD_SK),
	reg_flag("EECD", "CS", EECD_CS),
	reg_flag("EECD", "DI", EECD_DI),
	reg_flag("EECD", "DO", EECD_DO),
	reg_flag("EECD", "FWE", EECD_FWE),
	reg_flag("EECD", "REQ", EECD_REQ),
	reg_flag("EECD", "GNT", EECD_GNT),
	reg_flag("EECD", "ADDR_BITS", EECD_ADDR_BITS),
	reg_flag("EECD", "SIZE", EECD_SIZE),
	reg_flag("EERD", "START", EERD_START),
	reg_flag("EERD", "DONE", EERD_DONE),
	reg_flag("EERD", "ADDR", EERD_ADDR),
	reg_flag("EERD", "DATA", EERD_DATA),
	reg_flag("EEMNGCTL", "CFG_DONE_PORT_0", EEMNGCTL_CFG_DONE_PORT_0),
	reg_flag("SWSM", "SMBI", SWSM_SMBI),
	reg_flag("SWSM", "SWESMBI", SWSM_SWESMBI),
	reg_flag("ICR", "LSC", ICR_LSC),
	reg_flag("IVAR_MISC", "OTHER", IVAR_MISC_OTHER),
	reg_flag("IVAR_MISC", "OTHER_VALID", IVAR_MISC_OTHER_VALID),
	reg_flag("RAH0", "AV", RAH_AV),
};
constexpr reg_field_named descriptor_fields[] = {
	reg_flag("cmd_type_len", "DTALEN", TXD_LENGTH),
	reg_flag("cmd_type_len", "DTYP", TXD_DTYP),
	reg_flag("cmd_type_len", "CMD_EOP", TXD_CMD_EOP),
	reg_flag("cmd_type_len", "CMD_IFCS", TXD_CMD_IFCS),
	reg_flag("cmd_type_len", "CMD_RS", TXD_CMD_RS),
	reg_flag("cmd_type_len", "CMD_DEXT", TXD_CMD_DEXT),
	reg_flag("olinfo_status", "PAYLEN", TXD_PAYLEN),
	reg_flag("olinfo_status", "STAT_DD", TXD_STAT_DD),
	reg_flag("status_error", "STAT_DD", RXD_STAT_DD),
	reg_flag("status_error", "STAT_EOP", RXD_STAT_EOP),
};
constexpr reg_block description[] = {
	{"BAR 0", bar0_regs, bar0_fields},
	{"descriptor", {}, descriptor_fields},
};

} // namespace sim_igb
