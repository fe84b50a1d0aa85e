// Intel I/OAT DMA engine (Crystal Beach 3.x): the registers of BAR 0, the
// channel error registers of configuration space and the DMA descriptor,
// as Intel's I/OAT documentation names them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../regs.h"

// Identification.
constexpr uint16_t IOAT_VENDOR_INTEL = 0x8086;
constexpr uint16_t IOAT_DEVICE_CB3 = 0x2021;

// ---- BAR 0: global registers ----
constexpr reg<uint8_t> IOAT_CHANCNT {.offset = 0x00, .access = REG_RO};
constexpr reg<uint8_t> IOAT_XFERCAP {.offset = 0x01,
				     .access = REG_RO}; // log2 of the largest transfer
constexpr reg<uint8_t> IOAT_GENCTRL {.offset = 0x02, .access = REG_RW};
constexpr reg<uint8_t> IOAT_INTRCTRL {.offset = 0x03, .access = REG_RW};
constexpr reg<uint32_t> IOAT_ATTNSTATUS {.offset = 0x04, .access = REG_RO};
constexpr reg<uint8_t> IOAT_CBVER {.offset = 0x08, .access = REG_RO};
constexpr reg<uint16_t> IOAT_INTRDELAY {.offset = 0x0c, .access = REG_RW};
constexpr reg<uint16_t> IOAT_CS_STATUS {.offset = 0x0e, .access = REG_RO};
constexpr reg<uint32_t> IOAT_DMACAPABILITY {.offset = 0x10, .access = REG_RO};

// INTRCTRL.
constexpr uint8_t IOAT_INTRCTRL_MASTER_INT_EN = 1u << 0;
constexpr uint8_t IOAT_INTRCTRL_INT_STATUS = 1u << 1;
constexpr uint8_t IOAT_INTRCTRL_INT = 1u << 2;
constexpr uint8_t IOAT_INTRCTRL_MSIX_VECTOR_CONTROL = 1u << 3; // one MSI-X vector per channel

// CBVER: major version in the high nibble, minor in the low one.
constexpr uint8_t IOAT_CBVER_3_2 = 0x32;
constexpr uint8_t IOAT_CBVER_3_3 = 0x33;

// ---- BAR 0: the register block of channel 0 ----
constexpr uint64_t IOAT_CHANNEL_MMIO_SIZE = 0x80; // channel n's block starts at 0x80 * (n + 1)

constexpr reg<uint16_t> IOAT_CHANCTRL {.offset = 0x80, .access = REG_RW};
constexpr reg<uint8_t> IOAT_CHANCMD {.offset = 0x84, .access = REG_RW};
constexpr reg<uint16_t> IOAT_DMACOUNT {.offset = 0x86,
				       .access = REG_RW}; // writing it starts the engine
constexpr reg<uint64_t> IOAT_CHANSTS {.offset = 0x88, .access = REG_RO};
constexpr reg<uint64_t> IOAT_CHAINADDR {.offset = 0x90, .access = REG_RW};
constexpr reg<uint64_t> IOAT_CHANCMP {.offset = 0x98, .access = REG_RW}; // completion write address
constexpr reg<uint32_t> IOAT_CHANERR {.offset = 0xa8, .access = REG_RW1C};
constexpr reg<uint32_t> IOAT_CHANERRMSK {.offset = 0xac, .access = REG_RW};

// CHANCTRL.
constexpr uint16_t IOAT_CHANCTRL_INT_REARM = 1u << 0;
constexpr uint16_t IOAT_CHANCTRL_ERR_COMPLETION_EN = 1u << 2;
constexpr uint16_t IOAT_CHANCTRL_ANY_ERR_ABORT_EN = 1u << 3;
constexpr uint16_t IOAT_CHANCTRL_ERR_INT_EN = 1u << 4;

// CHANCMD.
constexpr uint8_t IOAT_CHANCMD_START = 1u << 0;
constexpr uint8_t IOAT_CHANCMD_APPEND = 1u << 1;
constexpr uint8_t IOAT_CHANCMD_SUSPEND = 1u << 2;
constexpr uint8_t IOAT_CHANCMD_ABORT = 1u << 3;
constexpr uint8_t IOAT_CHANCMD_RESUME = 1u << 4;
constexpr uint8_t IOAT_CHANCMD_RESET = 1u << 5; // cleared by the engine when the reset is done

// CHANSTS: the channel state and the address of the last completed
// descriptor (64-byte aligned).
constexpr reg_field IOAT_CHANSTS_STATUS {.lo = 0, .hi = 2};
constexpr reg_field IOAT_CHANSTS_COMPLETED_DESCRIPTOR {.lo = 6, .hi = 63};

enum ioat_chansts_status : uint64_t {
	IOAT_CHANSTS_ACTIVE = 0,
	IOAT_CHANSTS_DONE = 1,
	IOAT_CHANSTS_SUSPENDED = 2,
	IOAT_CHANSTS_HALTED = 3,
	IOAT_CHANSTS_ARMED = 4,
};

// CHANERR, and its mirror CHANERR_INT in configuration space.
constexpr uint32_t IOAT_CHANERR_DMA_TRANSFER_SRC_ADDR = 1u << 0;
constexpr uint32_t IOAT_CHANERR_DMA_TRANSFER_DEST_ADDR = 1u << 1;
constexpr uint32_t IOAT_CHANERR_NEXT_DESCRIPTOR_ADDR = 1u << 2;
constexpr uint32_t IOAT_CHANERR_DESCRIPTOR = 1u << 3;
constexpr uint32_t IOAT_CHANERR_CHAIN_ADDR_VALUE = 1u << 4;
constexpr uint32_t IOAT_CHANERR_CHANCMD = 1u << 5;
constexpr uint32_t IOAT_CHANERR_CHIPSET_UNCORRECTABLE_DATA_INTEGRITY = 1u << 6;
constexpr uint32_t IOAT_CHANERR_DMA_UNCORRECTABLE_DATA_INTEGRITY = 1u << 7;
constexpr uint32_t IOAT_CHANERR_READ_DATA = 1u << 8;
constexpr uint32_t IOAT_CHANERR_WRITE_DATA = 1u << 9;
constexpr uint32_t IOAT_CHANERR_DESCRIPTOR_CONTROL = 1u << 10;
constexpr uint32_t IOAT_CHANERR_DESCRIPTOR_LENGTH = 1u << 11;
constexpr uint32_t IOAT_CHANERR_COMPLETION_ADDR = 1u << 12;
constexpr uint32_t IOAT_CHANERR_INT_CONFIGURATION = 1u << 13;

static_assert(IOAT_CHANCTRL.offset == IOAT_CHANNEL_MMIO_SIZE);
static_assert(IOAT_CHANCTRL.aligned() && IOAT_DMACOUNT.aligned() && IOAT_CHANSTS.aligned() &&
	      IOAT_CHAINADDR.aligned() && IOAT_CHANCMP.aligned() && IOAT_CHANERR.aligned());
static_assert(IOAT_INTRDELAY.aligned() && IOAT_CS_STATUS.aligned() && IOAT_DMACAPABILITY.aligned());

// ---- Configuration space (extended) ----
constexpr reg<uint32_t> IOAT_CFG_DMAUNCERRSTS {.offset = 0x148, .access = REG_RW1C};
constexpr reg<uint32_t> IOAT_CFG_CHANERR_INT {.offset = 0x180, .access = REG_RW1C};

// ---- DMA descriptor (64 bytes, in memory) ----
struct ioat_dma_descriptor {
	uint32_t size;    // bytes to copy
	uint32_t control; // IOAT_DESC_CTL_*
	uint64_t src_addr;
	uint64_t dst_addr;
	uint64_t next; // the next descriptor of the chain
	uint64_t reserved[4];
};
static_assert(sizeof(ioat_dma_descriptor) == 64);
static_assert(offsetof(ioat_dma_descriptor, control) == 0x04);
static_assert(offsetof(ioat_dma_descriptor, src_addr) == 0x08);
static_assert(offsetof(ioat_dma_descriptor, dst_addr) == 0x10);
static_assert(offsetof(ioat_dma_descriptor, next) == 0x18);
static_assert(offsetof(ioat_dma_descriptor, reserved) == 0x20);

constexpr uint32_t IOAT_DESC_CTL_INT_EN = 1u << 0; // interrupt on completion
constexpr uint32_t IOAT_DESC_CTL_SRC_SNOOP_DISABLE = 1u << 1;
constexpr uint32_t IOAT_DESC_CTL_DEST_SNOOP_DISABLE = 1u << 2;
constexpr uint32_t IOAT_DESC_CTL_COMPLETION_WRITE = 1u << 3;
constexpr uint32_t IOAT_DESC_CTL_FENCE = 1u << 4;
constexpr uint32_t IOAT_DESC_CTL_NULL = 1u << 5; // no transfer: only completion and interrupt
constexpr reg_field IOAT_DESC_CTL_OP {.lo = 24, .hi = 31};
// Operations; a fill's 8-byte pattern takes the source address's place.
enum ioat_op : uint32_t {
	IOAT_OP_COPY = 0x00,
	IOAT_OP_FILL = 0x01,
	IOAT_OP_XOR = 0x87,
};

// ---- The description, by the documentation's names (compared with the
// device model's own by a test) ----
constexpr reg_named IOAT_BAR0_REGS[] = {
	{"CHANCNT", IOAT_CHANCNT},
	{"XFERCAP", IOAT_XFERCAP},
	{"GENCTRL", IOAT_GENCTRL},
	{"INTRCTRL", IOAT_INTRCTRL},
	{"ATTNSTATUS", IOAT_ATTNSTATUS},
	{"CBVER", IOAT_CBVER},
	{"INTRDELAY", IOAT_INTRDELAY},
	{"CS_STATUS", IOAT_CS_STATUS},
	{"DMACAPABILITY", IOAT_DMACAPABILITY},
	{"CHANCTRL", IOAT_CHANCTRL},
	{"CHANCMD", IOAT_CHANCMD},
	{"DMACOUNT", IOAT_DMACOUNT},
	{"CHANSTS", IOAT_CHANSTS},
	{"CHAINADDR", IOAT_CHAINADDR},
	{"CHANCMP", IOAT_CHANCMP},
	{"CHANERR", IOAT_CHANERR},
	{"CHANERRMSK", IOAT_CHANERRMSK},
};
constexpr reg_field_named IOAT_BAR0_FIELDS[] = {
	reg_flag("INTRCTRL", "MASTER_INT_EN", IOAT_INTRCTRL_MASTER_INT_EN),
	reg_flag("INTRCTRL", "INT_STATUS", IOAT_INTRCTRL_INT_STATUS),
	reg_flag("INTRCTRL", "INT", IOAT_INTRCTRL_INT),
	reg_flag("INTRCTRL", "MSIX_VECTOR_CONTROL", IOAT_INTRCTRL_MSIX_VECTOR_CONTROL),
	reg_flag("CHANCTRL", "INT_REARM", IOAT_CHANCTRL_INT_REARM),
	reg_flag("CHANCTRL", "ERR_COMPLETION_EN", IOAT_CHANCTRL_ERR_COMPLETION_EN),
	reg_flag("CHANCTRL", "ANY_ERR_ABORT_EN", IOAT_CHANCTRL_ANY_ERR_ABORT_EN),
	reg_flag("CHANCTRL", "ERR_INT_EN", IOAT_CHANCTRL_ERR_INT_EN),
	reg_flag("CHANCMD", "START", IOAT_CHANCMD_START),
	reg_flag("CHANCMD", "APPEND", IOAT_CHANCMD_APPEND),
	reg_flag("CHANCMD", "SUSPEND", IOAT_CHANCMD_SUSPEND),
	reg_flag("CHANCMD", "ABORT", IOAT_CHANCMD_ABORT),
	reg_flag("CHANCMD", "RESUME", IOAT_CHANCMD_RESUME),
	reg_flag("CHANCMD", "RESET", IOAT_CHANCMD_RESET),
	reg_flag("CHANSTS", "STATUS", IOAT_CHANSTS_STATUS),
	reg_flag("CHANSTS", "COMPLETED_DESCRIPTOR", IOAT_CHANSTS_COMPLETED_DESCRIPTOR),
	reg_flag("CHANERR", "DMA_TRANSFER_SRC_ADDR", IOAT_CHANERR_DMA_TRANSFER_SRC_ADDR),
	reg_flag("CHANERR", "DMA_TRANSFER_DEST_ADDR", IOAT_CHANERR_DMA_TRANSFER_DEST_ADDR),
	reg_flag("CHANERR", "NEXT_DESCRIPTOR_ADDR", IOAT_CHANERR_NEXT_DESCRIPTOR_ADDR),
	reg_flag("CHANERR", "DESCRIPTOR", IOAT_CHANERR_DESCRIPTOR),
	reg_flag("CHANERR", "CHAIN_ADDR_VALUE", IOAT_CHANERR_CHAIN_ADDR_VALUE),
	reg_flag("CHANERR", "CHANCMD", IOAT_CHANERR_CHANCMD),
	reg_flag("CHANERR", "CHIPSET_UNCORRECTABLE_DATA_INTEGRITY",
		 IOAT_CHANERR_CHIPSET_UNCORRECTABLE_DATA_INTEGRITY),
	reg_flag("CHANERR", "DMA_UNCORRECTABLE_DATA_INTEGRITY",
		 IOAT_CHANERR_DMA_UNCORRECTABLE_DATA_INTEGRITY),
	reg_flag("CHANERR", "READ_DATA", IOAT_CHANERR_READ_DATA),
	reg_flag("CHANERR", "WRITE_DATA", IOAT_CHANERR_WRITE_DATA),
	reg_flag("CHANERR", "DESCRIPTOR_CONTROL", IOAT_CHANERR_DESCRIPTOR_CONTROL),
	reg_flag("CHANERR", "DESCRIPTOR_LENGTH", IOAT_CHANERR_DESCRIPTOR_LENGTH),
	reg_flag("CHANERR", "COMPLETION_ADDR", IOAT_CHANERR_COMPLETION_ADDR),
	reg_flag("CHANERR", "INT_CONFIGURATION", IOAT_CHANERR_INT_CONFIGURATION),
};
constexpr reg_named IOAT_CONFIG_REGS[] = {
	{"DMAUNCERRSTS", IOAT_CFG_DMAUNCERRSTS},
	{"CHANERR_INT", IOAT_CFG_CHANERR_INT},
};
constexpr reg_named IOAT_DESCRIPTOR_REGS[] = {
	{"size", REG_MEMBER(ioat_dma_descriptor, size)},
	{"control", REG_MEMBER(ioat_dma_descriptor, control)},
	{"src_addr", REG_MEMBER(ioat_dma_descriptor, src_addr)},
	{"dst_addr", REG_MEMBER(ioat_dma_descriptor, dst_addr)},
	{"next", REG_MEMBER(ioat_dma_descriptor, next)},
};
constexpr reg_field_named IOAT_DESCRIPTOR_FIELDS[] = {
	reg_flag("control", "INT_EN", IOAT_DESC_CTL_INT_EN),
	reg_flag("control", "SRC_SNOOP_DISABLE", IOAT_DESC_CTL_SRC_SNOOP_DISABLE),
	reg_flag("control", "DEST_SNOOP_DISABLE", IOAT_DESC_CTL_DEST_SNOOP_DISABLE),
	reg_flag("control", "COMPLETION_WRITE", IOAT_DESC_CTL_COMPLETION_WRITE),
	reg_flag("control", "FENCE", IOAT_DESC_CTL_FENCE),
	reg_flag("control", "NULL", IOAT_DESC_CTL_NULL),
	reg_flag("control", "OP", IOAT_DESC_CTL_OP),
};
constexpr reg_block IOAT_DESCRIPTION[] = {
	{"BAR 0", IOAT_BAR0_REGS, IOAT_BAR0_FIELDS},
	{"configuration space", IOAT_CONFIG_REGS, {}},
	{"descriptor", IOAT_DESCRIPTOR_REGS, IOAT_DESCRIPTOR_FIELDS},
};
