// NVIDIA GPUs as the Falcon driver sees them: the identification and
// boot registers of BAR 0, a Falcon's DMA and interface registers (at
// offsets from the Falcon's base), the FSP's shared memory and queues, and
// the FSP message that enables FBDMA, named after NVIDIA's open
// documentation and its open GPU kernel modules. Every register is 32 bits
// wide.
#pragma once

#include <stdint.h>

#include "../regs.h"

constexpr uint16_t NV_VENDOR_NVIDIA = 0x10de;
constexpr uint8_t NV_PCI_BASE_CLASS_DISPLAY = 0x03;

using nv_reg = reg<uint32_t>;

// ---- Master control ----
constexpr nv_reg NV_PMC_BOOT_0 {.offset = 0x000000, .access = REG_RO};
constexpr nv_reg NV_PMC_ENABLE {.offset = 0x000200, .access = REG_RW};

constexpr reg_field NV_PMC_BOOT_0_IMPLEMENTATION {.lo = 20, .hi = 23};
constexpr reg_field NV_PMC_BOOT_0_ARCHITECTURE {.lo = 24, .hi = 28};

enum nv_architecture : uint32_t {
	NV_ARCH_GK100 = 0x0e, // Kepler
	NV_ARCH_GK110 = 0x0f,
	NV_ARCH_GK200 = 0x10,
	NV_ARCH_GM100 = 0x11, // Maxwell
	NV_ARCH_GM200 = 0x12,
	NV_ARCH_GP100 = 0x13, // Pascal
	NV_ARCH_GV100 = 0x14, // Volta
	NV_ARCH_TU100 = 0x16, // Turing
	NV_ARCH_GA100 = 0x17, // Ampere
	NV_ARCH_GH100 = 0x18, // Hopper
	NV_ARCH_AD100 = 0x19, // Ada
};

// ---- Boot and memory ----
constexpr nv_reg NV_FSP_BOOT_STATUS {.offset = 0x0200bc, .access = REG_RO};
constexpr nv_reg NV_MEM_CLEAR_STATUS {.offset = 0x100b20, .access = REG_RO};
constexpr nv_reg NV_DMA_ADDR_HI {.offset = 0x100f04,
				 .access = REG_RW}; // system address bits 47 and up
constexpr nv_reg NV_BOOT_STATUS {.offset = 0x118234,
				 .access = REG_RO}; // architecture classes 6 to 8

constexpr uint32_t NV_FSP_BOOT_STATUS_COMPLETE = 0xff;
constexpr uint32_t NV_BOOT_STATUS_COMPLETE = 0x3ff;
constexpr uint32_t NV_MEM_CLEAR_STATUS_DONE = 1;
constexpr unsigned NV_DMA_ADDR_HI_SHIFT = 47;

// The OFA Falcon's engine register, read on FSP GPUs: its top half is
// NV_FIRMWARE_REFUSED when the firmware does not allow the DMA.
constexpr nv_reg NV_OFA_DMA_STATUS {.offset = 0x8443c0, .access = REG_RO};
constexpr reg_field NV_OFA_DMA_STATUS_MARKER {.lo = 16, .hi = 31};
constexpr uint32_t NV_FIRMWARE_REFUSED = 0xbadf;

// ---- A Falcon's registers, relative to its base ----
constexpr nv_reg FALCON_DMEMC0 {.offset = 0x1c0, .access = REG_RW}; // data memory access port 0
constexpr nv_reg FALCON_DMACTL {.offset = 0x10c, .access = REG_RW};
constexpr nv_reg FALCON_DMATRFBASE {.offset = 0x110, .access = REG_RW};  // system address bits 8-39
constexpr nv_reg FALCON_DMATRFMOFFS {.offset = 0x114, .access = REG_RW}; // offset in Falcon memory
constexpr nv_reg FALCON_DMATRFCMD {.offset = 0x118, .access = REG_RW};
constexpr nv_reg FALCON_DMATRFFBOFFS {.offset = 0x11c, .access = REG_RW}; // system address bits 0-7
constexpr nv_reg FALCON_DMATRFBASE1 {.offset = 0x128,
				     .access = REG_RW};             // system address bits 40-46
constexpr nv_reg FALCON_ENGINE {.offset = 0x3c0, .access = REG_RW}; // engine reset
constexpr nv_reg FALCON_BOOT_FAULT {.offset = 0x40c, .access = REG_RO};
constexpr nv_reg FALCON_SCRUB_CTRL {.offset = 0x1668, .access = REG_RW};

// DMACTL.
constexpr uint32_t FALCON_DMACTL_REQUIRE_CTX = 1u << 0;
constexpr uint32_t FALCON_DMACTL_DMEM_SCRUBBING = 1u << 1;
constexpr uint32_t FALCON_DMACTL_IMEM_SCRUBBING = 1u << 2;

// DMATRFCMD.
constexpr uint32_t FALCON_DMATRFCMD_IDLE = 1u << 1;
constexpr uint32_t FALCON_DMATRFCMD_WRITE = 1u << 5;           // Falcon memory to system memory
constexpr reg_field FALCON_DMATRFCMD_SIZE {.lo = 8, .hi = 10}; // log2(bytes) - 2

// The address fields of one transfer.
constexpr unsigned FALCON_DMATRFBASE_SHIFT = 8;
constexpr reg_field FALCON_DMATRFFBOFFS_LOW {.lo = 0, .hi = 7};
constexpr reg_field FALCON_DMATRFBASE1_ADDR {.lo = 0, .hi = 6};
constexpr unsigned FALCON_DMATRFBASE1_SHIFT = 40;

constexpr uint32_t FALCON_DMA_MIN_BLOCK = 4, FALCON_DMA_MAX_BLOCK = 256;

constexpr uint32_t FALCON_ENGINE_RESET_ASSERT = 1, FALCON_ENGINE_RESET_DEASSERT = 0;

// What the boot fault register holds when an earlier boot failed.
constexpr uint32_t FALCON_BOOT_FAULT_MARKER = 0xbadf5620;

// SCRUB_CTRL: set-up clears these so that the memories are scrubbed.
constexpr uint32_t FALCON_SCRUB_CTRL_HOLD = 0x3u << 4;

// ---- A Falcon's framebuffer interface, at an offset of its own ----
constexpr nv_reg FALCON_FBIF_TRANSCFG0 {.offset = 0x00, .access = REG_RW};
constexpr nv_reg FALCON_FBIF_CTL {.offset = 0x24, .access = REG_RW};
constexpr nv_reg FALCON_FBIF_CTL2 {.offset = 0x84, .access = REG_RW};

constexpr reg_field FALCON_FBIF_TRANSCFG_TARGET {.lo = 0, .hi = 1};
constexpr uint32_t FALCON_FBIF_TRANSCFG_TARGET_COHERENT_SYSMEM = 1;
constexpr uint32_t FALCON_FBIF_TRANSCFG_MEM_TYPE_PHYSICAL = 1u << 2;
constexpr uint32_t FALCON_FBIF_CTL_ENABLE = 1u << 4;
constexpr uint32_t FALCON_FBIF_CTL_ALLOW_PHYS_NO_CTX = 1u << 7;

// ---- FSP: shared memory (EMEM) and the command and message queues ----
constexpr nv_reg NV_FSP_EMEMC {.offset = 0x8f2ad0, .access = REG_RW}; // shared-memory control
constexpr nv_reg NV_FSP_EMEMD {.offset = 0x8f2ad4, .access = REG_RW}; // shared-memory data port
constexpr nv_reg NV_FSP_QUEUE_HEAD {.offset = 0x8f2c10, .access = REG_RW}; // command queue
constexpr nv_reg NV_FSP_QUEUE_TAIL {.offset = 0x8f2c14, .access = REG_RW};
constexpr nv_reg NV_FSP_MSGQ_HEAD {.offset = 0x8f2c90, .access = REG_RW}; // message queue
constexpr nv_reg NV_FSP_MSGQ_TAIL {.offset = 0x8f2c94, .access = REG_RW};

// EMEMC: the byte offset of the next access and whether writes and
// reads advance it.
constexpr reg_field NV_FSP_EMEMC_OFFSET {.lo = 0, .hi = 15};
constexpr uint32_t NV_FSP_EMEMC_AINCW = 1u << 24;
constexpr uint32_t NV_FSP_EMEMC_AINCR = 1u << 25;

// Where both queues live in shared memory.
constexpr uint32_t NV_FSP_QUEUE_BASE = 0x800;

// ---- The FSP's messages: MCTP packets carrying NVIDIA messages (NVDM) ----
// Word 0: the MCTP transport header, one packet that starts and ends the
// message.
constexpr uint32_t MCTP_HEADER_SOM = 1u << 31;
constexpr uint32_t MCTP_HEADER_EOM = 1u << 30;
// Word 1: the message header: MCTP type, PCI vendor, NVDM type.
constexpr reg_field MCTP_MSG_TYPE {.lo = 0, .hi = 6};
constexpr reg_field MCTP_MSG_VENDOR_ID {.lo = 8, .hi = 23};
constexpr reg_field NVDM_TYPE {.lo = 24, .hi = 31};
constexpr uint32_t MCTP_MSG_TYPE_VENDOR_PCI = 0x7e;
constexpr uint32_t NVDM_TYPE_RESPONSE = 0x15;
constexpr uint32_t NVDM_TYPE_FBDMA = 0x22;

// A response: word 3 the type of the message answered, word 4 its status.
constexpr unsigned NVDM_RESPONSE_TYPE_WORD = 3, NVDM_RESPONSE_STATUS_WORD = 4;

// ---- The description, by the documentation's names (compared with the
// device model's own by a test) ----
constexpr reg_named NV_FALCON_BAR0_REGS[] = {
	{"PMC_BOOT_0", NV_PMC_BOOT_0},
	{"PMC_ENABLE", NV_PMC_ENABLE},
	{"THERM_I2CS_SCRATCH_FSP_BOOT_COMPLETE", NV_FSP_BOOT_STATUS},
	{"PFB_MEM_CLEAR_STATUS", NV_MEM_CLEAR_STATUS},
	{"PFB_DMA_ADDR_HI", NV_DMA_ADDR_HI},
	{"PGC6_BOOT_STATUS", NV_BOOT_STATUS},
	{"FSP_OFA_DMA_STATUS", NV_OFA_DMA_STATUS},
	{"FSP_EMEMC", NV_FSP_EMEMC},
	{"FSP_EMEMD", NV_FSP_EMEMD},
	{"FSP_QUEUE_HEAD", NV_FSP_QUEUE_HEAD},
	{"FSP_QUEUE_TAIL", NV_FSP_QUEUE_TAIL},
	{"FSP_MSGQ_HEAD", NV_FSP_MSGQ_HEAD},
	{"FSP_MSGQ_TAIL", NV_FSP_MSGQ_TAIL},
};
constexpr reg_field_named NV_FALCON_BAR0_FIELDS[] = {
	reg_flag("PMC_BOOT_0", "ARCHITECTURE", NV_PMC_BOOT_0_ARCHITECTURE),
	reg_flag("PMC_BOOT_0", "IMPLEMENTATION", NV_PMC_BOOT_0_IMPLEMENTATION),
	reg_flag("FSP_OFA_DMA_STATUS", "MARKER", NV_OFA_DMA_STATUS_MARKER),
	reg_flag("FSP_EMEMC", "OFFSET", NV_FSP_EMEMC_OFFSET),
	reg_flag("FSP_EMEMC", "AINCW", NV_FSP_EMEMC_AINCW),
	reg_flag("FSP_EMEMC", "AINCR", NV_FSP_EMEMC_AINCR),
};
constexpr reg_named NV_FALCON_FALCON_REGS[] = {
	{"FALCON_DMEMC0", FALCON_DMEMC0},           {"FALCON_DMACTL", FALCON_DMACTL},
	{"FALCON_DMATRFBASE", FALCON_DMATRFBASE},   {"FALCON_DMATRFMOFFS", FALCON_DMATRFMOFFS},
	{"FALCON_DMATRFCMD", FALCON_DMATRFCMD},     {"FALCON_DMATRFFBOFFS", FALCON_DMATRFFBOFFS},
	{"FALCON_DMATRFBASE1", FALCON_DMATRFBASE1}, {"FALCON_ENGINE", FALCON_ENGINE},
	{"FALCON_HWCFG_STATUS", FALCON_BOOT_FAULT}, {"FALCON_SCRUB_CTRL", FALCON_SCRUB_CTRL},
};
constexpr reg_field_named NV_FALCON_FALCON_FIELDS[] = {
	reg_flag("FALCON_DMACTL", "REQUIRE_CTX", FALCON_DMACTL_REQUIRE_CTX),
	reg_flag("FALCON_DMACTL", "DMEM_SCRUBBING", FALCON_DMACTL_DMEM_SCRUBBING),
	reg_flag("FALCON_DMACTL", "IMEM_SCRUBBING", FALCON_DMACTL_IMEM_SCRUBBING),
	reg_flag("FALCON_DMATRFCMD", "IDLE", FALCON_DMATRFCMD_IDLE),
	reg_flag("FALCON_DMATRFCMD", "WRITE", FALCON_DMATRFCMD_WRITE),
	reg_flag("FALCON_DMATRFCMD", "SIZE", FALCON_DMATRFCMD_SIZE),
	reg_flag("FALCON_DMATRFBASE1", "ADDR", FALCON_DMATRFBASE1_ADDR),
	reg_flag("FALCON_DMATRFFBOFFS", "LOW", FALCON_DMATRFFBOFFS_LOW),
};
constexpr reg_field_named NV_FALCON_MESSAGE_FIELDS[] = {
	reg_flag("MCTP header", "SOM", MCTP_HEADER_SOM),
	reg_flag("MCTP header", "EOM", MCTP_HEADER_EOM),
	reg_flag("message header", "MSG_TYPE", MCTP_MSG_TYPE),
	reg_flag("message header", "VENDOR_ID", MCTP_MSG_VENDOR_ID),
	reg_flag("message header", "NVDM_TYPE", NVDM_TYPE),
};
constexpr reg_named NV_FALCON_FBIF_REGS[] = {
	{"FALCON_FBIF_TRANSCFG0", FALCON_FBIF_TRANSCFG0},
	{"FALCON_FBIF_CTL", FALCON_FBIF_CTL},
	{"FALCON_FBIF_CTL2", FALCON_FBIF_CTL2},
};
constexpr reg_field_named NV_FALCON_FBIF_FIELDS[] = {
	reg_flag("FALCON_FBIF_TRANSCFG0", "TARGET", FALCON_FBIF_TRANSCFG_TARGET),
	reg_flag("FALCON_FBIF_TRANSCFG0", "MEM_TYPE_PHYSICAL",
		 FALCON_FBIF_TRANSCFG_MEM_TYPE_PHYSICAL),
	reg_flag("FALCON_FBIF_CTL", "ENABLE", FALCON_FBIF_CTL_ENABLE),
	reg_flag("FALCON_FBIF_CTL", "ALLOW_PHYS_NO_CTX", FALCON_FBIF_CTL_ALLOW_PHYS_NO_CTX),
};
constexpr reg_block NV_FALCON_DESCRIPTION[] = {
	{"BAR 0", NV_FALCON_BAR0_REGS, NV_FALCON_BAR0_FIELDS},
	{"Falcon", NV_FALCON_FALCON_REGS, NV_FALCON_FALCON_FIELDS},
	{"FSP message", {}, NV_FALCON_MESSAGE_FIELDS},
	{"Falcon FBIF", NV_FALCON_FBIF_REGS, NV_FALCON_FBIF_FIELDS},
};
