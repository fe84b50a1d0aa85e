// Programs a simulated DMA device register by register, the way the
// hardware documentation allows but our drivers never do, and prints what
// the device did as "key value" lines: the device models are held to the
// hardware's behaviour, not to what the drivers happen to use.
//
//	dma_engine_registers BDF SCENARIO
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "../lib/drivers/mmio.h"
#include "libvfio/libvfio.h"

namespace {

struct bench {
	struct iommu *iommu;
	vfio_pci_device *device;
	struct iova_allocator *allocator;
	dma_region mem; // 4 MiB of DMA memory
	void *bar0;
};

char *at(bench *b, uint64_t off) { return (char *)b->mem.vaddr + off; }
uint64_t iova(bench *b, uint64_t off) { return b->mem.iova + off; }

void open_bench(bench *b, const char *bdf)
{
	b->iommu = iommu_init("iommufd");
	b->device = vfio_pci_device_init(bdf, b->iommu);
	b->allocator = iova_allocator_init(b->iommu);
	b->mem.size = 4 << 20;
	b->mem.vaddr = mmap(NULL, b->mem.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	VFIO_CHECK_NE(b->mem.vaddr, MAP_FAILED);
	b->mem.iova = iova_allocator_alloc(b->allocator, b->mem.size);
	iommu_map(b->iommu, &b->mem);
	b->bar0 = b->device->bars[0].vaddr;
	vfio_pci_config_writew(b->device, 0x04, vfio_pci_config_readw(b->device, 0x04) | 0x6);
}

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
	pollfd p = {.fd = b->device->msi_eventfds[v], .events = POLLIN, .revents = 0};
	if (poll(&p, 1, 0) != 1)
		return 0;
	uint64_t n;
	return read(p.fd, &n, 8) == 8 ? (int)n : 0;
}

void say(const char *key, uint64_t v) { printf("%s 0x%lx\n", key, v); }

// ---- I/OAT ----

struct ioat_desc {
	uint32_t size, ctl;
	uint64_t src, dst, next, rsvd[4];
};

void ioat_desc_at(bench *b, uint64_t off, uint32_t size, uint32_t ctl, uint64_t src, uint64_t dst,
		  uint64_t next)
{
	*(ioat_desc *)at(b, off) = {size, ctl, iova(b, src), iova(b, dst), iova(b, next), {}};
}

void ioat_start(bench *b, uint64_t chain, uint16_t count)
{
	dma_wmb();
	if (chain != ~0ull)
		mmio_write64(b->bar0, 0x90, iova(b, chain));
	mmio_write16(b->bar0, 0x80, 0x0009);
	mmio_write16(b->bar0, 0x86, count);
}

void ioat_reset(bench *b)
{
	mmio_write32(b->bar0, 0xa8, mmio_read32(b->bar0, 0xa8));
	mmio_write8(b->bar0, 0x84, 0x20);
}

void ioat(bench *b, std::string_view what)
{
	vfio_pci_irq_enable(b->device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1);
	ioat_reset(b);
	memset(at(b, 0x10000), 'a', 4096);
	memset(at(b, 0x20000), 'b', 4096);

	if (what == "chain") {
		// Two different descriptors, the first pointing at the second.
		ioat_desc_at(b, 0, 100, 0, 0x10000, 0x30000, 0x40);
		ioat_desc_at(b, 0x40, 200, 0, 0x20000, 0x31000, 0);
		ioat_start(b, 0, 2);
		say("status", mmio_read64(b->bar0, 0x88));
		say("first_copied", !memcmp(at(b, 0x10000), at(b, 0x30000), 100));
		say("second_copied", !memcmp(at(b, 0x20000), at(b, 0x31000), 200));
		say("completed_desc", (mmio_read64(b->bar0, 0x88) & ~0x3full) - iova(b, 0));
	} else if (what == "append") {
		// The count is a running total: raising it to 2 runs only the
		// second descriptor.
		ioat_desc_at(b, 0, 64, 0, 0x10000, 0x30000, 0x40);
		ioat_desc_at(b, 0x40, 64, 0, 0x20000, 0x31000, 0);
		ioat_start(b, 0, 1);
		memset(at(b, 0x30000), 0, 64);
		ioat_start(b, ~0ull, 2);
		say("first_again", at(b, 0x30000)[0] == 'a');
		say("second_copied", at(b, 0x31000)[0] == 'b');
	} else if (what == "interrupt_rearm") {
		// One interrupt per arming.
		ioat_desc_at(b, 0, 8, 1, 0x10000, 0x30000, 0x40);
		ioat_desc_at(b, 0x40, 8, 1, 0x10000, 0x30008, 0);
		ioat_start(b, 0, 1);
		say("first_msi", fired(b, 0));
		mmio_write16(b->bar0, 0x86, 2); // no rearm this time
		say("second_msi", fired(b, 0));
	} else if (what == "too_long") {
		uint32_t cap = 1u << mmio_read8(b->bar0, 0x01);
		ioat_desc_at(b, 0, cap + 1, 0, 0x10000, 0x30000, 0);
		ioat_start(b, 0, 1);
		say("state", mmio_read64(b->bar0, 0x88) & 7);
		say("chanerr", mmio_read32(b->bar0, 0xa8));
	} else if (what == "halted_until_cleared") {
		ioat_desc_at(b, 0, 64, 0, 0x10000, 0x30000, 0);
		(*(ioat_desc *)at(b, 0)).src = iova(b, 0) + b->mem.size; // unmapped
		ioat_start(b, 0, 1);
		say("chanerr", mmio_read32(b->bar0, 0xa8));
		mmio_write32(b->bar0, 0xa8, 0x2); // not the bit that is set
		say("chanerr_after_wrong_clear", mmio_read32(b->bar0, 0xa8));
		ioat_desc_at(b, 0, 64, 0, 0x10000, 0x30000, 0);
		mmio_write8(b->bar0, 0x84, 0x20);
		ioat_start(b, 0, 1);
		say("state_with_error_latched", mmio_read64(b->bar0, 0x88) & 7);
		ioat_reset(b);
		ioat_start(b, 0, 1);
		say("state_after_clear", mmio_read64(b->bar0, 0x88) & 7);
		say("copied", at(b, 0x30000)[0] == 'a');
	}
}

// ---- DSA ----

struct dsa_desc {
	uint32_t pasid_priv;
	uint8_t flags[3], opcode;
	uint64_t completion, src, dst;
	uint32_t size;
	uint16_t int_handle;
	uint8_t rsvd[26];
};

__attribute__((target("movdir64b"))) void dsa_submit(bench *b, const dsa_desc *d)
{
	dma_wmb();
	__builtin_ia32_movdir64b(b->device->bars[2].vaddr, d);
}

uint32_t dsa_cmd(bench *b, uint32_t code, uint32_t operand = 0)
{
	uint32_t status;
	mmio_write32(b->bar0, 0xa0, code << 20 | operand);
	do
		status = mmio_read32(b->bar0, 0xa8);
	while (status & (1u << 31));
	return status;
}

// One dedicated queue of 16 in group 0 with engine 0, as the
// architecture's configuration steps have it.
void dsa_configure(bench *b)
{
	uint64_t offsets = mmio_read64(b->bar0, 0x60);
	uint64_t gencap = mmio_read64(b->bar0, 0x10);
	char *grp = (char *)b->bar0 + 256 * (offsets & 0xffff);
	char *wq = (char *)b->bar0 + 256 * ((offsets >> 16) & 0xffff);
	mmio_write32(wq, 0x00, 16);
	mmio_write32(wq, 0x08, 0x11);
	mmio_write32(wq, 0x0c, ((gencap >> 16) & 0x1f) | ((gencap >> 21) & 0xf) << 5);
	mmio_write32(wq, 0x20, 0x0a);
	mmio_write64(grp, 0x00, 1);
	mmio_write64(grp, 0x20, 1);
}

dsa_desc dsa_memmove(bench *b, uint32_t flags, uint64_t src, uint64_t dst, uint32_t size)
{
	dsa_desc d = {};
	d.pasid_priv = 1u << 31;
	d.flags[0] = flags;
	d.opcode = 3;
	d.completion = iova(b, 0x100);
	d.src = iova(b, src);
	d.dst = iova(b, dst);
	d.size = size;
	return d;
}

uint8_t dsa_status(bench *b) { return *(volatile uint8_t *)at(b, 0x100); }

void dsa(bench *b, std::string_view what)
{
	vfio_pci_irq_enable(b->device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 2);
	dsa_cmd(b, 5);
	memset(at(b, 0x10000), 'a', 4096);

	if (what == "disabled_queue") {
		// A descriptor for a queue that is not enabled cannot be run and
		// has no record to fail in.
		dsa_desc d = dsa_memmove(b, 0x0c, 0x10000, 0x30000, 64);
		dsa_submit(b, &d);
		say("swerr_valid", mmio_read64(b->bar0, 0xc0) & 1);
		say("record", dsa_status(b));
		mmio_write64(b->bar0, 0xc0, 1);
		say("swerr_after_clear", mmio_read64(b->bar0, 0xc0));
		return;
	}
	if (what == "enable_without_bus_master") {
		dsa_configure(b);
		vfio_pci_config_writew(b->device, 0x04, vfio_pci_config_readw(b->device, 0x04) & ~0x4);
		say("enable_status", dsa_cmd(b, 1));
		return;
	}
	if (what == "enable_without_group") {
		say("enable_status", dsa_cmd(b, 1));
		return;
	}

	dsa_configure(b);
	say("enable_status", dsa_cmd(b, 1));
	say("enable_wq_status", dsa_cmd(b, 6, 0));

	if (what == "batch_of_one") {
		dsa_desc list = dsa_memmove(b, 0x04, 0x10000, 0x30000, 64);
		*(dsa_desc *)at(b, 0x1000) = list;
		dsa_desc batch = {};
		batch.pasid_priv = 1u << 31;
		batch.flags[0] = 0x0c;
		batch.opcode = 1;
		batch.completion = iova(b, 0x100);
		batch.src = iova(b, 0x1000);
		batch.size = 1;
		dsa_submit(b, &batch);
		say("record", dsa_status(b));
		say("copied", at(b, 0x30000)[0] == 'a');
	} else if (what == "too_long") {
		uint32_t max = 1u << ((mmio_read64(b->bar0, 0x10) >> 16) & 0x1f);
		dsa_desc d = dsa_memmove(b, 0x0c, 0x10000, 0x30000, max + 1);
		dsa_submit(b, &d);
		say("record", dsa_status(b));
	} else if (what == "interrupt") {
		dsa_desc d = dsa_memmove(b, 0x1c, 0x10000, 0x30000, 64);
		d.int_handle = 1;
		dsa_submit(b, &d);
		say("record", dsa_status(b));
		say("msi1", fired(b, 1));
		say("msi0", fired(b, 0));
	} else if (what == "no_record_unless_failed") {
		// Address valid, no record asked for: a success writes nothing, a
		// fault writes the record with the faulting address.
		memset(at(b, 0x100), 0, 32);
		dsa_desc good = dsa_memmove(b, 0x04, 0x10000, 0x30000, 64);
		dsa_submit(b, &good);
		say("record_after_success", dsa_status(b));
		dsa_desc bad = dsa_memmove(b, 0x04, 0x10000, 0x30000, 64);
		bad.src = iova(b, 0) + b->mem.size + 0x40;
		dsa_submit(b, &bad);
		say("record_after_fault", dsa_status(b));
		say("fault_addr", *(uint64_t *)at(b, 0x108) - iova(b, 0));
	}
}

// ---- igb ----

void igb_up(bench *b, uint32_t rctl, uint32_t srrctl)
{
	mmio_write32(b->bar0, 0x0000, 0x04000000);
	mmio_write32(b->bar0, 0x0000, 0x1a41);
	mmio_write32(b->bar0, 0x3800, (uint32_t)iova(b, 0));
	mmio_write32(b->bar0, 0x3804, (uint32_t)(iova(b, 0) >> 32));
	mmio_write32(b->bar0, 0x3808, 16 * 16);
	mmio_write32(b->bar0, 0x3828, 0x02000000);
	mmio_write32(b->bar0, 0x2800, (uint32_t)iova(b, 0x1000));
	mmio_write32(b->bar0, 0x2804, (uint32_t)(iova(b, 0x1000) >> 32));
	mmio_write32(b->bar0, 0x2808, 16 * 16);
	mmio_write32(b->bar0, 0x280c, srrctl);
	mmio_write32(b->bar0, 0x2828, 0x02000000);
	mmio_write32(b->bar0, 0x0100, rctl);
	mmio_write32(b->bar0, 0x0400, 0x0000000a);
}

// Queues one legacy transmit descriptor of len bytes at index i.
void igb_tx_legacy(bench *b, unsigned i, uint64_t buf, uint32_t len, bool rs)
{
	uint64_t *d = (uint64_t *)at(b, 16 * i);
	d[0] = iova(b, buf);
	d[1] = len | (rs ? 0x09000000u : 0x01000000u) | (1u << 25); // EOP, IFCS, RS
}

void igb_rx_buffers(bench *b, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		uint64_t *d = (uint64_t *)at(b, 0x1000 + 16 * i);
		d[0] = iova(b, 0x40000 + 0x1000 * i);
		d[1] = 0;
	}
	mmio_write32(b->bar0, 0x2818, n);
}

void igb(bench *b, std::string_view what)
{
	uint8_t *frame = (uint8_t *)at(b, 0x10000);
	for (int i = 0; i < 128; i++)
		frame[i] = i;
	vfio_pci_irq_enable(b->device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1);

	if (what == "legacy_with_crc") {
		// Legacy descriptors, CRC kept: the frame arrives with its FCS.
		igb_up(b, 0x0000805a, 0x2);
		igb_rx_buffers(b, 4);
		frame[0] = 0x02; // a unicast address of no one: promiscuous takes it
		igb_tx_legacy(b, 0, 0x10000, 100, true);
		mmio_write32(b->bar0, 0x3818, 1);
		uint8_t *rx = (uint8_t *)at(b, 0x1000);
		say("rx_length", *(uint16_t *)(rx + 8));
		say("rx_status", rx[12]);
		say("tx_dd", *(uint8_t *)at(b, 12) & 1);
		say("payload_equal", !memcmp(at(b, 0x40000), frame, 100));
		uint32_t fcs;
		memcpy(&fcs, at(b, 0x40000 + 100), 4);
		say("fcs", fcs);
	} else if (what == "filters") {
		// No promiscuous modes, no broadcast accept: only our own
		// address gets through.
		igb_up(b, 0x04000042, 0x02000000);
		igb_rx_buffers(b, 4);
		uint32_t ral = mmio_read32(b->bar0, 0x5400), rah = mmio_read32(b->bar0, 0x5404);
		memset(frame, 0xff, 6);
		igb_tx_legacy(b, 0, 0x10000, 64, false);
		uint8_t *own = (uint8_t *)at(b, 0x11000);
		memcpy(own, &ral, 4);
		memcpy(own + 4, &rah, 2);
		igb_tx_legacy(b, 1, 0x11000, 64, false);
		uint8_t *other = (uint8_t *)at(b, 0x12000);
		memcpy(other, own, 6);
		other[5] ^= 1;
		igb_tx_legacy(b, 2, 0x12000, 64, false);
		mmio_write32(b->bar0, 0x3818, 3);
		say("received", mmio_read32(b->bar0, 0x2810));
		say("own_address_first", !memcmp(at(b, 0x40000), own, 6));
	} else if (what == "no_receive_buffer") {
		igb_up(b, 0x0400805a, 0x02000000);
		igb_tx_legacy(b, 0, 0x10000, 64, false);
		mmio_write32(b->bar0, 0x3818, 1);
		say("tx_head", mmio_read32(b->bar0, 0x3810));
		say("rx_head", mmio_read32(b->bar0, 0x2810));
	} else if (what == "pending_cause") {
		// A cause raised while masked is delivered once unmasked.
		igb_up(b, 0x0400805a, 0x02000000);
		mmio_write32(b->bar0, 0x1514, 0x00000010);
		mmio_write32(b->bar0, 0x1520, 1);
		say("masked_msi", fired(b, 0));
		say("eicr", mmio_read32(b->bar0, 0x1580));
		mmio_write32(b->bar0, 0x1524, 1);
		say("unmasked_msi", fired(b, 0));
	}
}

// ---- nv_falcon ----

void falcon(bench *b, std::string_view what)
{
	memset(at(b, 0x10000), 'a', 256);
	uint32_t base = 0x110000; // the Falcon of the default GPU

	auto dma = [&](uint64_t off, bool write) {
		mmio_write32(b->bar0, 0x100f04, 0);
		mmio_write32(b->bar0, base + 0x128, 0);
		mmio_write32(b->bar0, base + 0x110, (uint32_t)(iova(b, off) >> 8));
		mmio_write32(b->bar0, base + 0x11c, iova(b, off) & 0xff);
		mmio_write32(b->bar0, base + 0x114, 0);
		mmio_write32(b->bar0, base + 0x118, 2 << 8 | (write ? 1 << 5 : 0));
		for (int i = 0; i < 10; i++)
			if (mmio_read32(b->bar0, base + 0x118) & 2)
				return 1;
		return 0;
	};

	if (what == "in_reset") {
		mmio_write32(b->bar0, base + 0x3c0, 1);
		say("done_in_reset", dma(0x10000, false));
		mmio_write32(b->bar0, base + 0x3c0, 0);
		int scrubbing = 0;
		while (mmio_read32(b->bar0, base + 0x10c) & 6)
			scrubbing++;
		say("scrub_reads", scrubbing > 0);
		say("done_released", dma(0x10000, false) && dma(0x20000, true));
		say("copied", !memcmp(at(b, 0x10000), at(b, 0x20000), 16));
	} else if (what == "fsp_before_fbdma") {
		base = 0x844000;
		say("done_before_fbdma", dma(0x10000, false));
		// The FBDMA request, one word at a time through shared memory.
		mmio_write32(b->bar0, 0x8f2ad0, 0x01000800);
		for (uint32_t w : {0xc0000000u, 0x2210de7eu, 0x1u})
			mmio_write32(b->bar0, 0x8f2ad4, w);
		mmio_write32(b->bar0, 0x8f2c14, 0x808);
		mmio_write32(b->bar0, 0x8f2c10, 0x800);
		say("cmd_queue_empty", mmio_read32(b->bar0, 0x8f2c10) == mmio_read32(b->bar0, 0x8f2c14));
		uint32_t h = mmio_read32(b->bar0, 0x8f2c90), t = mmio_read32(b->bar0, 0x8f2c94);
		say("reply_words", (t + 4 - h) / 4);
		mmio_write32(b->bar0, 0x8f2ad0, 0x02000000 | h);
		uint32_t reply[5];
		for (uint32_t &w : reply)
			w = mmio_read32(b->bar0, 0x8f2ad4);
		say("reply_type", reply[1] >> 24);
		say("reply_command", reply[3]);
		say("reply_status", reply[4]);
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
