// Config space, MSI and MSI-X interrupts through eventfds, and reset of
// an opened device.
#include "libvfio/libvfio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Reads and writes config space through the device file, and sends interrupt and reset requests by
// ioctl. The typed config helpers all end in vfio_pci_config_access. The interrupt functions share
// the table device->msi_eventfds, where a negative entry is a free slot: enable fills slots,
// disable empties them, and restore registers open ones again. vfio_pci_device_init must have run
// first, since it supplies the config region's offset and the empty slots. Failed checks end the
// process, while __vfio_pci_device_reset returns a negative errno.
void vfio_pci_config_access(vfio_pci_device *device, bool write, uint64_t offset, uint64_t size,
			    void *data)
{
	off_t position = device->config_space.offset + offset;
	ssize_t ret = write ? pwrite(device->fd, data, size, position)
			    : pread(device->fd, data, size, position);
	// A short transfer fails like an error: a 4-byte read that yields 2 bytes does not pass.
	VFIO_CHECK_EQ(ret, size, "Failed to %s PCI config space: 0x%lx\n",
		      write ? "write to" : "read from", offset);
}

namespace {

template <typename T> T config_read(vfio_pci_device *device, uint64_t offset)
{
	T value;
	vfio_pci_config_access(device, false, offset, sizeof(value), &value);
	return value;
}

template <typename T> void config_write(vfio_pci_device *device, uint64_t offset, T value)
{
	vfio_pci_config_access(device, true, offset, sizeof(value), &value);
}

void check_irq_index(uint32_t index)
{
	VFIO_CHECK_TRUE(index == VFIO_PCI_MSI_IRQ_INDEX || index == VFIO_PCI_MSIX_IRQ_INDEX,
			"Unsupported IRQ index: %u\n", index);
}

// The vectors must name slots of the eventfd table.
void check_vectors(uint32_t vector, int count)
{
	// The sign has to be checked first: in the sum below, vector 5 with count -1 would come out as
	// 4 and pass.
	VFIO_CHECK_GE(count, 0);
	// Added in 64 bits so that a vector near the 32-bit limit cannot wrap round to a small sum.
	VFIO_CHECK_LE((uint64_t)vector + count, (uint64_t)VFIO_PCI_MSI_VECTORS_MAX);
}

} // namespace

uint16_t vfio_pci_config_readw(vfio_pci_device *device, uint64_t offset)
{
	return config_read<uint16_t>(device, offset);
}

uint32_t vfio_pci_config_readl(vfio_pci_device *device, uint64_t offset)
{
	return config_read<uint32_t>(device, offset);
}

void vfio_pci_config_writew(vfio_pci_device *device, uint64_t offset, uint16_t value)
{
	config_write(device, offset, value);
}

void vfio_pci_config_writel(vfio_pci_device *device, uint64_t offset, uint32_t value)
{
	config_write(device, offset, value);
}

bool vfio_pci_device_match(vfio_pci_device *device, uint16_t vendor_id, uint16_t device_id)
{
	// The vendor ID is the word at offset 0 and the device ID the word at 2; the second is not
	// read if the first differs.
	return vendor_id == vfio_pci_config_readw(device, 0) &&
	       device_id == vfio_pci_config_readw(device, 2);
}

void vfio_pci_irq_set(vfio_pci_device *device, uint32_t index, uint32_t vector, uint32_t count,
		      int *fds)
{
	size_t size = sizeof(vfio_irq_set) + sizeof(int) * count;
	auto *irq = (vfio_irq_set *)calloc_checked(1, size);

	irq->argsz = size;
	irq->index = index;
	irq->start = vector;
	irq->count = count;
	if (count) {
		irq->flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
		memcpy(irq->data, fds, sizeof(int) * count);
	} else {
		// A count of 0 with no data asks the kernel to turn the whole index off, so fds is not
		// read and may be null.
		irq->flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER;
	}

	VFIO_CHECK_IOCTL(device->fd, VFIO_DEVICE_SET_IRQS, irq);
	free(irq);
}

void vfio_pci_irq_enable(vfio_pci_device *device, uint32_t index, uint32_t vector, int count)
{
	check_irq_index(index);
	check_vectors(vector, count);

	for (uint32_t i = vector; i < vector + count; i++) {
		// Overwriting an open slot would lose its descriptor, so a vector must be disabled before
		// it is enabled again.
		VFIO_CHECK_LT(device->msi_eventfds[i], 0);
		device->msi_eventfds[i] = eventfd(0, 0);
		VFIO_CHECK_GE(device->msi_eventfds[i], 0);
	}

	// The kernel pairs the first descriptor with the start vector, so the table is passed from
	// that slot on.
	vfio_pci_irq_set(device, index, vector, count, device->msi_eventfds + vector);
}

void vfio_pci_irq_disable(vfio_pci_device *device, uint32_t index)
{
	check_irq_index(index);

	// The table does not record which index a slot was opened for, so this closes the eventfds of
	// MSI and MSI-X alike.
	for (int i = 0; i < VFIO_PCI_MSI_VECTORS_MAX; i++) {
		if (device->msi_eventfds[i] < 0)
			continue;
		VFIO_CHECK_EQ(close(device->msi_eventfds[i]), 0);
		// Frees the slot for a later enable and keeps device cleanup from closing it twice.
		device->msi_eventfds[i] = -1;
	}

	vfio_pci_irq_set(device, index, 0, 0, nullptr);
}

void vfio_pci_irq_restore(vfio_pci_device *device, uint32_t index, uint32_t vector, int count)
{
	check_irq_index(index);
	check_vectors(vector, count);

	// Existing eventfds are reused, so descriptors a caller already holds stay valid.
	for (int i = vector; i < (int)vector + count; i++)
		VFIO_CHECK_GE(device->msi_eventfds[i], 0, "vector %d eventfd not allocated\n", i);

	vfio_pci_irq_set(device, index, vector, count, device->msi_eventfds + vector);
}

void vfio_pci_irq_trigger(vfio_pci_device *device, uint32_t index, uint32_t vector)
{
	// One vector with no data makes the kernel fire it from software; the count of 1 sets this
	// apart from disabling.
	vfio_irq_set irq = {
		.argsz = sizeof(irq),
		.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER,
		.index = index,
		.start = vector,
		.count = 1,
	};
	VFIO_CHECK_IOCTL(device->fd, VFIO_DEVICE_SET_IRQS, &irq);
}

int __vfio_pci_device_reset(vfio_pci_device *device)
{
	if (ioctl(device->fd, VFIO_DEVICE_RESET, nullptr))
		return -errno;
	return 0;
}

void vfio_pci_device_reset(vfio_pci_device *device)
{
	// A device busy resetting (or one whose reset needs a moment to
	// settle) answers EAGAIN; give it about 200 ms in all.
	constexpr int attempts = 21;
	int r = 0;
	for (int i = 0; i < attempts; i++) {
		r = __vfio_pci_device_reset(device);
		if (r != -EAGAIN)
			break;
		if (i + 1 < attempts)
			vfio_driver_wait_us("reset", 10000);
	}
	VFIO_CHECK_EQ(r, 0, "ioctl(device->fd, VFIO_DEVICE_RESET) failed\n");
}

void fcntl_set_nonblock(int fd)
{
	// F_SETFL replaces the status flags as a set, so the present ones are read first and kept.
	int r = fcntl(fd, F_GETFL, 0);
	VFIO_CHECK_NE(r, -1, "F_GETFL failed for fd %d\n", fd);

	r = fcntl(fd, F_SETFL, r | O_NONBLOCK);
	VFIO_CHECK_NE(r, -1, "F_SETFL O_NONBLOCK failed for fd %d\n", fd);
}
