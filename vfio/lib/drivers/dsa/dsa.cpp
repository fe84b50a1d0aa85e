// Intel Data Streaming Accelerator: one dedicated work queue in one group
// with one engine. Descriptors go to the work queue's portal with one
// 64-byte direct store; completion shows up in a completion record in
// the scratch memory.
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "../mmio.h"
#include "libvfio/libvfio.h"

namespace {

constexpr uint16_t dsa_vendor = 0x8086;
constexpr uint16_t dsa_devices[] = {0x0b25, 0x11fb, 0x1212};

// BAR 0.
constexpr uint64_t DSA_GENCAP = 0x10;        // 64
constexpr uint64_t DSA_WQCAP = 0x20;         // 64
constexpr uint64_t DSA_GRPCAP = 0x30;        // 64
constexpr uint64_t DSA_ENGCAP = 0x38;        // 64
constexpr uint64_t DSA_TABLE_OFFSETS = 0x60; // 128
constexpr uint64_t DSA_CMD = 0xa0;           // 32
constexpr uint64_t DSA_CMDSTS = 0xa8;        // 32
constexpr uint64_t DSA_CMDCAP = 0xb0;        // 32
constexpr uint64_t DSA_SWERR = 0xc0;         // 4 x 64

constexpr uint32_t dsa_cmd_enable_device = 1;
constexpr uint32_t dsa_cmd_reset_device = 5;
constexpr uint32_t dsa_cmd_enable_wq = 6;

constexpr uint32_t dsa_cmdsts_active = 1u << 31;

constexpr uint32_t cmdcap_request_int_handle = 1u << 13;

constexpr uint8_t dsa_op_batch = 1;
constexpr uint8_t dsa_op_memmove = 3;

constexpr uint32_t dsa_flag_crav = 0x04; // completion record address valid
constexpr uint32_t dsa_flag_rcr = 0x08;  // request a completion record
constexpr uint32_t dsa_flag_rci = 0x10;  // request a completion interrupt

constexpr uint8_t dsa_comp_success = 1;

constexpr uint64_t dsa_max_batches = 32;
constexpr uint64_t dsa_max_copies_per_batch = 1024;

constexpr uint64_t bits(uint64_t v, unsigned lo, unsigned hi)
{
	return (v >> lo) & ((2ull << (hi - lo)) - 1);
}

struct dsa_hw_desc {
	uint32_t pasid_priv; // bits 0-19 PASID, bit 31 privileged
	uint8_t flags[3];
	uint8_t opcode;
	uint64_t completion_addr;
	uint64_t src_addr; // or the descriptor list of a batch
	uint64_t dst_addr;
	uint32_t xfer_size; // or the descriptor count of a batch
	uint16_t int_handle;
	uint8_t rsvd[26];
};
static_assert(sizeof(dsa_hw_desc) == 64);
static_assert(offsetof(dsa_hw_desc, opcode) == 0x07);
static_assert(offsetof(dsa_hw_desc, xfer_size) == 0x20);
static_assert(offsetof(dsa_hw_desc, int_handle) == 0x24);

// The device wants it 32-byte aligned; its offsets in `dsa` are.
struct dsa_completion_record {
	uint8_t status;
	uint8_t rest[31];
};
static_assert(sizeof(dsa_completion_record) == 32);

using u32 = uint32_t;

// The capability registers, field by field.
union dsa_gen_cap {
	struct {
		uint64_t rsvd0 : 4;
		uint64_t cmd_cap : 1;
		uint64_t rsvd1 : 11;
		uint64_t max_xfer_shift : 5;
		uint64_t max_batch_shift : 4;
		uint64_t rsvd2 : 39;
	};
	uint64_t bits;
};

union dsa_wq_cap {
	struct {
		uint64_t total_wq_size : 16;
		uint64_t num_wqs : 8;
		uint64_t wqcfg_size : 4;
		uint64_t rsvd0 : 22;
		uint64_t wq_ats_support : 1;
		uint64_t rsvd1 : 13;
	};
	uint64_t bits;
};

union dsa_group_cap {
	struct {
		uint64_t num_groups : 8;
		uint64_t rsvd : 56;
	};
	uint64_t bits;
};

union dsa_engine_cap {
	struct {
		uint64_t num_engines : 8;
		uint64_t rsvd : 56;
	};
	uint64_t bits;
};

static_assert(sizeof(dsa_gen_cap) == 8 && sizeof(dsa_wq_cap) == 8);

// Laid over the start of the driver's scratch region.
struct dsa {
	dsa_hw_desc batch[dsa_max_batches];
	dsa_hw_desc copy[dsa_max_copies_per_batch];
	dsa_completion_record copy_completion;
	dsa_completion_record batch_completion;
	dsa_gen_cap gen_cap;
	dsa_wq_cap wq_cap;
	dsa_group_cap group_cap;
	dsa_engine_cap engine_cap;
	uint64_t table_offsets[2];
	void *wqcfg_table;
	void *grpcfg_table;
	uint64_t max_batches;
	uint64_t max_copies_per_batch;
	uint64_t memcpy_count;
	uint64_t send_msi_src;
	uint64_t send_msi_dst;
};
static_assert(offsetof(dsa, copy) == 0x800);
static_assert(offsetof(dsa, copy_completion) == 0x10800);
static_assert(offsetof(dsa, batch_completion) == 0x10820);
static_assert(offsetof(dsa, gen_cap) == 0x10840);
static_assert(offsetof(dsa, table_offsets) == 0x10860);
static_assert(offsetof(dsa, wqcfg_table) == 0x10870);
static_assert(offsetof(dsa, max_batches) == 0x10880);
static_assert(offsetof(dsa, memcpy_count) == 0x10890);
static_assert(offsetof(dsa, send_msi_dst) == 0x108a0);
static_assert(sizeof(dsa) == 0x108a8);

dsa *to_dsa(vfio_pci_device *device) { return (dsa *)device->driver.region.vaddr; }

void *dsa_registers(vfio_pci_device *device) { return device->bars[0].vaddr; }

__attribute__((target("movdir64b"))) void dsa_submit(vfio_pci_device *device,
						     const dsa_hw_desc *desc)
{
	// The descriptor and everything it points at must be in memory
	// before the device can see the portal write.
	dma_wmb();
	__builtin_ia32_movdir64b(device->bars[2].vaddr, desc);
}

int dsa_probe(vfio_pci_device *device)
{
	uint16_t vendor = vfio_pci_config_readw(device, 0x00);
	uint16_t id = vfio_pci_config_readw(device, 0x02);

	if (vendor != dsa_vendor ||
	    std::find(std::begin(dsa_devices), std::end(dsa_devices), id) == std::end(dsa_devices))
		return -22;

	// Every program probes every device it opens: one whose registers or
	// portal cannot be mapped is not ours to touch.
	if (!device->bars[0].vaddr || !device->bars[2].vaddr)
		return -22;

	void *registers = dsa_registers(device);
	dsa_gen_cap gen_cap = {.bits = mmio_read64(registers, DSA_GENCAP)};
	if (gen_cap.cmd_cap &&
	    (mmio_read32(registers, DSA_CMDCAP) & cmdcap_request_int_handle)) {
		fprintf(stderr, "%s: Device requires requesting interrupt handles\n", device->bdf);
		return -22;
	}
	return 0;
}

void dsa_check_swerr(vfio_pci_device *device)
{
	void *registers = dsa_registers(device);
	uint64_t swerr[4];

	for (int i = 0; i < 4; i++)
		swerr[i] = mmio_read64(registers, DSA_SWERR + 8 * i);
	if (!(swerr[0] & 1))
		return;

	const char *bdf = device->bdf;
	fprintf(stderr, "%s: SWERR: 0x%016lx 0x%016lx 0x%016lx 0x%016lx\n", bdf, swerr[0], swerr[1],
		swerr[2], swerr[3]);
	fprintf(stderr, "%s:   valid: 0x%x\n", bdf, (unsigned)bits(swerr[0], 0, 0));
	fprintf(stderr, "%s:   overflow: 0x%x\n", bdf, (unsigned)bits(swerr[0], 1, 1));
	fprintf(stderr, "%s:   desc_valid: 0x%x\n", bdf, (unsigned)bits(swerr[0], 2, 2));
	fprintf(stderr, "%s:   wq_idx_valid: 0x%x\n", bdf, (unsigned)bits(swerr[0], 3, 3));
	fprintf(stderr, "%s:   batch: 0x%x\n", bdf, (unsigned)bits(swerr[0], 4, 4));
	fprintf(stderr, "%s:   fault_rw: 0x%x\n", bdf, (unsigned)bits(swerr[0], 5, 5));
	fprintf(stderr, "%s:   priv: 0x%x\n", bdf, (unsigned)bits(swerr[0], 6, 6));
	fprintf(stderr, "%s:   error: 0x%x\n", bdf, (unsigned)bits(swerr[0], 8, 15));
	fprintf(stderr, "%s:   wq_idx: 0x%x\n", bdf, (unsigned)bits(swerr[0], 16, 23));
	fprintf(stderr, "%s:   operation: 0x%x\n", bdf, (unsigned)bits(swerr[0], 32, 39));
	fprintf(stderr, "%s:   pasid: 0x%x\n", bdf, (unsigned)bits(swerr[0], 40, 59));
	fprintf(stderr, "%s:   batch_idx: 0x%x\n", bdf, (unsigned)bits(swerr[1], 0, 15));
	fprintf(stderr, "%s:   invalid_flags: 0x%x\n", bdf, (unsigned)bits(swerr[1], 32, 63));
	fprintf(stderr, "%s:   fault_addr: 0x%lx\n", bdf, swerr[2]);

	VFIO_FAIL("Software Error Detected!\n");
}

void dsa_command(vfio_pci_device *device, uint32_t code)
{
	void *registers = dsa_registers(device);
	int attempts = 5000;
	uint32_t status;

	mmio_write32(registers, DSA_CMD, (code & 0x1f) << 20);
	for (;;) {
		dsa_check_swerr(device);
		status = mmio_read32(registers, DSA_CMDSTS);
		if (!(status & dsa_cmdsts_active))
			break;
		VFIO_CHECK_GT(--attempts, 0);
		usleep(1000);
	}

	uint32_t err = status & 0xff;
	VFIO_CHECK_EQ(err, 0, "Error issuing command 0x%x: 0x%x\n", code, err);
}

void dsa_wq_init(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	dsa_wq_cap wq_cap = dsa->wq_cap;
	uint32_t wqcfg[16] = {};

	VFIO_CHECK_GT((u32)wq_cap.num_wqs, 0);

	wqcfg[0] = wq_cap.total_wq_size;
	wqcfg[2] = 0x11 | (wq_cap.wq_ats_support ? 0x4 : 0);
	wqcfg[3] = dsa->gen_cap.max_xfer_shift | dsa->gen_cap.max_batch_shift << 5;
	wqcfg[8] = 0x0a;

	// Sizes beyond the 64 bytes the driver fills are written as zeros.
	uint32_t words = (32u << wq_cap.wqcfg_size) / 4;
	for (uint32_t i = 0; i < words; i++)
		mmio_write32(dsa->wqcfg_table, 4 * i, i < 16 ? wqcfg[i] : 0);
}

void dsa_group_init(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	dsa_group_cap group_cap = dsa->group_cap;
	dsa_engine_cap engine_cap = dsa->engine_cap;

	VFIO_CHECK_GT((u32)group_cap.num_groups, 0);
	VFIO_CHECK_GT((u32)engine_cap.num_engines, 0);

	mmio_write64(dsa->grpcfg_table, 0x00, 1);
	mmio_write64(dsa->grpcfg_table, 0x20, 1);
}

void dsa_init(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	char *registers = (char *)dsa_registers(device);

	VFIO_CHECK_GE(device->driver.region.size, sizeof(*dsa));

	vfio_pci_config_writew(device, 0x04, 0x0406);
	dsa_command(device, dsa_cmd_reset_device);

	dsa->gen_cap.bits = mmio_read64(registers, DSA_GENCAP);
	dsa->wq_cap.bits = mmio_read64(registers, DSA_WQCAP);
	dsa->group_cap.bits = mmio_read64(registers, DSA_GRPCAP);
	dsa->engine_cap.bits = mmio_read64(registers, DSA_ENGCAP);
	dsa->table_offsets[0] = mmio_read64(registers, DSA_TABLE_OFFSETS);
	dsa->table_offsets[1] = mmio_read64(registers, DSA_TABLE_OFFSETS + 8);
	dsa->max_batches = dsa_max_batches;
	dsa->grpcfg_table = registers + 256 * bits(dsa->table_offsets[0], 0, 15);
	dsa->wqcfg_table = registers + 256 * bits(dsa->table_offsets[0], 16, 31);
	dsa->max_copies_per_batch =
		std::min<uint64_t>(1ull << dsa->gen_cap.max_batch_shift, dsa_max_copies_per_batch);

	dsa_wq_init(device);
	dsa_group_init(device);

	dsa_command(device, dsa_cmd_enable_device);
	dsa_command(device, dsa_cmd_enable_wq);

	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 1, 1);

	device->driver.msi = 1;
	device->driver.max_memcpy_count = dsa->max_batches * dsa->max_copies_per_batch;
	device->driver.max_memcpy_size = 1ull << dsa->gen_cap.max_xfer_shift;
}

void dsa_remove(vfio_pci_device *device)
{
	dsa_command(device, dsa_cmd_reset_device);
	vfio_pci_irq_disable(device, VFIO_PCI_MSIX_IRQ_INDEX);
}

dsa_hw_desc dsa_desc(uint8_t opcode, uint32_t flags, uint64_t completion, uint64_t src,
		     uint64_t dst, uint32_t size, uint16_t int_handle)
{
	return {
		.pasid_priv = 1u << 31,
		.flags = {(uint8_t)flags, (uint8_t)(flags >> 8), (uint8_t)(flags >> 16)},
		.opcode = opcode,
		.completion_addr = completion,
		.src_addr = src,
		.dst_addr = dst,
		.xfer_size = size,
		.int_handle = int_handle,
		.rsvd = {},
	};
}

void dsa_memcpy_one(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		    bool interrupt)
{
	dsa *dsa = to_dsa(device);

	memset(&dsa->copy_completion, 0, sizeof(dsa->copy_completion));
	dsa->copy[0] = dsa_desc(dsa_op_memmove,
				dsa_flag_crav | dsa_flag_rcr | (interrupt ? dsa_flag_rci : 0),
				to_iova(device, &dsa->copy_completion), src, dst, (uint32_t)size,
				interrupt ? 1 : 0);
	dsa_submit(device, &dsa->copy[0]);
}

void dsa_memcpy_batch(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		      uint64_t count)
{
	dsa *dsa = to_dsa(device);
	uint64_t copy_completion = to_iova(device, &dsa->copy_completion);
	uint64_t batch_completion = to_iova(device, &dsa->batch_completion);
	uint64_t list = to_iova(device, &dsa->copy[0]);

	memset(&dsa->batch_completion, 0, sizeof(dsa->batch_completion));

	for (dsa_hw_desc &copy : dsa->copy)
		copy = dsa_desc(dsa_op_memmove, dsa_flag_crav, copy_completion, src, dst,
				(uint32_t)size, 0);

	for (uint64_t index = 0; index < dsa->max_batches && count; index++) {
		uint64_t n = std::min(count, dsa->max_copies_per_batch);
		count -= n;

		// A batch must hold at least two descriptors.
		if (count == 1) {
			n--;
			count++;
		}

		dsa->batch[index] = dsa_desc(dsa_op_batch, dsa_flag_crav | (count ? 0 : dsa_flag_rcr),
					     batch_completion, list, 0, (uint32_t)n, 0);
		dsa_submit(device, &dsa->batch[index]);
	}

	VFIO_CHECK_EQ(count, 0, "Failed to start %lu copies.\n", count);
}

void dsa_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		      uint64_t count)
{
	if (count == 1)
		dsa_memcpy_one(device, src, dst, size, false);
	else
		dsa_memcpy_batch(device, src, dst, size, count);
	to_dsa(device)->memcpy_count = count;
}

int dsa_completion_wait(vfio_pci_device *device, dsa_completion_record *completion)
{
	uint8_t status;

	for (;;) {
		dsa_check_swerr(device);
		status = *(volatile uint8_t *)&completion->status;
		if (status)
			break;
		usleep(1000);
	}

	if (status == dsa_comp_success)
		return 0;

	fprintf(stderr, "%s: Error detected during memcpy operation: 0x%x\n", device->bdf, status);
	return -1;
}

int dsa_memcpy_wait(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	int r;

	if (dsa->memcpy_count == 1)
		r = dsa_completion_wait(device, &dsa->copy_completion);
	else
		r = dsa_completion_wait(device, &dsa->batch_completion);
	dsa->memcpy_count = 0;
	return r;
}

void dsa_send_msi(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	uint64_t dst = to_iova(device, &dsa->send_msi_dst);
	uint64_t src = to_iova(device, &dsa->send_msi_src);

	dsa_memcpy_one(device, src, dst, sizeof(dsa->send_msi_src), true);
	VFIO_CHECK_EQ(dsa_completion_wait(device, &dsa->copy_completion), 0);
}

} // namespace

extern const vfio_pci_driver_ops dsa_ops = {
	.name = "dsa",
	.probe = dsa_probe,
	.init = dsa_init,
	.remove = dsa_remove,
	.memcpy_start = dsa_memcpy_start,
	.memcpy_wait = dsa_memcpy_wait,
	.send_msi = dsa_send_msi,
};
