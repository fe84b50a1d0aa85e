// Channel 0 of an Intel I/OAT DMA engine (Crystal Beach 3.2 and 3.3).
// One descriptor whose next pointer points back at itself lets the engine
// run the same copy up to 65535 times with a single count write.
#include <errno.h>
#include <linux/pci_regs.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../mmio.h"
#include "ioat_regs.h"
#include "libvfio/libvfio.h"

namespace {

constexpr uint16_t ioat_pci_command = PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER |
				      PCI_COMMAND_INTX_DISABLE;
constexpr uint16_t ioat_chanctrl_start = IOAT_CHANCTRL_INT_REARM | IOAT_CHANCTRL_ANY_ERR_ABORT_EN;
static_assert(ioat_pci_command == 0x0406 && ioat_chanctrl_start == 0x0009);

// Readings of the channel command register while a reset runs, one
// millisecond apart.
constexpr int ioat_reset_attempts = 5000;

// How long a started copy may take before the engine is taken for hung:
// a fixed allowance plus the time the whole run would take at a rate far
// below any engine's (and the simulated one's).
constexpr uint64_t ioat_wait_base_ms = 2000;
constexpr uint64_t ioat_wait_min_bytes_per_ms = 50 * 1000;

// Laid over the start of the driver's scratch region.
struct ioat {
	ioat_dma_descriptor desc;
	uint64_t send_msi_src;
	uint64_t send_msi_dst;
};
static_assert(sizeof(ioat) == 80);
static_assert(offsetof(ioat, send_msi_src) == 0x40);
static_assert(offsetof(ioat, send_msi_dst) == 0x48);

ioat *to_ioat(vfio_pci_device *device)
{
	return (ioat *)device->driver.region.vaddr;
}

void *ioat_registers(vfio_pci_device *device)
{
	return device->bars[0].vaddr;
}

uint64_t ioat_channel_status(void *registers)
{
	return IOAT_CHANSTS_STATUS.get(mmio_read(registers, IOAT_CHANSTS));
}

uint32_t ioat_config_read(vfio_pci_device *device, reg<uint32_t> r)
{
	return vfio_pci_config_readl(device, r.offset);
}

uint64_t ioat_now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

int ioat_probe(vfio_pci_device *device)
{
	if (vfio_pci_config_readw(device, PCI_VENDOR_ID) != IOAT_VENDOR_INTEL)
		return -EINVAL;
	if (vfio_pci_config_readw(device, PCI_DEVICE_ID) != IOAT_DEVICE_CB3)
		return -EINVAL;

	VFIO_CHECK_NOT_NULL(device->bars[0].vaddr);

	uint8_t version = mmio_read(ioat_registers(device), IOAT_CBVER);
	switch (version) {
	case IOAT_CBVER_3_2:
	case IOAT_CBVER_3_3:
		return 0;
	default:
		fprintf(stderr, "%s: ioat: Unsupported version: 0x%x\n", device->bdf, version);
		return -EINVAL;
	}
}

// The error registers are write-1-to-clear: writing back what they hold
// clears exactly the errors seen.
void ioat_clear_config_register(vfio_pci_device *device, reg<uint32_t> r)
{
	static_assert(IOAT_CFG_CHANERR_INT.access == REG_RW1C &&
		      IOAT_CFG_DMAUNCERRSTS.access == REG_RW1C);
	vfio_pci_config_writel(device, r.offset, ioat_config_read(device, r));
}

void ioat_reset(vfio_pci_device *device)
{
	void *registers = ioat_registers(device);
	int attempts = ioat_reset_attempts;

	ioat_clear_config_register(device, IOAT_CFG_CHANERR_INT);
	ioat_clear_config_register(device, IOAT_CFG_DMAUNCERRSTS);
	static_assert(IOAT_CHANERR.access == REG_RW1C);
	mmio_write(registers, IOAT_CHANERR, mmio_read(registers, IOAT_CHANERR));

	mmio_write(registers, IOAT_CHANCMD, IOAT_CHANCMD_RESET);
	while (mmio_read(registers, IOAT_CHANCMD) & IOAT_CHANCMD_RESET) {
		VFIO_CHECK_GT(--attempts, 0);
		vfio_driver_wait_us("reset", 1000);
	}

	// The check's text names the halted state by its number.
	static_assert(IOAT_CHANSTS_HALTED == 0x3);
	VFIO_CHECK_EQ(ioat_channel_status(registers), 0x3);
}

void ioat_init(vfio_pci_device *device)
{
	ioat *ioat = to_ioat(device);
	void *registers = ioat_registers(device);

	VFIO_CHECK_GE(device->driver.region.size, sizeof(*ioat));

	vfio_pci_config_writew(device, PCI_COMMAND, ioat_pci_command);
	ioat_reset(device);
	mmio_write(registers, IOAT_INTRCTRL, IOAT_INTRCTRL_MSIX_VECTOR_CONTROL);

	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, device->msix_info.count);

	device->driver.msi = 0;
	// As many runs as the DMA count register holds.
	device->driver.max_memcpy_count = UINT16_MAX;
	device->driver.max_memcpy_size = 1ull << mmio_read(registers, IOAT_XFERCAP);
}

void ioat_remove(vfio_pci_device *device)
{
	ioat_reset(device);
	vfio_pci_irq_disable(device, VFIO_PCI_MSIX_IRQ_INDEX);
}

// Fills the self-referencing descriptor and starts it count times.
void ioat_start(vfio_pci_device *device, uint32_t control, uint64_t src, uint64_t dst,
		uint64_t size, uint16_t count)
{
	ioat_dma_descriptor *desc = &to_ioat(device)->desc;
	void *registers = ioat_registers(device);
	uint64_t desc_iova = to_iova(device, desc);

	*desc = {
		.size = (uint32_t)size,
		.control = control,
		.src_addr = src,
		.dst_addr = dst,
		.next = desc_iova,
		.reserved = {},
	};
	dma_wmb();

	mmio_write(registers, IOAT_CHAINADDR, desc_iova);
	mmio_write(registers, IOAT_CHANCTRL, ioat_chanctrl_start);
	mmio_write(registers, IOAT_DMACOUNT, count);
}

void ioat_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		       uint64_t count)
{
	ioat_start(device, 0, src, dst, size, (uint16_t)count);
}

void ioat_report_errors(vfio_pci_device *device)
{
	uint32_t dmauncerrsts = ioat_config_read(device, IOAT_CFG_DMAUNCERRSTS);
	uint32_t chanerr_int = ioat_config_read(device, IOAT_CFG_CHANERR_INT);
	uint32_t chanerr = mmio_read(ioat_registers(device), IOAT_CHANERR);

	fprintf(stderr,
		"%s: Error detected during memcpy operation!\n"
		"  CHANERR: 0x%x\n"
		"  CHANERR_INT: 0x%x\n"
		"  DMAUNCERRSTS: 0x%x\n",
		device->bdf, chanerr, chanerr_int, dmauncerrsts);
}

// The longest a started run may take: the descriptor's copy as many
// times as a start may ask for.
uint64_t ioat_wait_limit_ms(vfio_pci_device *device)
{
	uint64_t bytes = to_ioat(device)->desc.size * device->driver.max_memcpy_count;
	return ioat_wait_base_ms + bytes / ioat_wait_min_bytes_per_ms;
}

// A channel that neither finishes nor halts in time is reset, which
// stops it, so that the scratch memory can be reused.
int ioat_timed_out(vfio_pci_device *device, const char *waiting_for, uint64_t status,
		   uint64_t elapsed_ms)
{
	fprintf(stderr, "%s: ioat: Timeout waiting for %s: channel state %lu after %lu ms\n",
		device->bdf, waiting_for, status, elapsed_ms);
	ioat_reset(device);
	return -ETIMEDOUT;
}

int ioat_memcpy_wait(vfio_pci_device *device)
{
	void *registers = ioat_registers(device);
	uint64_t start = ioat_now_ms(), limit = ioat_wait_limit_ms(device);

	for (;;) {
		uint64_t status = ioat_channel_status(registers);

		if (status == IOAT_CHANSTS_DONE)
			break;

		if (status == IOAT_CHANSTS_HALTED) {
			ioat_report_errors(device);
			ioat_reset(device);
			return -1;
		}

		if (ioat_now_ms() - start >= limit)
			return ioat_timed_out(device, "completion", status, ioat_now_ms() - start);
	}

	mmio_write(registers, IOAT_CHANCMD, IOAT_CHANCMD_SUSPEND);
	start = ioat_now_ms();
	for (;;) {
		uint64_t status = ioat_channel_status(registers);

		if (status == IOAT_CHANSTS_SUSPENDED)
			return 0;
		if (ioat_now_ms() - start >= ioat_wait_base_ms)
			return ioat_timed_out(device, "suspend", status, ioat_now_ms() - start);
	}
}

void ioat_send_msi(vfio_pci_device *device)
{
	ioat *ioat = to_ioat(device);
	uint64_t dst = to_iova(device, &ioat->send_msi_dst);
	uint64_t src = to_iova(device, &ioat->send_msi_src);

	ioat_start(device, IOAT_DESC_CTL_INT_EN, src, dst, sizeof(ioat->send_msi_src), 1);
	VFIO_CHECK_EQ(ioat_memcpy_wait(device), 0);
}

} // namespace

extern const vfio_pci_driver_ops ioat_ops = {
	.name = "ioat",
	.probe = ioat_probe,
	.init = ioat_init,
	.remove = ioat_remove,
	.memcpy_start = ioat_memcpy_start,
	.memcpy_wait = ioat_memcpy_wait,
	.send_msi = ioat_send_msi,
};
