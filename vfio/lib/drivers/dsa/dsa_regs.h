// Intel Data Streaming Accelerator: the registers of BAR 0, the group and
// work-queue configuration tables, the descriptor and the completion
// record, as Intel's DSA architecture document names them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../regs.h"

// Identification.
constexpr uint16_t DSA_VENDOR_INTEL = 0x8086;
constexpr uint16_t DSA_DEVICE_SPR0 = 0x0b25; // Sapphire Rapids
constexpr uint16_t DSA_DEVICE_GNRD = 0x11fb; // Granite Rapids-D
constexpr uint16_t DSA_DEVICE_DMR = 0x1212;  // Diamond Rapids

// ---- BAR 0 ----
constexpr reg<uint32_t> DSA_VERSION {.offset = 0x00, .access = REG_RO};
constexpr reg<uint64_t> DSA_GENCAP {.offset = 0x10, .access = REG_RO};
constexpr reg<uint64_t> DSA_WQCAP {.offset = 0x20, .access = REG_RO};
constexpr reg<uint64_t> DSA_GRPCAP {.offset = 0x30, .access = REG_RO};
constexpr reg<uint64_t> DSA_ENGCAP {.offset = 0x38, .access = REG_RO};
constexpr reg<uint64_t> DSA_OPCAP {.offset = 0x40, .access = REG_RO};         // 4 words
constexpr reg<uint64_t> DSA_TABLE_OFFSETS {.offset = 0x60, .access = REG_RO}; // 2 words
constexpr reg<uint32_t> DSA_GENCFG {.offset = 0x80, .access = REG_RW};
constexpr reg<uint32_t> DSA_GENCTRL {.offset = 0x88, .access = REG_RW};
constexpr reg<uint32_t> DSA_GENSTATUS {.offset = 0x90, .access = REG_RO};
constexpr reg<uint32_t> DSA_INTCAUSE {.offset = 0x98, .access = REG_RW1C};
constexpr reg<uint32_t> DSA_CMD {.offset = 0xa0, .access = REG_RW};
constexpr reg<uint32_t> DSA_CMDSTS {.offset = 0xa8, .access = REG_RO};
constexpr reg<uint32_t> DSA_CMDCAP {.offset = 0xb0, .access = REG_RO};
constexpr reg<uint64_t> DSA_SWERR {.offset = 0xc0, .access = REG_RW1C}; // 4 words

constexpr unsigned DSA_OPCAP_WORDS = 4, DSA_TABLE_OFFSETS_WORDS = 2, DSA_SWERR_WORDS = 4;

static_assert(DSA_GENCAP.aligned() && DSA_WQCAP.aligned() && DSA_GRPCAP.aligned() &&
	      DSA_ENGCAP.aligned() && DSA_OPCAP.aligned() && DSA_TABLE_OFFSETS.aligned() &&
	      DSA_SWERR.aligned() && DSA_CMD.aligned() && DSA_CMDSTS.aligned());
static_assert(DSA_TABLE_OFFSETS.offset + 8 * DSA_TABLE_OFFSETS_WORDS <= DSA_GENCFG.offset);
static_assert(DSA_OPCAP.offset + 8 * DSA_OPCAP_WORDS <= DSA_TABLE_OFFSETS.offset);

// GENCAP.
constexpr uint64_t DSA_GENCAP_BLOCK_ON_FAULT = reg_bit(0);
constexpr uint64_t DSA_GENCAP_OVERLAPPING_COPY = reg_bit(1);
constexpr uint64_t DSA_GENCAP_CACHE_CONTROL_MEMORY = reg_bit(2);
constexpr uint64_t DSA_GENCAP_CACHE_CONTROL_CACHE_FLUSH = reg_bit(3);
constexpr uint64_t DSA_GENCAP_COMMAND_CAP = reg_bit(4); // CMDCAP is implemented
constexpr reg_field DSA_GENCAP_MAX_TRANSFER_SHIFT {.lo = 16, .hi = 20};
constexpr reg_field DSA_GENCAP_MAX_BATCH_SHIFT {.lo = 21, .hi = 24};
constexpr uint64_t DSA_GENCAP_CONFIGURATION_SUPPORT = reg_bit(31);

// WQCAP.
constexpr reg_field DSA_WQCAP_TOTAL_WQ_SIZE {.lo = 0, .hi = 15};
constexpr reg_field DSA_WQCAP_NUM_WQS {.lo = 16, .hi = 23};
constexpr reg_field DSA_WQCAP_WQCFG_SIZE {.lo = 24, .hi = 27}; // 32 << code bytes per queue
constexpr uint64_t DSA_WQCAP_SHARED_MODE = reg_bit(48);
constexpr uint64_t DSA_WQCAP_DEDICATED_MODE = reg_bit(49);
constexpr uint64_t DSA_WQCAP_WQ_ATS_SUPPORT = reg_bit(50);
constexpr uint64_t DSA_WQCAP_PRIORITY_SUPPORT = reg_bit(51);
// Per-queue operation configuration (WQCFG's OPCFG words); without it every
// operation of OPCAP is allowed on every queue and those words are reserved.
constexpr uint64_t DSA_WQCAP_OP_CONFIG = reg_bit(54);

// GRPCAP, ENGCAP.
constexpr reg_field DSA_GRPCAP_NUM_GROUPS {.lo = 0, .hi = 7};
constexpr reg_field DSA_ENGCAP_NUM_ENGINES {.lo = 0, .hi = 7};

// TABLE_OFFSETS, first word; the tables start at BAR 0 plus the offset
// in units of 256 bytes.
constexpr reg_field DSA_TABLE_OFFSETS_GRPCFG {.lo = 0, .hi = 15};
constexpr reg_field DSA_TABLE_OFFSETS_WQCFG {.lo = 16, .hi = 31};
constexpr reg_field DSA_TABLE_OFFSETS_MSIX_PERM {.lo = 32, .hi = 47};
constexpr uint64_t DSA_TABLE_OFFSET_UNIT = 256;

// GENCTRL, GENSTATUS.
constexpr uint32_t DSA_GENCTRL_SWERR_INT_EN = 1u << 0;
constexpr reg_field DSA_GENSTATUS_STATE {.lo = 0, .hi = 1};

// CMD: the command code and its operand (a work-queue index for the
// work-queue commands).
constexpr reg_field DSA_CMD_OPERAND {.lo = 0, .hi = 19};
constexpr reg_field DSA_CMD_CODE {.lo = 20, .hi = 24};
constexpr uint32_t DSA_CMD_REQUEST_COMPLETION_INTERRUPT = 1u << 31;
// The operand of the disable, drain, abort and reset work-queue commands: a
// mask of 16 queues, and which 16 (queues 16 * block to 16 * block + 15).
// Enable WQ takes the queue's index.
constexpr reg_field DSA_CMD_WQ_MASK {.lo = 0, .hi = 15};
constexpr reg_field DSA_CMD_WQ_BLOCK {.lo = 16, .hi = 19};

enum dsa_command_code : uint32_t {
	DSA_CMD_ENABLE_DEVICE = 1,
	DSA_CMD_DISABLE_DEVICE = 2,
	DSA_CMD_DRAIN_ALL = 3,
	DSA_CMD_ABORT_ALL = 4,
	DSA_CMD_RESET_DEVICE = 5,
	DSA_CMD_ENABLE_WQ = 6,
	DSA_CMD_DISABLE_WQ = 7,
	DSA_CMD_DRAIN_WQ = 8,
	DSA_CMD_ABORT_WQ = 9,
	DSA_CMD_RESET_WQ = 10,
	DSA_CMD_DRAIN_PASID = 11,
	DSA_CMD_ABORT_PASID = 12,
	DSA_CMD_REQUEST_INT_HANDLE = 13,
	DSA_CMD_RELEASE_INT_HANDLE = 14,
};

// CMDSTS.
constexpr reg_field DSA_CMDSTS_ERROR {.lo = 0, .hi = 7};
constexpr uint32_t DSA_CMDSTS_ACTIVE = 1u << 31;

// CMDCAP: bit n set when command n is supported.
constexpr uint32_t dsa_cmdcap_bit(dsa_command_code code)
{
	return 1u << code;
}

// SWERR, word 0.
constexpr reg_field DSA_SWERR_VALID {.lo = 0, .hi = 0};
constexpr reg_field DSA_SWERR_OVERFLOW {.lo = 1, .hi = 1};
constexpr reg_field DSA_SWERR_DESC_VALID {.lo = 2, .hi = 2};
constexpr reg_field DSA_SWERR_WQ_IDX_VALID {.lo = 3, .hi = 3};
constexpr reg_field DSA_SWERR_BATCH {.lo = 4, .hi = 4};
constexpr reg_field DSA_SWERR_FAULT_RW {.lo = 5, .hi = 5};
constexpr reg_field DSA_SWERR_PRIV {.lo = 6, .hi = 6};
constexpr reg_field DSA_SWERR_ERROR {.lo = 8, .hi = 15};
constexpr reg_field DSA_SWERR_WQ_IDX {.lo = 16, .hi = 23};
constexpr reg_field DSA_SWERR_OPERATION {.lo = 32, .hi = 39};
constexpr reg_field DSA_SWERR_PASID {.lo = 40, .hi = 59};
// SWERR, word 1; word 2 is the fault address.
constexpr reg_field DSA_SWERR_BATCH_IDX {.lo = 0, .hi = 15};
constexpr reg_field DSA_SWERR_INVALID_FLAGS {.lo = 32, .hi = 63};

// ---- Group configuration table: one entry per group ----
constexpr uint64_t DSA_GRPCFG_SIZE = 64;
constexpr reg<uint64_t> DSA_GRPCFG_WQS {.offset = 0x00,
					.access = REG_RW}; // 4 words: bitmap of queues
constexpr reg<uint64_t> DSA_GRPCFG_ENGINES {.offset = 0x20, .access = REG_RW}; // bitmap of engines
constexpr reg<uint32_t> DSA_GRPCFG_FLAGS {.offset = 0x28, .access = REG_RW};

// ---- Work-queue configuration table: one entry per queue, 32-bit words ----
constexpr unsigned DSA_WQCFG_SIZE_WORD = 0;
constexpr unsigned DSA_WQCFG_THRESHOLD_WORD = 1;
constexpr unsigned DSA_WQCFG_MODE_WORD = 2;
constexpr unsigned DSA_WQCFG_MAX_WORD = 3;
constexpr unsigned DSA_WQCFG_STATE_WORD = 6;    // bytes 24-27: occupancy and the queue's state
constexpr unsigned DSA_WQCFG_OPCONFIG_WORD = 8; // 8 words: bitmap of allowed operations
constexpr unsigned DSA_WQCFG_WORDS = 16;        // the 64 bytes of configuration size code 1

constexpr reg_field DSA_WQCFG_WQ_SIZE {.lo = 0, .hi = 15};
constexpr uint32_t DSA_WQCFG_MODE_DEDICATED = 1u << 0;
constexpr uint32_t DSA_WQCFG_BLOCK_ON_FAULT = 1u << 1;
constexpr uint32_t DSA_WQCFG_WQ_ATS_DISABLE = 1u << 2;
constexpr reg_field DSA_WQCFG_PRIORITY {.lo = 4, .hi = 7};
constexpr reg_field DSA_WQCFG_MAX_TRANSFER_SHIFT {.lo = 0, .hi = 4};
constexpr reg_field DSA_WQCFG_MAX_BATCH_SHIFT {.lo = 5, .hi = 8};
constexpr reg_field DSA_WQCFG_STATE {.lo = 30, .hi = 31};
constexpr uint32_t DSA_WQCFG_STATE_ENABLED = 1;

// ---- Descriptor (64 bytes, submitted to a portal) ----
struct dsa_hw_desc {
	uint32_t pasid_priv; // DSA_DESC_PASID, DSA_DESC_PRIV
	uint8_t flags[3];    // DSA_FLAG_*
	uint8_t opcode;      // DSA_OP_*
	uint64_t completion_addr;
	uint64_t src_addr; // or the descriptor list of a batch
	uint64_t dst_addr;
	uint32_t xfer_size; // or the descriptor count of a batch
	uint16_t int_handle;
	uint8_t rsvd[26];
};
static_assert(sizeof(dsa_hw_desc) == 64);
static_assert(offsetof(dsa_hw_desc, flags) == 0x04);
static_assert(offsetof(dsa_hw_desc, opcode) == 0x07);
static_assert(offsetof(dsa_hw_desc, completion_addr) == 0x08);
static_assert(offsetof(dsa_hw_desc, src_addr) == 0x10);
static_assert(offsetof(dsa_hw_desc, dst_addr) == 0x18);
static_assert(offsetof(dsa_hw_desc, xfer_size) == 0x20);
static_assert(offsetof(dsa_hw_desc, int_handle) == 0x24);

constexpr reg_field DSA_DESC_PASID {.lo = 0, .hi = 19};
constexpr uint32_t DSA_DESC_PRIV = 1u << 31;

constexpr uint32_t DSA_FLAG_FENCE = 1u << 0;
constexpr uint32_t DSA_FLAG_BLOCK_ON_FAULT = 1u << 1;
constexpr uint32_t DSA_FLAG_CRAV = 1u << 2; // completion record address valid
constexpr uint32_t DSA_FLAG_RCR = 1u << 3;  // request a completion record
constexpr uint32_t DSA_FLAG_RCI = 1u << 4;  // request a completion interrupt

enum dsa_opcode : uint8_t {
	DSA_OP_NOOP = 0,
	DSA_OP_BATCH = 1,
	DSA_OP_DRAIN = 2,
	DSA_OP_MEMMOVE = 3,
	DSA_OP_MEMFILL = 4,
};

// A batch holds at least this many descriptors; the device refuses a
// smaller one with DSA_COMP_BATCH_COUNT_INVALID.
constexpr uint32_t DSA_BATCH_MIN_DESCRIPTORS = 2;

// ---- Completion record (32 bytes, 32-byte aligned, written by the device) ----
struct dsa_completion_record {
	uint8_t status; // 0 until written, then DSA_COMP_*
	uint8_t result;
	uint16_t rsvd;
	uint32_t bytes_completed;
	uint64_t fault_addr;
	uint8_t rest[16];
};
static_assert(sizeof(dsa_completion_record) == 32);
static_assert(offsetof(dsa_completion_record, bytes_completed) == 0x04);
static_assert(offsetof(dsa_completion_record, fault_addr) == 0x08);

constexpr size_t DSA_COMPLETION_RECORD_ALIGN = 32;

enum dsa_completion_status : uint8_t {
	DSA_COMP_NONE = 0,
	DSA_COMP_SUCCESS = 0x01,
	DSA_COMP_SUCCESS_PRED = 0x02,
	DSA_COMP_PAGE_FAULT_NOBOF = 0x03,
	DSA_COMP_PAGE_FAULT_IR = 0x04,
	DSA_COMP_BATCH_FAIL = 0x05,
	DSA_COMP_BATCH_PAGE_FAULT = 0x06,
	DSA_COMP_UNSUPPORTED_OPCODE = 0x10,
	DSA_COMP_INVALID_FLAGS = 0x11,
	DSA_COMP_NOZERO_RESERVE = 0x12,
	DSA_COMP_XFER_SIZE_INVALID = 0x13,
	DSA_COMP_BATCH_COUNT_INVALID = 0x14,
};
// Bit 7 of the status: the fault was on a write.
constexpr uint8_t DSA_COMP_STATUS_WRITE = 1u << 7;

// ---- The description, by the documentation's names (compared with the
// device model's own by a test) ----
constexpr reg_named DSA_BAR0_REGS[] = {
	{"VERSION", DSA_VERSION},
	{"GENCAP", DSA_GENCAP},
	{"WQCAP", DSA_WQCAP},
	{"GRPCAP", DSA_GRPCAP},
	{"ENGCAP", DSA_ENGCAP},
	{"GENCFG", DSA_GENCFG},
	{"GENCTRL", DSA_GENCTRL},
	{"GENSTATUS", DSA_GENSTATUS},
	{"INTCAUSE", DSA_INTCAUSE},
	{"CMD", DSA_CMD},
	{"CMDSTS", DSA_CMDSTS},
	{"CMDCAP", DSA_CMDCAP},
	{"OPCAP", reg_words(DSA_OPCAP, DSA_OPCAP_WORDS)},
	{"OFFSETS", reg_words(DSA_TABLE_OFFSETS, DSA_TABLE_OFFSETS_WORDS)},
	{"SWERR", reg_words(DSA_SWERR, DSA_SWERR_WORDS)},
};
constexpr reg_field_named DSA_BAR0_FIELDS[] = {
	reg_flag("GENCAP", "BLOCK_ON_FAULT", DSA_GENCAP_BLOCK_ON_FAULT),
	reg_flag("GENCAP", "OVERLAPPING_COPY", DSA_GENCAP_OVERLAPPING_COPY),
	reg_flag("GENCAP", "CACHE_CONTROL_MEMORY", DSA_GENCAP_CACHE_CONTROL_MEMORY),
	reg_flag("GENCAP", "CACHE_CONTROL_CACHE_FLUSH", DSA_GENCAP_CACHE_CONTROL_CACHE_FLUSH),
	reg_flag("GENCAP", "COMMAND_CAP", DSA_GENCAP_COMMAND_CAP),
	reg_flag("GENCAP", "MAX_TRANSFER_SHIFT", DSA_GENCAP_MAX_TRANSFER_SHIFT),
	reg_flag("GENCAP", "MAX_BATCH_SHIFT", DSA_GENCAP_MAX_BATCH_SHIFT),
	reg_flag("GENCAP", "CONFIGURATION_SUPPORT", DSA_GENCAP_CONFIGURATION_SUPPORT),
	reg_flag("WQCAP", "TOTAL_WQ_SIZE", DSA_WQCAP_TOTAL_WQ_SIZE),
	reg_flag("WQCAP", "NUM_WQS", DSA_WQCAP_NUM_WQS),
	reg_flag("WQCAP", "WQCFG_SIZE", DSA_WQCAP_WQCFG_SIZE),
	reg_flag("WQCAP", "SHARED_MODE", DSA_WQCAP_SHARED_MODE),
	reg_flag("WQCAP", "DEDICATED_MODE", DSA_WQCAP_DEDICATED_MODE),
	reg_flag("WQCAP", "WQ_ATS_SUPPORT", DSA_WQCAP_WQ_ATS_SUPPORT),
	reg_flag("WQCAP", "PRIORITY_SUPPORT", DSA_WQCAP_PRIORITY_SUPPORT),
	reg_flag("WQCAP", "OP_CONFIG", DSA_WQCAP_OP_CONFIG),
	reg_flag("GRPCAP", "NUM_GROUPS", DSA_GRPCAP_NUM_GROUPS),
	reg_flag("ENGCAP", "NUM_ENGINES", DSA_ENGCAP_NUM_ENGINES),
	reg_flag("OFFSETS", "GRPCFG", DSA_TABLE_OFFSETS_GRPCFG),
	reg_flag("OFFSETS", "WQCFG", DSA_TABLE_OFFSETS_WQCFG),
	reg_flag("OFFSETS", "MSIX_PERM", DSA_TABLE_OFFSETS_MSIX_PERM),
	reg_flag("GENCTRL", "SWERR_INT_EN", DSA_GENCTRL_SWERR_INT_EN),
	reg_flag("GENSTATUS", "STATE", DSA_GENSTATUS_STATE),
	reg_flag("CMD", "OPERAND", DSA_CMD_OPERAND),
	reg_flag("CMD", "WQ_MASK", DSA_CMD_WQ_MASK),
	reg_flag("CMD", "WQ_BLOCK", DSA_CMD_WQ_BLOCK),
	reg_flag("CMD", "CODE", DSA_CMD_CODE),
	reg_flag("CMD", "REQUEST_COMPLETION_INTERRUPT", DSA_CMD_REQUEST_COMPLETION_INTERRUPT),
	reg_flag("CMDSTS", "ERROR", DSA_CMDSTS_ERROR),
	reg_flag("CMDSTS", "ACTIVE", DSA_CMDSTS_ACTIVE),
	reg_flag("SWERR", "VALID", DSA_SWERR_VALID),
	reg_flag("SWERR", "OVERFLOW", DSA_SWERR_OVERFLOW),
	reg_flag("SWERR", "DESC_VALID", DSA_SWERR_DESC_VALID),
	reg_flag("SWERR", "WQ_IDX_VALID", DSA_SWERR_WQ_IDX_VALID),
	reg_flag("SWERR", "BATCH", DSA_SWERR_BATCH),
	reg_flag("SWERR", "FAULT_RW", DSA_SWERR_FAULT_RW),
	reg_flag("SWERR", "PRIV", DSA_SWERR_PRIV),
	reg_flag("SWERR", "ERROR", DSA_SWERR_ERROR),
	reg_flag("SWERR", "WQ_IDX", DSA_SWERR_WQ_IDX),
	reg_flag("SWERR", "OPERATION", DSA_SWERR_OPERATION),
	reg_flag("SWERR", "PASID", DSA_SWERR_PASID),
	reg_flag("SWERR", "BATCH_IDX", DSA_SWERR_BATCH_IDX),
	reg_flag("SWERR", "INVALID_FLAGS", DSA_SWERR_INVALID_FLAGS),
};
constexpr reg_named DSA_GRPCFG_REGS[] = {
	{"WQS", reg_words(DSA_GRPCFG_WQS, 4)},
	{"ENGINES", DSA_GRPCFG_ENGINES},
	{"FLAGS", DSA_GRPCFG_FLAGS},
};
constexpr reg_named DSA_WQCFG_REGS[] = {
	{"SIZE", reg_desc {4 * DSA_WQCFG_SIZE_WORD, 4, REG_RW}},
	{"MODE", reg_desc {4 * DSA_WQCFG_MODE_WORD, 4, REG_RW}},
	{"MAX", reg_desc {4 * DSA_WQCFG_MAX_WORD, 4, REG_RW}},
	{"STATE", reg_desc {4 * DSA_WQCFG_STATE_WORD, 4, REG_RO}},
	{"OPCONFIG", reg_desc {4 * DSA_WQCFG_OPCONFIG_WORD, 4, REG_RW}},
};
constexpr reg_field_named DSA_WQCFG_FIELDS[] = {
	reg_flag("SIZE", "WQ_SIZE", DSA_WQCFG_WQ_SIZE),
	reg_flag("MODE", "MODE_DEDICATED", DSA_WQCFG_MODE_DEDICATED),
	reg_flag("MODE", "BLOCK_ON_FAULT", DSA_WQCFG_BLOCK_ON_FAULT),
	reg_flag("MODE", "WQ_ATS_DISABLE", DSA_WQCFG_WQ_ATS_DISABLE),
	reg_flag("MODE", "PRIORITY", DSA_WQCFG_PRIORITY),
	reg_flag("MAX", "MAX_TRANSFER_SHIFT", DSA_WQCFG_MAX_TRANSFER_SHIFT),
	reg_flag("MAX", "MAX_BATCH_SHIFT", DSA_WQCFG_MAX_BATCH_SHIFT),
	reg_flag("STATE", "STATE", DSA_WQCFG_STATE),
};
constexpr reg_named DSA_DESCRIPTOR_REGS[] = {
	{"pasid_priv", REG_MEMBER(dsa_hw_desc, pasid_priv)},
	{"flags", REG_MEMBER(dsa_hw_desc, flags)},
	{"opcode", REG_MEMBER(dsa_hw_desc, opcode)},
	{"completion_addr", REG_MEMBER(dsa_hw_desc, completion_addr)},
	{"src_addr", REG_MEMBER(dsa_hw_desc, src_addr)},
	{"dst_addr", REG_MEMBER(dsa_hw_desc, dst_addr)},
	{"xfer_size", REG_MEMBER(dsa_hw_desc, xfer_size)},
	{"int_handle", REG_MEMBER(dsa_hw_desc, int_handle)},
};
constexpr reg_field_named DSA_DESCRIPTOR_FIELDS[] = {
	reg_flag("pasid_priv", "PRIV", DSA_DESC_PRIV),
	reg_flag("pasid_priv", "PASID", DSA_DESC_PASID),
	reg_flag("flags", "FENCE", DSA_FLAG_FENCE),
	reg_flag("flags", "BLOCK_ON_FAULT", DSA_FLAG_BLOCK_ON_FAULT),
	reg_flag("flags", "CRAV", DSA_FLAG_CRAV),
	reg_flag("flags", "RCR", DSA_FLAG_RCR),
	reg_flag("flags", "RCI", DSA_FLAG_RCI),
};
constexpr reg_named DSA_COMPLETION_REGS[] = {
	{"status", REG_MEMBER(dsa_completion_record, status)},
	{"result", REG_MEMBER(dsa_completion_record, result)},
	{"bytes_completed", REG_MEMBER(dsa_completion_record, bytes_completed)},
	{"fault_addr", REG_MEMBER(dsa_completion_record, fault_addr)},
};
constexpr reg_field_named DSA_COMPLETION_FIELDS[] = {
	reg_flag("status", "WRITE", DSA_COMP_STATUS_WRITE),
};
constexpr reg_block DSA_DESCRIPTION[] = {
	{"BAR 0", DSA_BAR0_REGS, DSA_BAR0_FIELDS},
	{"GRPCFG entry", DSA_GRPCFG_REGS, {}},
	{"WQCFG entry", DSA_WQCFG_REGS, DSA_WQCFG_FIELDS},
	{"descriptor", DSA_DESCRIPTOR_REGS, DSA_DESCRIPTOR_FIELDS},
	{"completion record", DSA_COMPLETION_REGS, DSA_COMPLETION_FIELDS},
};
