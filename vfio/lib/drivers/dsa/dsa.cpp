// Intel Data Streaming Accelerator: one dedicated work queue in one group
// with one engine. Descriptors go to the work queue's portal with one
// 64-byte direct store; completion shows up in a completion record in
// the scratch memory.
#include <errno.h>
#include <linux/pci_regs.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "../mmio.h"
#include "dsa_regs.h"
#include "libvfio/libvfio.h"

namespace {

constexpr uint16_t dsa_devices[] = {DSA_DEVICE_SPR0, DSA_DEVICE_GNRD, DSA_DEVICE_DMR};

constexpr uint16_t dsa_pci_command = PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER |
				     PCI_COMMAND_INTX_DISABLE;
static_assert(dsa_pci_command == 0x0406);

constexpr uint64_t dsa_max_batches = 32;
constexpr uint64_t dsa_max_copies_per_batch = 1024;

// The completion interrupts go to MSI-X vector 1 (vector 0 is the
// device's own); without interrupt handles a descriptor names the vector.
constexpr uint16_t dsa_msi_vector = 1;

// How long started copies may take before the device is taken for hung.
constexpr uint64_t dsa_wait_base_ms = 2000;
constexpr uint64_t dsa_wait_min_bytes_per_ms = 50 * 1000;

// Readings of the command status while a command runs, one millisecond
// apart.
constexpr int dsa_command_attempts = 5000;

// Work queue 0: dedicated, priority 1, batches and memory moves allowed.
constexpr uint32_t dsa_wq_priority = 1;
constexpr uint32_t dsa_wq_mode = DSA_WQCFG_MODE_DEDICATED |
				 DSA_WQCFG_PRIORITY.make(dsa_wq_priority);
constexpr uint32_t dsa_wq_operations = 1u << DSA_OP_BATCH | 1u << DSA_OP_MEMMOVE;
static_assert(dsa_wq_mode == 0x11 && dsa_wq_operations == 0x0a);

using u32 = uint32_t;

// The saved capability registers, field by field (as in dsa_regs.h: the
// library's checks quote these fields by name).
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
		uint64_t rsvd1 : 3;
		uint64_t op_config : 1;
		uint64_t rsvd2 : 9;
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
static_assert(DSA_GENCAP_COMMAND_CAP == reg_bit(4) && DSA_GENCAP_MAX_TRANSFER_SHIFT.lo == 16 &&
	      DSA_GENCAP_MAX_BATCH_SHIFT.lo == 21 && DSA_GENCAP_MAX_BATCH_SHIFT.hi == 24);
static_assert(DSA_WQCAP_NUM_WQS.lo == 16 && DSA_WQCAP_WQCFG_SIZE.lo == 24 &&
	      DSA_WQCAP_WQ_ATS_SUPPORT == reg_bit(50) && DSA_WQCAP_OP_CONFIG == reg_bit(54));

// Laid over the start of the driver's scratch region.
struct dsa {
	dsa_hw_desc batch[dsa_max_batches];
	dsa_hw_desc copy[dsa_max_copies_per_batch];
	dsa_completion_record copy_completion;
	// One per submission of a storm: its batches, and a lone copy that
	// ends it. Each is checked: an error in one is not overwritten by the
	// success of another.
	dsa_completion_record batch_completion[dsa_max_batches];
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
	uint64_t submissions; // descriptors given to the portal for the storm in flight
	uint64_t send_msi_src;
	uint64_t send_msi_dst;
};
static_assert(offsetof(dsa, copy) == 0x800);
static_assert(offsetof(dsa, copy_completion) == 0x10800);
static_assert(offsetof(dsa, batch_completion) == 0x10820);
static_assert(offsetof(dsa, gen_cap) == 0x10c20);
static_assert(offsetof(dsa, table_offsets) == 0x10c40);
static_assert(offsetof(dsa, wqcfg_table) == 0x10c50);
static_assert(offsetof(dsa, max_batches) == 0x10c60);
static_assert(offsetof(dsa, memcpy_count) == 0x10c70);
static_assert(offsetof(dsa, send_msi_dst) == 0x10c88);
static_assert(sizeof(dsa) == 0x10c90);
static_assert(offsetof(dsa, copy_completion) % DSA_COMPLETION_RECORD_ALIGN == 0 &&
	      offsetof(dsa, batch_completion) % DSA_COMPLETION_RECORD_ALIGN == 0);

dsa *to_dsa(vfio_pci_device *device)
{
	return (dsa *)device->driver.region.vaddr;
}

void *dsa_registers(vfio_pci_device *device)
{
	return device->bars[0].vaddr;
}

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
	uint16_t vendor = vfio_pci_config_readw(device, PCI_VENDOR_ID);
	uint16_t id = vfio_pci_config_readw(device, PCI_DEVICE_ID);

	if (vendor != DSA_VENDOR_INTEL ||
	    std::find(std::begin(dsa_devices), std::end(dsa_devices), id) == std::end(dsa_devices))
		return -EINVAL;

	// Every program probes every device it opens: one whose registers or
	// portal cannot be mapped is not ours to touch.
	if (!device->bars[0].vaddr || !device->bars[2].vaddr)
		return -EINVAL;

	void *registers = dsa_registers(device);
	uint64_t gen_cap = mmio_read(registers, DSA_GENCAP);
	if ((gen_cap & DSA_GENCAP_COMMAND_CAP) &&
	    (mmio_read(registers, DSA_CMDCAP) & dsa_cmdcap_bit(DSA_CMD_REQUEST_INT_HANDLE))) {
		fprintf(stderr, "%s: Device requires requesting interrupt handles\n", device->bdf);
		return -EINVAL;
	}
	return 0;
}

void dsa_check_swerr(vfio_pci_device *device)
{
	void *registers = dsa_registers(device);
	uint64_t swerr[DSA_SWERR_WORDS];

	for (unsigned i = 0; i < DSA_SWERR_WORDS; i++)
		swerr[i] = mmio_read(registers, DSA_SWERR.at(8, i));
	if (!DSA_SWERR_VALID.get(swerr[0]))
		return;

	const char *bdf = device->bdf;
	fprintf(stderr, "%s: SWERR: 0x%016lx 0x%016lx 0x%016lx 0x%016lx\n", bdf, swerr[0], swerr[1],
		swerr[2], swerr[3]);
	fprintf(stderr, "%s:   valid: 0x%x\n", bdf, (unsigned)DSA_SWERR_VALID.get(swerr[0]));
	fprintf(stderr, "%s:   overflow: 0x%x\n", bdf, (unsigned)DSA_SWERR_OVERFLOW.get(swerr[0]));
	fprintf(stderr, "%s:   desc_valid: 0x%x\n", bdf,
		(unsigned)DSA_SWERR_DESC_VALID.get(swerr[0]));
	fprintf(stderr, "%s:   wq_idx_valid: 0x%x\n", bdf,
		(unsigned)DSA_SWERR_WQ_IDX_VALID.get(swerr[0]));
	fprintf(stderr, "%s:   batch: 0x%x\n", bdf, (unsigned)DSA_SWERR_BATCH.get(swerr[0]));
	fprintf(stderr, "%s:   fault_rw: 0x%x\n", bdf, (unsigned)DSA_SWERR_FAULT_RW.get(swerr[0]));
	fprintf(stderr, "%s:   priv: 0x%x\n", bdf, (unsigned)DSA_SWERR_PRIV.get(swerr[0]));
	fprintf(stderr, "%s:   error: 0x%x\n", bdf, (unsigned)DSA_SWERR_ERROR.get(swerr[0]));
	fprintf(stderr, "%s:   wq_idx: 0x%x\n", bdf, (unsigned)DSA_SWERR_WQ_IDX.get(swerr[0]));
	fprintf(stderr, "%s:   operation: 0x%x\n", bdf,
		(unsigned)DSA_SWERR_OPERATION.get(swerr[0]));
	fprintf(stderr, "%s:   pasid: 0x%x\n", bdf, (unsigned)DSA_SWERR_PASID.get(swerr[0]));
	fprintf(stderr, "%s:   batch_idx: 0x%x\n", bdf,
		(unsigned)DSA_SWERR_BATCH_IDX.get(swerr[1]));
	fprintf(stderr, "%s:   invalid_flags: 0x%x\n", bdf,
		(unsigned)DSA_SWERR_INVALID_FLAGS.get(swerr[1]));
	fprintf(stderr, "%s:   fault_addr: 0x%lx\n", bdf, swerr[2]);

	VFIO_FAIL("Software Error Detected!\n");
}

void dsa_command(vfio_pci_device *device, uint32_t code)
{
	void *registers = dsa_registers(device);
	int attempts = dsa_command_attempts;
	uint32_t status;

	mmio_write(registers, DSA_CMD, (uint32_t)DSA_CMD_CODE.make(code));
	for (;;) {
		dsa_check_swerr(device);
		status = mmio_read(registers, DSA_CMDSTS);
		if (!(status & DSA_CMDSTS_ACTIVE))
			break;
		VFIO_CHECK_GT(--attempts, 0);
		vfio_driver_wait_us("command", 1000);
	}

	uint32_t err = DSA_CMDSTS_ERROR.get(status);
	VFIO_CHECK_EQ(err, 0, "Error issuing command 0x%x: 0x%x\n", code, err);
}

void dsa_wq_init(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	dsa_wq_cap wq_cap = dsa->wq_cap;
	uint32_t wqcfg[DSA_WQCFG_WORDS] = {};

	VFIO_CHECK_GT((u32)wq_cap.num_wqs, 0);

	wqcfg[DSA_WQCFG_SIZE_WORD] = (uint32_t)DSA_WQCFG_WQ_SIZE.make(wq_cap.total_wq_size);
	wqcfg[DSA_WQCFG_MODE_WORD] = dsa_wq_mode |
				     (wq_cap.wq_ats_support ? DSA_WQCFG_WQ_ATS_DISABLE : 0);
	wqcfg[DSA_WQCFG_MAX_WORD] =
		(uint32_t)(DSA_WQCFG_MAX_TRANSFER_SHIFT.make(dsa->gen_cap.max_xfer_shift) |
			   DSA_WQCFG_MAX_BATCH_SHIFT.make(dsa->gen_cap.max_batch_shift));
	// The operations allowed, where the queue has a say in them (its
	// words are reserved otherwise).
	if (wq_cap.op_config)
		wqcfg[DSA_WQCFG_OPCONFIG_WORD] = dsa_wq_operations;

	// Sizes beyond the 64 bytes the driver fills are written as zeros.
	uint32_t words = (32u << wq_cap.wqcfg_size) / 4;
	for (uint32_t i = 0; i < words; i++)
		mmio_write32(dsa->wqcfg_table, 4 * i, i < DSA_WQCFG_WORDS ? wqcfg[i] : 0);
}

void dsa_group_init(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	dsa_group_cap group_cap = dsa->group_cap;
	dsa_engine_cap engine_cap = dsa->engine_cap;

	VFIO_CHECK_GT((u32)group_cap.num_groups, 0);
	VFIO_CHECK_GT((u32)engine_cap.num_engines, 0);

	// Work queue 0 and engine 0 belong to group 0.
	mmio_write(dsa->grpcfg_table, DSA_GRPCFG_WQS, 1u << 0);
	mmio_write(dsa->grpcfg_table, DSA_GRPCFG_ENGINES, 1u << 0);
}

void dsa_enable(vfio_pci_device *device);

void dsa_init(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);

	VFIO_CHECK_GE(device->driver.region.size, sizeof(*dsa));

	vfio_pci_config_writew(device, PCI_COMMAND, dsa_pci_command);
	dsa_enable(device);

	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, dsa_msi_vector, 1);

	device->driver.msi = dsa_msi_vector;
	device->driver.max_memcpy_count = dsa->max_batches * dsa->max_copies_per_batch;
	device->driver.max_memcpy_size = 1ull << dsa->gen_cap.max_xfer_shift;
}

// Resets the device and sets it up with work queue 0 enabled.
void dsa_enable(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	char *registers = (char *)dsa_registers(device);

	dsa_command(device, DSA_CMD_RESET_DEVICE);

	dsa->gen_cap.bits = mmio_read(registers, DSA_GENCAP);
	dsa->wq_cap.bits = mmio_read(registers, DSA_WQCAP);
	dsa->group_cap.bits = mmio_read(registers, DSA_GRPCAP);
	dsa->engine_cap.bits = mmio_read(registers, DSA_ENGCAP);
	for (unsigned i = 0; i < DSA_TABLE_OFFSETS_WORDS; i++)
		dsa->table_offsets[i] = mmio_read(registers, DSA_TABLE_OFFSETS.at(8, i));
	dsa->max_batches = dsa_max_batches;
	dsa->grpcfg_table = registers + DSA_TABLE_OFFSET_UNIT *
						DSA_TABLE_OFFSETS_GRPCFG.get(dsa->table_offsets[0]);
	dsa->wqcfg_table = registers + DSA_TABLE_OFFSET_UNIT *
					       DSA_TABLE_OFFSETS_WQCFG.get(dsa->table_offsets[0]);
	dsa->max_copies_per_batch = std::min<uint64_t>(1ull << dsa->gen_cap.max_batch_shift,
						       dsa_max_copies_per_batch);

	dsa_wq_init(device);
	dsa_group_init(device);

	dsa_command(device, DSA_CMD_ENABLE_DEVICE);
	// Its operand, 0, is the queue's index.
	dsa_command(device, DSA_CMD_ENABLE_WQ);
}

void dsa_remove(vfio_pci_device *device)
{
	dsa_command(device, DSA_CMD_RESET_DEVICE);
	vfio_pci_irq_disable(device, VFIO_PCI_MSIX_IRQ_INDEX);
}

dsa_hw_desc dsa_desc(dsa_opcode opcode, uint32_t flags, uint64_t completion, uint64_t src,
		     uint64_t dst, uint32_t size, uint16_t int_handle)
{
	return {
		.pasid_priv = DSA_DESC_PRIV | (uint32_t)DSA_DESC_PASID.make(0),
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
	dsa->copy[0] = dsa_desc(DSA_OP_MEMMOVE,
				DSA_FLAG_CRAV | DSA_FLAG_RCR | (interrupt ? DSA_FLAG_RCI : 0),
				to_iova(device, &dsa->copy_completion), src, dst, (uint32_t)size,
				interrupt ? dsa_msi_vector : 0);
	dsa_submit(device, &dsa->copy[0]);
}

void dsa_memcpy_batch(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		      uint64_t count)
{
	dsa *dsa = to_dsa(device);
	uint64_t copy_completion = to_iova(device, &dsa->copy_completion);
	uint64_t list = to_iova(device, &dsa->copy[0]);
	uint64_t index;

	for (dsa_hw_desc &copy : dsa->copy)
		copy = dsa_desc(DSA_OP_MEMMOVE, DSA_FLAG_CRAV, copy_completion, src, dst,
				(uint32_t)size, 0);

	for (index = 0; index < dsa->max_batches && count; index++) {
		dsa_completion_record *record = &dsa->batch_completion[index];
		uint64_t n = std::min(count, dsa->max_copies_per_batch);

		// The device refuses a batch of one descriptor: leave two for
		// the last batch where this one can spare a copy, and send a
		// single copy left over as a plain descriptor.
		if (count - n == 1 && n > DSA_BATCH_MIN_DESCRIPTORS)
			n--;

		memset(record, 0, sizeof(*record));
		if (n < DSA_BATCH_MIN_DESCRIPTORS)
			dsa->batch[index] = dsa_desc(DSA_OP_MEMMOVE, DSA_FLAG_CRAV | DSA_FLAG_RCR,
						     to_iova(device, record), src, dst,
						     (uint32_t)size, 0);
		else
			dsa->batch[index] = dsa_desc(DSA_OP_BATCH, DSA_FLAG_CRAV | DSA_FLAG_RCR,
						     to_iova(device, record), list, 0, (uint32_t)n,
						     0);
		dsa_submit(device, &dsa->batch[index]);
		count -= n;
	}
	dsa->submissions = index;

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

uint64_t dsa_now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

// When the copies started last must have finished: a fixed allowance
// plus the time they would take at a rate far below any device's (and
// the simulated one's).
uint64_t dsa_deadline_ms(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	uint64_t bytes = std::max<uint64_t>(dsa->memcpy_count, 1) * dsa->copy[0].xfer_size;
	return dsa_now_ms() + dsa_wait_base_ms + bytes / dsa_wait_min_bytes_per_ms;
}

// The status the device wrote into the record, or none if it wrote
// nothing by the deadline.
uint8_t dsa_completion_status(vfio_pci_device *device, dsa_completion_record *completion,
			      uint64_t deadline_ms)
{
	uint8_t status;

	for (;;) {
		dsa_check_swerr(device);
		status = *(volatile uint8_t *)&completion->status;
		if (status != DSA_COMP_NONE || dsa_now_ms() >= deadline_ms)
			return status;
		vfio_driver_wait_us("completion", 1000);
	}
}

int dsa_completion_result(vfio_pci_device *device, uint8_t status)
{
	if (status == DSA_COMP_SUCCESS)
		return 0;

	// A device that never answered is reset and set up again, which also
	// ends whatever it still holds of the copies, so that the records and
	// descriptors can be used again.
	if (status == DSA_COMP_NONE) {
		fprintf(stderr, "%s: dsa: Timeout waiting for a completion record\n", device->bdf);
		dsa_enable(device);
		return -ETIMEDOUT;
	}

	fprintf(stderr, "%s: Error detected during memcpy operation: 0x%x\n", device->bdf, status);
	return -1;
}

int dsa_completion_wait(vfio_pci_device *device, dsa_completion_record *completion)
{
	return dsa_completion_result(device, dsa_completion_status(device, completion,
								   dsa_deadline_ms(device)));
}

// Every submission of the storm has finished when this returns, so that
// the next start may reuse the descriptors and records: the first error
// is the one reported, but one that never finished makes it a timeout
// (which resets the device).
int dsa_storm_wait(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	uint64_t deadline = dsa_deadline_ms(device);
	uint8_t first_error = DSA_COMP_SUCCESS;
	bool unfinished = false;

	for (uint64_t i = 0; i < dsa->submissions; i++) {
		uint8_t status = dsa_completion_status(device, &dsa->batch_completion[i], deadline);
		unfinished |= status == DSA_COMP_NONE;
		if (status != DSA_COMP_SUCCESS && first_error == DSA_COMP_SUCCESS)
			first_error = status;
	}
	if (unfinished && first_error != DSA_COMP_NONE) {
		dsa_completion_result(device, first_error);
		first_error = DSA_COMP_NONE;
	}
	return dsa_completion_result(device, first_error);
}

int dsa_memcpy_wait(vfio_pci_device *device)
{
	dsa *dsa = to_dsa(device);
	int r;

	if (dsa->memcpy_count == 1)
		r = dsa_completion_wait(device, &dsa->copy_completion);
	else
		r = dsa_storm_wait(device);
	dsa->memcpy_count = 0;
	dsa->submissions = 0;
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
