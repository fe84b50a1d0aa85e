// NVIDIA GPU registers that reach one Falcon micro-controller's DMA
// engine: identification, engine enables, boot and memory-clear status,
// the Falcon's own register window, and the firmware security processor's
// (FSP) shared memory and queues, with the FSP's message format.
#pragma once

#include <stdint.h>

#include "hw_reg.h"

namespace sim_nv_falcon {

constexpr reg_desc PMC_BOOT_0 = {.offset = 0x000000, .width = 4, .access = REG_RO};
constexpr reg_desc PMC_ENABLE = {.offset = 0x000200, .width = 4, .access = REG_RW};
constexpr reg_desc THERM_I2CS_SCRATCH_FSP_BOOT_COMPLETE = {.offset = 0x0200bc,
							   .width = 4,
							   .access = REG_RO};
constexpr reg_desc PFB_MEM_CLEAR_STATUS = {.offset = 0x100b20, .width = 4, .access = REG_RO};
constexpr reg_desc PFB_DMA_ADDR_HI = {.offset = 0x100f04, .width = 4, .access = REG_RW};
constexpr reg_desc PGC6_BOOT_STATUS = {.offset = 0x118234, .width = 4, .access = REG_RO};
constexpr reg_desc FSP_OFA_DMA_STATUS = {.offset = 0x8443c0, .width = 4, .access = REG_RO};
constexpr reg_desc FSP_EMEMC = {.offset = 0x8f2ad0, .width = 4, .access = REG_RW};
constexpr reg_desc FSP_EMEMD = {.offset = 0x8f2ad4, .width = 4, .access = REG_RW};
constexpr reg_desc FSP_QUEUE_HEAD = {.offset = 0x8f2c10, .width = 4, .access = REG_RW};
constexpr reg_desc FSP_QUEUE_TAIL = {.offset = 0x8f2c14, .width = 4, .access = REG_RW};
constexpr reg_desc FSP_MSGQ_HEAD = {.offset = 0x8f2c90, .width = 4, .access = REG_RW};
constexpr reg_desc FSP_MSGQ_TAIL = {.offset = 0x8f2c94, .width = 4, .access = REG_RW};

// PMC_BOOT_0 fields.
constexpr reg_field PMC_BOOT_0_ARCHITECTURE = {.lo = 24, .hi = 28};
constexpr reg_field PMC_BOOT_0_IMPLEMENTATION = {.lo = 20, .hi = 23};

// Engine enable bits that hold the PMU Falcon in reset when clear.
constexpr uint32_t PMC_ENABLE_PWR = 1u << 13;
constexpr uint32_t PMC_ENABLE_PMU_LEGACY = 1u << 29;

constexpr uint32_t FSP_BOOT_COMPLETE_SUCCESS = 0xff;
constexpr uint32_t MEM_CLEAR_DONE = 1;
constexpr uint32_t BOOT_STATUS_COMPLETE = 0x3ff;
// The top half of FSP_OFA_DMA_STATUS when the firmware does not allow the
// DMA.
constexpr reg_field OFA_DMA_STATUS_ERROR = {.lo = 16, .hi = 31};
constexpr uint32_t OFA_DMA_STATUS_BADF = 0xbadf;
// PFB_DMA_ADDR_HI holds system address bits 47 and up.
constexpr unsigned DMA_ADDR_HI_SHIFT = 47;

// The Falcons' register windows.
constexpr uint32_t FALCON_PWR_BASE = 0x10a000;
constexpr uint32_t FALCON_GSP_BASE = 0x110000;
constexpr uint32_t FALCON_FSP_BASE = 0x844000;
constexpr uint32_t FALCON_WINDOW_SIZE = 0x2000;

// Relative to a Falcon's base.
constexpr reg_desc FALCON_DMACTL = {.offset = 0x10c, .width = 4, .access = REG_RWS};
constexpr reg_desc FALCON_DMATRFBASE = {.offset = 0x110, .width = 4, .access = REG_RW};
constexpr reg_desc FALCON_DMATRFMOFFS = {.offset = 0x114, .width = 4, .access = REG_RW};
constexpr reg_desc FALCON_DMATRFCMD = {.offset = 0x118, .width = 4, .access = REG_RWS};
constexpr reg_desc FALCON_DMATRFFBOFFS = {.offset = 0x11c, .width = 4, .access = REG_RW};
constexpr reg_desc FALCON_DMATRFBASE1 = {.offset = 0x128, .width = 4, .access = REG_RW};
constexpr reg_desc FALCON_ENGINE = {.offset = 0x3c0, .width = 4, .access = REG_RW};
constexpr reg_desc FALCON_HWCFG_STATUS = {.offset = 0x40c, .width = 4, .access = REG_RO};
constexpr reg_desc FALCON_SCRUB_CTRL = {.offset = 0x1668, .width = 4, .access = REG_RW};

// FALCON_DMACTL.
constexpr uint32_t DMACTL_REQUIRE_CTX = 1u << 0;
constexpr uint32_t DMACTL_DMEM_SCRUBBING = 1u << 1;
constexpr uint32_t DMACTL_IMEM_SCRUBBING = 1u << 2;

// FALCON_DMATRFCMD.
constexpr uint32_t DMATRFCMD_IDLE = 1u << 1;
constexpr uint32_t DMATRFCMD_WRITE = 1u << 5;             // Falcon to system memory
constexpr reg_field DMATRFCMD_SIZE = {.lo = 8, .hi = 10}; // log2(bytes) - 2
// DMATRFBASE holds the system address shifted right by this; DMATRFBASE1
// bits 0-6 hold address bits 40-46; DMATRFFBOFFS bits 0-7 the low byte.
constexpr unsigned DMATRFBASE_SHIFT = 8;
constexpr unsigned DMATRFBASE1_SHIFT = 40;
constexpr uint32_t DMATRFBASE1_MASK = 0x7f;
constexpr uint32_t DMATRFFBOFFS_MASK = 0xff;
constexpr uint32_t DMA_MAX_BLOCK = 256;

// FALCON_ENGINE.
constexpr uint32_t ENGINE_RESET = 1u << 0;

// FSP_EMEMC: the shared-memory offset (word aligned), automatic advance
// after a write and after a read.
constexpr reg_field EMEMC_OFFSET = {.lo = 0, .hi = 15};
constexpr uint32_t EMEMC_OFFSET_MASK = 0xfffc;
constexpr uint32_t EMEMC_AINCW = 1u << 24;
constexpr uint32_t EMEMC_AINCR = 1u << 25;

// FSP messages: an MCTP transport header, then an NVDM header naming the
// vendor-defined message type, NVIDIA's vendor ID and the NVDM type.
constexpr uint32_t MCTP_HEADER_SOM = 1u << 31;
constexpr uint32_t MCTP_HEADER_EOM = 1u << 30;
// The MCTP message type is 7 bits; bit 7 says that an integrity check
// follows the message.
constexpr reg_field NVDM_MSGTYPE = {.lo = 0, .hi = 6};
constexpr uint32_t MCTP_MSG_IC = 1u << 7;
constexpr reg_field NVDM_VENDOR_ID = {.lo = 8, .hi = 23};
constexpr reg_field NVDM_TYPE = {.lo = 24, .hi = 31};
constexpr uint32_t MCTP_MSGTYPE_VENDOR_PCI = 0x7e;
constexpr uint32_t NVDM_VENDOR_ID_NVIDIA = 0x10de;
constexpr uint32_t NVDM_TYPE_FBDMA = 0x22;
constexpr uint32_t NVDM_TYPE_RESPONSE = 0x15;
// Words of a response: MCTP header, NVDM header, reserved, the type of the
// command answered, its status.
constexpr unsigned RESPONSE_WORDS = 5;
constexpr unsigned RESPONSE_COMMAND_TYPE_WORD = 3, RESPONSE_STATUS_WORD = 4;
constexpr uint32_t FSP_STATUS_SUCCESS = 0;
constexpr uint32_t FSP_STATUS_INVALID = 0xffff;
// Where the queues' messages live in shared memory.
constexpr uint32_t FSP_QUEUE_EMEM_OFFSET = 0x800;

// ---- The description, by the documentation's names (compared with the
// driver's own by a test) ----
constexpr reg_named bar0_regs[] = {
	{"PMC_BOOT_0", PMC_BOOT_0},
	{"PMC_ENABLE", PMC_ENABLE},
	{"THERM_I2CS_SCRATCH_FSP_BOOT_COMPLETE", THERM_I2CS_SCRATCH_FSP_BOOT_COMPLETE},
	{"PFB_MEM_CLEAR_STATUS", PFB_MEM_CLEAR_STATUS},
	{"PFB_DMA_ADDR_HI", PFB_DMA_ADDR_HI},
	{"PGC6_BOOT_STATUS", PGC6_BOOT_STATUS},
	{"FSP_OFA_DMA_STATUS", FSP_OFA_DMA_STATUS},
	{"FSP_EMEMC", FSP_EMEMC},
	{"FSP_EMEMD", FSP_EMEMD},
	{"FSP_QUEUE_HEAD", FSP_QUEUE_HEAD},
	{"FSP_QUEUE_TAIL", FSP_QUEUE_TAIL},
	{"FSP_MSGQ_HEAD", FSP_MSGQ_HEAD},
	{"FSP_MSGQ_TAIL", FSP_MSGQ_TAIL},
};
constexpr reg_field_named bar0_fields[] = {
	reg_flag("PMC_BOOT_0", "ARCHITECTURE", PMC_BOOT_0_ARCHITECTURE),
	reg_flag("PMC_BOOT_0", "IMPLEMENTATION", PMC_BOOT_0_IMPLEMENTATION),
	reg_flag("FSP_OFA_DMA_STATUS", "MARKER", OFA_DMA_STATUS_ERROR),
	reg_flag("FSP_EMEMC", "OFFSET", EMEMC_OFFSET),
	reg_flag("FSP_EMEMC", "AINCW", EMEMC_AINCW),
	reg_flag("FSP_EMEMC", "AINCR", EMEMC_AINCR),
	reg_flag("PMC_ENABLE", "PWR", PMC_ENABLE_PWR),
	reg_flag("PMC_ENABLE", "PMU_LEGACY", PMC_ENABLE_PMU_LEGACY),
};
constexpr reg_named falcon_regs[] = {
	{"FALCON_DMACTL", FALCON_DMACTL},
	{"FALCON_DMATRFBASE", FALCON_DMATRFBASE},
	{"FALCON_DMATRFMOFFS", FALCON_DMATRFMOFFS},
	{"FALCON_DMATRFCMD", FALCON_DMATRFCMD},
	{"FALCON_DMATRFFBOFFS", FALCON_DMATRFFBOFFS},
	{"FALCON_DMATRFBASE1", FALCON_DMATRFBASE1},
	{"FALCON_ENGINE", FALCON_ENGINE},
	{"FALCON_HWCFG_STATUS", FALCON_HWCFG_STATUS},
	{"FALCON_SCRUB_CTRL", FALCON_SCRUB_CTRL},
};
constexpr reg_field_named falcon_fields[] = {
	reg_flag("FALCON_DMACTL", "REQUIRE_CTX", DMACTL_REQUIRE_CTX),
	reg_flag("FALCON_DMACTL", "DMEM_SCRUBBING", DMACTL_DMEM_SCRUBBING),
	reg_flag("FALCON_DMACTL", "IMEM_SCRUBBING", DMACTL_IMEM_SCRUBBING),
	reg_flag("FALCON_DMATRFCMD", "IDLE", DMATRFCMD_IDLE),
	reg_flag("FALCON_DMATRFCMD", "WRITE", DMATRFCMD_WRITE),
	reg_flag("FALCON_DMATRFCMD", "SIZE", DMATRFCMD_SIZE),
	reg_flag("FALCON_DMATRFBASE1", "ADDR", DMATRFBASE1_MASK),
	reg_flag("FALCON_DMATRFFBOFFS", "LOW", DMATRFFBOFFS_MASK),
};
constexpr reg_field_named message_fields[] = {
	reg_flag("MCTP header", "SOM", MCTP_HEADER_SOM),
	reg_flag("MCTP header", "EOM", MCTP_HEADER_EOM),
	reg_flag("message header", "MSG_TYPE", NVDM_MSGTYPE),
	reg_flag("message header", "VENDOR_ID", NVDM_VENDOR_ID),
	reg_flag("message header", "NVDM_TYPE", NVDM_TYPE),
	reg_flag("message header", "IC", MCTP_MSG_IC),
};
constexpr reg_block description[] = {
	{"BAR 0", bar0_regs, bar0_fields},
	{"Falcon", falcon_regs, falcon_fields},
	{"FSP message", {}, message_fields},
};

} // namespace sim_nv_falcon
