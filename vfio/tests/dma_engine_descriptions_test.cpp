// The drivers' description of each device (vfio/lib/drivers/NAME/NAME_regs.h)
// against the simulated device's own (sim/devices/NAME_regs.h). The two are
// written apart on purpose, from the same documentation: where they
// disagree one of them is wrong, and the row says which, as the
// documentation settles it. A row that is marked as settled but agrees
// again fails too, so that the note goes when the fix lands.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "../lib/drivers/dsa/dsa_regs.h"
#include "../lib/drivers/igb/igb_regs.h"
#include "../lib/drivers/ioat/ioat_regs.h"
#include "../lib/drivers/nv_falcon/nv_falcon_regs.h"

#include "../../sim/devices/dsa_regs.h"
#include "../../sim/devices/igb_regs.h"
#include "../../sim/devices/ioat_regs.h"
#include "../../sim/devices/nv_falcon_regs.h"

namespace {

// What both sides say of a register, a bit or a field, as numbers.
struct description {
	// For a register this is its offset. For a field it is the field's mask, and for a BITS row it
	// is whatever number was given: a bit, an opcode, a size, a shift or a struct offset. One
	// 64-bit number serves them all, so same() needs no separate case for each kind.
	uint64_t offset_or_value;
	// Counts the whole register, not one access to it: a register the driver reads as several
	// words is described with the sum of its words, because the model describes it as a single
	// wide one.
	unsigned width_bytes; // 0 for bits and fields
	// A negative value also tells show() to print only the number, since width and access mean
	// nothing for a bit or a field. The model's side can hold -2 as well, when driver_access()
	// finds no match.
	int access;           // the driver's reg_access; -1 for bits and fields
};

// One comparison in a device's table. The rows are aggregates filled by position, so the order of
// the members is part of the format: ROW, BITS and the rows written out by hand give name, driver,
// model and then, if there is one, the note. A new member in the middle would shift all of them.
struct row {
	// Points to a string literal, either spelled out in the row or made from the macro's first
	// argument, so the row owns no text.
	const char *name;
	// The driver's side comes first. Both members have the same type, so swapping them in a row
	// still compiles and still compares, but the failure message then blames the wrong side.
	description driver;
	description model;
	// Empty when both must agree; otherwise why they differ and which
	// side the documentation supports.
	const char *settled = "";
};

// The model's access types in the driver's terms. A register the device
// also sets bits of is read-write to software.
int driver_access(sim_hw_access a)
{
	// The switch has no default, so a compiler that checks enum switches can point out an access
	// type added to the model but not translated here.
	switch (a) {
	case SIM_HW_RO:
		return REG_RO;
	case SIM_HW_RW:
		return REG_RW;
	case SIM_HW_RWS:
		return REG_RW;
	// Kept apart from REG_RW because writing back a value just read would clear the bits that were
	// set, so a driver that took such a register for plain read-write would lose events.
	case SIM_HW_RW1C:
		return REG_RW1C;
	// Reading is what clears these, so a mix-up with read-only matters even though software writes
	// neither kind.
	case SIM_HW_RC:
		return REG_RC;
	case SIM_HW_WO:
		return REG_WO;
	}
	// Reached for an access type without a case above. The value differs from the -1 of bits and
	// fields, so such a register cannot pass for one of them. As it is negative too, show() prints
	// the offset alone.
	return -2;
}

// The overloads of of() bring both sides to the same form, and the argument's type picks the one
// to use, which is why ROW can take registers and fields alike. This one is for the driver's
// registers, whose width is known only through T. Pass words for a register that the driver
// declares by its first word: a 64-bit T with words = 4 gives 32 bytes.
template <typename T> description of(reg<T> r, unsigned words = 1)
{
	// The cast is needed: sizeof yields a size_t, and braces refuse to narrow the product to the
	// unsigned member.
	return {r.offset, (unsigned)sizeof(T) * words, r.access};
}
// The model stores the width with the register, so no word count is needed, but that width has to
// cover the full register for a row against a driver register of several words to agree.
description of(sim_hw_reg r)
{
	return {r.offset, r.width, driver_access(r.access)};
}
// A mask holds both position and length, so one number is enough to compare two fields. For the
// MCTP message type, bits 0-6 give 0x7f and eight bits from bit 0 give 0xff, and the row differs.
description of(reg_field f)
{
	return {f.mask(), 0, -1};
}
description of(sim_hw_field f)
{
	return {f.mask(), 0, -1};
}
// For numbers that have no register or field type on at least one side. Both sides widen to 64
// bits, so constants declared with different integer types still compare by value.
description bits(uint64_t value)
{
	return {value, 0, -1};
}

// All three parts must match. Two bits or fields have equal width and access by construction, so
// for them the value alone decides; a register with the right offset but the wrong width or access
// counts as a disagreement.
bool same(const description &a, const description &b)
{
	return a.offset_or_value == b.offset_or_value && a.width_bytes == b.width_bytes &&
	       a.access == b.access;
}

std::string show(const description &d)
{
	// The longest text is the register form: 16 hex digits, a 10-digit width and an 11-character
	// access make 63 characters with the words around them, plus the terminator. Check this again
	// when the format grows, as snprintf cuts off what does not fit.
	char text[96];
	if (d.access < 0)
		snprintf(text, sizeof(text), "0x%llx", (unsigned long long)d.offset_or_value);
	else
		snprintf(text, sizeof(text), "offset 0x%llx, %u bytes, access %d",
			 (unsigned long long)d.offset_or_value, d.width_bytes, d.access);
	// The return type makes a std::string copy of the buffer before the array goes out of scope.
	return text;
}

// Every row of a device's table: all disagreements are listed at once.
template <size_t n> void expect_agreement(const row (&rows)[n])
{
	// The table comes in as a reference to an array, so its length is deduced and an added row is
	// checked without a count to update. The loop relies on the EXPECT macros, which record a
	// failure and carry on, where an ASSERT would return at the first bad row.
	for (const row &r : rows) {
		// Looks at the first character of the note, so settled may be empty but must not be null;
		// rows that leave it out get the empty default.
		if (!*r.settled) {
			EXPECT_TRUE(same(r.driver, r.model))
				<< r.name << ": the driver says " << show(r.driver)
				<< ", the model " << show(r.model)
				<< "; settle it against the documentation";
		} else {
			// The test is turned round for a settled row. It asks only that the two sides differ
			// somewhere in offset, width or access; the note is text for the reader and is not
			// compared with anything.
			EXPECT_FALSE(same(r.driver, r.model))
				<< r.name << " agrees now: drop the note \"" << r.settled << "\"";
		}
	}
}

// Builds a row from a register or a field on each side. #d turns the first argument into the label
// as it is spelled, without expanding it, so a failure shows the driver's name for the thing. The
// ## before __VA_ARGS__ removes the comma when no note is given, which leaves settled at its
// default.
#define ROW(d, m, ...)                          \
	row                                     \
	{                                       \
#d, of(d), of(m), ##__VA_ARGS__ \
	}
// As ROW, but for plain numbers, so width and access are not compared. Commas inside offsetof(...)
// do not split the arguments because they stand within parentheses, and the label is then the
// whole expression.
#define BITS(d, m, ...)                             \
	row                                         \
	{                                           \
#d, bits(d), bits(m), ##__VA_ARGS__ \
	}

// ---- I/OAT ----
namespace mi = sim_ioat;

// No row here has a note, so the two sides must agree throughout. The IOAT_CHANNEL_MMIO_SIZE row
// sets the size of one channel's registers against the model's channel base, two different ideas
// that have to be the same number. The last rows compare the descriptor's size and member offsets,
// since the driver and the model each declare a struct of their own for the same memory.
const row ioat_rows[] = {
	ROW(IOAT_CHANCNT, mi::CHANCNT),
	ROW(IOAT_XFERCAP, mi::XFERCAP),
	ROW(IOAT_GENCTRL, mi::GENCTRL),
	ROW(IOAT_INTRCTRL, mi::INTRCTRL),
	ROW(IOAT_ATTNSTATUS, mi::ATTNSTATUS),
	ROW(IOAT_CBVER, mi::CBVER),
	ROW(IOAT_INTRDELAY, mi::INTRDELAY),
	ROW(IOAT_CS_STATUS, mi::CS_STATUS),
	ROW(IOAT_DMACAPABILITY, mi::DMACAPABILITY),
	ROW(IOAT_CHANCTRL, mi::CHANCTRL),
	ROW(IOAT_CHANCMD, mi::CHANCMD),
	ROW(IOAT_DMACOUNT, mi::DMACOUNT),
	ROW(IOAT_CHANSTS, mi::CHANSTS),
	ROW(IOAT_CHAINADDR, mi::CHAINADDR),
	ROW(IOAT_CHANCMP, mi::CHANCMP),
	ROW(IOAT_CHANERR, mi::CHANERR),
	ROW(IOAT_CHANERRMSK, mi::CHANERRMSK),
	ROW(IOAT_CFG_DMAUNCERRSTS, mi::DMAUNCERRSTS),
	ROW(IOAT_CFG_CHANERR_INT, mi::CHANERR_INT),
	BITS(IOAT_CHANNEL_MMIO_SIZE, mi::CHANNEL_BASE),
	BITS(IOAT_INTRCTRL_MASTER_INT_EN, mi::INTRCTRL_MASTER_INT_EN),
	BITS(IOAT_INTRCTRL_INT_STATUS, mi::INTRCTRL_INT_STATUS),
	BITS(IOAT_INTRCTRL_INT, mi::INTRCTRL_INT),
	BITS(IOAT_INTRCTRL_MSIX_VECTOR_CONTROL, mi::INTRCTRL_MSIX_VECTOR_CONTROL),
	BITS(IOAT_CHANCTRL_INT_REARM, mi::CHANCTRL_INT_REARM),
	BITS(IOAT_CHANCTRL_ERR_COMPLETION_EN, mi::CHANCTRL_ERR_COMPLETION_EN),
	BITS(IOAT_CHANCTRL_ANY_ERR_ABORT_EN, mi::CHANCTRL_ANY_ERR_ABORT_EN),
	BITS(IOAT_CHANCTRL_ERR_INT_EN, mi::CHANCTRL_ERR_INT_EN),
	BITS(IOAT_CHANCMD_START, mi::CHANCMD_START),
	BITS(IOAT_CHANCMD_APPEND, mi::CHANCMD_APPEND),
	BITS(IOAT_CHANCMD_SUSPEND, mi::CHANCMD_SUSPEND),
	BITS(IOAT_CHANCMD_ABORT, mi::CHANCMD_ABORT),
	BITS(IOAT_CHANCMD_RESUME, mi::CHANCMD_RESUME),
	BITS(IOAT_CHANCMD_RESET, mi::CHANCMD_RESET),
	ROW(IOAT_CHANSTS_STATUS, mi::CHANSTS_STATUS),
	BITS(IOAT_CHANSTS_COMPLETED_DESCRIPTOR.mask(), mi::CHANSTS_COMPLETED_DESCRIPTOR_ADDR),
	BITS(IOAT_CHANSTS_ACTIVE, mi::CHANSTS_ACTIVE),
	BITS(IOAT_CHANSTS_DONE, mi::CHANSTS_DONE),
	BITS(IOAT_CHANSTS_SUSPENDED, mi::CHANSTS_SUSPENDED),
	BITS(IOAT_CHANSTS_HALTED, mi::CHANSTS_HALTED),
	BITS(IOAT_CHANERR_DMA_TRANSFER_SRC_ADDR, mi::CHANERR_DMA_TRANSFER_SRC_ADDR_ERR),
	BITS(IOAT_CHANERR_DMA_TRANSFER_DEST_ADDR, mi::CHANERR_DMA_XFER_DEST_ADDR_ERR),
	BITS(IOAT_CHANERR_NEXT_DESCRIPTOR_ADDR, mi::CHANERR_NEXT_DESC_ADDR_ERR),
	BITS(IOAT_CHANERR_DESCRIPTOR, mi::CHANERR_NEXT_DESC_ALIGN_ERR),
	BITS(IOAT_CHANERR_CHAIN_ADDR_VALUE, mi::CHANERR_CHAINADDR_VALUE_ERR),
	BITS(IOAT_CHANERR_CHANCMD, mi::CHANERR_CHANCMD_ERR),
	BITS(IOAT_CHANERR_CHIPSET_UNCORRECTABLE_DATA_INTEGRITY,
	     mi::CHANERR_CHIPSET_UNCORRECTABLE_DATA_INTEGRITY_ERR),
	BITS(IOAT_CHANERR_DMA_UNCORRECTABLE_DATA_INTEGRITY,
	     mi::CHANERR_DMA_UNCORRECTABLE_DATA_INTEGRITY_ERR),
	BITS(IOAT_CHANERR_READ_DATA, mi::CHANERR_READ_DATA_ERR),
	BITS(IOAT_CHANERR_WRITE_DATA, mi::CHANERR_WRITE_DATA_ERR),
	BITS(IOAT_CHANERR_DESCRIPTOR_CONTROL, mi::CHANERR_CONTROL_ERR),
	BITS(IOAT_CHANERR_DESCRIPTOR_LENGTH, mi::CHANERR_LENGTH_ERR),
	BITS(IOAT_CHANERR_COMPLETION_ADDR, mi::CHANERR_COMPLETION_ADDR_ERR),
	BITS(IOAT_CHANERR_INT_CONFIGURATION, mi::CHANERR_INT_CONFIGURATION_ERR),
	BITS(IOAT_DESC_CTL_INT_EN, mi::DESC_CTL_INT_GN),
	BITS(IOAT_DESC_CTL_SRC_SNOOP_DISABLE, mi::DESC_CTL_SRC_SN),
	BITS(IOAT_DESC_CTL_DEST_SNOOP_DISABLE, mi::DESC_CTL_DST_SN),
	BITS(IOAT_DESC_CTL_COMPLETION_WRITE, mi::DESC_CTL_COMPL_WRITE),
	BITS(IOAT_DESC_CTL_FENCE, mi::DESC_CTL_FENCE),
	BITS(sizeof(ioat_dma_descriptor), sizeof(mi::dma_descriptor)),
	BITS(offsetof(ioat_dma_descriptor, control), offsetof(mi::dma_descriptor, ctl)),
	BITS(offsetof(ioat_dma_descriptor, src_addr), offsetof(mi::dma_descriptor, src_addr)),
	BITS(offsetof(ioat_dma_descriptor, dst_addr), offsetof(mi::dma_descriptor, dst_addr)),
	BITS(offsetof(ioat_dma_descriptor, next), offsetof(mi::dma_descriptor, next)),
};

TEST(descriptions, ioat_driver_and_model_agree)
{
	expect_agreement(ioat_rows);
}

// ---- DSA ----
namespace md = sim_dsa;

// Shared by the four rows it names. By its account the driver's width is 4 bytes and the model's
// 8, which is enough to make each row differ. Once the model changes, each of the four fails
// separately and has to lose the note.
const char dsa_general_width[] =
	"Intel's DSA architecture document makes GENCFG, GENCTRL, GENSTS and INTCAUSE 32-bit registers, 8 bytes apart; the model gives them 64 bits";

// Registers of several words are written out by hand because ROW has no place for the word count.
// Where the driver has a typed object and the model a bare constant, the row passes .mask() or
// .offset to BITS. For the three GRPCFG rows this means that only the offset is checked, not the
// width or the access. The WQCFG rows ending in _WORD compare word numbers, not byte offsets.
const row dsa_rows[] = {
	ROW(DSA_VERSION, md::VERSION),
	ROW(DSA_GENCAP, md::GENCAP),
	ROW(DSA_WQCAP, md::WQCAP),
	ROW(DSA_GRPCAP, md::GRPCAP),
	ROW(DSA_ENGCAP, md::ENGCAP),
	row {"DSA_OPCAP", of(DSA_OPCAP, DSA_OPCAP_WORDS), of(md::OPCAP)},
	row {"DSA_TABLE_OFFSETS", of(DSA_TABLE_OFFSETS, DSA_TABLE_OFFSETS_WORDS), of(md::OFFSETS)},
	ROW(DSA_GENCFG, md::GENCFG, dsa_general_width),
	ROW(DSA_GENCTRL, md::GENCTRL, dsa_general_width),
	ROW(DSA_GENSTATUS, md::GENSTS, dsa_general_width),
	ROW(DSA_INTCAUSE, md::INTCAUSE, dsa_general_width),
	ROW(DSA_CMD, md::CMD),
	ROW(DSA_CMDSTS, md::CMDSTS),
	ROW(DSA_CMDCAP, md::CMDCAP),
	row {"DSA_SWERR", of(DSA_SWERR, DSA_SWERR_WORDS), of(md::SWERROR)},
	BITS(DSA_GENCAP_BLOCK_ON_FAULT, md::GENCAP_BLOCK_ON_FAULT),
	BITS(DSA_GENCAP_OVERLAPPING_COPY, md::GENCAP_OVERLAP_COPY),
	BITS(DSA_GENCAP_CACHE_CONTROL_MEMORY, md::GENCAP_CACHE_CONTROL_MEM),
	BITS(DSA_GENCAP_CACHE_CONTROL_CACHE_FLUSH, md::GENCAP_CACHE_CONTROL_CACHE),
	BITS(DSA_GENCAP_COMMAND_CAP, md::GENCAP_CMD_CAP),
	ROW(DSA_GENCAP_MAX_TRANSFER_SHIFT, md::GENCAP_MAX_XFER_SHIFT),
	ROW(DSA_GENCAP_MAX_BATCH_SHIFT, md::GENCAP_MAX_BATCH_SHIFT),
	BITS(DSA_GENCAP_CONFIGURATION_SUPPORT, md::GENCAP_CONFIG_EN),
	ROW(DSA_WQCAP_TOTAL_WQ_SIZE, md::WQCAP_TOTAL_WQ_SIZE),
	ROW(DSA_WQCAP_NUM_WQS, md::WQCAP_NUM_WQS),
	ROW(DSA_WQCAP_WQCFG_SIZE, md::WQCAP_WQCFG_SIZE),
	BITS(DSA_WQCAP_SHARED_MODE, md::WQCAP_SHARED_MODE),
	BITS(DSA_WQCAP_DEDICATED_MODE, md::WQCAP_DEDICATED_MODE),
	BITS(DSA_WQCAP_WQ_ATS_SUPPORT, md::WQCAP_WQ_ATS_SUPPORT),
	BITS(DSA_WQCAP_PRIORITY_SUPPORT, md::WQCAP_PRIORITY),
	ROW(DSA_GRPCAP_NUM_GROUPS, md::GRPCAP_NUM_GROUPS),
	ROW(DSA_ENGCAP_NUM_ENGINES, md::ENGCAP_NUM_ENGINES),
	ROW(DSA_TABLE_OFFSETS_GRPCFG, md::OFFSETS_GRPCFG),
	ROW(DSA_TABLE_OFFSETS_WQCFG, md::OFFSETS_WQCFG),
	ROW(DSA_TABLE_OFFSETS_MSIX_PERM, md::OFFSETS_MSIX_PERM),
	BITS(DSA_TABLE_OFFSET_UNIT, md::OFFSETS_UNIT),
	BITS(DSA_GENCTRL_SWERR_INT_EN, md::GENCTRL_SOFTERR_INT_EN),
	ROW(DSA_GENSTATUS_STATE, md::GENSTS_STATE),
	ROW(DSA_CMD_OPERAND, md::CMD_OPERAND),
	ROW(DSA_CMD_CODE, md::CMD_CODE),
	BITS(DSA_CMD_REQUEST_COMPLETION_INTERRUPT, md::CMD_INT_REQ),
	BITS(DSA_CMD_ENABLE_DEVICE, md::CMD_ENABLE_DEVICE),
	BITS(DSA_CMD_DISABLE_DEVICE, md::CMD_DISABLE_DEVICE),
	BITS(DSA_CMD_DRAIN_ALL, md::CMD_DRAIN_ALL),
	BITS(DSA_CMD_ABORT_ALL, md::CMD_ABORT_ALL),
	BITS(DSA_CMD_RESET_DEVICE, md::CMD_RESET_DEVICE),
	BITS(DSA_CMD_ENABLE_WQ, md::CMD_ENABLE_WQ),
	BITS(DSA_CMD_DISABLE_WQ, md::CMD_DISABLE_WQ),
	BITS(DSA_CMD_DRAIN_WQ, md::CMD_DRAIN_WQ),
	BITS(DSA_CMD_ABORT_WQ, md::CMD_ABORT_WQ),
	BITS(DSA_CMD_RESET_WQ, md::CMD_RESET_WQ),
	BITS(DSA_CMD_DRAIN_PASID, md::CMD_DRAIN_PASID),
	BITS(DSA_CMD_ABORT_PASID, md::CMD_ABORT_PASID),
	BITS(DSA_CMD_REQUEST_INT_HANDLE, md::CMD_REQUEST_INT_HANDLE),
	BITS(DSA_CMD_RELEASE_INT_HANDLE, md::CMD_RELEASE_INT_HANDLE),
	ROW(DSA_CMDSTS_ERROR, md::CMDSTS_ERR),
	BITS(DSA_CMDSTS_ACTIVE, md::CMDSTS_ACTIVE),
	BITS(DSA_SWERR_VALID.mask(), md::SWERR_VALID),
	BITS(DSA_SWERR_OVERFLOW.mask(), md::SWERR_OVERFLOW),
	BITS(DSA_SWERR_DESC_VALID.mask(), md::SWERR_DESC_VALID),
	BITS(DSA_SWERR_WQ_IDX_VALID.mask(), md::SWERR_WQ_IDX_VALID),
	BITS(DSA_SWERR_BATCH.mask(), md::SWERR_BATCH),
	BITS(DSA_SWERR_FAULT_RW.mask(), md::SWERR_FAULT_RW),
	BITS(DSA_SWERR_PRIV.mask(), md::SWERR_PRIV),
	ROW(DSA_SWERR_ERROR, md::SWERR_ERROR),
	ROW(DSA_SWERR_WQ_IDX, md::SWERR_WQ_IDX),
	ROW(DSA_SWERR_OPERATION, md::SWERR_OPERATION),
	ROW(DSA_SWERR_PASID, md::SWERR_PASID),
	ROW(DSA_SWERR_BATCH_IDX, md::SWERR_BATCH_IDX),
	ROW(DSA_SWERR_INVALID_FLAGS, md::SWERR_INVALID_FLAGS),
	BITS(DSA_GRPCFG_SIZE, md::GRPCFG_SIZE),
	BITS(DSA_GRPCFG_WQS.offset, md::GRPCFG_WQS),
	BITS(DSA_GRPCFG_ENGINES.offset, md::GRPCFG_ENGINES),
	BITS(DSA_GRPCFG_FLAGS.offset, md::GRPCFG_FLAGS),
	BITS(DSA_WQCFG_SIZE_WORD, md::WQCFG_SIZE_WORD),
	BITS(DSA_WQCFG_MODE_WORD, md::WQCFG_MODE_WORD),
	BITS(DSA_WQCFG_MAX_WORD, md::WQCFG_SHIFTS_WORD),
	BITS(DSA_WQCFG_STATE_WORD, md::WQCFG_STATE_WORD),
	BITS(DSA_WQCFG_OPCONFIG_WORD, md::WQCFG_OP_CONFIG_WORD),
	ROW(DSA_WQCFG_WQ_SIZE, md::WQCFG_WQ_SIZE),
	BITS(DSA_WQCFG_MODE_DEDICATED, md::WQCFG_MODE_DEDICATED),
	BITS(DSA_WQCFG_BLOCK_ON_FAULT, md::WQCFG_BOF_EN),
	BITS(DSA_WQCFG_WQ_ATS_DISABLE, md::WQCFG_WQ_ATS_DISABLE),
	ROW(DSA_WQCFG_PRIORITY, md::WQCFG_PRIORITY),
	ROW(DSA_WQCFG_MAX_TRANSFER_SHIFT, md::WQCFG_MAX_XFER_SHIFT),
	ROW(DSA_WQCFG_MAX_BATCH_SHIFT, md::WQCFG_MAX_BATCH_SHIFT),
	ROW(DSA_WQCFG_STATE, md::WQCFG_WQ_STATE),
	BITS(DSA_DESC_PRIV, md::DESC_PRIV),
	ROW(DSA_DESC_PASID, md::DESC_PASID),
	BITS(DSA_FLAG_FENCE, md::DESC_FLAG_FENCE),
	BITS(DSA_FLAG_BLOCK_ON_FAULT, md::DESC_FLAG_BOF),
	BITS(DSA_FLAG_CRAV, md::DESC_FLAG_CRAV),
	BITS(DSA_FLAG_RCR, md::DESC_FLAG_RCR),
	BITS(DSA_FLAG_RCI, md::DESC_FLAG_RCI),
	BITS(DSA_OP_NOOP, md::OPCODE_NOOP),
	BITS(DSA_OP_BATCH, md::OPCODE_BATCH),
	BITS(DSA_OP_DRAIN, md::OPCODE_DRAIN),
	BITS(DSA_OP_MEMMOVE, md::OPCODE_MEMMOVE),
	BITS(DSA_OP_MEMFILL, md::OPCODE_MEMFILL),
	BITS(DSA_COMP_NONE, md::COMP_NONE),
	BITS(DSA_COMP_SUCCESS, md::COMP_SUCCESS),
	BITS(DSA_COMP_SUCCESS_PRED, md::COMP_SUCCESS_PRED),
	BITS(DSA_COMP_PAGE_FAULT_NOBOF, md::COMP_PAGE_FAULT_NOBOF),
	BITS(DSA_COMP_PAGE_FAULT_IR, md::COMP_PAGE_FAULT_IR),
	BITS(DSA_COMP_BATCH_FAIL, md::COMP_BATCH_FAIL),
	BITS(DSA_COMP_BATCH_PAGE_FAULT, md::COMP_BATCH_PAGE_FAULT),
	BITS(DSA_COMP_UNSUPPORTED_OPCODE, md::COMP_BAD_OPCODE),
	BITS(DSA_COMP_INVALID_FLAGS, md::COMP_INVALID_FLAGS),
	BITS(DSA_COMP_NOZERO_RESERVE, md::COMP_NOZERO_RESERVE),
	BITS(DSA_COMP_XFER_SIZE_INVALID, md::COMP_XFER_ERANGE),
	BITS(DSA_COMP_BATCH_COUNT_INVALID, md::COMP_DESC_CNT_ERANGE),
	BITS(DSA_COMP_STATUS_WRITE, md::COMP_STATUS_WRITE),
	BITS(sizeof(dsa_hw_desc), sizeof(md::hw_desc)),
	BITS(offsetof(dsa_hw_desc, flags), offsetof(md::hw_desc, flags)),
	BITS(offsetof(dsa_hw_desc, opcode), offsetof(md::hw_desc, opcode)),
	BITS(offsetof(dsa_hw_desc, completion_addr), offsetof(md::hw_desc, completion_addr)),
	BITS(offsetof(dsa_hw_desc, src_addr), offsetof(md::hw_desc, src_addr)),
	BITS(offsetof(dsa_hw_desc, dst_addr), offsetof(md::hw_desc, dst_addr)),
	BITS(offsetof(dsa_hw_desc, xfer_size), offsetof(md::hw_desc, xfer_size)),
	BITS(offsetof(dsa_hw_desc, int_handle), offsetof(md::hw_desc, int_handle)),
	BITS(sizeof(dsa_completion_record), sizeof(md::completion_record)),
	BITS(offsetof(dsa_completion_record, bytes_completed),
	     offsetof(md::completion_record, bytes_completed)),
	BITS(offsetof(dsa_completion_record, fault_addr),
	     offsetof(md::completion_record, fault_addr)),
};

// Passes only while the four rows with dsa_general_width still differ and all the others agree.
TEST(descriptions, dsa_driver_and_model_agree)
{
	expect_agreement(dsa_rows);
}

// ---- igb ----
namespace mg = sim_igb;

// The queue rows move the driver's alias by the distance between the two blocks, taken once: alias
// + x + (queue 0 - alias) is queue 0 + x, the offset the model uses. The four block bases have
// rows of their own, which helps tell a wrong base from a wrong register. make() puts a raw field
// value into its bit position where the model's constant is already shifted. Both descriptor
// structs are held to the one DESC_SIZE, so they must also equal each other in size.
const row igb_rows[] = {
	ROW(IGB_CTRL, mg::CTRL),
	ROW(IGB_STATUS, mg::STATUS),
	ROW(IGB_EECD, mg::EECD,
	    "the 82576 datasheet has EECD read-write (its EEPROM access bits); the model "
	    "implements only the read-only ones and calls it read only"),
	ROW(IGB_CTRL_EXT, mg::CTRL_EXT),
	ROW(IGB_MDIC, mg::MDIC),
	ROW(IGB_ICR, mg::ICR),
	ROW(IGB_ICS, mg::ICS),
	ROW(IGB_IMS, mg::IMS),
	ROW(IGB_IMC, mg::IMC),
	ROW(IGB_RCTL, mg::RCTL),
	ROW(IGB_TCTL, mg::TCTL),
	ROW(IGB_GPIE, mg::GPIE),
	ROW(IGB_EICS, mg::EICS),
	ROW(IGB_EIMS, mg::EIMS),
	ROW(IGB_EIMC, mg::EIMC),
	ROW(IGB_EIAC, mg::EIAC),
	ROW(IGB_EIAM, mg::EIAM),
	ROW(IGB_EICR, mg::EICR),
	ROW(IGB_IVAR0, mg::IVAR0),
	ROW(IGB_RAL0, mg::RAL0),
	ROW(IGB_RAH0, mg::RAH0),
	ROW(IGB_GCR, mg::GCR),
	// Queue 0 at its own block: the driver uses the aliases older
	// controllers had, at the same offsets within the block.
	BITS(IGB_RX_QUEUE0, mg::RX_QUEUE_BASE),
	BITS(IGB_TX_QUEUE0, mg::TX_QUEUE_BASE),
	BITS(IGB_QUEUE0_ALIAS_RX, mg::RX_LEGACY_BASE),
	BITS(IGB_QUEUE0_ALIAS_TX, mg::TX_LEGACY_BASE),
	row {"IGB_RDBAL", of(IGB_RDBAL.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)), of(mg::RDBAL0)},
	row {"IGB_RDBAH", of(IGB_RDBAH.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)), of(mg::RDBAH0)},
	row {"IGB_RDLEN", of(IGB_RDLEN.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)), of(mg::RDLEN0)},
	row {"IGB_SRRCTL", of(IGB_SRRCTL.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)),
	     of(mg::SRRCTL0)},
	row {"IGB_RDH", of(IGB_RDH.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)), of(mg::RDH0)},
	row {"IGB_RDT", of(IGB_RDT.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)), of(mg::RDT0)},
	row {"IGB_RXDCTL", of(IGB_RXDCTL.at(1, IGB_RX_QUEUE0 - IGB_QUEUE0_ALIAS_RX)),
	     of(mg::RXDCTL0)},
	row {"IGB_TDBAL", of(IGB_TDBAL.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)), of(mg::TDBAL0)},
	row {"IGB_TDBAH", of(IGB_TDBAH.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)), of(mg::TDBAH0)},
	row {"IGB_TDLEN", of(IGB_TDLEN.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)), of(mg::TDLEN0)},
	row {"IGB_TDH", of(IGB_TDH.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)), of(mg::TDH0)},
	row {"IGB_TDT", of(IGB_TDT.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)), of(mg::TDT0)},
	row {"IGB_TXDCTL", of(IGB_TXDCTL.at(1, IGB_TX_QUEUE0 - IGB_QUEUE0_ALIAS_TX)),
	     of(mg::TXDCTL0)},
	BITS(IGB_CTRL_FD, mg::CTRL_FD),
	BITS(IGB_CTRL_SLU, mg::CTRL_SLU),
	ROW(IGB_CTRL_SPEED, mg::CTRL_SPEED),
	BITS(IGB_CTRL_SPEED.make(IGB_CTRL_SPEED_1000), mg::CTRL_SPEED_1000),
	BITS(IGB_CTRL_FRCSPD, mg::CTRL_FRCSPD),
	BITS(IGB_CTRL_FRCDPLX, mg::CTRL_FRCDPLX),
	BITS(IGB_CTRL_RST, mg::CTRL_RST),
	BITS(IGB_CTRL_PHY_RST, mg::CTRL_PHY_RST),
	BITS(IGB_STATUS_FD, mg::STATUS_FD),
	BITS(IGB_STATUS_LU, mg::STATUS_LU),
	ROW(IGB_STATUS_SPEED, mg::STATUS_SPEED),
	BITS(IGB_EECD_PRES, mg::EECD_PRES),
	BITS(IGB_EECD_AUTO_RD, mg::EECD_AUTO_RD),
	ROW(IGB_CTRL_EXT_LINK_MODE, mg::CTRL_EXT_LINK_MODE),
	BITS(IGB_CTRL_EXT_DRV_LOAD, mg::CTRL_EXT_DRV_LOAD),
	ROW(IGB_MDIC_DATA, mg::MDIC_DATA),
	ROW(IGB_MDIC_REGADD, mg::MDIC_REGADD),
	ROW(IGB_MDIC_PHYADD, mg::MDIC_PHYADD),
	ROW(IGB_MDIC_OP, mg::MDIC_OP),
	BITS(IGB_MDIC_OP_WRITE, mg::MDIC_OP_WRITE),
	BITS(IGB_MDIC_OP_READ, mg::MDIC_OP_READ),
	BITS(IGB_MDIC_READY, mg::MDIC_READY),
	BITS(IGB_MDIC_INT_EN, mg::MDIC_INT_EN),
	BITS(IGB_MDIC_ERROR, mg::MDIC_ERROR),
	BITS(IGB_RCTL_EN, mg::RCTL_EN),
	BITS(IGB_RCTL_SBP, mg::RCTL_SBP),
	BITS(IGB_RCTL_UPE, mg::RCTL_UPE),
	BITS(IGB_RCTL_MPE, mg::RCTL_MPE),
	BITS(IGB_RCTL_LPE, mg::RCTL_LPE),
	ROW(IGB_RCTL_LBM, mg::RCTL_LBM),
	BITS(IGB_RCTL_LBM.make(IGB_RCTL_LBM_MAC), mg::RCTL_LBM_MAC),
	BITS(IGB_RCTL_BAM, mg::RCTL_BAM),
	BITS(IGB_RCTL_SECRC, mg::RCTL_SECRC),
	BITS(IGB_TCTL_EN, mg::TCTL_EN),
	BITS(IGB_TCTL_PSP, mg::TCTL_PSP),
	BITS(IGB_XDCTL_ENABLE, mg::XDCTL_ENABLE),
	ROW(IGB_SRRCTL_BSIZEPACKET, mg::SRRCTL_BSIZEPACKET),
	ROW(IGB_SRRCTL_DESCTYPE, mg::SRRCTL_DESCTYPE),
	BITS(IGB_SRRCTL_DESCTYPE_LEGACY, mg::SRRCTL_DESCTYPE_LEGACY),
	BITS(IGB_SRRCTL_DESCTYPE_ADV_ONEBUF, mg::SRRCTL_DESCTYPE_ADV_ONEBUF),
	BITS(IGB_GPIE_MULTIPLE_MSIX, mg::GPIE_MULTIPLE_MSIX),
	BITS(IGB_GPIE_EIAME, mg::GPIE_EIAME),
	BITS(IGB_GPIE_PBA, mg::GPIE_PBA),
	ROW(IGB_IVAR0_RX0_VECTOR, mg::IVAR_RX0_ALLOC),
	BITS(IGB_IVAR0_RX0_VALID, mg::IVAR_VALID),
	ROW(IGB_TXD_DTALEN, mg::TXD_LENGTH),
	ROW(IGB_TXD_DTYP, mg::TXD_DTYP),
	BITS(IGB_TXD_DTYP_DATA, mg::TXD_DTYP_DATA),
	BITS(IGB_TXD_CMD_EOP, mg::TXD_CMD_EOP),
	BITS(IGB_TXD_CMD_IFCS, mg::TXD_CMD_IFCS),
	BITS(IGB_TXD_CMD_RS, mg::TXD_CMD_RS),
	BITS(IGB_TXD_CMD_DEXT, mg::TXD_CMD_DEXT),
	ROW(IGB_TXD_PAYLEN, mg::TXD_PAYLEN),
	BITS(IGB_TXD_STAT_DD, mg::TXD_STAT_DD),
	BITS(IGB_RXD_STAT_DD, mg::RXD_STAT_DD),
	BITS(IGB_RXD_STAT_EOP, mg::RXD_STAT_EOP),
	BITS(sizeof(igb_tx_desc), mg::DESC_SIZE),
	BITS(sizeof(igb_rx_desc), mg::DESC_SIZE),
	BITS(IGB_PHY_ADDRESS, mg::PHY_ADDR),
};

// IGB_EECD is the one row expected to differ, by its access type; making the model's register
// read-write would make this fail until the note is removed.
TEST(descriptions, igb_driver_and_model_agree)
{
	expect_agreement(igb_rows);
}

// ---- NVIDIA Falcon ----
namespace mn = sim_nv_falcon;

// The pairs are matched by hand and the names often differ, as with FALCON_BOOT_FAULT and
// FALCON_HWCFG_STATUS. A failure prints only the driver's name, so look here for the model's. The
// rows cover the chip's registers as well as the message headers and the word positions in a
// reply, which both sides have to read alike for a command to be understood.
const row nv_falcon_rows[] = {
	ROW(NV_PMC_BOOT_0, mn::PMC_BOOT_0),
	ROW(NV_PMC_ENABLE, mn::PMC_ENABLE),
	ROW(NV_FSP_BOOT_STATUS, mn::THERM_I2CS_SCRATCH_FSP_BOOT_COMPLETE),
	ROW(NV_MEM_CLEAR_STATUS, mn::PFB_MEM_CLEAR_STATUS),
	ROW(NV_DMA_ADDR_HI, mn::PFB_DMA_ADDR_HI),
	ROW(NV_BOOT_STATUS, mn::PGC6_BOOT_STATUS),
	ROW(NV_OFA_DMA_STATUS, mn::FSP_OFA_DMA_STATUS),
	ROW(NV_FSP_EMEMC, mn::FSP_EMEMC),
	ROW(NV_FSP_EMEMD, mn::FSP_EMEMD),
	ROW(NV_FSP_QUEUE_HEAD, mn::FSP_QUEUE_HEAD),
	ROW(NV_FSP_QUEUE_TAIL, mn::FSP_QUEUE_TAIL),
	ROW(NV_FSP_MSGQ_HEAD, mn::FSP_MSGQ_HEAD),
	ROW(NV_FSP_MSGQ_TAIL, mn::FSP_MSGQ_TAIL),
	ROW(NV_PMC_BOOT_0_ARCHITECTURE, mn::PMC_BOOT_0_ARCHITECTURE),
	ROW(NV_PMC_BOOT_0_IMPLEMENTATION, mn::PMC_BOOT_0_IMPLEMENTATION),
	BITS(NV_FSP_BOOT_STATUS_COMPLETE, mn::FSP_BOOT_COMPLETE_SUCCESS),
	BITS(NV_MEM_CLEAR_STATUS_DONE, mn::MEM_CLEAR_DONE),
	BITS(NV_BOOT_STATUS_COMPLETE, mn::BOOT_STATUS_COMPLETE),
	ROW(NV_OFA_DMA_STATUS_MARKER, mn::OFA_DMA_STATUS_ERROR),
	BITS(NV_FIRMWARE_REFUSED, mn::OFA_DMA_STATUS_BADF),
	BITS(NV_DMA_ADDR_HI_SHIFT, mn::DMA_ADDR_HI_SHIFT),
	ROW(FALCON_DMACTL, mn::FALCON_DMACTL),
	ROW(FALCON_DMATRFBASE, mn::FALCON_DMATRFBASE),
	ROW(FALCON_DMATRFMOFFS, mn::FALCON_DMATRFMOFFS),
	ROW(FALCON_DMATRFCMD, mn::FALCON_DMATRFCMD),
	ROW(FALCON_DMATRFFBOFFS, mn::FALCON_DMATRFFBOFFS),
	ROW(FALCON_DMATRFBASE1, mn::FALCON_DMATRFBASE1),
	ROW(FALCON_ENGINE, mn::FALCON_ENGINE),
	ROW(FALCON_BOOT_FAULT, mn::FALCON_HWCFG_STATUS),
	ROW(FALCON_SCRUB_CTRL, mn::FALCON_SCRUB_CTRL),
	BITS(FALCON_DMACTL_REQUIRE_CTX, mn::DMACTL_REQUIRE_CTX),
	BITS(FALCON_DMACTL_DMEM_SCRUBBING, mn::DMACTL_DMEM_SCRUBBING),
	BITS(FALCON_DMACTL_IMEM_SCRUBBING, mn::DMACTL_IMEM_SCRUBBING),
	BITS(FALCON_DMATRFCMD_IDLE, mn::DMATRFCMD_IDLE),
	BITS(FALCON_DMATRFCMD_WRITE, mn::DMATRFCMD_WRITE),
	ROW(FALCON_DMATRFCMD_SIZE, mn::DMATRFCMD_SIZE),
	BITS(FALCON_DMATRFBASE_SHIFT, mn::DMATRFBASE_SHIFT),
	BITS(FALCON_DMATRFBASE1_SHIFT, mn::DMATRFBASE1_SHIFT),
	BITS(FALCON_DMATRFBASE1_ADDR.mask(), mn::DMATRFBASE1_MASK),
	BITS(FALCON_DMATRFFBOFFS_LOW.mask(), mn::DMATRFFBOFFS_MASK),
	BITS(FALCON_DMA_MAX_BLOCK, mn::DMA_MAX_BLOCK),
	BITS(FALCON_ENGINE_RESET_ASSERT, mn::ENGINE_RESET),
	ROW(NV_FSP_EMEMC_OFFSET, mn::EMEMC_OFFSET),
	BITS(NV_FSP_EMEMC_AINCW, mn::EMEMC_AINCW),
	BITS(NV_FSP_EMEMC_AINCR, mn::EMEMC_AINCR),
	BITS(NV_FSP_QUEUE_BASE, mn::FSP_QUEUE_EMEM_OFFSET),
	BITS(MCTP_HEADER_SOM, mn::MCTP_HEADER_SOM),
	BITS(MCTP_HEADER_EOM, mn::MCTP_HEADER_EOM),
	ROW(MCTP_MSG_TYPE, mn::NVDM_MSGTYPE,
	    "the MCTP base standard (DMTF DSP0236) puts the message type in bits 0-6 and the "
	    "integrity check flag in bit 7; the model reads 8 bits of type"),
	ROW(MCTP_MSG_VENDOR_ID, mn::NVDM_VENDOR_ID),
	ROW(NVDM_TYPE, mn::NVDM_TYPE),
	BITS(MCTP_MSG_TYPE_VENDOR_PCI, mn::MCTP_MSGTYPE_VENDOR_PCI),
	BITS(NV_VENDOR_NVIDIA, mn::NVDM_VENDOR_ID_NVIDIA),
	BITS(NVDM_TYPE_FBDMA, mn::NVDM_TYPE_FBDMA),
	BITS(NVDM_TYPE_RESPONSE, mn::NVDM_TYPE_RESPONSE),
	BITS(NVDM_RESPONSE_TYPE_WORD, mn::RESPONSE_COMMAND_TYPE_WORD),
	BITS(NVDM_RESPONSE_STATUS_WORD, mn::RESPONSE_STATUS_WORD),
};

// MCTP_MSG_TYPE is the only settled row. It concerns the field's length alone; the value for a PCI
// vendor message has its own row and must agree.
TEST(descriptions, nv_falcon_driver_and_model_agree)
{
	expect_agreement(nv_falcon_rows);
}

} // namespace
