// Programs a simulated DMA device register by register, the way the
// hardware documentation allows but our drivers never do, and prints what
// the device did as "key value" lines: the device models are held to the
// hardware's behaviour, not to what the drivers happen to use.
//
//	dma_engine_registers BDF SCENARIO
#include <linux/pci_regs.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "../lib/drivers/dsa/dsa_regs.h"
#include "../lib/drivers/igb/igb_regs.h"
#include "../lib/drivers/ioat/ioat_regs.h"
#include "../lib/drivers/mmio.h"
#include "../lib/drivers/nv_falcon/nv_falcon_regs.h"
#include "libvfio/libvfio.h"

namespace {

// State shared by the scenarios. Offsets into mem serve as a small address map: descriptors and
// rings from 0 and 0x1000, source data from 0x10000, copies at 0x30000 and received frames at
// 0x40000.
struct bench {
	struct iommu *iommu;
	vfio_pci_device *device;
	struct iova_allocator *allocator;
	dma_region mem; // 4 MiB of DMA memory
	void *bar0;
};

// The CPU's view of an offset in mem; iova() gives the device's view of the same byte. Descriptors
// hold the latter, checks read through the former.
char *at(bench *b, uint64_t off)
{
	return (char *)b->mem.vaddr + off;
}
uint64_t iova(bench *b, uint64_t off)
{
	return b->mem.iova + off;
}

// Order matters: the device and the allocator both need the iommu, and mem needs its address
// before it can be mapped.
void open_bench(bench *b, const char *bdf)
{
	b->iommu = iommu_init("iommufd");
	b->device = vfio_pci_device_init(bdf, b->iommu);
	b->allocator = iova_allocator_init(b->iommu);
	b->mem.size = 4 << 20;
	// Anonymous memory starts zeroed. Scenarios lean on that: a completion record reads as not yet
	// written, and a destination cannot match its source before the copy.
	b->mem.vaddr = mmap(NULL, b->mem.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
			    -1, 0);
	VFIO_CHECK_NE(b->mem.vaddr, MAP_FAILED);
	b->mem.iova = iova_allocator_alloc(b->allocator, b->mem.size);
	iommu_map(b->iommu, &b->mem);
	b->bar0 = b->device->bars[0].vaddr;
	// Memory decoding makes the BARs answer; bus mastering lets the device do DMA and send MSI-X
	// messages. The other command bits are kept.
	vfio_pci_config_writew(b->device, PCI_COMMAND,
			       vfio_pci_config_readw(b->device, PCI_COMMAND) | PCI_COMMAND_MEMORY |
				       PCI_COMMAND_MASTER);
}

// Undoes open_bench from the last step back. The IOVA mapping goes before the memory under it, and
// the iommu last, since the others were built on it.
void close_bench(bench *b)
{
	if (b->device->msix_info.count)
		vfio_pci_irq_disable(b->device, VFIO_PCI_MSIX_IRQ_INDEX);
	iommu_unmap(b->iommu, &b->mem);
	VFIO_CHECK_EQ(munmap(b->mem.vaddr, b->mem.size), 0);
	iova_allocator_cleanup(b->allocator);
	vfio_pci_device_cleanup(b->device);
	iommu_cleanup(b->iommu);
}

// Whether the eventfd of MSI-X vector v has fired since the last look.
int fired(bench *b, int v)
{
	// The zero timeout makes this a look, not a wait, and keeps the read from blocking. The read
	// drains the count, so an interrupt is reported once; callers that must wait wrap this in
	// eventually().
	pollfd p = {.fd = b->device->msi_eventfds[v], .events = POLLIN, .revents = 0};
	if (poll(&p, 1, 0) != 1)
		return 0;
	uint64_t n;
	return read(p.fd, &n, 8) == 8 ? (int)n : 0;
}

// The test compares the whole output as text, so the order of the say() calls and the hex format
// are part of each expected result. Truth values come out as 0x0 or 0x1.
void say(const char *key, uint64_t v)
{
	printf("%s 0x%lx\n", key, v);
}

// Devices finish their work some time after the register write that
// started it: what a scenario waits for is polled, up to this long.
constexpr uint64_t settle_ms = 2000;

// Monotonic, so that setting the wall clock neither cuts a wait short nor stretches it.
uint64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

// Whether done() came true within limit_ms.
template <typename F> bool eventually(F done, uint64_t limit_ms = settle_ms)
{
	// done() runs before the clock is checked, so it is called at least once and once more after
	// the last sleep. It is not called again after returning true, which matters for fired(),
	// whose look consumes the event.
	for (uint64_t start = now_ms();;) {
		if (done())
			return true;
		if (now_ms() - start >= limit_ms)
			return false;
		usleep(100);
	}
}

// ---- I/OAT ----

void ioat_desc_at(bench *b, uint64_t off, uint32_t size, uint32_t ctl, uint64_t src, uint64_t dst,
		  uint64_t next)
{
	*(ioat_dma_descriptor *)at(b, off) = {
		.size = size,
		.control = ctl,
		.src_addr = iova(b, src),
		.dst_addr = iova(b, dst),
		.next = iova(b, next),
		.reserved = {},
	};
}

// Just the state field of the status register: in the expected results 0x1 is a channel that
// finished its work and 0x3 a halted one.
uint64_t ioat_state(bench *b)
{
	return IOAT_CHANSTS_STATUS.get(mmio_read(b->bar0, IOAT_CHANSTS));
}

// Waits for the channel to leave the active state, and says which state
// it went to.
uint64_t ioat_settled(bench *b)
{
	eventually([&] { return ioat_state(b) != IOAT_CHANSTS_ACTIVE; });
	return ioat_state(b);
}

// Waits until the descriptor at off is the last one completed.
bool ioat_completed(bench *b, uint64_t off)
{
	// State and descriptor address come from a single read, so they belong together. A channel
	// that halts on another descriptor never satisfies this, and the wait runs to its limit.
	return eventually([&] {
		uint64_t sts = mmio_read(b->bar0, IOAT_CHANSTS);
		return IOAT_CHANSTS_STATUS.get(sts) != IOAT_CHANSTS_ACTIVE &&
		       (sts & IOAT_CHANSTS_COMPLETED_DESCRIPTOR.mask()) == iova(b, off);
	});
}

// Written at each ioat_start: the first bit arms the next interrupt, the second makes an error
// stop the channel.
constexpr uint16_t ioat_chanctrl = IOAT_CHANCTRL_INT_REARM | IOAT_CHANCTRL_ANY_ERR_ABORT_EN;
// Offset 0 is a real descriptor, so "leave the chain address alone" needs a value that cannot be
// an offset in mem.
constexpr uint64_t ioat_no_chain = ~0ull;

// Descriptors must be in memory before the device is told of them, hence the barrier first. The
// count goes last because it is the doorbell: the chain address and the interrupt arming have to
// be in place by then. count is the total since reset, not the number of new descriptors.
void ioat_start(bench *b, uint64_t chain, uint16_t count)
{
	dma_wmb();
	if (chain != ioat_no_chain)
		mmio_write(b->bar0, IOAT_CHAINADDR, iova(b, chain));
	mmio_write(b->bar0, IOAT_CHANCTRL, ioat_chanctrl);
	mmio_write(b->bar0, IOAT_DMACOUNT, count);
}

// Writing CHANERR back to itself clears exactly the bits that are set. This comes before the reset
// because a reset alone leaves the errors latched and the channel would halt again.
void ioat_reset(bench *b)
{
	mmio_write(b->bar0, IOAT_CHANERR, mmio_read(b->bar0, IOAT_CHANERR));
	mmio_write(b->bar0, IOAT_CHANCMD, IOAT_CHANCMD_RESET);
	eventually([&] { return !(mmio_read(b->bar0, IOAT_CHANCMD) & IOAT_CHANCMD_RESET); });
}

// Runs one I/OAT scenario on a freshly reset channel. The two sources hold different letters, so a
// destination shows which descriptor wrote it.
void ioat(bench *b, std::string_view what)
{
	vfio_pci_irq_enable(b->device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1);
	ioat_reset(b);
	memset(at(b, 0x10000), 'a', 4096);
	memset(at(b, 0x20000), 'b', 4096);

	if (what == "chain") {
		// Two different descriptors, the first pointing at the second.
		ioat_desc_at(b, 0, 100, 0, 0x10000, 0x30000, 0x40);
		// The next offset 0 is turned into an address like any other, so this descriptor links
		// back to the first one. What ends the run is the count of 2, not a null pointer.
		ioat_desc_at(b, 0x40, 200, 0, 0x20000, 0x31000, 0);
		ioat_start(b, 0, 2);
		ioat_completed(b, 0x40);
		// The raw register: descriptor address 0x40 with state 1 in the low bits gives the
		// expected 0x41, which holds while mem is mapped at IOVA 0.
		say("status", mmio_read(b->bar0, IOAT_CHANSTS));
		say("first_copied", !memcmp(at(b, 0x10000), at(b, 0x30000), 100));
		say("second_copied", !memcmp(at(b, 0x20000), at(b, 0x31000), 200));
		say("completed_desc",
		    (mmio_read(b->bar0, IOAT_CHANSTS) & IOAT_CHANSTS_COMPLETED_DESCRIPTOR.mask()) -
			    iova(b, 0));
	} else if (what == "append") {
		// The count is a running total: raising it to 2 runs only the
		// second descriptor.
		ioat_desc_at(b, 0, 64, 0, 0x10000, 0x30000, 0x40);
		ioat_desc_at(b, 0x40, 64, 0, 0x20000, 0x31000, 0);
		ioat_start(b, 0, 1);
		// The first copy must be over before its destination is wiped, or it could land after the
		// memset.
		ioat_completed(b, 0);
		// Wiped so that a second run of the first descriptor would show as an 'a' here.
		memset(at(b, 0x30000), 0, 64);
		// One of the two is already done, so the total of 2 leaves one to run, reached through the
		// first descriptor's next pointer.
		ioat_start(b, ioat_no_chain, 2);
		ioat_completed(b, 0x40);
		say("first_again", at(b, 0x30000)[0] == 'a');
		say("second_copied", at(b, 0x31000)[0] == 'b');
	} else if (what == "interrupt_rearm") {
		// One interrupt per arming.
		ioat_desc_at(b, 0, 8, IOAT_DESC_CTL_INT_EN, 0x10000, 0x30000, 0x40);
		ioat_desc_at(b, 0x40, 8, IOAT_DESC_CTL_INT_EN, 0x10000, 0x30008, 0);
		ioat_start(b, 0, 1);
		ioat_completed(b, 0);
		// Seeing the interrupt also drains the eventfd, so second_msi below counts from zero.
		say("first_msi", eventually([&] { return fired(b, 0) != 0; }));
		// The doorbell is written directly because ioat_start would write CHANCTRL too and arm the
		// interrupt again.
		mmio_write(b->bar0, IOAT_DMACOUNT, (uint16_t)2); // no rearm this time
		ioat_completed(b, 0x40);
		say("second_msi", fired(b, 0));
	} else if (what == "too_long") {
		// The register holds a power of two: a value of 20 would mean 1 MiB, and the descriptor
		// below asks for one byte more.
		uint32_t cap = 1u << mmio_read(b->bar0, IOAT_XFERCAP);
		ioat_desc_at(b, 0, cap + 1, 0, 0x10000, 0x30000, 0);
		ioat_start(b, 0, 1);
		say("state", ioat_settled(b));
		say("chanerr", mmio_read(b->bar0, IOAT_CHANERR));
	} else if (what == "halted_until_cleared") {
		// A good descriptor first; its source is then moved to the first byte past mem, so that
		// the source address is the one thing wrong with it.
		ioat_desc_at(b, 0, 64, 0, 0x10000, 0x30000, 0);
		(*(ioat_dma_descriptor *)at(b, 0)).src_addr = iova(b, 0) + b->mem.size; // unmapped
		ioat_start(b, 0, 1);
		ioat_settled(b);
		say("chanerr", mmio_read(b->bar0, IOAT_CHANERR));
		// Not the bit that is set.
		mmio_write(b->bar0, IOAT_CHANERR, IOAT_CHANERR_DMA_TRANSFER_DEST_ADDR);
		say("chanerr_after_wrong_clear", mmio_read(b->bar0, IOAT_CHANERR));
		// The descriptor is valid again, so a halt from here on can only come from the error still
		// latched.
		ioat_desc_at(b, 0, 64, 0, 0x10000, 0x30000, 0);
		// Not ioat_reset, which would clear CHANERR first: the point is a reset with the error
		// left in place.
		mmio_write(b->bar0, IOAT_CHANCMD, IOAT_CHANCMD_RESET);
		eventually(
			[&] { return !(mmio_read(b->bar0, IOAT_CHANCMD) & IOAT_CHANCMD_RESET); });
		ioat_start(b, 0, 1);
		say("state_with_error_latched", ioat_settled(b));
		// Now the error is cleared along with the reset, and the same descriptor, started the same
		// way, completes.
		ioat_reset(b);
		ioat_start(b, 0, 1);
		say("state_after_clear", ioat_settled(b));
		say("copied", at(b, 0x30000)[0] == 'a');
	} else if (what == "errors_in_config_space") {
		// The channel's errors as configuration space shows them, and
		// whether writing them back clears them there.
		ioat_desc_at(b, 0, 64, 0, 0x10000, 0x30000, 0);
		(*(ioat_dma_descriptor *)at(b, 0)).src_addr = iova(b, 0) + b->mem.size; // unmapped
		ioat_start(b, 0, 1);
		ioat_settled(b);
		// Both registers are read before anything is written, so the values printed are those the
		// error left.
		uint32_t chanerr_int = vfio_pci_config_readl(b->device,
							     IOAT_CFG_CHANERR_INT.offset);
		uint32_t dmauncerrsts = vfio_pci_config_readl(b->device,
							      IOAT_CFG_DMAUNCERRSTS.offset);
		say("chanerr", mmio_read(b->bar0, IOAT_CHANERR));
		say("chanerr_int", chanerr_int);
		say("dmauncerrsts", dmauncerrsts);
		// Writing back what was read puts ones only where bits were set; the reads that follow
		// show what remains.
		vfio_pci_config_writel(b->device, IOAT_CFG_CHANERR_INT.offset, chanerr_int);
		vfio_pci_config_writel(b->device, IOAT_CFG_DMAUNCERRSTS.offset, dmauncerrsts);
		say("chanerr_int_after_clear",
		    vfio_pci_config_readl(b->device, IOAT_CFG_CHANERR_INT.offset));
		say("dmauncerrsts_after_clear",
		    vfio_pci_config_readl(b->device, IOAT_CFG_DMAUNCERRSTS.offset));
	}
}

// ---- DSA ----

__attribute__((target("movdir64b"))) void dsa_submit(bench *b, const dsa_hw_desc *d)
{
	// Orders earlier writes to mem, such as a batch's descriptor list or a wiped record, before
	// the submission that makes the device look at them.
	dma_wmb();
	// MOVDIR64B delivers the 64-byte descriptor as one write, so the device cannot see half of it.
	// The start of BAR 2 is the portal of queue 0.
	__builtin_ia32_movdir64b(b->device->bars[2].vaddr, d);
}

// Issues a command and returns the whole status register, 0 on success. The value is from the same
// read that found the command no longer active, and one poll at least is made, so status is set
// even on a timeout.
uint32_t dsa_cmd(bench *b, dsa_command_code code, uint32_t operand = 0)
{
	uint32_t status;
	mmio_write(b->bar0, DSA_CMD,
		   (uint32_t)(DSA_CMD_CODE.make(code) | DSA_CMD_OPERAND.make(operand)));
	eventually(
		[&] { return !((status = mmio_read(b->bar0, DSA_CMDSTS)) & DSA_CMDSTS_ACTIVE); });
	return status;
}

// One dedicated queue of 16 in group 0 with engine 0, as the
// architecture's configuration steps have it.
void dsa_configure(bench *b)
{
	// The device says where its configuration tables lie, as multiples of a fixed unit from the
	// start of BAR 0, so the addresses are computed instead of assumed.
	uint64_t offsets = mmio_read(b->bar0, DSA_TABLE_OFFSETS);
	uint64_t gencap = mmio_read(b->bar0, DSA_GENCAP);
	char *grp = (char *)b->bar0 + DSA_TABLE_OFFSET_UNIT * DSA_TABLE_OFFSETS_GRPCFG.get(offsets);
	char *wq = (char *)b->bar0 + DSA_TABLE_OFFSET_UNIT * DSA_TABLE_OFFSETS_WQCFG.get(offsets);
	mmio_write32(wq, 4 * DSA_WQCFG_SIZE_WORD, 16);
	mmio_write32(wq, 4 * DSA_WQCFG_MODE_WORD,
		     DSA_WQCFG_MODE_DEDICATED | (uint32_t)DSA_WQCFG_PRIORITY.make(1));
	// The queue gets the device's own limits, so a transfer refused in the too_long scenario is
	// over the device's maximum and not over a smaller one set here.
	mmio_write32(wq, 4 * DSA_WQCFG_MAX_WORD,
		     (uint32_t)(DSA_WQCFG_MAX_TRANSFER_SHIFT.make(
					DSA_GENCAP_MAX_TRANSFER_SHIFT.get(gencap)) |
				DSA_WQCFG_MAX_BATCH_SHIFT.make(
					DSA_GENCAP_MAX_BATCH_SHIFT.get(gencap))));
	// A bitmap with one bit per opcode: the queue accepts batches and memory moves, the two
	// operations used here.
	mmio_write32(wq, 4 * DSA_WQCFG_OPCONFIG_WORD, 1u << DSA_OP_BATCH | 1u << DSA_OP_MEMMOVE);
	// Bit 0 in each mask puts queue 0 and engine 0 in this group. Without it enabling the device
	// fails, as enable_without_group shows.
	mmio_write(grp, DSA_GRPCFG_WQS, 1u << 0);
	mmio_write(grp, DSA_GRPCFG_ENGINES, 1u << 0);
}

constexpr uint64_t dsa_record = 0x100; // where the scenarios' completion record lives

// For a batch, src is the descriptor list and size the number of descriptors, not bytes. A dst of
// 0 stays a zero address instead of becoming the start of mem. The interrupt handle is left 0.
dsa_hw_desc dsa_op(bench *b, dsa_opcode op, uint32_t flags, uint64_t src, uint64_t dst,
		   uint32_t size)
{
	dsa_hw_desc d = {};
	d.pasid_priv = DSA_DESC_PRIV;
	d.flags[0] = (uint8_t)flags;
	d.opcode = op;
	d.completion_addr = iova(b, dsa_record);
	d.src_addr = iova(b, src);
	d.dst_addr = dst ? iova(b, dst) : 0;
	d.xfer_size = size;
	return d;
}

dsa_hw_desc dsa_memmove(bench *b, uint32_t flags, uint64_t src, uint64_t dst, uint32_t size)
{
	return dsa_op(b, DSA_OP_MEMMOVE, flags, src, dst, size);
}

// Volatile because the device writes this byte behind the compiler's back; a polling loop must
// fetch it anew each time.
uint8_t dsa_status(bench *b)
{
	return *(volatile uint8_t *)at(b, dsa_record);
}

// The record's status once the device wrote it.
uint8_t dsa_completed(bench *b)
{
	// Works only if the status was zero before the submission; a leftover record would end the
	// wait at once.
	eventually([&] { return dsa_status(b) != DSA_COMP_NONE; });
	return dsa_status(b);
}

bool dsa_swerr_valid(bench *b)
{
	return DSA_SWERR_VALID.get(mmio_read(b->bar0, DSA_SWERR));
}

// The first flag says the record address is valid, the second asks for a record on success too.
// With the first alone a record appears only on failure.
constexpr uint32_t dsa_record_wanted = DSA_FLAG_CRAV | DSA_FLAG_RCR;

// Starts from a device reset. The first three scenarios return early because they need the device
// left disabled or partly set up; the others share one configuration and so print the two enable
// results first.
void dsa(bench *b, std::string_view what)
{
	vfio_pci_irq_enable(b->device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 2);
	dsa_cmd(b, DSA_CMD_RESET_DEVICE);
	memset(at(b, 0x10000), 'a', 4096);

	if (what == "disabled_queue") {
		// A descriptor for a queue that is not enabled cannot be run and
		// has no record to fail in.
		dsa_hw_desc d = dsa_memmove(b, dsa_record_wanted, 0x10000, 0x30000, 64);
		dsa_submit(b, &d);
		say("swerr_valid", eventually([&] { return dsa_swerr_valid(b); }));
		say("record", dsa_status(b));
		// The valid bit is cleared by writing a one to it; the whole register is then expected to
		// read 0.
		mmio_write(b->bar0, DSA_SWERR, (uint64_t)DSA_SWERR_VALID.mask());
		say("swerr_after_clear", mmio_read(b->bar0, DSA_SWERR));
		return;
	}
	if (what == "enable_without_bus_master") {
		// Everything else is configured, so the missing bus mastering is the only reason left to
		// refuse: status 0x12, not the 0x11 of a missing group.
		dsa_configure(b);
		vfio_pci_config_writew(b->device, PCI_COMMAND,
				       vfio_pci_config_readw(b->device, PCI_COMMAND) &
					       ~PCI_COMMAND_MASTER);
		say("enable_status", dsa_cmd(b, DSA_CMD_ENABLE_DEVICE));
		return;
	}
	if (what == "enable_without_group") {
		say("enable_status", dsa_cmd(b, DSA_CMD_ENABLE_DEVICE));
		return;
	}

	dsa_configure(b);
	say("enable_status", dsa_cmd(b, DSA_CMD_ENABLE_DEVICE));
	say("enable_wq_status", dsa_cmd(b, DSA_CMD_ENABLE_WQ, 0));

	if (what == "batch_of_one") {
		*(dsa_hw_desc *)at(b, 0x1000) = dsa_memmove(b, DSA_FLAG_CRAV, 0x10000, 0x30000, 64);
		// The list holds a single descriptor that would be valid if submitted by itself, so the
		// error 0x14 is about the count of 1. Nothing is copied.
		dsa_hw_desc batch = dsa_op(b, DSA_OP_BATCH, dsa_record_wanted, 0x1000, 0, 1);
		dsa_submit(b, &batch);
		say("record", dsa_completed(b));
		say("copied", at(b, 0x30000)[0] == 'a');
	} else if (what == "too_long") {
		// GENCAP gives the limit as a shift; one byte above it is the smallest transfer that must
		// fail.
		uint32_t max = 1u << DSA_GENCAP_MAX_TRANSFER_SHIFT.get(
				       mmio_read(b->bar0, DSA_GENCAP));
		dsa_hw_desc d = dsa_memmove(b, dsa_record_wanted, 0x10000, 0x30000, max + 1);
		dsa_submit(b, &d);
		say("record", dsa_completed(b));
	} else if (what == "interrupt") {
		dsa_hw_desc d = dsa_memmove(b, dsa_record_wanted | DSA_FLAG_RCI, 0x10000, 0x30000,
					    64);
		// Vector 1, not the default 0, so that a device ignoring the handle would be noticed.
		d.int_handle = 1;
		dsa_submit(b, &d);
		say("record", dsa_completed(b));
		say("msi1", eventually([&] { return fired(b, 1) != 0; }));
		say("msi0", fired(b, 0));
	} else if (what == "no_record_unless_failed") {
		// Address valid, no record asked for: a success writes nothing, a
		// fault writes the record with the faulting address.
		memset(at(b, dsa_record), 0, sizeof(dsa_completion_record));
		dsa_hw_desc good = dsa_memmove(b, DSA_FLAG_CRAV, 0x10000, 0x30000, 64);
		dsa_submit(b, &good);
		// No record will announce success, so the copied data itself is what is waited for.
		eventually([&] { return at(b, 0x30000)[0] == 'a'; });
		say("record_after_success", dsa_status(b));
		dsa_hw_desc bad = dsa_memmove(b, DSA_FLAG_CRAV, 0x10000, 0x30000, 64);
		// 0x40 bytes past the end of the 4 MiB, where nothing is mapped. Less the base, the
		// reported address is 0x400000 + 0x40 = 0x400040.
		bad.src_addr = iova(b, 0) + b->mem.size + 0x40;
		dsa_submit(b, &bad);
		say("record_after_fault", dsa_completed(b));
		say("fault_addr",
		    ((dsa_completion_record *)at(b, dsa_record))->fault_addr - iova(b, 0));
	}
}

// ---- igb ----

constexpr uint32_t igb_ring_bytes = 16 * sizeof(igb_tx_desc);
// Speed and duplex are forced, so the link does not depend on negotiation.
constexpr uint32_t igb_link_1000fd = IGB_CTRL_FD | IGB_CTRL_SLU |
				     (uint32_t)IGB_CTRL_SPEED.make(IGB_CTRL_SPEED_1000) |
				     IGB_CTRL_FRCSPD | IGB_CTRL_FRCDPLX;
// Receive with MAC loopback, promiscuous and broadcast: every frame sent
// comes back.
constexpr uint32_t igb_rctl_all = IGB_RCTL_EN | IGB_RCTL_UPE | IGB_RCTL_MPE |
				  (uint32_t)IGB_RCTL_LBM.make(IGB_RCTL_LBM_MAC) | IGB_RCTL_BAM;
constexpr uint32_t igb_srrctl_adv = (uint32_t)IGB_SRRCTL_DESCTYPE.make(
	IGB_SRRCTL_DESCTYPE_ADV_ONEBUF);

// Resets the device and sets up the transmit ring at offset 0 and the receive ring at 0x1000. Each
// ring has its address and length before it is enabled, and receiving and transmitting are turned
// on last. No receive buffers are given yet; igb_rx_buffers does that afterwards.
void igb_up(bench *b, uint32_t rctl, uint32_t srrctl)
{
	mmio_write(b->bar0, IGB_CTRL, IGB_CTRL_RST);
	eventually([&] { return !(mmio_read(b->bar0, IGB_CTRL) & IGB_CTRL_RST); });
	mmio_write(b->bar0, IGB_CTRL, igb_link_1000fd);
	mmio_write(b->bar0, IGB_TDBAL, (uint32_t)iova(b, 0));
	mmio_write(b->bar0, IGB_TDBAH, (uint32_t)(iova(b, 0) >> 32));
	mmio_write(b->bar0, IGB_TDLEN, igb_ring_bytes);
	mmio_write(b->bar0, IGB_TXDCTL, IGB_XDCTL_ENABLE);
	mmio_write(b->bar0, IGB_RDBAL, (uint32_t)iova(b, 0x1000));
	mmio_write(b->bar0, IGB_RDBAH, (uint32_t)(iova(b, 0x1000) >> 32));
	mmio_write(b->bar0, IGB_RDLEN, igb_ring_bytes);
	mmio_write(b->bar0, IGB_SRRCTL, srrctl);
	mmio_write(b->bar0, IGB_RXDCTL, IGB_XDCTL_ENABLE);
	mmio_write(b->bar0, IGB_RCTL, rctl);
	mmio_write(b->bar0, IGB_TCTL, IGB_TCTL_EN | IGB_TCTL_PSP);
}

// Queues one legacy transmit descriptor of len bytes at index i.
void igb_tx_legacy(bench *b, unsigned i, uint64_t buf, uint32_t len, bool rs)
{
	uint64_t *d = (uint64_t *)at(b, 16 * i);
	// The first eight bytes are the buffer address, the second eight length, command and status.
	// IFCS has the device append the CRC; rs asks it to write the done bit back. Setting d[1] also
	// wipes an old done bit.
	d[0] = iova(b, buf);
	d[1] = IGB_LEGACY_TXD_LENGTH.make(len) | IGB_TXD_CMD_EOP | IGB_TXD_CMD_IFCS |
	       (rs ? IGB_TXD_CMD_RS : 0);
}

// Gives the device n buffers of 4 KiB spacing from 0x40000. Writing the tail hands over
// descriptors 0 to n - 1; n must stay below the ring's 16, as head equal to tail means none.
void igb_rx_buffers(bench *b, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		uint64_t *d = (uint64_t *)at(b, 0x1000 + 16 * i);
		d[0] = iova(b, 0x40000 + 0x1000 * i);
		d[1] = 0;
	}
	mmio_write(b->bar0, IGB_RDT, n);
}

// Waits until the transmit head reached tail: every frame queued is gone.
void igb_sent(bench *b, uint32_t tail)
{
	// Serves frames queued without RS, whose descriptors get no done bit.
	eventually([&] { return mmio_read(b->bar0, IGB_TDH) == tail; });
}

void igb(bench *b, std::string_view what)
{
	uint8_t *frame = (uint8_t *)at(b, 0x10000);
	for (int i = 0; i < 128; i++)
		frame[i] = i;
	vfio_pci_irq_enable(b->device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1);

	if (what == "legacy_with_crc") {
		// Legacy descriptors, CRC kept: the frame arrives with its FCS.
		igb_up(b, igb_rctl_all, (uint32_t)IGB_SRRCTL_BSIZEPACKET.make(2));
		igb_rx_buffers(b, 4);
		// The lowest bit of the first byte marks group addresses; 0x02 has it clear.
		frame[0] = 0x02; // a unicast address of no one: promiscuous takes it
		igb_tx_legacy(b, 0, 0x10000, 100, true);
		mmio_write(b->bar0, IGB_TDT, 1u);
		uint8_t *rx = (uint8_t *)at(b, 0x1000);
		// The legacy receive descriptor: length in bytes 8-9, status in byte 12.
		eventually([&] {
			return (*(volatile uint8_t *)(rx + 12) & IGB_RXD_STAT_DD) &&
			       (*(volatile uint8_t *)at(b, 12) & IGB_TXD_STAT_DD);
		});
		// 0x68 is 104: the 100 bytes sent and the 4 of the CRC, which igb_rctl_all does not ask to
		// strip.
		say("rx_length", *(uint16_t *)(rx + 8));
		say("rx_status", rx[12]);
		say("tx_dd", *(uint8_t *)at(b, 12) & IGB_TXD_STAT_DD);
		say("payload_equal", !memcmp(at(b, 0x40000), frame, 100));
		uint32_t fcs;
		memcpy(&fcs, at(b, 0x40000 + 100), 4);
		say("fcs", fcs);
	} else if (what == "filters") {
		// No promiscuous modes, no broadcast accept: only our own
		// address gets through.
		igb_up(b,
		       IGB_RCTL_EN | (uint32_t)IGB_RCTL_LBM.make(IGB_RCTL_LBM_MAC) | IGB_RCTL_SECRC,
		       igb_srrctl_adv);
		// Four buffers for three frames, so a frame that is missing was filtered and not dropped
		// for want of room.
		igb_rx_buffers(b, 4);
		// RAL0 holds the first four bytes of the station address and the low half of RAH0 the last
		// two, in memory order on a little-endian host.
		uint32_t ral = mmio_read(b->bar0, IGB_RAL0), rah = mmio_read(b->bar0, IGB_RAH0);
		memset(frame, 0xff, 6);
		igb_tx_legacy(b, 0, 0x10000, 64, false);
		uint8_t *own = (uint8_t *)at(b, 0x11000);
		memcpy(own, &ral, 4);
		memcpy(own + 4, &rah, 2);
		igb_tx_legacy(b, 1, 0x11000, 64, false);
		uint8_t *other = (uint8_t *)at(b, 0x12000);
		memcpy(other, own, 6);
		// One bit away from our own address: the filter has to compare the address to its last
		// byte.
		other[5] ^= 1;
		igb_tx_legacy(b, 2, 0x12000, 64, false);
		mmio_write(b->bar0, IGB_TDT, 3u);
		igb_sent(b, 3);
		// The receive head counts the frames stored. Broadcast went out first, so our own frame in
		// buffer 0 also shows that it took no descriptor.
		say("received", mmio_read(b->bar0, IGB_RDH));
		say("own_address_first", !memcmp(at(b, 0x40000), own, 6));
	} else if (what == "no_receive_buffer") {
		igb_up(b, igb_rctl_all | IGB_RCTL_SECRC, igb_srrctl_adv);
		// igb_rx_buffers is not called, so receive head and tail are both 0. The frame must still
		// leave the transmit ring.
		igb_tx_legacy(b, 0, 0x10000, 64, false);
		mmio_write(b->bar0, IGB_TDT, 1u);
		igb_sent(b, 1);
		say("tx_head", mmio_read(b->bar0, IGB_TDH));
		say("rx_head", mmio_read(b->bar0, IGB_RDH));
	} else if (what == "pending_cause") {
		// A cause raised while masked is delivered once unmasked.
		igb_up(b, igb_rctl_all | IGB_RCTL_SECRC, igb_srrctl_adv);
		mmio_write(b->bar0, IGB_GPIE, IGB_GPIE_MULTIPLE_MSIX);
		// Raises the cause by software, with no traffic. It is not yet enabled in EIMS, so it must
		// stay pending without an interrupt.
		mmio_write(b->bar0, IGB_EICS, igb_eicr_msix(0));
		say("masked_msi", fired(b, 0));
		say("eicr", mmio_read(b->bar0, IGB_EICR));
		mmio_write(b->bar0, IGB_EIMS, igb_eicr_msix(0));
		say("unmasked_msi", eventually([&] { return fired(b, 0) != 0; }));
	}
}

// ---- nv_falcon ----

void falcon(bench *b, std::string_view what)
{
	memset(at(b, 0x10000), 'a', 256);
	// The GSP Falcon of the default GPU; the OFA Falcon behind the FSP.
	constexpr uint32_t gsp_falcon = 0x110000, ofa_falcon = 0x844000;
	// The lambdas below capture base by reference: changing it later points both of them at
	// another Falcon.
	uint32_t base = gsp_falcon;
	auto falcon_reg = [&](nv_reg r) { return reg<uint32_t> {base + r.offset, r.access}; };
	// How long a transfer that is going to finish may take here.
	constexpr uint64_t transfer_ms = 200;

	// Moves 16 bytes between mem at off and offset 0 of the Falcon's memory: into the Falcon, or
	// out to mem if write is set. The address is split over a shifted base and a low offset, and
	// the command goes last, since it starts the transfer. Returns whether the engine went idle in
	// time.
	auto dma = [&](uint64_t off, bool write) {
		mmio_write(b->bar0, NV_DMA_ADDR_HI, 0u);
		mmio_write(b->bar0, falcon_reg(FALCON_DMATRFBASE1), 0u);
		mmio_write(b->bar0, falcon_reg(FALCON_DMATRFBASE),
			   (uint32_t)(iova(b, off) >> FALCON_DMATRFBASE_SHIFT));
		mmio_write(b->bar0, falcon_reg(FALCON_DMATRFFBOFFS),
			   (uint32_t)FALCON_DMATRFFBOFFS_LOW.get(iova(b, off)));
		mmio_write(b->bar0, falcon_reg(FALCON_DMATRFMOFFS), 0u);
		// 16 bytes.
		mmio_write(b->bar0, falcon_reg(FALCON_DMATRFCMD),
			   (uint32_t)FALCON_DMATRFCMD_SIZE.make(2) |
				   (write ? FALCON_DMATRFCMD_WRITE : 0));
		return eventually(
			[&] {
				return mmio_read(b->bar0, falcon_reg(FALCON_DMATRFCMD)) &
				       FALCON_DMATRFCMD_IDLE;
			},
			transfer_ms);
	};

	if (what == "in_reset") {
		mmio_write(b->bar0, falcon_reg(FALCON_ENGINE), FALCON_ENGINE_RESET_ASSERT);
		say("done_in_reset", dma(0x10000, false));
		mmio_write(b->bar0, falcon_reg(FALCON_ENGINE), FALCON_ENGINE_RESET_DEASSERT);
		int scrubbing = 0;
		// How many reads find the scrubbing bits set depends on timing, so only whether there were
		// any is printed.
		while (mmio_read(b->bar0, falcon_reg(FALCON_DMACTL)) &
		       (FALCON_DMACTL_DMEM_SCRUBBING | FALCON_DMACTL_IMEM_SCRUBBING))
			scrubbing++;
		say("scrub_reads", scrubbing > 0);
		// Into the Falcon, then back out to another place. The second transfer runs only if the
		// first finished, and equal bytes need both to have worked.
		say("done_released", dma(0x10000, false) && dma(0x20000, true));
		say("copied", !memcmp(at(b, 0x10000), at(b, 0x20000), 16));
	} else if (what == "fsp_before_fbdma") {
		// From here on falcon_reg and dma address the OFA Falcon.
		base = ofa_falcon;
		say("done_before_fbdma", dma(0x10000, false));
		// The FBDMA request, one word at a time through shared memory.
		mmio_write(b->bar0, NV_FSP_EMEMC,
			   NV_FSP_EMEMC_AINCW |
				   (uint32_t)NV_FSP_EMEMC_OFFSET.make(NV_FSP_QUEUE_BASE));
		for (uint32_t w : {MCTP_HEADER_SOM | MCTP_HEADER_EOM,
				   (uint32_t)(MCTP_MSG_TYPE.make(MCTP_MSG_TYPE_VENDOR_PCI) |
					      MCTP_MSG_VENDOR_ID.make(NV_VENDOR_NVIDIA) |
					      NVDM_TYPE.make(NVDM_TYPE_FBDMA)),
				   1u})
			mmio_write(b->bar0, NV_FSP_EMEMD, w);
		// The tail names the last word, not the one after it: three words lie at +0, +4 and +8. It
		// is set before the head, whose write hands the message over.
		mmio_write(b->bar0, NV_FSP_QUEUE_TAIL, NV_FSP_QUEUE_BASE + 8);
		mmio_write(b->bar0, NV_FSP_QUEUE_HEAD, NV_FSP_QUEUE_BASE);
		say("cmd_queue_empty", eventually([&] {
			    return mmio_read(b->bar0, NV_FSP_QUEUE_HEAD) ==
				   mmio_read(b->bar0, NV_FSP_QUEUE_TAIL);
		    }));
		eventually([&] {
			return mmio_read(b->bar0, NV_FSP_MSGQ_HEAD) !=
			       mmio_read(b->bar0, NV_FSP_MSGQ_TAIL);
		});
		uint32_t h = mmio_read(b->bar0, NV_FSP_MSGQ_HEAD),
			 t = mmio_read(b->bar0, NV_FSP_MSGQ_TAIL);
		// The tail is again the last word, so a reply with t = h + 16 has (16 + 4) / 4 = 5 words.
		say("reply_words", (t + 4 - h) / 4);
		mmio_write(b->bar0, NV_FSP_EMEMC,
			   NV_FSP_EMEMC_AINCR | (uint32_t)NV_FSP_EMEMC_OFFSET.make(h));
		uint32_t reply[5];
		for (uint32_t &w : reply)
			w = mmio_read(b->bar0, NV_FSP_EMEMD);
		say("reply_type", NVDM_TYPE.get(reply[1]));
		say("reply_command", reply[NVDM_RESPONSE_TYPE_WORD]);
		say("reply_status", reply[NVDM_RESPONSE_STATUS_WORD]);
		// The same transfer that did not finish before the request.
		say("done_after_fbdma", dma(0x10000, false));
	}
}

// Global, so that what a failed library check leaves behind is still
// reachable when the process ends.
bench b;

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: %s BDF SCENARIO\n", argv[0]);
		return 2;
	}
	open_bench(&b, argv[1]);
	std::string_view what = argv[2];
	// "ioat.chain" splits into "ioat" and "chain". Without a dot, find() gives npos and npos + 1
	// wraps to 0, so both parts are the whole argument.
	std::string_view kind = what.substr(0, what.find('.'));
	std::string_view rest = what.substr(what.find('.') + 1);

	if (kind == "ioat")
		ioat(&b, rest);
	else if (kind == "dsa")
		dsa(&b, rest);
	else if (kind == "igb")
		igb(&b, rest);
	else if (kind == "nv_falcon")
		falcon(&b, rest);
	else
		return 2;
	close_bench(&b);
	return 0;
}
