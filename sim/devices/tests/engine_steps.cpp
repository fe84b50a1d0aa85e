// Brings one simulated DMA engine up and makes one copy through it, step
// by step from the driver's register description (not through the
// driver), so that a test can leave one step out, or do it wrong, and see
// whether the copy still arrives.
//
//	engine_steps BDF [STEP]
//
// STEP names the step to leave out or to get wrong, or a way of making the
// copy that should arrive all the same (a fill of the source's pattern:
// the source then repeats its first 8 bytes); the kind's table below lists
// them, and an unknown one is a bad command line (exit 2).
// Prints "copy arrived", "copy did not arrive" or "copy arrived and wrote
// past its end" (judged by comparing the destination, and the bytes after
// it, with the source), then one line of the device's state after the
// copy (kind by kind: where its queues stand, its error and status
// registers), all of it the same from run to run.
//
// The memory the device sees is one mapping at a fixed IOVA, so that the
// addresses the models name in their lines are fixed too, and IOVA 0 is
// never mapped: a device sent there by a missing address faults.
#include <linux/mii.h>
#include <linux/pci_regs.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <span>
#include <string_view>

#include "../../../vfio/lib/drivers/dsa/dsa_regs.h"
#include "../../../vfio/lib/drivers/igb/igb_regs.h"
#include "../../../vfio/lib/drivers/ioat/ioat_regs.h"
#include "../../../vfio/lib/drivers/mmio.h"
#include "../../../vfio/lib/drivers/nv_falcon/nv_falcon_regs.h"
#include "libvfio/libvfio.h"

namespace {

constexpr int exit_usage = 2;

// The memory the device sees, and where things live in it.
constexpr uint64_t mem_iova = 0x40000000;
constexpr uint64_t mem_size = 1 << 20;
constexpr uint64_t src_at = 0, dst_at = 0x1000, guard_size = 64;
constexpr uint64_t tx_ring_at = 0x10000, rx_ring_at = 0x20000, desc_at = 0x30000,
		   completion_at = 0x30040, null_desc_at = 0x30080;
constexpr uint64_t copy_size = 256;

// How long the device gets to finish or refuse what it was offered. The
// engines finish their work 20 us after the doorbell by default, and at
// most 20 ms after it in the cases that slow an engine down on purpose,
// so a look after this long sees the outcome, however late the look.
constexpr uint64_t settle_ns = 100'000'000;
// Bounds of the bring-up's own polls (a reset, the Falcon's scrubbing).
constexpr uint64_t setup_poll_ns = 2'000'000'000;

struct probe {
	vfio_pci_device *device;
	void *bar0;
	char *mem;
	std::string_view step; // to leave out or do wrong; empty for none

	bool without(std::string_view name) const { return step == name; }
	uint64_t iova(uint64_t at) const { return mem_iova + at; }
};

uint64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1'000'000'000ull + t.tv_nsec;
}

// Polls until done() holds or limit_ns have passed, then asks once more:
// done() reads a device register or is preceded by a read of one, so the
// last look comes after the work was due.
template <typename F> bool poll(F done, uint64_t limit_ns)
{
	for (uint64_t start = now_ns(); now_ns() - start < limit_ns;)
		if (done())
			return true;
	return done();
}

bool copy_arrived(const probe &p)
{
	asm volatile("" ::: "memory"); // the device writes behind the compiler's back
	return !memcmp(p.mem + src_at, p.mem + dst_at, copy_size);
}

void pci_command(const probe &p)
{
	uint16_t command = PCI_COMMAND_MEMORY;
	if (!p.without("bus_master"))
		command |= PCI_COMMAND_MASTER;
	vfio_pci_config_writew(p.device, PCI_COMMAND, command);
}

// ---- igb: one frame from the transmit ring looped back by the MAC ----

constexpr std::string_view igb_steps[] = {
	"bus_master",     // bus mastering left off
	"phy_loopback",   // the PHY not put into loopback (the forced link suffices)
	"link_force",     // speed and duplex not forced (the PHY's loopback suffices)
	"loopback_link",  // neither: the MAC's link left to the PHY and what it links to
	"wire",           // no loopback at all (PHY, forced link, MAC): the frame goes out
	"set_link_up",    // CTRL.SLU clear, the PHY in loopback
	"tx_len_short",   // a transmit ring of 64 bytes, less than the 128 the ring needs
	"tx_len_late",    // the transmit ring's length written after its queue is enabled
	"tx_enable",      // the transmit queue not enabled
	"rx_ring",        // no receive ring base or length
	"rx_len_late",    // the receive ring's length written after its queue is enabled
	"rx_enable",      // the receive queue not enabled
	"mac_loopback",   // RCTL's loopback mode left clear: the frame goes to the wire
	"receive_enable", // RCTL.EN clear
	"promiscuous",    // no unicast promiscuous mode: the frame is not for our address
	"strip_crc",      // the CRC not stripped: 4 bytes more arrive
	"transmit_enable",
	"end_of_packet", // the descriptor without EOP: the frame never ends
	"rx_tail",       // the receive tail not moved: no descriptor for the frame
	"tx_tail",       // the transmit tail not moved: nothing offered
	"tx_queue_1",    // the frame sent on transmit queue 1 instead of 0, all the same
};

// The queues' legacy blocks (queues 0-3), one after the other.
constexpr uint64_t igb_legacy_queue_stride = 0x100;
// The queues' causes, routed through IVAR to EICR bits the probe reads
// back: EIMS stays clear, so they raise no interrupt and stay set.
constexpr uint32_t igb_rx_vector = 0, igb_tx_vector = 1;
constexpr unsigned igb_ivar_tx_shift = 8; // transmit queue N's byte of IVAR N

constexpr uint32_t igb_ring_bytes = 8 * sizeof(igb_tx_desc);
constexpr uint32_t igb_short_ring_bytes = 4 * sizeof(igb_tx_desc);

void igb_write(const probe &p, igb_reg r, uint32_t value)
{
	mmio_write(p.bar0, r, value);
}

bool igb_phy_write(const probe &p, uint32_t phy_reg, uint16_t value)
{
	igb_write(p, IGB_MDIC,
		  (uint32_t)(IGB_MDIC_OP.make(IGB_MDIC_OP_WRITE) |
			     IGB_MDIC_PHYADD.make(IGB_PHY_ADDRESS) | IGB_MDIC_REGADD.make(phy_reg) |
			     IGB_MDIC_DATA.make(value)));
	uint32_t mdic = 0;
	poll([&] { return (mdic = mmio_read(p.bar0, IGB_MDIC)) & IGB_MDIC_READY; }, setup_poll_ns);
	return (mdic & IGB_MDIC_READY) && !(mdic & IGB_MDIC_ERROR);
}

// The transmit queue the frame goes through.
unsigned igb_tx_queue(const probe &p)
{
	return p.without("tx_queue_1") ? 1 : 0;
}

// A register of that queue, through its legacy block.
igb_reg igb_txq(const probe &p, igb_reg r)
{
	return r.at(igb_legacy_queue_stride, igb_tx_queue(p));
}

void igb_tx_ring(const probe &p)
{
	igb_write(p, igb_txq(p, IGB_TDBAL), (uint32_t)p.iova(tx_ring_at));
	igb_write(p, igb_txq(p, IGB_TDBAH), (uint32_t)(p.iova(tx_ring_at) >> 32));
	igb_write(p, igb_txq(p, IGB_TDLEN),
		  p.without("tx_len_short") ? igb_short_ring_bytes : igb_ring_bytes);
}

void igb_rx_ring(const probe &p)
{
	if (p.without("rx_ring"))
		return;
	igb_write(p, IGB_RDBAL, (uint32_t)p.iova(rx_ring_at));
	igb_write(p, IGB_RDBAH, (uint32_t)(p.iova(rx_ring_at) >> 32));
	igb_write(p, IGB_RDLEN, igb_ring_bytes);
	igb_write(p, IGB_SRRCTL,
		  (uint32_t)IGB_SRRCTL_DESCTYPE.make(IGB_SRRCTL_DESCTYPE_ADV_ONEBUF));
}

bool igb_copy(const probe &p)
{
	pci_command(p);
	igb_write(p, IGB_CTRL, mmio_read(p.bar0, IGB_CTRL) | IGB_CTRL_RST);
	poll([&] { return mmio_read(p.bar0, IGB_EECD) & IGB_EECD_AUTO_RD; }, setup_poll_ns);
	igb_write(p, IGB_IMC, IGB_IMC_ALL);
	igb_write(p, IGB_GPIE, IGB_GPIE_MULTIPLE_MSIX);
	unsigned tq = igb_tx_queue(p);
	uint32_t tx_entry = (igb_tx_vector | IGB_IVAR0_RX0_VALID) << igb_ivar_tx_shift;
	uint32_t rx_entry = (uint32_t)IGB_IVAR0_RX0_VECTOR.make(igb_rx_vector) |
			    IGB_IVAR0_RX0_VALID;
	igb_write(p, IGB_IVAR0, rx_entry | (tq == 0 ? tx_entry : 0));
	if (tq)
		igb_write(p, IGB_IVAR0.at(sizeof(uint32_t), tq), tx_entry);

	bool no_loopback = p.without("loopback_link") || p.without("wire");
	bool phy_loopback = !p.without("phy_loopback") && !no_loopback;
	if (phy_loopback &&
	    !igb_phy_write(p, MII_BMCR, BMCR_LOOPBACK | BMCR_FULLDPLX | BMCR_SPEED1000))
		return false;
	uint32_t ctrl = IGB_CTRL_FD | (uint32_t)IGB_CTRL_SPEED.make(IGB_CTRL_SPEED_1000);
	if (!p.without("set_link_up"))
		ctrl |= IGB_CTRL_SLU;
	if (!p.without("link_force") && !no_loopback && !p.without("set_link_up"))
		ctrl |= IGB_CTRL_FRCSPD | IGB_CTRL_FRCDPLX;
	igb_write(p, IGB_CTRL, ctrl);

	if (!p.without("tx_len_late"))
		igb_tx_ring(p);
	igb_write(p, igb_txq(p, IGB_TDH), 0);
	igb_write(p, igb_txq(p, IGB_TDT), 0);
	if (!p.without("tx_enable"))
		igb_write(p, igb_txq(p, IGB_TXDCTL), IGB_XDCTL_ENABLE);
	if (p.without("tx_len_late"))
		igb_tx_ring(p);

	if (!p.without("rx_len_late"))
		igb_rx_ring(p);
	igb_write(p, IGB_RDH, 0);
	igb_write(p, IGB_RDT, 0);
	if (!p.without("rx_enable"))
		igb_write(p, IGB_RXDCTL, IGB_XDCTL_ENABLE);
	if (p.without("rx_len_late"))
		igb_rx_ring(p);

	uint32_t rctl = IGB_RCTL_MPE | IGB_RCTL_BAM;
	if (!p.without("receive_enable"))
		rctl |= IGB_RCTL_EN;
	if (!p.without("promiscuous"))
		rctl |= IGB_RCTL_UPE;
	if (!p.without("mac_loopback") && !p.without("wire"))
		rctl |= (uint32_t)IGB_RCTL_LBM.make(IGB_RCTL_LBM_MAC);
	if (!p.without("strip_crc"))
		rctl |= IGB_RCTL_SECRC;
	igb_write(p, IGB_RCTL, rctl);
	igb_write(p, IGB_TCTL, (p.without("transmit_enable") ? 0 : IGB_TCTL_EN) | IGB_TCTL_PSP);

	// One frame: the source, received into the destination.
	auto *tx = (igb_tx_desc *)(p.mem + tx_ring_at);
	auto *rx = (igb_rx_desc *)(p.mem + rx_ring_at);
	rx[0] = {.read = {.pkt_addr = p.iova(dst_at), .hdr_addr = 0}};
	uint32_t cmd = IGB_TXD_CMD_IFCS | IGB_TXD_CMD_RS | IGB_TXD_CMD_DEXT |
		       (uint32_t)IGB_TXD_DTYP.make(IGB_TXD_DTYP_DATA);
	if (!p.without("end_of_packet"))
		cmd |= IGB_TXD_CMD_EOP;
	tx[0] = {.buffer_addr = p.iova(src_at),
		 .cmd_type_len = (uint32_t)IGB_TXD_DTALEN.make(copy_size) | cmd,
		 .olinfo_status = (uint32_t)IGB_TXD_PAYLEN.make(copy_size)};
	dma_wmb();
	if (!p.without("rx_tail"))
		igb_write(p, IGB_RDT, 1);
	if (!p.without("tx_tail"))
		igb_write(p, igb_txq(p, IGB_TDT), 1);
	return poll(
		[&] {
			(void)mmio_read(p.bar0, IGB_STATUS);
			dma_rmb();
			return *(volatile uint32_t *)&rx[0].wb.status_error & IGB_RXD_STAT_DD;
		},
		settle_ns);
}

void igb_state(const probe &p)
{
	printf("tdh %u rdh %u link %u eicr 0x%x\n", mmio_read(p.bar0, igb_txq(p, IGB_TDH)),
	       mmio_read(p.bar0, IGB_RDH), (mmio_read(p.bar0, IGB_STATUS) & IGB_STATUS_LU) ? 1 : 0,
	       mmio_read(p.bar0, IGB_EICR));
}

// ---- I/OAT: one descriptor on channel 0 ----

constexpr std::string_view ioat_steps[] = {
	"bus_master",
	"chain_address", // CHAINADDR not written: the channel starts at 0
	"chain_late",    // CHAINADDR written after the count, with the channel active
	"size",          // a descriptor of 0 bytes
	"count",         // DMACOUNT not written: the channel never starts
	"fill",          // a fill with the source's pattern instead of a copy
	"bad_op",        // an operation the engine does not have (XOR)
	"null_first",    // a null descriptor of 0 bytes chained before the copy, a count of 2
};

bool ioat_copy(const probe &p)
{
	pci_command(p);
	mmio_write(p.bar0, IOAT_CHANERR, mmio_read(p.bar0, IOAT_CHANERR));
	mmio_write(p.bar0, IOAT_CHANCMD, IOAT_CHANCMD_RESET);
	poll([&] { return !(mmio_read(p.bar0, IOAT_CHANCMD) & IOAT_CHANCMD_RESET); },
	     setup_poll_ns);

	auto *desc = (ioat_dma_descriptor *)(p.mem + desc_at);
	uint32_t op = p.without("fill")     ? IOAT_OP_FILL
		      : p.without("bad_op") ? IOAT_OP_XOR
					    : IOAT_OP_COPY;
	uint64_t pattern;
	memcpy(&pattern, p.mem + src_at, sizeof(pattern));
	*desc = {.size = p.without("size") ? 0 : (uint32_t)copy_size,
		 .control = (uint32_t)IOAT_DESC_CTL_OP.make(op),
		 .src_addr = op == IOAT_OP_FILL ? pattern : p.iova(src_at),
		 .dst_addr = p.iova(dst_at),
		 .next = p.iova(desc_at),
		 .reserved = {}};
	uint64_t first = p.iova(desc_at);
	uint16_t count = 1;
	if (p.without("null_first")) {
		*(ioat_dma_descriptor *)(p.mem + null_desc_at) = {.size = 0,
								  .control = IOAT_DESC_CTL_NULL,
								  .src_addr = 0,
								  .dst_addr = 0,
								  .next = first,
								  .reserved = {}};
		first = p.iova(null_desc_at);
		count = 2;
	}
	dma_wmb();
	bool chain = !p.without("chain_address") && !p.without("chain_late");
	if (chain)
		mmio_write(p.bar0, IOAT_CHAINADDR, first);
	mmio_write(p.bar0, IOAT_CHANCTRL,
		   (uint16_t)(IOAT_CHANCTRL_INT_REARM | IOAT_CHANCTRL_ANY_ERR_ABORT_EN));
	if (!p.without("count"))
		mmio_write(p.bar0, IOAT_DMACOUNT, count);
	if (p.without("chain_late"))
		mmio_write(p.bar0, IOAT_CHAINADDR, p.iova(desc_at));
	return poll(
		[&] {
			uint64_t s = IOAT_CHANSTS_STATUS.get(mmio_read(p.bar0, IOAT_CHANSTS));
			return s == IOAT_CHANSTS_DONE || s == IOAT_CHANSTS_HALTED;
		},
		settle_ns);
}

void ioat_state(const probe &p)
{
	printf("chansts %lu chanerr 0x%x\n",
	       IOAT_CHANSTS_STATUS.get(mmio_read(p.bar0, IOAT_CHANSTS)),
	       mmio_read(p.bar0, IOAT_CHANERR));
}

// ---- DSA: work queue 0 in group 0 with engine 0, one memory move ----

constexpr std::string_view dsa_steps[] = {
	"bus_master",
	"group",               // no group configuration
	"engine",              // the group given the queue but no engine
	"wq_config",           // work queue 0 not configured
	"priority",            // work queue 0 with priority 0
	"enable_wq",           // the device enabled, its work queue not
	"disable_wq_by_mask",  // Disable WQ after the enable, queue 0's bit in its mask
	"disable_wq_by_index", // Disable WQ with operand 0, as if an index: no queue's bit
	"fill",                // a fill with the source's pattern instead of a move
	"bad_op",              // an operation the device does not have (compare, 0x05)
};

constexpr uint8_t dsa_op_compare = 0x05;

uint32_t dsa_command(const probe &p, dsa_command_code code, uint32_t operand = 0)
{
	mmio_write(p.bar0, DSA_CMD,
		   (uint32_t)(DSA_CMD_CODE.make(code) | DSA_CMD_OPERAND.make(operand)));
	uint32_t status = 0;
	poll([&] { return !((status = mmio_read(p.bar0, DSA_CMDSTS)) & DSA_CMDSTS_ACTIVE); },
	     setup_poll_ns);
	return DSA_CMDSTS_ERROR.get(status);
}

__attribute__((target("movdir64b"))) void dsa_submit(const probe &p, const dsa_hw_desc *desc)
{
	dma_wmb();
	__builtin_ia32_movdir64b(p.device->bars[2].vaddr, desc);
}

// What the enable commands answered; never_issued for one not given. The
// queue's state as its WQCFG entry shows it before the submission.
constexpr uint32_t never_issued = ~0u;
uint32_t dsa_enable_status = never_issued, dsa_wq_status = never_issued;
uint64_t dsa_wq_state;

bool dsa_copy(const probe &p)
{
	pci_command(p);
	dsa_command(p, DSA_CMD_RESET_DEVICE);
	char *bar0 = (char *)p.bar0;
	uint64_t offsets = mmio_read(p.bar0, DSA_TABLE_OFFSETS);
	char *grpcfg = bar0 + DSA_TABLE_OFFSET_UNIT * DSA_TABLE_OFFSETS_GRPCFG.get(offsets);
	char *wqcfg = bar0 + DSA_TABLE_OFFSET_UNIT * DSA_TABLE_OFFSETS_WQCFG.get(offsets);
	uint64_t wqcap = mmio_read(p.bar0, DSA_WQCAP);
	uint64_t gencap = mmio_read(p.bar0, DSA_GENCAP);

	if (!p.without("wq_config")) {
		uint32_t words[DSA_WQCFG_WORDS] = {};
		words[DSA_WQCFG_SIZE_WORD] = (uint32_t)DSA_WQCFG_WQ_SIZE.make(
			DSA_WQCAP_TOTAL_WQ_SIZE.get(wqcap));
		words[DSA_WQCFG_MODE_WORD] = DSA_WQCFG_MODE_DEDICATED |
					     (uint32_t)DSA_WQCFG_PRIORITY.make(
						     p.without("priority") ? 0 : 1);
		words[DSA_WQCFG_MAX_WORD] =
			(uint32_t)(DSA_WQCFG_MAX_TRANSFER_SHIFT.make(
					   DSA_GENCAP_MAX_TRANSFER_SHIFT.get(gencap)) |
				   DSA_WQCFG_MAX_BATCH_SHIFT.make(
					   DSA_GENCAP_MAX_BATCH_SHIFT.get(gencap)));
		if (wqcap & DSA_WQCAP_OP_CONFIG)
			words[DSA_WQCFG_OPCONFIG_WORD] = 1u << DSA_OP_MEMMOVE;
		for (unsigned i = 0; i < DSA_WQCFG_WORDS; i++)
			if (i != DSA_WQCFG_STATE_WORD)
				mmio_write32(wqcfg, 4 * i, words[i]);
	}
	if (!p.without("group")) {
		mmio_write(grpcfg, DSA_GRPCFG_WQS, (uint64_t)1);
		if (!p.without("engine"))
			mmio_write(grpcfg, DSA_GRPCFG_ENGINES, (uint64_t)1);
	}
	dsa_enable_status = dsa_command(p, DSA_CMD_ENABLE_DEVICE);
	if (!p.without("enable_wq"))
		dsa_wq_status = dsa_command(p, DSA_CMD_ENABLE_WQ);
	if (p.without("disable_wq_by_mask"))
		dsa_command(p, DSA_CMD_DISABLE_WQ, (uint32_t)DSA_CMD_WQ_MASK.make(1u << 0));
	if (p.without("disable_wq_by_index"))
		dsa_command(p, DSA_CMD_DISABLE_WQ, 0);
	dsa_wq_state = DSA_WQCFG_STATE.get(mmio_read32(wqcfg, 4 * DSA_WQCFG_STATE_WORD));

	auto *record = (dsa_completion_record *)(p.mem + completion_at);
	uint8_t op = p.without("fill")     ? (uint8_t)DSA_OP_MEMFILL
		     : p.without("bad_op") ? dsa_op_compare
					   : (uint8_t)DSA_OP_MEMMOVE;
	uint64_t pattern;
	memcpy(&pattern, p.mem + src_at, sizeof(pattern));
	alignas(64) dsa_hw_desc desc = {
		.pasid_priv = DSA_DESC_PRIV,
		.flags = {(uint8_t)(DSA_FLAG_CRAV | DSA_FLAG_RCR), 0, 0},
		.opcode = op,
		.completion_addr = p.iova(completion_at),
		.src_addr = op == DSA_OP_MEMFILL ? pattern : p.iova(src_at),
		.dst_addr = p.iova(dst_at),
		.xfer_size = (uint32_t)copy_size,
		.int_handle = 0,
		.rsvd = {},
	};
	dsa_submit(p, &desc);
	return poll(
		[&] {
			(void)mmio_read(p.bar0, DSA_GENSTATUS);
			return *(volatile uint8_t *)&record->status != DSA_COMP_NONE;
		},
		settle_ns);
}

void dsa_state(const probe &p)
{
	auto *record = (volatile dsa_completion_record *)(p.mem + completion_at);
	printf("enable 0x%x enable_wq ", dsa_enable_status);
	if (dsa_wq_status == never_issued)
		printf("-");
	else
		printf("0x%x", dsa_wq_status);
	printf(" wq_state %lu completion 0x%x swerr 0x%lx\n", dsa_wq_state, record->status,
	       DSA_SWERR_ERROR.get(mmio_read(p.bar0, DSA_SWERR)));
}

// ---- Falcon: the GSP's DMA, the source into its memory and out again ----

constexpr std::string_view falcon_steps[] = {
	"bus_master",
	"engine_release", // the Falcon's engine reset asserted and never released
	"dma_base",       // the transfer base never written: the blocks go to IOVA 0
	"block_size",     // a block of 512 bytes, more than one transfer moves
};

// The GPU of the model's default identification (Ampere): its DMA is
// the GSP Falcon's.
constexpr uint32_t gsp_base = 0x110000;
constexpr uint32_t oversized_block = 2 * FALCON_DMA_MAX_BLOCK;
unsigned falcon_blocks_done;

uint32_t gsp(nv_reg r)
{
	return gsp_base + (uint32_t)r.offset;
}

bool falcon_block(const probe &p, uint64_t iova, bool to_memory)
{
	if (!p.without("dma_base")) {
		mmio_write32(p.bar0, NV_DMA_ADDR_HI.offset,
			     (uint32_t)(iova >> NV_DMA_ADDR_HI_SHIFT));
		mmio_write32(p.bar0, gsp(FALCON_DMATRFBASE1),
			     (uint32_t)FALCON_DMATRFBASE1_ADDR.make(iova >>
								    FALCON_DMATRFBASE1_SHIFT));
		mmio_write32(p.bar0, gsp(FALCON_DMATRFBASE),
			     (uint32_t)(iova >> FALCON_DMATRFBASE_SHIFT));
		mmio_write32(p.bar0, gsp(FALCON_DMATRFFBOFFS),
			     (uint32_t)FALCON_DMATRFFBOFFS_LOW.get(iova));
	}
	mmio_write32(p.bar0, gsp(FALCON_DMATRFMOFFS), 0);
	uint32_t size = p.without("block_size") ? oversized_block : (uint32_t)copy_size;
	mmio_write32(p.bar0, gsp(FALCON_DMATRFCMD),
		     (uint32_t)FALCON_DMATRFCMD_SIZE.make(std::countr_zero(size) - 2) |
			     (to_memory ? FALCON_DMATRFCMD_WRITE : 0));
	bool done = poll(
		[&] { return mmio_read32(p.bar0, gsp(FALCON_DMATRFCMD)) & FALCON_DMATRFCMD_IDLE; },
		settle_ns);
	falcon_blocks_done += done;
	return done;
}

bool falcon_copy(const probe &p)
{
	pci_command(p);
	poll([&] { return mmio_read(p.bar0, NV_BOOT_STATUS) == NV_BOOT_STATUS_COMPLETE; },
	     setup_poll_ns);
	poll([&] { return mmio_read(p.bar0, NV_MEM_CLEAR_STATUS) == NV_MEM_CLEAR_STATUS_DONE; },
	     setup_poll_ns);
	mmio_write32(p.bar0, gsp(FALCON_ENGINE), FALCON_ENGINE_RESET_ASSERT);
	if (!p.without("engine_release")) {
		mmio_write32(p.bar0, gsp(FALCON_ENGINE), FALCON_ENGINE_RESET_DEASSERT);
		mmio_write32(p.bar0, gsp(FALCON_SCRUB_CTRL),
			     mmio_read32(p.bar0, gsp(FALCON_SCRUB_CTRL)) & ~FALCON_SCRUB_CTRL_HOLD);
		constexpr uint32_t scrubbing = FALCON_DMACTL_DMEM_SCRUBBING |
					       FALCON_DMACTL_IMEM_SCRUBBING;
		poll([&] { return !(mmio_read32(p.bar0, gsp(FALCON_DMACTL)) & scrubbing); },
		     setup_poll_ns);
	}
	mmio_write32(p.bar0, gsp(FALCON_DMACTL),
		     mmio_read32(p.bar0, gsp(FALCON_DMACTL)) & ~FALCON_DMACTL_REQUIRE_CTX);
	return falcon_block(p, p.iova(src_at), false) && falcon_block(p, p.iova(dst_at), true);
}

void falcon_state(const probe &)
{
	printf("blocks %u\n", falcon_blocks_done);
}

struct engine_kind {
	uint16_t vendor, device;
	std::span<const std::string_view> steps;
	bool (*copy)(const probe &p); // true once the device reports the copy done
	void (*state)(const probe &p);
};

constexpr engine_kind kinds[] = {
	{.vendor = IGB_VENDOR_INTEL,
	 .device = IGB_DEVICE_82576,
	 .steps = igb_steps,
	 .copy = igb_copy,
	 .state = igb_state},
	{.vendor = IOAT_VENDOR_INTEL,
	 .device = IOAT_DEVICE_CB3,
	 .steps = ioat_steps,
	 .copy = ioat_copy,
	 .state = ioat_state},
	{.vendor = DSA_VENDOR_INTEL,
	 .device = DSA_DEVICE_SPR0,
	 .steps = dsa_steps,
	 .copy = dsa_copy,
	 .state = dsa_state},
	{.vendor = NV_VENDOR_NVIDIA,
	 .device = 0,
	 .steps = falcon_steps,
	 .copy = falcon_copy,
	 .state = falcon_state},
};

const engine_kind *kind_of(vfio_pci_device *device)
{
	uint16_t vendor = vfio_pci_config_readw(device, PCI_VENDOR_ID);
	uint16_t id = vfio_pci_config_readw(device, PCI_DEVICE_ID);
	for (const engine_kind &k : kinds)
		if (k.vendor == vendor && (!k.device || k.device == id))
			return &k;
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 3) {
		fprintf(stderr, "usage: engine_steps BDF [STEP]\n");
		return exit_usage;
	}
	iommu *iommu = iommu_init("iommufd");
	vfio_pci_device *device = vfio_pci_device_init(argv[1], iommu);
	const engine_kind *kind = kind_of(device);
	std::string_view step = argc == 3 ? argv[2] : "";
	if (!kind || (!step.empty() && std::find(kind->steps.begin(), kind->steps.end(), step) ==
					       kind->steps.end())) {
		fprintf(stderr, "engine_steps: no step %.*s for this device\n", (int)step.size(),
			step.data());
		vfio_pci_device_cleanup(device);
		iommu_cleanup(iommu);
		return exit_usage;
	}

	dma_region mem = {};
	mem.size = mem_size;
	mem.vaddr = mmap(NULL, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	VFIO_CHECK_NE(mem.vaddr, MAP_FAILED);
	mem.iova = mem_iova;
	iommu_map(iommu, &mem);
	probe p = {.device = device,
		   .bar0 = device->bars[0].vaddr,
		   .mem = (char *)mem.vaddr,
		   .step = step};
	// The source starts with a unicast address that is not the igb's own;
	// for a fill it repeats its first 8 bytes.
	uint64_t period = step == "fill" ? 8 : copy_size;
	for (uint64_t i = 0; i < copy_size; i++)
		p.mem[src_at + i] = (char)((i % period) * 7 + 2);
	memset(p.mem + dst_at, 0, copy_size + guard_size);

	kind->copy(p);
	bool arrived = copy_arrived(p);
	const char *guard = p.mem + dst_at + copy_size;
	bool past_end = std::any_of(guard, guard + guard_size, [](char c) { return c != 0; });
	printf("copy %s\n", !arrived   ? "did not arrive"
			    : past_end ? "arrived and wrote past its end"
				       : "arrived");
	kind->state(p);
	fflush(stdout);
	// What the device holds goes with its last close, which resets it.
	_exit(0);
}
