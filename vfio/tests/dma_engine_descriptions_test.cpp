// The drivers' description of each device (vfio/lib/drivers/NAME/NAME_regs.h)
// against the simulated device's own (sim/devices/NAME_regs.h). The two are
// written apart on purpose, from the same documentation, in the same
// notation (plex/reg_desc.h): the rows compared are every register and
// field either side names, matched by name. Where they disagree one of
// them is wrong, and the documentation settles which before the test
// passes again; a register only one side describes is listed below with
// the reason, or the test fails.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <span>
#include <string>
#include <vector>

#include <plex/reg_desc.h>

#include "../lib/drivers/dsa/dsa_regs.h"
#include "../lib/drivers/igb/igb_regs.h"
#include "../lib/drivers/ioat/ioat_regs.h"
#include "../lib/drivers/nv_falcon/nv_falcon_regs.h"

#include "../../sim/devices/dsa_regs.h"
#include "../../sim/devices/igb_regs.h"
#include "../../sim/devices/ioat_regs.h"
#include "../../sim/devices/nv_falcon_regs.h"

namespace {

// A register or field one side describes and the other does not, and why.
struct one_sided {
	const char *block;
	const char *name; // "REG" or "REG.FIELD"
	const char *reason;
};

// Software's view of an access type: a register the device also sets bits
// of is read-write to software.
reg_access as_seen_by_software(reg_access a)
{
	return a == REG_RWS ? REG_RW : a;
}

const char *access_name(reg_access a)
{
	constexpr const char *names[] = {"RO", "RW", "RW1C", "WO", "RC", "RWS"};
	return a < std::size(names) ? names[a] : "?";
}

std::string format(const char *fmt, auto... args)
{
	char text[256];
	snprintf(text, sizeof(text), fmt, args...);
	return text;
}

const reg_block *find_block(std::span<const reg_block> blocks, const char *name)
{
	for (const reg_block &b : blocks)
		if (!strcmp(b.name, name))
			return &b;
	return nullptr;
}

const reg_named *find_reg(const reg_block *b, const char *name)
{
	if (b)
		for (const reg_named &r : b->regs)
			if (!strcmp(r.name, name))
				return &r;
	return nullptr;
}

const reg_field_named *find_field(const reg_block *b, const char *reg, const char *name)
{
	if (b)
		for (const reg_field_named &f : b->fields)
			if (!strcmp(f.reg, reg) && !strcmp(f.name, name))
				return &f;
	return nullptr;
}

bool listed(std::span<const one_sided> known, const char *block, const std::string &name)
{
	for (const one_sided &k : known)
		if (!strcmp(k.block, block) && name == k.name)
			return true;
	return false;
}

std::string bits(reg_field f)
{
	return f.lo == f.hi ? format("bit %u", f.lo) : format("bits %u-%u", f.lo, f.hi);
}

// What one side names that the other lacks, from the first side's view.
void lacking(std::vector<std::string> *out, const reg_block &b, const reg_block *other,
	     const char *side, std::span<const one_sided> known)
{
	for (const reg_named &r : b.regs)
		if (!find_reg(other, r.name) && !listed(known, b.name, r.name))
			out->push_back(
				format("%s %s: described by the %s only", b.name, r.name, side));
	for (const reg_field_named &f : b.fields) {
		std::string name = std::string(f.reg) + "." + f.name;
		if (!find_field(other, f.reg, f.name) && !listed(known, b.name, name))
			out->push_back(format("%s %s: described by the %s only", b.name,
					      name.c_str(), side));
	}
}

// Every disagreement between the two descriptions, one line each; empty
// when they agree.
std::vector<std::string> differences(std::span<const reg_block> driver,
				     std::span<const reg_block> model,
				     std::span<const one_sided> known)
{
	std::vector<std::string> out;
	for (const reg_block &d : driver) {
		const reg_block *m = find_block(model, d.name);
		lacking(&out, d, m, "driver", known);
		for (const reg_named &dr : d.regs) {
			const reg_named *mr = find_reg(m, dr.name);
			if (!mr)
				continue;
			const char *b = d.name, *n = dr.name;
			if (dr.reg.offset != mr->reg.offset)
				out.push_back(format(
					"%s %s: offset 0x%llx in the driver, 0x%llx in the model",
					b, n, (unsigned long long)dr.reg.offset,
					(unsigned long long)mr->reg.offset));
			if (dr.reg.width != mr->reg.width)
				out.push_back(format(
					"%s %s: %u bytes wide in the driver, %u in the model", b, n,
					dr.reg.width, mr->reg.width));
			if (as_seen_by_software(dr.reg.access) !=
			    as_seen_by_software(mr->reg.access))
				out.push_back(format("%s %s: %s in the driver, %s in the model", b,
						     n, access_name(dr.reg.access),
						     access_name(mr->reg.access)));
		}
		for (const reg_field_named &df : d.fields) {
			const reg_field_named *mf = find_field(m, df.reg, df.name);
			if (mf && df.bits.mask() != mf->bits.mask())
				out.push_back(format("%s %s.%s: %s in the driver, %s in the model",
						     d.name, df.reg, df.name, bits(df.bits).c_str(),
						     bits(mf->bits).c_str()));
		}
	}
	for (const reg_block &m : model)
		lacking(&out, m, find_block(driver, m.name), "model", known);
	// A register listed as one-sided that both sides now describe: the
	// list is out of date.
	for (const one_sided &k : known) {
		std::string name = k.name;
		size_t dot = name.find('.');
		bool in_driver, in_model;
		if (dot == std::string::npos) {
			in_driver = find_reg(find_block(driver, k.block), k.name);
			in_model = find_reg(find_block(model, k.block), k.name);
		} else {
			std::string reg = name.substr(0, dot), field = name.substr(dot + 1);
			in_driver = find_field(find_block(driver, k.block), reg.c_str(),
					       field.c_str());
			in_model = find_field(find_block(model, k.block), reg.c_str(),
					      field.c_str());
		}
		if (in_driver == in_model)
			out.push_back(format("%s %s: listed as described by one side, but %s",
					     k.block, k.name,
					     in_driver ? "both describe it" : "neither does"));
	}
	return out;
}

void expect_agreement(std::span<const reg_block> driver, std::span<const reg_block> model,
		      std::span<const one_sided> known = {})
{
	size_t compared = 0;
	for (const reg_block &b : driver)
		compared += b.regs.size() + b.fields.size();
	EXPECT_GT(compared, 0u);
	for (const std::string &d : differences(driver, model, known))
		ADD_FAILURE() << d << "; settle it against the documentation";
}

// Values that are no register or field (enumerations, sizes, word
// numbers), paired by hand.
struct value_row {
	const char *name;
	uint64_t driver, model;
};
#define VALUE(d, m)                              \
	value_row                                \
	{                                        \
#d, (uint64_t)(d), (uint64_t)(m) \
	}

template <size_t n> void expect_same_values(const value_row (&rows)[n])
{
	for (const value_row &r : rows)
		EXPECT_EQ(r.driver, r.model) << r.name << ": the driver and the model differ";
}

// ---- The comparison itself, on a description with known faults ----

constexpr reg_named wrong_bar0_regs[] = {
	{"CHANCNT", reg<uint8_t> {.offset = 0x00, .access = REG_RO}},
	{"CHANSTS", reg<uint64_t> {.offset = 0x90, .access = REG_RO}}, // 0x88 in both
	{"CHANERR", reg<uint16_t> {.offset = 0xa8, .access = REG_RW}}, // 32 bits, RW1C
};
constexpr reg_field_named wrong_bar0_fields[] = {
	reg_flag("CHANSTS", "STATUS", reg_field {.lo = 0, .hi = 3}), // bits 0-2
	reg_flag("CHANCMD", "RESET", 1u << 4),                       // bit 5
};
constexpr reg_block wrong_description[] = {{"BAR 0", wrong_bar0_regs, wrong_bar0_fields}};

constexpr reg_named model_bar0_regs[] = {
	{"CHANCNT", reg_desc {.offset = 0x00, .width = 1, .access = REG_RO}},
	{"CHANSTS", reg_desc {.offset = 0x88, .width = 8, .access = REG_RO}},
	{"CHANERR", reg_desc {.offset = 0xa8, .width = 4, .access = REG_RW1C}},
	{"DCACTRL", reg_desc {.offset = 0xb0, .width = 4, .access = REG_RW}},
};
constexpr reg_field_named model_bar0_fields[] = {
	reg_flag("CHANSTS", "STATUS", reg_field {.lo = 0, .hi = 2}),
	reg_flag("CHANCMD", "RESET", 1u << 5),
	reg_flag("CHANCMD", "RESUME", 1u << 4),
};
constexpr reg_block model_description[] = {
	{"BAR 0", model_bar0_regs, model_bar0_fields},
	{"configuration space", {}, {}},
};

TEST(descriptions, a_wrong_offset_width_access_or_bit_range_is_reported)
{
	const std::vector<std::string> expected = {
		"BAR 0 CHANSTS: offset 0x90 in the driver, 0x88 in the model",
		"BAR 0 CHANERR: 2 bytes wide in the driver, 4 in the model",
		"BAR 0 CHANERR: RW in the driver, RW1C in the model",
		"BAR 0 CHANSTS.STATUS: bits 0-3 in the driver, bits 0-2 in the model",
		"BAR 0 CHANCMD.RESET: bit 4 in the driver, bit 5 in the model",
		"BAR 0 DCACTRL: described by the model only",
		"BAR 0 CHANCMD.RESUME: described by the model only",
	};
	EXPECT_EQ(differences(wrong_description, model_description, {}), expected);
}

TEST(descriptions, a_register_one_side_lacks_passes_only_when_listed)
{
	constexpr one_sided known[] = {
		{"BAR 0", "DCACTRL", "the driver does not use it"},
		{"BAR 0", "CHANCMD.RESUME", "the driver does not use it"},
		{"BAR 0", "CHANERRMSK", "stale"},
	};
	const std::vector<std::string> expected = {
		"BAR 0 CHANSTS: offset 0x90 in the driver, 0x88 in the model",
		"BAR 0 CHANERR: 2 bytes wide in the driver, 4 in the model",
		"BAR 0 CHANERR: RW in the driver, RW1C in the model",
		"BAR 0 CHANSTS.STATUS: bits 0-3 in the driver, bits 0-2 in the model",
		"BAR 0 CHANCMD.RESET: bit 4 in the driver, bit 5 in the model",
		"BAR 0 CHANERRMSK: listed as described by one side, but neither does",
	};
	EXPECT_EQ(differences(wrong_description, model_description, known), expected);
	EXPECT_EQ(differences(model_description, model_description, {}),
		  std::vector<std::string> {});
}

// A mask with a gap is not a field: its bit range covers the gap, so it
// differs from the flags it was made of.
TEST(descriptions, a_mask_becomes_the_field_from_its_lowest_to_its_highest_bit)
{
	static_assert(reg_field_of_mask(1u << 7).lo == 7 && reg_field_of_mask(1u << 7).hi == 7);
	static_assert(reg_field_of_mask(~0x3full).lo == 6 && reg_field_of_mask(~0x3full).hi == 63);
	static_assert(reg_field_of_mask(0x0f00).mask() == 0x0f00);
	static_assert(reg_field_of_mask(0x0101).mask() == 0x01ff);
}

// ---- I/OAT ----
namespace mi = sim_ioat;

constexpr one_sided ioat_one_sided[] = {
	{"BAR 0", "DCAOFFSET", "the driver does not use direct cache access"},
	{"BAR 0", "DCACTRL", "the driver does not use direct cache access"},
	{"BAR 0", "CHANCTRL.DESCRIPTOR_ADDR_SNOOP", "the driver does not use it"},
	{"BAR 0", "CHANCTRL.CHANNEL_IN_USE", "the driver does not use it"},
	{"BAR 0", "CHANERR.SOFT", "the driver does not use it"},
	{"BAR 0", "CHANERR.UNAFFILIATED", "the driver does not use it"},
	{"BAR 0", "DMACAPABILITY.PAGEBREAK", "the driver does not use it"},
	{"BAR 0", "DMACAPABILITY.FILL_BLOCK", "the driver does not use it"},
};

TEST(descriptions, ioat_driver_and_model_agree)
{
	expect_agreement(IOAT_DESCRIPTION, mi::description, ioat_one_sided);
}

const value_row ioat_values[] = {
	VALUE(IOAT_CHANNEL_MMIO_SIZE, mi::CHANNEL_BASE),
	VALUE(IOAT_CHANSTS_ACTIVE, mi::CHANSTS_ACTIVE),
	VALUE(IOAT_CHANSTS_DONE, mi::CHANSTS_DONE),
	VALUE(IOAT_CHANSTS_SUSPENDED, mi::CHANSTS_SUSPENDED),
	VALUE(IOAT_CHANSTS_HALTED, mi::CHANSTS_HALTED),
	VALUE(IOAT_CHANSTS_ARMED, mi::CHANSTS_ARMED),
	VALUE(IOAT_OP_COPY, mi::OP_COPY),
	VALUE(IOAT_OP_FILL, mi::OP_FILL),
	VALUE(sizeof(ioat_dma_descriptor), sizeof(mi::dma_descriptor)),
};

TEST(descriptions, ioat_values_agree)
{
	expect_same_values(ioat_values);
}

// ---- DSA ----
namespace md = sim_dsa;

constexpr one_sided dsa_one_sided[] = {
	{"BAR 0", "GENCTRL.HALT_INT_EN", "the driver does not use it"},
	{"BAR 0", "GRPCAP.TOTAL_RDBUFS", "the driver does not use it"},
	{"BAR 0", "WQCAP.OCCUPANCY", "the driver does not use it"},
	{"BAR 0", "WQCAP.OCCUPANCY_INT", "the driver does not use it"},
	{"BAR 0", "INTCAUSE.CMD", "the driver does not use it"},
	{"BAR 0", "INTCAUSE.SOFTERR", "the driver does not use it"},
	{"descriptor", "flags.CC", "the driver does not use it"},
};

TEST(descriptions, dsa_driver_and_model_agree)
{
	expect_agreement(DSA_DESCRIPTION, md::description, dsa_one_sided);
}

const value_row dsa_values[] = {
	VALUE(DSA_TABLE_OFFSET_UNIT, md::OFFSETS_UNIT),
	VALUE(DSA_CMD_ENABLE_DEVICE, md::CMD_ENABLE_DEVICE),
	VALUE(DSA_CMD_DISABLE_DEVICE, md::CMD_DISABLE_DEVICE),
	VALUE(DSA_CMD_DRAIN_ALL, md::CMD_DRAIN_ALL),
	VALUE(DSA_CMD_ABORT_ALL, md::CMD_ABORT_ALL),
	VALUE(DSA_CMD_RESET_DEVICE, md::CMD_RESET_DEVICE),
	VALUE(DSA_CMD_ENABLE_WQ, md::CMD_ENABLE_WQ),
	VALUE(DSA_CMD_DISABLE_WQ, md::CMD_DISABLE_WQ),
	VALUE(DSA_CMD_DRAIN_WQ, md::CMD_DRAIN_WQ),
	VALUE(DSA_CMD_ABORT_WQ, md::CMD_ABORT_WQ),
	VALUE(DSA_CMD_RESET_WQ, md::CMD_RESET_WQ),
	VALUE(DSA_CMD_DRAIN_PASID, md::CMD_DRAIN_PASID),
	VALUE(DSA_CMD_ABORT_PASID, md::CMD_ABORT_PASID),
	VALUE(DSA_CMD_REQUEST_INT_HANDLE, md::CMD_REQUEST_INT_HANDLE),
	VALUE(DSA_CMD_RELEASE_INT_HANDLE, md::CMD_RELEASE_INT_HANDLE),
	VALUE(DSA_GRPCFG_SIZE, md::GRPCFG_SIZE),
	VALUE(DSA_WQCFG_STATE_ENABLED, md::WQCFG_WQ_STATE_ENABLED),
	VALUE(DSA_OP_NOOP, md::OPCODE_NOOP),
	VALUE(DSA_OP_BATCH, md::OPCODE_BATCH),
	VALUE(DSA_OP_DRAIN, md::OPCODE_DRAIN),
	VALUE(DSA_OP_MEMMOVE, md::OPCODE_MEMMOVE),
	VALUE(DSA_OP_MEMFILL, md::OPCODE_MEMFILL),
	VALUE(DSA_COMP_NONE, md::COMP_NONE),
	VALUE(DSA_COMP_SUCCESS, md::COMP_SUCCESS),
	VALUE(DSA_COMP_SUCCESS_PRED, md::COMP_SUCCESS_PRED),
	VALUE(DSA_COMP_PAGE_FAULT_NOBOF, md::COMP_PAGE_FAULT_NOBOF),
	VALUE(DSA_COMP_PAGE_FAULT_IR, md::COMP_PAGE_FAULT_IR),
	VALUE(DSA_COMP_BATCH_FAIL, md::COMP_BATCH_FAIL),
	VALUE(DSA_COMP_BATCH_PAGE_FAULT, md::COMP_BATCH_PAGE_FAULT),
	VALUE(DSA_COMP_UNSUPPORTED_OPCODE, md::COMP_BAD_OPCODE),
	VALUE(DSA_COMP_INVALID_FLAGS, md::COMP_INVALID_FLAGS),
	VALUE(DSA_COMP_NOZERO_RESERVE, md::COMP_NOZERO_RESERVE),
	VALUE(DSA_COMP_XFER_SIZE_INVALID, md::COMP_XFER_ERANGE),
	VALUE(DSA_COMP_BATCH_COUNT_INVALID, md::COMP_DESC_CNT_ERANGE),
	VALUE(sizeof(dsa_hw_desc), sizeof(md::hw_desc)),
	VALUE(sizeof(dsa_completion_record), sizeof(md::completion_record)),
};

TEST(descriptions, dsa_values_agree)
{
	expect_same_values(dsa_values);
}

// ---- igb ----
namespace mg = sim_igb;

constexpr one_sided igb_one_sided[] = {
	{"BAR 0", "EERD", "the driver does not read the NVM; DPDK and Linux do"},
	{"BAR 0", "EEMNGCTL", "the driver does not wait for the NVM auto-read; DPDK and Linux do"},
	{"BAR 0", "SWSM", "the driver takes no firmware semaphore; DPDK and Linux do"},
	{"BAR 0", "SW_FW_SYNC", "the driver takes no firmware semaphore; DPDK and Linux do"},
	{"BAR 0", "IVAR_MISC", "the driver routes no other-cause interrupt"},
	{"BAR 0", "GPRC", "the driver reads no statistics"},
	{"BAR 0", "GPTC", "the driver reads no statistics"},
	{"BAR 0", "GORCL", "the driver reads no statistics"},
	{"BAR 0", "GORCH", "the driver reads no statistics"},
	{"BAR 0", "GOTCL", "the driver reads no statistics"},
	{"BAR 0", "GOTCH", "the driver reads no statistics"},
	{"BAR 0", "TPR", "the driver reads no statistics"},
	{"BAR 0", "TPT", "the driver reads no statistics"},
	{"BAR 0", "CTRL.VME", "the model does not look at it"},
	{"BAR 0", "GPIE.NSICR", "the model does not look at it"},
	{"BAR 0", "SRRCTL0.BSIZEHEADER", "the model does not look at it"},
	{"BAR 0", "STATUS.PF_RST_DONE", "the driver does not use it"},
	{"BAR 0", "EECD.SK", "the driver does not use the NVM"},
	{"BAR 0", "EECD.CS", "the driver does not use the NVM"},
	{"BAR 0", "EECD.DI", "the driver does not use the NVM"},
	{"BAR 0", "EECD.DO", "the driver does not use the NVM"},
	{"BAR 0", "EECD.FWE", "the driver does not use the NVM"},
	{"BAR 0", "EECD.REQ", "the driver does not use the NVM"},
	{"BAR 0", "EECD.GNT", "the driver does not use the NVM"},
	{"BAR 0", "EECD.ADDR_BITS", "the driver does not use the NVM"},
	{"BAR 0", "EECD.SIZE", "the driver does not use the NVM"},
	{"BAR 0", "EERD.START", "the driver does not use the NVM"},
	{"BAR 0", "EERD.DONE", "the driver does not use the NVM"},
	{"BAR 0", "EERD.ADDR", "the driver does not use the NVM"},
	{"BAR 0", "EERD.DATA", "the driver does not use the NVM"},
	{"BAR 0", "EEMNGCTL.CFG_DONE_PORT_0", "the driver does not wait for the NVM auto-read"},
	{"BAR 0", "SWSM.SMBI", "the driver takes no firmware semaphore"},
	{"BAR 0", "SWSM.SWESMBI", "the driver takes no firmware semaphore"},
	{"BAR 0", "ICR.LSC", "the driver does not use it"},
	{"BAR 0", "IVAR_MISC.OTHER", "the driver routes no other-cause interrupt"},
	{"BAR 0", "IVAR_MISC.OTHER_VALID", "the driver routes no other-cause interrupt"},
	{"BAR 0", "RAH0.AV", "the driver does not use it"},
};

TEST(descriptions, igb_driver_and_model_agree)
{
	expect_agreement(IGB_DESCRIPTION, mg::description, igb_one_sided);
}

// Queue 0 at its own block: the driver uses the aliases older controllers
// had, at the same offsets within the block.
const value_row igb_values[] = {
	VALUE(IGB_RX_QUEUE0, mg::RX_QUEUE_BASE),
	VALUE(IGB_TX_QUEUE0, mg::TX_QUEUE_BASE),
	VALUE(IGB_QUEUE0_ALIAS_RX, mg::RX_LEGACY_BASE),
	VALUE(IGB_QUEUE0_ALIAS_TX, mg::TX_LEGACY_BASE),
	VALUE(IGB_CTRL_SPEED.make(IGB_CTRL_SPEED_1000), mg::CTRL_SPEED_1000),
	VALUE(IGB_MDIC_OP_WRITE, mg::MDIC_OP_WRITE),
	VALUE(IGB_MDIC_OP_READ, mg::MDIC_OP_READ),
	VALUE(IGB_RCTL_LBM.make(IGB_RCTL_LBM_MAC), mg::RCTL_LBM_MAC),
	VALUE(IGB_SRRCTL_DESCTYPE_LEGACY, mg::SRRCTL_DESCTYPE_LEGACY),
	VALUE(IGB_SRRCTL_DESCTYPE_ADV_ONEBUF, mg::SRRCTL_DESCTYPE_ADV_ONEBUF),
	VALUE(IGB_TXD_DTYP_DATA, mg::TXD_DTYP_DATA),
	VALUE(sizeof(igb_tx_desc), mg::DESC_SIZE),
	VALUE(sizeof(igb_rx_desc), mg::DESC_SIZE),
	VALUE(IGB_PHY_ADDRESS, mg::PHY_ADDR),
};

TEST(descriptions, igb_values_agree)
{
	expect_same_values(igb_values);
}

// ---- NVIDIA Falcon ----
namespace mn = sim_nv_falcon;

constexpr one_sided nv_falcon_one_sided[] = {
	{"BAR 0", "PMC_ENABLE.PWR", "the driver does not use it"},
	{"BAR 0", "PMC_ENABLE.PMU_LEGACY", "the driver does not use it"},
	{"FSP message", "message header.IC", "the driver does not use it"},
	{"Falcon", "FALCON_DMEMC0",
	 "the model keeps the Falcon's other registers as plain storage"},
	{"Falcon FBIF", "FALCON_FBIF_TRANSCFG0",
	 "the model keeps the memory interface's set-up as plain storage"},
	{"Falcon FBIF", "FALCON_FBIF_CTL",
	 "the model keeps the memory interface's set-up as plain storage"},
	{"Falcon FBIF", "FALCON_FBIF_CTL2",
	 "the model keeps the memory interface's set-up as plain storage"},
	{"Falcon FBIF", "FALCON_FBIF_TRANSCFG0.TARGET",
	 "the model keeps the memory interface's set-up as plain storage"},
	{"Falcon FBIF", "FALCON_FBIF_TRANSCFG0.MEM_TYPE_PHYSICAL",
	 "the model keeps the memory interface's set-up as plain storage"},
	{"Falcon FBIF", "FALCON_FBIF_CTL.ENABLE",
	 "the model keeps the memory interface's set-up as plain storage"},
	{"Falcon FBIF", "FALCON_FBIF_CTL.ALLOW_PHYS_NO_CTX",
	 "the model keeps the memory interface's set-up as plain storage"},
};

TEST(descriptions, nv_falcon_driver_and_model_agree)
{
	expect_agreement(NV_FALCON_DESCRIPTION, mn::description, nv_falcon_one_sided);
}

const value_row nv_falcon_values[] = {
	VALUE(NV_FSP_BOOT_STATUS_COMPLETE, mn::FSP_BOOT_COMPLETE_SUCCESS),
	VALUE(NV_MEM_CLEAR_STATUS_DONE, mn::MEM_CLEAR_DONE),
	VALUE(NV_BOOT_STATUS_COMPLETE, mn::BOOT_STATUS_COMPLETE),
	VALUE(NV_FIRMWARE_REFUSED, mn::OFA_DMA_STATUS_BADF),
	VALUE(NV_DMA_ADDR_HI_SHIFT, mn::DMA_ADDR_HI_SHIFT),
	VALUE(FALCON_DMATRFBASE_SHIFT, mn::DMATRFBASE_SHIFT),
	VALUE(FALCON_DMATRFBASE1_SHIFT, mn::DMATRFBASE1_SHIFT),
	VALUE(FALCON_DMA_MAX_BLOCK, mn::DMA_MAX_BLOCK),
	VALUE(FALCON_ENGINE_RESET_ASSERT, mn::ENGINE_RESET),
	VALUE(NV_FSP_QUEUE_BASE, mn::FSP_QUEUE_EMEM_OFFSET),
	VALUE(MCTP_MSG_TYPE_VENDOR_PCI, mn::MCTP_MSGTYPE_VENDOR_PCI),
	VALUE(NV_VENDOR_NVIDIA, mn::NVDM_VENDOR_ID_NVIDIA),
	VALUE(NVDM_TYPE_FBDMA, mn::NVDM_TYPE_FBDMA),
	VALUE(NVDM_TYPE_RESPONSE, mn::NVDM_TYPE_RESPONSE),
	VALUE(NVDM_RESPONSE_TYPE_WORD, mn::RESPONSE_COMMAND_TYPE_WORD),
	VALUE(NVDM_RESPONSE_STATUS_WORD, mn::RESPONSE_STATUS_WORD),
};

TEST(descriptions, nv_falcon_values_agree)
{
	expect_same_values(nv_falcon_values);
}

} // namespace
