// Channel 0 of an Intel I/OAT DMA engine (Crystal Beach 3.2 and 3.3).
// One descriptor whose next pointer points back at itself lets the engine
// run the same copy up to 65535 times with a single count write.
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../mmio.h"
#include "libvfio/libvfio.h"

namespace {

constexpr uint16_t ioat_vendor = 0x8086, ioat_device = 0x2021;

// BAR 0: global registers, then channel 0's block at 0x80.
constexpr uint64_t IOAT_XFERCAP = 0x01;    // 8: log2 of the largest transfer
constexpr uint64_t IOAT_INTRCTRL = 0x03;   // 8
constexpr uint64_t IOAT_CBVER = 0x08;      // 8: hardware version
constexpr uint64_t IOAT_CHANCTRL = 0x80;   // 16
constexpr uint64_t IOAT_CHANCMD = 0x84;    // 8
constexpr uint64_t IOAT_DMACOUNT = 0x86;   // 16: writing it starts the engine
constexpr uint64_t IOAT_CHANSTS = 0x88;    // 64
constexpr uint64_t IOAT_CHAINADDR = 0x90;  // 64
constexpr uint64_t IOAT_CHANERR = 0xa8;    // 32

// Configuration space.
constexpr uint64_t PCI_COMMAND = 0x04;
constexpr uint64_t IOAT_DMAUNCERRSTS = 0x148;
constexpr uint64_t IOAT_CHANERR_INT = 0x180;

constexpr uint16_t ioat_pci_command = 0x0406; // memory, bus master, no INTx
constexpr uint8_t ioat_intrctrl_msix = 0x08;
constexpr uint16_t ioat_chanctrl_start = 0x0009; // interrupt rearm, abort on any error
constexpr uint8_t ioat_chancmd_reset = 0x20;
constexpr uint8_t ioat_chancmd_suspend = 0x04;

constexpr uint64_t ioat_status_done = 0x1;
constexpr uint64_t ioat_status_suspended = 0x2;
constexpr uint64_t ioat_status_halted = 0x3;

constexpr uint32_t ioat_control_int_en = 0x1;

struct ioat_dma_descriptor {
	uint32_t size;
	uint32_t control;
	uint64_t src_addr;
	uint64_t dst_addr;
	uint64_t next;
	uint64_t reserved[4];
};
static_assert(sizeof(ioat_dma_descriptor) == 64);
static_assert(offsetof(ioat_dma_descriptor, next) == 0x18);

// Laid over the start of the driver's scratch region.
struct ioat {
	ioat_dma_descriptor desc;
	uint64_t send_msi_src;
	uint64_t send_msi_dst;
};
static_assert(sizeof(ioat) == 80);
static_assert(offsetof(ioat, send_msi_src) == 0x40);
static_assert(offsetof(ioat, send_msi_dst) == 0x48);

ioat *to_ioat(vfio_pci_device *device) { return (ioat *)device->driver.region.vaddr; }

void *ioat_registers(vfio_pci_device *device) { return device->bars[0].vaddr; }

uint64_t ioat_channel_status(void *registers)
{
	return mmio_read64(registers, IOAT_CHANSTS) & 0x7;
}

int ioat_probe(vfio_pci_device *device)
{
	if (vfio_pci_config_readw(device, 0x00) != ioat_vendor)
		return -22;
	if (vfio_pci_config_readw(device, 0x02) != ioat_device)
		return -22;

	VFIO_CHECK_NOT_NULL(device->bars[0].vaddr);

	uint8_t version = mmio_read8(ioat_registers(device), IOAT_CBVER);
	switch (version) {
	case 0x32:
	case 0x33:
		return 0;
	default:
		fprintf(stderr, "%s: ioat: Unsupported version: 0x%x\n", device->bdf, version);
		return -22;
	}
}

void ioat_clear_config_register(vfio_pci_device *device, uint64_t offset)
{
	vfio_pci_config_writel(device, offset, vfio_pci_config_readl(device, offset));
}

void ioat_reset(vfio_pci_device *device)
{
	void *registers = ioat_registers(device);
	int attempts = 5000;

	ioat_clear_config_register(device, IOAT_CHANERR_INT);
	ioat_clear_config_register(device, IOAT_DMAUNCERRSTS);
	mmio_write32(registers, IOAT_CHANERR, mmio_read32(registers, IOAT_CHANERR));

	mmio_write8(registers, IOAT_CHANCMD, ioat_chancmd_reset);
	while (mmio_read8(registers, IOAT_CHANCMD) & ioat_chancmd_reset) {
		VFIO_CHECK_GT(--attempts, 0);
		usleep(1000);
	}

	VFIO_CHECK_EQ(ioat_channel_status(registers), 0x3);
}

void ioat_init(vfio_pci_device *device)
{
	ioat *ioat = to_ioat(device);
	void *registers = ioat_registers(device);

	VFIO_CHECK_GE(device->driver.region.size, sizeof(*ioat));

	vfio_pci_config_writew(device, PCI_COMMAND, ioat_pci_command);
	ioat_reset(device);
	mmio_write8(registers, IOAT_INTRCTRL, ioat_intrctrl_msix);

	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, device->msix_info.count);

	device->driver.msi = 0;
	device->driver.max_memcpy_count = 0xffff;
	device->driver.max_memcpy_size = 1ull << mmio_read8(registers, IOAT_XFERCAP);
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

	mmio_write64(registers, IOAT_CHAINADDR, desc_iova);
	mmio_write16(registers, IOAT_CHANCTRL, ioat_chanctrl_start);
	mmio_write16(registers, IOAT_DMACOUNT, count);
}

void ioat_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		       uint64_t count)
{
	ioat_start(device, 0, src, dst, size, (uint16_t)count);
}

int ioat_memcpy_wait(vfio_pci_device *device)
{
	void *registers = ioat_registers(device);

	for (;;) {
		uint64_t status = ioat_channel_status(registers);

		if (status == ioat_status_done) {
			mmio_write8(registers, IOAT_CHANCMD, ioat_chancmd_suspend);
			while (ioat_channel_status(registers) != ioat_status_suspended)
				;
			return 0;
		}

		if (status == ioat_status_halted) {
			uint32_t dmauncerrsts = vfio_pci_config_readl(device, IOAT_DMAUNCERRSTS);
			uint32_t chanerr_int = vfio_pci_config_readl(device, IOAT_CHANERR_INT);
			uint32_t chanerr = mmio_read32(registers, IOAT_CHANERR);

			fprintf(stderr,
				"%s: Error detected during memcpy operation!\n"
				"  CHANERR: 0x%x\n"
				"  CHANERR_INT: 0x%x\n"
				"  DMAUNCERRSTS: 0x%x\n",
				device->bdf, chanerr, chanerr_int, dmauncerrsts);
			ioat_reset(device);
			return -1;
		}
	}
}

void ioat_send_msi(vfio_pci_device *device)
{
	ioat *ioat = to_ioat(device);
	uint64_t dst = to_iova(device, &ioat->send_msi_dst);
	uint64_t src = to_iova(device, &ioat->send_msi_src);

	ioat_start(device, ioat_control_int_en, src, dst, sizeof(ioat->send_msi_src), 1);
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
