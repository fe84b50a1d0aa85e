// The basic device interface: config space against sysfs, bus mastering,
// BAR mappings, MSI and MSI-X delivery through eventfds, and reset.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/pci_regs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness.h"
#include "libvfio/libvfio.h"

// Two fixtures open the device in the default IOMMU mode: a plain one for config space, BARs and
// reset, and one that runs with an MSI and an MSI-X variant. The config space test takes its
// expected IDs from sysfs, a path that does not pass through VFIO. In the interrupt test the
// library triggers a vector and the test sees it by reading that vector's eventfd. main sets
// device_bdf first, because both setups and the sysfs path depend on it.
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))

namespace {

const char *device_bdf;

// The integer in the device's sysfs attribute, as the kernel shows it.
unsigned long sysfs_read(harness_test *_test, const char *bdf, const char *attr)
{
	char __sysfs_path[PATH_MAX];
	char __buf[32] = {};
	char text[sizeof(__buf) + 1] = {};
	int __fd;

	snprintf_checked(__sysfs_path, PATH_MAX, "/sys/bus/pci/devices/%s/%s", bdf, attr);
	ASSERT_GT((__fd = open(__sysfs_path, O_RDONLY)), 0,
		  TEST_LOG("open(%s): %s", __sysfs_path, strerror(errno)));
	ASSERT_GT(read(__fd, __buf, ARRAY_SIZE(__buf)), 0,
		  TEST_LOG("read(%s): %s", __sysfs_path, strerror(errno)));
	ASSERT_EQ(0, close(__fd));
	// The text ends after the bytes read, even when they fill the buffer.
	memcpy(text, __buf, strnlen(__buf, sizeof(__buf)));
	return strtoul(text, NULL, 0);
}

} // namespace

FIXTURE(device_region_check)
{
	struct iommu *iommu;
	vfio_pci_device *device;
};

FIXTURE_SETUP(device_region_check)
{
	self->iommu = iommu_init(default_iommu_mode);
	self->device = vfio_pci_device_init(device_bdf, self->iommu);
}

FIXTURE_TEARDOWN(device_region_check)
{
	vfio_pci_device_cleanup(self->device);
	iommu_cleanup(self->iommu);
}

TEST_F(device_region_check, config_space_read_write)
{
	uint16_t vendor, device, command;

	vendor = sysfs_read(_test, device_bdf, "vendor") & 0xffff;
	device = sysfs_read(_test, device_bdf, "device") & 0xffff;
	ASSERT_TRUE(vfio_pci_device_match(self->device, vendor, device));
	printf("Vendor: %04x, Device: %04x\n", vendor, device);

	// A freshly opened device must not be able to master the bus.
	command = vfio_pci_config_readw(self->device, PCI_COMMAND);
	ASSERT_FALSE(command & PCI_COMMAND_MASTER);

	// The new value is built from the one just read, so the other command bits keep their state.
	// Reading back after the write shows what the device took, not what was sent.
	vfio_pci_config_writew(self->device, PCI_COMMAND, command | PCI_COMMAND_MASTER);
	command = vfio_pci_config_readw(self->device, PCI_COMMAND);
	ASSERT_TRUE(command & PCI_COMMAND_MASTER);
	printf("Enabled Bus Mastering (command: %04x)\n", command);

	vfio_pci_config_writew(self->device, PCI_COMMAND, command & ~PCI_COMMAND_MASTER);
	command = vfio_pci_config_readw(self->device, PCI_COMMAND);
	ASSERT_FALSE(command & PCI_COMMAND_MASTER);
	printf("Disabled Bus Mastering (command: %04x)\n", command);
}

TEST_F(device_region_check, validate_bars)
{
	for (int i = 0; i < 6; i++) {
		vfio_pci_bar *bar = &self->device->bars[i];

		// The flag and the pointer must agree both ways: no mmap support means a null vaddr, and
		// support means a mapping with a nonzero size.
		if (!(bar->info.flags & VFIO_REGION_INFO_FLAG_MMAP)) {
			printf("BAR %d does not support mmap()\n", i);
			ASSERT_NULL(bar->vaddr);
			continue;
		}

		ASSERT_NOT_NULL(bar->vaddr);
		ASSERT_TRUE(bar->info.size);
		printf("BAR %d mapped at %p (size 0x%llx)\n", i, bar->vaddr,
		       (unsigned long long)bar->info.size);
	}
}

FIXTURE(vfio_pci_irq_test)
{
	struct iommu *iommu;
	vfio_pci_device *device;
};

FIXTURE_VARIANT(vfio_pci_irq_test)
{
	int irq_index;
};

FIXTURE_VARIANT_ADD(vfio_pci_irq_test, msi) {
	.irq_index = VFIO_PCI_MSI_IRQ_INDEX,
};

FIXTURE_VARIANT_ADD(vfio_pci_irq_test, msix) {
	.irq_index = VFIO_PCI_MSIX_IRQ_INDEX,
};

FIXTURE_SETUP(vfio_pci_irq_test)
{
	self->iommu = iommu_init(default_iommu_mode);
	self->device = vfio_pci_device_init(device_bdf, self->iommu);
}

FIXTURE_TEARDOWN(vfio_pci_irq_test)
{
	vfio_pci_device_cleanup(self->device);
	iommu_cleanup(self->iommu);
}

TEST_F(vfio_pci_irq_test, enable_trigger_disable)
{
	bool msix = variant->irq_index == VFIO_PCI_MSIX_IRQ_INDEX;
	const char *suffix = msix ? "-x" : "";
	int count = msix ? self->device->msix_info.count : self->device->msi_info.count;
	uint64_t value;

	if (!count)
		SKIP(return, "MSI%s: not supported\n", suffix);

	// Sixteen vectors show the pattern; the MSI-X maximum is 2048.
	if (count > 16)
		count = 16;

	// Enabling comes before the loop, which reads its descriptors from msi_eventfds; vectors 0 to
	// count - 1 are covered.
	vfio_pci_irq_enable(self->device, variant->irq_index, 0, count);
	printf("MSI%s: enabled %d interrupts\n", suffix, count);

	for (int i = 0; i < count; i++) {
		int msi_eventfd = self->device->msi_eventfds[i];

		// Without O_NONBLOCK an unsignalled read would wait forever.
		fcntl_set_nonblock(msi_eventfd);

		// This also catches strays from earlier rounds: had triggering vector 2 signalled vector 5
		// as well, the read at i = 5 would return 8 instead of -1.
		ASSERT_EQ(-1, read(msi_eventfd, &value, 8));
		ASSERT_EQ(EAGAIN, errno);

		vfio_pci_irq_trigger(self->device, variant->irq_index, i);

		ASSERT_EQ(8, read(msi_eventfd, &value, 8));
		// An eventfd read returns the count of signals since the last read and resets it, so 1
		// means exactly one interrupt; a double delivery would give 2.
		ASSERT_EQ(1, value);
	}

	vfio_pci_irq_disable(self->device, variant->irq_index);
}

TEST_F(device_region_check, reset)
{
	if (!(self->device->info.flags & VFIO_DEVICE_FLAGS_RESET))
		SKIP(return, "Device does not support reset\n");

	vfio_pci_device_reset(self->device);
}

int main(int argc, char *argv[])
{
	device_bdf = vfio_selftests_get_bdf(&argc, argv);
	return harness_main(argc, argv);
}
