// Intel Data Streaming Accelerator: the registers of BAR 0, the group and
// work-queue configuration tables, the work-queue portals of BAR 2, and
// the descriptor and completion record formats, as the accelerator's
// architecture documentation names them.
#pragma once

#include <stdint.h>

#include "hw_reg.h"

namespace sim_dsa {

// BAR 0.
constexpr reg_desc VERSION = {.offset = 0x00, .width = 4, .access = REG_RO};
constexpr reg_desc GENCAP = {.offset = 0x10, .width = 8, .access = REG_RO};
constexpr reg_desc WQCAP = {.offset = 0x20, .width = 8, .access = REG_RO};
constexpr reg_desc GRPCAP = {.offset = 0x30, .width = 8, .access = REG_RO};
constexpr reg_desc ENGCAP = {.offset = 0x38, .width = 8, .access = REG_RO};
constexpr reg_desc OPCAP = {.offset = 0x40, .width = 32, .access = REG_RO};
constexpr reg_desc OFFSETS = {.offset = 0x60, .width = 16, .access = REG_RO};
// The general configuration, control, status and interrupt cause registers
// are 32 bits wide, 8 bytes apart; the upper half of each 8 bytes is
// reserved.
constexpr reg_desc GENCFG = {.offset = 0x80, .width = 4, .access = REG_RW};
constexpr reg_desc GENCTRL = {.offset = 0x88, .width = 4, .access = REG_RW};
constexpr reg_desc GENSTS = {.offset = 0x90, .width = 4, .access = REG_RO};
constexpr reg_desc INTCAUSE = {.offset = 0x98, .width = 4, .access = REG_RW1C};
constexpr reg_desc CMD = {.offset = 0xa0, .width = 4, .access = REG_RW};
constexpr reg_desc CMDSTS = {.offset = 0xa8, .width = 4, .access = REG_RO};
constexpr reg_desc CMDCAP = {.offset = 0xb0, .width = 4, .access = REG_RO};
constexpr reg_desc SWERROR = {.offset = 0xc0, .width = 32, .access = REG_RW1C};

constexpr uint32_t VERSION_1_0 = 0x100, VERSION_2_0 = 0x200;

// GENCAP.
constexpr uint64_t GENCAP_BLOCK_ON_FAULT = 1ull << 0;
constexpr uint64_t GENCAP_OVERLAP_COPY = 1ull << 1;
constexpr uint64_t GENCAP_CACHE_CONTROL_MEM = 1ull << 2;
constexpr uint64_t GENCAP_CACHE_CONTROL_CACHE = 1ull << 3;
constexpr uint64_t GENCAP_CMD_CAP = 1ull << 4;
constexpr reg_field GENCAP_MAX_XFER_SHIFT = {.lo = 16, .hi = 20};
constexpr reg_field GENCAP_MAX_BATCH_SHIFT = {.lo = 21, .hi = 24};
constexpr uint64_t GENCAP_CONFIG_EN = 1ull << 31;

// WQCAP.
constexpr reg_field WQCAP_TOTAL_WQ_SIZE = {.lo = 0, .hi = 15};
constexpr reg_field WQCAP_NUM_WQS = {.lo = 16, .hi = 23};
constexpr reg_field WQCAP_WQCFG_SIZE = {.lo = 24, .hi = 27};
constexpr uint64_t WQCAP_SHARED_MODE = 1ull << 48;
constexpr uint64_t WQCAP_DEDICATED_MODE = 1ull << 49;
constexpr uint64_t WQCAP_WQ_ATS_SUPPORT = 1ull << 50;
constexpr uint64_t WQCAP_PRIORITY = 1ull << 51;
constexpr uint64_t WQCAP_OCCUPANCY = 1ull << 52;
constexpr uint64_t WQCAP_OCCUPANCY_INT = 1ull << 53;
constexpr uint64_t WQCAP_OP_CONFIG = 1ull << 54;

// GRPCAP and ENGCAP.
constexpr reg_field GRPCAP_NUM_GROUPS = {.lo = 0, .hi = 7};
constexpr reg_field GRPCAP_TOTAL_RDBUFS = {.lo = 8, .hi = 15};
constexpr reg_field ENGCAP_NUM_ENGINES = {.lo = 0, .hi = 7};

// OFFSETS: table offsets in units of 256 bytes from the start of BAR 0.
constexpr reg_field OFFSETS_GRPCFG = {.lo = 0, .hi = 15};
constexpr reg_field OFFSETS_WQCFG = {.lo = 16, .hi = 31};
constexpr reg_field OFFSETS_MSIX_PERM = {.lo = 32, .hi = 47};
constexpr unsigned OFFSETS_UNIT = 256;

// GENCTRL.
constexpr uint32_t GENCTRL_SOFTERR_INT_EN = 1u << 0;
constexpr uint32_t GENCTRL_HALT_INT_EN = 1u << 1;

// GENSTS.
constexpr reg_field GENSTS_STATE = {.lo = 0, .hi = 1};
enum gensts_state : uint8_t {
	GENSTS_DISABLED = 0,
	GENSTS_ENABLED = 1,
	GENSTS_DRAIN = 2,
	GENSTS_HALT = 3,
};

// INTCAUSE.
constexpr uint32_t INTCAUSE_SOFTERR = 1u << 0;
constexpr uint32_t INTCAUSE_CMD = 1u << 1;

// CMD.
constexpr reg_field CMD_OPERAND = {.lo = 0, .hi = 19};
constexpr reg_field CMD_CODE = {.lo = 20, .hi = 24};
constexpr uint32_t CMD_INT_REQ = 1u << 31;
// The operand of Disable, Drain, Abort and Reset WQ: a bit mask of 16 work
// queues and the block of 16 it covers. Enable WQ takes an index.
constexpr reg_field CMD_WQ_MASK = {.lo = 0, .hi = 15};
constexpr reg_field CMD_WQ_BLOCK = {.lo = 16, .hi = 19};
constexpr unsigned CMD_WQS_PER_BLOCK = 16;
enum cmd_code : uint32_t {
	CMD_ENABLE_DEVICE = 1,
	CMD_DISABLE_DEVICE = 2,
	CMD_DRAIN_ALL = 3,
	CMD_ABORT_ALL = 4,
	CMD_RESET_DEVICE = 5,
	CMD_ENABLE_WQ = 6,
	CMD_DISABLE_WQ = 7,
	CMD_DRAIN_WQ = 8,
	CMD_ABORT_WQ = 9,
	CMD_RESET_WQ = 10,
	CMD_DRAIN_PASID = 11,
	CMD_ABORT_PASID = 12,
	CMD_REQUEST_INT_HANDLE = 13,
	CMD_RELEASE_INT_HANDLE = 14,
};

// CMDSTS: the error of the last command in bits 0-7, bit 31 while one runs.
constexpr reg_field CMDSTS_ERR = {.lo = 0, .hi = 7};
constexpr uint32_t CMDSTS_ACTIVE = 1u << 31;
enum cmdsts_err : uint32_t {
	CMDSTS_ERR_INVAL_CMD = 0x01,
	CMDSTS_ERR_INVAL_WQIDX = 0x02,
	CMDSTS_ERR_HW_ERR = 0x03,
	CMDSTS_ERR_DEV_ENABLED = 0x10,
	CMDSTS_ERR_CONFIG = 0x11,
	CMDSTS_ERR_BUSMASTER_EN = 0x12,
	CMDSTS_ERR_PASID_INVAL = 0x13,
	CMDSTS_ERR_WQ_SIZE_ERANGE = 0x14,
	CMDSTS_ERR_GRP_CONFIG = 0x15,
	CMDSTS_ERR_DEV_NOT_EN = 0x20,
	CMDSTS_ERR_WQ_ENABLED = 0x21,
	CMDSTS_ERR_WQ_SIZE = 0x22,
	CMDSTS_ERR_WQ_PRIOR = 0x23,
	CMDSTS_ERR_WQ_MODE = 0x24,
	CMDSTS_ERR_BOF_EN = 0x25,
	CMDSTS_ERR_PASID_EN = 0x26,
	CMDSTS_ERR_MAX_BATCH_SIZE = 0x27,
	CMDSTS_ERR_MAX_XFER_SIZE = 0x28,
};

// SWERROR, word 0; word 1 holds the batch index (bits 0-15) and the
// invalid flags (bits 32-63), word 2 the fault address.
constexpr uint64_t SWERR_VALID = 1ull << 0;
constexpr uint64_t SWERR_OVERFLOW = 1ull << 1;
constexpr uint64_t SWERR_DESC_VALID = 1ull << 2;
constexpr uint64_t SWERR_WQ_IDX_VALID = 1ull << 3;
constexpr uint64_t SWERR_BATCH = 1ull << 4;
constexpr uint64_t SWERR_FAULT_RW = 1ull << 5;
constexpr uint64_t SWERR_PRIV = 1ull << 6;
constexpr reg_field SWERR_ERROR = {.lo = 8, .hi = 15};
constexpr reg_field SWERR_WQ_IDX = {.lo = 16, .hi = 23};
constexpr reg_field SWERR_OPERATION = {.lo = 32, .hi = 39};
constexpr reg_field SWERR_PASID = {.lo = 40, .hi = 59};
constexpr reg_field SWERR_BATCH_IDX = {.lo = 0, .hi = 15};
constexpr reg_field SWERR_INVALID_FLAGS = {.lo = 32, .hi = 63};

// Group configuration table entry (64 bytes per group).
constexpr uint32_t GRPCFG_SIZE = 64;
constexpr uint32_t GRPCFG_WQS = 0x00;     // 256-bit bitmap of work queues
constexpr uint32_t GRPCFG_ENGINES = 0x20; // 64-bit bitmap of engines
constexpr uint32_t GRPCFG_FLAGS = 0x28;

// Work-queue configuration table entry (32 << WQCAP_WQCFG_SIZE bytes),
// as 32-bit words. Bytes 16-23 hold the occupancy interrupt set-up, bytes
// 24-27 the occupancy (bits 0-15) and the queue's state (bits 30-31), read
// only; the operation configuration (OPCFG, bytes 32-63) is there only
// with WQCAP_OP_CONFIG, and reserved otherwise.
constexpr unsigned WQCFG_SIZE_WORD = 0;      // bits 0-15 WQ size, 16-31 threshold
constexpr unsigned WQCFG_MODE_WORD = 2;      // mode, block on fault, priority, PASID
constexpr unsigned WQCFG_SHIFTS_WORD = 3;    // maximum transfer and batch shifts
constexpr unsigned WQCFG_STATE_WORD = 6;     // occupancy and the queue's state (read only)
constexpr unsigned WQCFG_OP_CONFIG_WORD = 8; // eight words: operations allowed
constexpr unsigned WQCFG_OP_CONFIG_WORDS = 8;
constexpr reg_field WQCFG_WQ_SIZE = {.lo = 0, .hi = 15};
constexpr uint32_t WQCFG_MODE_DEDICATED = 1u << 0;
constexpr uint32_t WQCFG_BOF_EN = 1u << 1;
constexpr uint32_t WQCFG_WQ_ATS_DISABLE = 1u << 2;
constexpr reg_field WQCFG_PRIORITY = {.lo = 4, .hi = 7};
constexpr reg_field WQCFG_MAX_XFER_SHIFT = {.lo = 0, .hi = 4};
constexpr reg_field WQCFG_MAX_BATCH_SHIFT = {.lo = 5, .hi = 8};
constexpr reg_field WQCFG_WQ_STATE = {.lo = 30, .hi = 31};
constexpr uint32_t WQCFG_WQ_STATE_ENABLED = 1;

// Work-queue portals in BAR 2: four 4 KiB portals per work queue.
constexpr uint64_t PORTAL_SIZE = 4096;
constexpr uint64_t PORTALS_PER_WQ = 4;

// Operations.
enum opcode : uint8_t {
	OPCODE_NOOP = 0x00,
	OPCODE_BATCH = 0x01,
	OPCODE_DRAIN = 0x02,
	OPCODE_MEMMOVE = 0x03,
	OPCODE_MEMFILL = 0x04,
};

// Descriptor flags (24 bits).
constexpr uint32_t DESC_FLAG_FENCE = 1u << 0;
constexpr uint32_t DESC_FLAG_BOF = 1u << 1;
constexpr uint32_t DESC_FLAG_CRAV = 1u << 2;
constexpr uint32_t DESC_FLAG_RCR = 1u << 3;
constexpr uint32_t DESC_FLAG_RCI = 1u << 4;
constexpr uint32_t DESC_FLAG_CC = 1u << 8;

// First word of a descriptor.
constexpr reg_field DESC_PASID = {.lo = 0, .hi = 19};
constexpr uint32_t DESC_PRIV = 1u << 31;

// The descriptor (64 bytes).
struct hw_desc {
	uint32_t pasid_priv;
	uint8_t flags[3];
	uint8_t opcode;
	uint64_t completion_addr;
	uint64_t src_addr; // the descriptor list of a batch
	uint64_t dst_addr;
	uint32_t xfer_size; // the descriptor count of a batch
	uint16_t int_handle;
	uint8_t rsvd[26];

	uint32_t flag_bits() const { return flags[0] | flags[1] << 8 | flags[2] << 16; }
};
static_assert(sizeof(hw_desc) == 64);

// The completion record (32 bytes).
struct completion_record {
	uint8_t status;
	uint8_t result;
	uint16_t rsvd;
	uint32_t bytes_completed;
	uint64_t fault_addr;
	uint8_t rest[16];
};
static_assert(sizeof(completion_record) == 32);

// Completion status codes; bit 7 of a page fault's status says it was a
// write.
enum comp_status : uint8_t {
	COMP_NONE = 0x00,
	COMP_SUCCESS = 0x01,
	COMP_SUCCESS_PRED = 0x02,
	COMP_PAGE_FAULT_NOBOF = 0x03,
	COMP_PAGE_FAULT_IR = 0x04,
	COMP_BATCH_FAIL = 0x05,
	COMP_BATCH_PAGE_FAULT = 0x06,
	COMP_BAD_OPCODE = 0x10,
	COMP_INVALID_FLAGS = 0x11,
	COMP_NOZERO_RESERVE = 0x12,
	COMP_XFER_ERANGE = 0x13,
	COMP_DESC_CNT_ERANGE = 0x14,
	COMP_CRA_XLAT = 0x1a,
};
constexpr uint8_t COMP_STATUS_WRITE = 0x80;

// OPCAP: a 256-bit mask of the operations the device implements.
constexpr unsigned OPCAP_WORDS = 4; // of 64 bits

// Software error codes for what a completion record cannot report.
constexpr uint8_t SWERR_CODE_WQ_DISABLED = 0x0c;

// ---- The description, by the documentation's names (compared with the
// driver's own by a test) ----
constexpr reg_named bar0_regs[] = {
	{"VERSION", VERSION},   {"GENCAP", GENCAP},   {"WQCAP", WQCAP},     {"GRPCAP", GRPCAP},
	{"ENGCAP", ENGCAP},     {"GENCFG", GENCFG},   {"GENCTRL", GENCTRL}, {"GENSTATUS", GENSTS},
	{"INTCAUSE", INTCAUSE}, {"CMD", CMD},         {"CMDSTS", CMDSTS},   {"CMDCAP", CMDCAP},
	{"OPCAP", OPCAP},       {"OFFSETS", OFFSETS}, {"SWERR", SWERROR},
};
constexpr reg_field_named bar0_fields[] = {
	reg_flag("GENCAP", "BLOCK_ON_FAULT", GENCAP_BLOCK_ON_FAULT),
	reg_flag("GENCAP", "OVERLAPPING_COPY", GENCAP_OVERLAP_COPY),
	reg_flag("GENCAP", "CACHE_CONTROL_MEMORY", GENCAP_CACHE_CONTROL_MEM),
	reg_flag("GENCAP", "CACHE_CONTROL_CACHE_FLUSH", GENCAP_CACHE_CONTROL_CACHE),
	reg_flag("GENCAP", "COMMAND_CAP", GENCAP_CMD_CAP),
	reg_flag("GENCAP", "MAX_TRANSFER_SHIFT", GENCAP_MAX_XFER_SHIFT),
	reg_flag("GENCAP", "MAX_BATCH_SHIFT", GENCAP_MAX_BATCH_SHIFT),
	reg_flag("GENCAP", "CONFIGURATION_SUPPORT", GENCAP_CONFIG_EN),
	reg_flag("WQCAP", "TOTAL_WQ_SIZE", WQCAP_TOTAL_WQ_SIZE),
	reg_flag("WQCAP", "NUM_WQS", WQCAP_NUM_WQS),
	reg_flag("WQCAP", "WQCFG_SIZE", WQCAP_WQCFG_SIZE),
	reg_flag("WQCAP", "SHARED_MODE", WQCAP_SHARED_MODE),
	reg_flag("WQCAP", "DEDICATED_MODE", WQCAP_DEDICATED_MODE),
	reg_flag("WQCAP", "WQ_ATS_SUPPORT", WQCAP_WQ_ATS_SUPPORT),
	reg_flag("WQCAP", "PRIORITY_SUPPORT", WQCAP_PRIORITY),
	reg_flag("WQCAP", "OP_CONFIG", WQCAP_OP_CONFIG),
	reg_flag("GRPCAP", "NUM_GROUPS", GRPCAP_NUM_GROUPS),
	reg_flag("ENGCAP", "NUM_ENGINES", ENGCAP_NUM_ENGINES),
	reg_flag("OFFSETS", "GRPCFG", OFFSETS_GRPCFG),
	reg_flag("OFFSETS", "WQCFG", OFFSETS_WQCFG),
	reg_flag("OFFSETS", "MSIX_PERM", OFFSETS_MSIX_PERM),
	reg_flag("GENCTRL", "SWERR_INT_EN", GENCTRL_SOFTERR_INT_EN),
	reg_flag("GENSTATUS", "STATE", GENSTS_STATE),
	reg_flag("CMD", "OPERAND", CMD_OPERAND),
	reg_flag("CMD", "WQ_MASK", CMD_WQ_MASK),
	reg_flag("CMD", "WQ_BLOCK", CMD_WQ_BLOCK),
	reg_flag("CMD", "CODE", CMD_CODE),
	reg_flag("CMD", "REQUEST_COMPLETION_INTERRUPT", CMD_INT_REQ),
	reg_flag("CMDSTS", "ERROR", CMDSTS_ERR),
	reg_flag("CMDSTS", "ACTIVE", CMDSTS_ACTIVE),
	reg_flag("SWERR", "VALID", SWERR_VALID),
	reg_flag("SWERR", "OVERFLOW", SWERR_OVERFLOW),
	reg_flag("SWERR", "DESC_VALID", SWERR_DESC_VALID),
	reg_flag("SWERR", "WQ_IDX_VALID", SWERR_WQ_IDX_VALID),
	reg_flag("SWERR", "BATCH", SWERR_BATCH),
	reg_flag("SWERR", "FAULT_RW", SWERR_FAULT_RW),
	reg_flag("SWERR", "PRIV", SWERR_PRIV),
	reg_flag("SWERR", "ERROR", SWERR_ERROR),
	reg_flag("SWERR", "WQ_IDX", SWERR_WQ_IDX),
	reg_flag("SWERR", "OPERATION", SWERR_OPERATION),
	reg_flag("SWERR", "PASID", SWERR_PASID),
	reg_flag("SWERR", "BATCH_IDX", SWERR_BATCH_IDX),
	reg_flag("SWERR", "INVALID_FLAGS", SWERR_INVALID_FLAGS),
	reg_flag("GENCTRL", "HALT_INT_EN", GENCTRL_HALT_INT_EN),
	reg_flag("GRPCAP", "TOTAL_RDBUFS", GRPCAP_TOTAL_RDBUFS),
	reg_flag("WQCAP", "OCCUPANCY", WQCAP_OCCUPANCY),
	reg_flag("WQCAP", "OCCUPANCY_INT", WQCAP_OCCUPANCY_INT),
	reg_flag("INTCAUSE", "CMD", INTCAUSE_CMD),
	reg_flag("INTCAUSE", "SOFTERR", INTCAUSE_SOFTERR),
};
constexpr reg_named grpcfg_regs[] = {
	{"WQS", reg_desc {GRPCFG_WQS, 32, REG_RW}},
	{"ENGINES", reg_desc {GRPCFG_ENGINES, 8, REG_RW}},
	{"FLAGS", reg_desc {GRPCFG_FLAGS, 4, REG_RW}},
};
constexpr reg_named wqcfg_regs[] = {
	{"SIZE", reg_desc {4 * WQCFG_SIZE_WORD, 4, REG_RW}},
	{"MODE", reg_desc {4 * WQCFG_MODE_WORD, 4, REG_RW}},
	{"MAX", reg_desc {4 * WQCFG_SHIFTS_WORD, 4, REG_RW}},
	{"STATE", reg_desc {4 * WQCFG_STATE_WORD, 4, REG_RO}},
	{"OPCONFIG", reg_desc {4 * WQCFG_OP_CONFIG_WORD, 4, REG_RW}},
};
constexpr reg_field_named wqcfg_fields[] = {
	reg_flag("SIZE", "WQ_SIZE", WQCFG_WQ_SIZE),
	reg_flag("MODE", "MODE_DEDICATED", WQCFG_MODE_DEDICATED),
	reg_flag("MODE", "BLOCK_ON_FAULT", WQCFG_BOF_EN),
	reg_flag("MODE", "WQ_ATS_DISABLE", WQCFG_WQ_ATS_DISABLE),
	reg_flag("MODE", "PRIORITY", WQCFG_PRIORITY),
	reg_flag("MAX", "MAX_TRANSFER_SHIFT", WQCFG_MAX_XFER_SHIFT),
	reg_flag("MAX", "MAX_BATCH_SHIFT", WQCFG_MAX_BATCH_SHIFT),
	reg_flag("STATE", "STATE", WQCFG_WQ_STATE),
};
constexpr reg_named descriptor_regs[] = {
	{"pasid_priv", REG_MEMBER(hw_desc, pasid_priv)},
	{"flags", REG_MEMBER(hw_desc, flags)},
	{"opcode", REG_MEMBER(hw_desc, opcode)},
	{"completion_addr", REG_MEMBER(hw_desc, completion_addr)},
	{"src_addr", REG_MEMBER(hw_desc, src_addr)},
	{"dst_addr", REG_MEMBER(hw_desc, dst_addr)},
	{"xfer_size", REG_MEMBER(hw_desc, xfer_size)},
	{"int_handle", REG_MEMBER(hw_desc, int_handle)},
};
constexpr reg_field_named descriptor_fields[] = {
	reg_flag("pasid_priv", "PRIV", DESC_PRIV),
	reg_flag("pasid_priv", "PASID", DESC_PASID),
	reg_flag("flags", "FENCE", DESC_FLAG_FENCE),
	reg_flag("flags", "BLOCK_ON_FAULT", DESC_FLAG_BOF),
	reg_flag("flags", "CRAV", DESC_FLAG_CRAV),
	reg_flag("flags", "RCR", DESC_FLAG_RCR),
	reg_flag("flags", "RCI", DESC_FLAG_RCI),
	reg_flag("flags", "CC", DESC_FLAG_CC),
};
constexpr reg_named completion_regs[] = {
	{"status", REG_MEMBER(completion_record, status)},
	{"result", REG_MEMBER(completion_record, result)},
	{"bytes_completed", REG_MEMBER(completion_record, bytes_completed)},
	{"fault_addr", REG_MEMBER(completion_record, fault_addr)},
};
constexpr reg_field_named completion_fields[] = {
	reg_flag("status", "WRITE", COMP_STATUS_WRITE),
};
constexpr reg_block description[] = {
	{"BAR 0", bar0_regs, bar0_fields},
	{"GRPCFG entry", grpcfg_regs, {}},
	{"WQCFG entry", wqcfg_regs, wqcfg_fields},
	{"descriptor", descriptor_regs, descriptor_fields},
	{"completion record", completion_regs, completion_fields},
};

} // namespace sim_dsa
