// Intel I/OAT (Crystal Beach) DMA engine: the registers of BAR 0, the
// configuration-space error registers and the descriptor format, as the
// engine's documentation names them. Channel 0's registers start at 0x80.
#pragma once

#include <stdint.h>

#include "hw_reg.h"

namespace sim_ioat {

// Global registers.
constexpr reg_desc CHANCNT = {.offset = 0x00, .width = 1, .access = REG_RO};
constexpr reg_desc XFERCAP = {.offset = 0x01, .width = 1, .access = REG_RO};
constexpr reg_desc GENCTRL = {.offset = 0x02, .width = 1, .access = REG_RW};
constexpr reg_desc INTRCTRL = {.offset = 0x03, .width = 1, .access = REG_RW};
constexpr reg_desc ATTNSTATUS = {.offset = 0x04, .width = 4, .access = REG_RO};
constexpr reg_desc CBVER = {.offset = 0x08, .width = 1, .access = REG_RO};
constexpr reg_desc INTRDELAY = {.offset = 0x0c, .width = 2, .access = REG_RW};
constexpr reg_desc CS_STATUS = {.offset = 0x0e, .width = 2, .access = REG_RO};
constexpr reg_desc DMACAPABILITY = {.offset = 0x10, .width = 4, .access = REG_RO};
// Where the direct cache access registers are; 0: the engine has none.
constexpr reg_desc DCAOFFSET = {.offset = 0x14, .width = 2, .access = REG_RO};

// Channel 0.
constexpr uint32_t CHANNEL_BASE = 0x80;
constexpr reg_desc CHANCTRL = {.offset = 0x80, .width = 2, .access = REG_RW};
constexpr reg_desc CHANCMD = {.offset = 0x84, .width = 1, .access = REG_RWS};
constexpr reg_desc DMACOUNT = {.offset = 0x86, .width = 2, .access = REG_RW};
constexpr reg_desc CHANSTS = {.offset = 0x88, .width = 8, .access = REG_RO};
constexpr reg_desc CHAINADDR = {.offset = 0x90, .width = 8, .access = REG_RW};
constexpr reg_desc CHANCMP = {.offset = 0x98, .width = 8, .access = REG_RW};
constexpr reg_desc CHANERR = {.offset = 0xa8, .width = 4, .access = REG_RW1C};
constexpr reg_desc CHANERRMSK = {.offset = 0xac, .width = 4, .access = REG_RW};
// The channel's direct cache access target (APIC ID); without DCA it only
// stores.
constexpr reg_desc DCACTRL = {.offset = 0xb0, .width = 4, .access = REG_RW};

// PCI configuration space.
constexpr reg_desc DMAUNCERRSTS = {.offset = 0x148, .width = 4, .access = REG_RW1C};
constexpr reg_desc CHANERR_INT = {.offset = 0x180, .width = 4, .access = REG_RW1C};

// INTRCTRL.
constexpr uint8_t INTRCTRL_MASTER_INT_EN = 1u << 0;
// Cleared by writing one, hence absent from INTRCTRL_WRITABLE.
constexpr uint8_t INTRCTRL_INT_STATUS = 1u << 1;
constexpr uint8_t INTRCTRL_INT = 1u << 2;
constexpr uint8_t INTRCTRL_MSIX_VECTOR_CONTROL = 1u << 3;

// CHANCTRL.
constexpr uint16_t CHANCTRL_INT_REARM = 1u << 0;
constexpr uint16_t CHANCTRL_ERR_COMPLETION_EN = 1u << 2;
constexpr uint16_t CHANCTRL_ANY_ERR_ABORT_EN = 1u << 3;
// Without this bit an error still halts the channel, but only CHANERR and CHANSTS show it.
constexpr uint16_t CHANCTRL_ERR_INT_EN = 1u << 4;
constexpr uint16_t CHANCTRL_DESCRIPTOR_ADDR_SNOOP = 1u << 5;
constexpr uint16_t CHANCTRL_CHANNEL_IN_USE = 1u << 8;
constexpr uint16_t CHANCTRL_WRITABLE = 0xf33d;

// CHANCMD.
constexpr uint8_t CHANCMD_START = 1u << 0;
constexpr uint8_t CHANCMD_APPEND = 1u << 1;
constexpr uint8_t CHANCMD_SUSPEND = 1u << 2;
// Halts and drops work in flight but keeps the channel's registers, unlike a reset.
constexpr uint8_t CHANCMD_ABORT = 1u << 3;
constexpr uint8_t CHANCMD_RESUME = 1u << 4;
// Takes precedence over other command bits in the same write, since on_chancmd returns right after
// the reset.
constexpr uint8_t CHANCMD_RESET = 1u << 5;
constexpr uint8_t CHANCMD_WRITABLE = 0x3f;

// CHANSTS: the state in bits 0-2, the address of the last completed
// descriptor in bits 6-63. A reset leaves the channel halted; a chain
// address written to a channel that is not active arms it, and the DMA
// count then starts it.
constexpr reg_field CHANSTS_STATUS = {.lo = 0, .hi = 2};
constexpr uint64_t CHANSTS_COMPLETED_DESCRIPTOR_ADDR = ~0x3full;
enum chansts_status : uint8_t {
	CHANSTS_ACTIVE = 0,
	CHANSTS_DONE = 1,
	CHANSTS_SUSPENDED = 2,
	CHANSTS_HALTED = 3,
	CHANSTS_ARMED = 4,
};

// CHAINADDR and CHANCMP alignment.
constexpr uint64_t CHAINADDR_ADDR = ~0x3full;
constexpr uint64_t CHANCMP_ADDR = ~0x7ull;

// CHANERR (and CHANERR_INT, which mirrors it).
constexpr uint32_t CHANERR_DMA_TRANSFER_SRC_ADDR_ERR = 1u << 0;
constexpr uint32_t CHANERR_DMA_XFER_DEST_ADDR_ERR = 1u << 1;
constexpr uint32_t CHANERR_NEXT_DESC_ADDR_ERR = 1u << 2;
constexpr uint32_t CHANERR_NEXT_DESC_ALIGN_ERR = 1u << 3;
constexpr uint32_t CHANERR_CHAINADDR_VALUE_ERR = 1u << 4;
constexpr uint32_t CHANERR_CHANCMD_ERR = 1u << 5;
constexpr uint32_t CHANERR_CHIPSET_UNCORRECTABLE_DATA_INTEGRITY_ERR = 1u << 6;
constexpr uint32_t CHANERR_DMA_UNCORRECTABLE_DATA_INTEGRITY_ERR = 1u << 7;
constexpr uint32_t CHANERR_READ_DATA_ERR = 1u << 8;
constexpr uint32_t CHANERR_WRITE_DATA_ERR = 1u << 9;
constexpr uint32_t CHANERR_CONTROL_ERR = 1u << 10;
// Raised for a size of zero or one above the XFERCAP limit, before any data moves.
constexpr uint32_t CHANERR_LENGTH_ERR = 1u << 11;
constexpr uint32_t CHANERR_COMPLETION_ADDR_ERR = 1u << 12;
constexpr uint32_t CHANERR_INT_CONFIGURATION_ERR = 1u << 13;
constexpr uint32_t CHANERR_SOFT_ERR = 1u << 14;
constexpr uint32_t CHANERR_UNAFFILIATED_ERR = 1u << 15;

// DMACAPABILITY.
constexpr uint32_t DMACAP_PAGEBREAK = 1u << 0;
constexpr uint32_t DMACAP_FILL_BLOCK = 1u << 6;

// The DMA descriptor (64 bytes). A fill descriptor has the same layout,
// its 8-byte pattern in the source address's place.
struct dma_descriptor {
	uint32_t size;
	uint32_t ctl;
	uint64_t src_addr;
	uint64_t dst_addr;
	// Followed only while DMACOUNT asks for more, so the count ends a run, not a null link, and a
	// chain may loop.
	uint64_t next;
	uint64_t rsvd[4];
};
// The engine reads sizeof(dma_descriptor) bytes from memory straight into this struct, so its
// layout must match what the driver writes.
static_assert(sizeof(dma_descriptor) == 64);

// Descriptor control bits.
constexpr uint32_t DESC_CTL_INT_GN = 1u << 0;
constexpr uint32_t DESC_CTL_SRC_SN = 1u << 1;
constexpr uint32_t DESC_CTL_DST_SN = 1u << 2;
constexpr uint32_t DESC_CTL_COMPL_WRITE = 1u << 3;
constexpr uint32_t DESC_CTL_FENCE = 1u << 4;
constexpr uint32_t DESC_CTL_NULL = 1u << 5;
constexpr reg_field DESC_CTL_OP = {.lo = 24, .hi = 31};
enum desc_op : uint8_t {
	OP_COPY = 0x00,
	OP_FILL = 0x01,
};

// ---- The description, by the documentation's names (compared with the
// driver's own by a test) ----
constexpr reg_named bar0_regs[] = {
	{"CHANCNT", CHANCNT},     {"XFERCAP", XFERCAP},       {"GENCTRL", GENCTRL},
	{"INTRCTRL", INTRCTRL},   {"ATTNSTATUS", ATTNSTATUS}, {"CBVER", CBVER},
	{"INTRDELAY", INTRDELAY}, {"CS_STATUS", CS_STATUS},   {"DMACAPABILITY", DMACAPABILITY},
	{"CHANCTRL", CHANCTRL},   {"CHANCMD", CHANCMD},       {"DMACOUNT", DMACOUNT},
	{"CHANSTS", CHANSTS},     {"CHAINADDR", CHAINADDR},   {"CHANCMP", CHANCMP},
	{"CHANERR", CHANERR},     {"CHANERRMSK", CHANERRMSK}, {"DCAOFFSET", DCAOFFSET},
	{"DCACTRL", DCACTRL},
};
constexpr reg_field_named bar0_fields[] = {
	reg_flag("INTRCTRL", "MASTER_INT_EN", INTRCTRL_MASTER_INT_EN),
	reg_flag("INTRCTRL", "INT_STATUS", INTRCTRL_INT_STATUS),
	reg_flag("INTRCTRL", "INT", INTRCTRL_INT),
	reg_flag("INTRCTRL", "MSIX_VECTOR_CONTROL", INTRCTRL_MSIX_VECTOR_CONTROL),
	reg_flag("CHANCTRL", "INT_REARM", CHANCTRL_INT_REARM),
	reg_flag("CHANCTRL", "ERR_COMPLETION_EN", CHANCTRL_ERR_COMPLETION_EN),
	reg_flag("CHANCTRL", "ANY_ERR_ABORT_EN", CHANCTRL_ANY_ERR_ABORT_EN),
	reg_flag("CHANCTRL", "ERR_INT_EN", CHANCTRL_ERR_INT_EN),
	reg_flag("CHANCMD", "START", CHANCMD_START),
	reg_flag("CHANCMD", "APPEND", CHANCMD_APPEND),
	reg_flag("CHANCMD", "SUSPEND", CHANCMD_SUSPEND),
	reg_flag("CHANCMD", "ABORT", CHANCMD_ABORT),
	reg_flag("CHANCMD", "RESUME", CHANCMD_RESUME),
	reg_flag("CHANCMD", "RESET", CHANCMD_RESET),
	reg_flag("CHANSTS", "STATUS", CHANSTS_STATUS),
	reg_flag("CHANSTS", "COMPLETED_DESCRIPTOR", CHANSTS_COMPLETED_DESCRIPTOR_ADDR),
	reg_flag("CHANERR", "DMA_TRANSFER_SRC_ADDR", CHANERR_DMA_TRANSFER_SRC_ADDR_ERR),
	reg_flag("CHANERR", "DMA_TRANSFER_DEST_ADDR", CHANERR_DMA_XFER_DEST_ADDR_ERR),
	reg_flag("CHANERR", "NEXT_DESCRIPTOR_ADDR", CHANERR_NEXT_DESC_ADDR_ERR),
	reg_flag("CHANERR", "DESCRIPTOR", CHANERR_NEXT_DESC_ALIGN_ERR),
	reg_flag("CHANERR", "CHAIN_ADDR_VALUE", CHANERR_CHAINADDR_VALUE_ERR),
	reg_flag("CHANERR", "CHANCMD", CHANERR_CHANCMD_ERR),
	reg_flag("CHANERR", "CHIPSET_UNCORRECTABLE_DATA_INTEGRITY",
		 CHANERR_CHIPSET_UNCORRECTABLE_DATA_INTEGRITY_ERR),
	reg_flag("CHANERR", "DMA_UNCORRECTABLE_DATA_INTEGRITY",
		 CHANERR_DMA_UNCORRECTABLE_DATA_INTEGRITY_ERR),
	reg_flag("CHANERR", "READ_DATA", CHANERR_READ_DATA_ERR),
	reg_flag("CHANERR", "WRITE_DATA", CHANERR_WRITE_DATA_ERR),
	reg_flag("CHANERR", "DESCRIPTOR_CONTROL", CHANERR_CONTROL_ERR),
	reg_flag("CHANERR", "DESCRIPTOR_LENGTH", CHANERR_LENGTH_ERR),
	reg_flag("CHANERR", "COMPLETION_ADDR", CHANERR_COMPLETION_ADDR_ERR),
	reg_flag("CHANERR", "INT_CONFIGURATION", CHANERR_INT_CONFIGURATION_ERR),
	reg_flag("CHANCTRL", "DESCRIPTOR_ADDR_SNOOP", CHANCTRL_DESCRIPTOR_ADDR_SNOOP),
	reg_flag("CHANCTRL", "CHANNEL_IN_USE", CHANCTRL_CHANNEL_IN_USE),
	reg_flag("CHANERR", "SOFT", CHANERR_SOFT_ERR),
	reg_flag("CHANERR", "UNAFFILIATED", CHANERR_UNAFFILIATED_ERR),
	reg_flag("DMACAPABILITY", "PAGEBREAK", DMACAP_PAGEBREAK),
	reg_flag("DMACAPABILITY", "FILL_BLOCK", DMACAP_FILL_BLOCK),
};
constexpr reg_named config_regs[] = {
	{"DMAUNCERRSTS", DMAUNCERRSTS},
	{"CHANERR_INT", CHANERR_INT},
};
constexpr reg_named descriptor_regs[] = {
	{"size", REG_MEMBER(dma_descriptor, size)},
	{"control", REG_MEMBER(dma_descriptor, ctl)},
	{"src_addr", REG_MEMBER(dma_descriptor, src_addr)},
	{"dst_addr", REG_MEMBER(dma_descriptor, dst_addr)},
	{"next", REG_MEMBER(dma_descriptor, next)},
};
constexpr reg_field_named descriptor_fields[] = {
	reg_flag("control", "INT_EN", DESC_CTL_INT_GN),
	reg_flag("control", "SRC_SNOOP_DISABLE", DESC_CTL_SRC_SN),
	reg_flag("control", "DEST_SNOOP_DISABLE", DESC_CTL_DST_SN),
	reg_flag("control", "COMPLETION_WRITE", DESC_CTL_COMPL_WRITE),
	reg_flag("control", "FENCE", DESC_CTL_FENCE),
	reg_flag("control", "NULL", DESC_CTL_NULL),
	reg_flag("control", "OP", DESC_CTL_OP),
};
constexpr reg_block description[] = {
	{"BAR 0", bar0_regs, bar0_fields},
	{"configuration space", config_regs, {}},
	{"descriptor", descriptor_regs, descriptor_fields},
};

} // namespace sim_ioat
