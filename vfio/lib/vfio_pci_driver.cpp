// The user-space DMA driver framework: choosing a driver for a device,
// the call-order rules every operation enforces, and chunked copies.
#include "vfio_pci_driver.h"

#include <algorithm>
#include <initializer_list>

#include "libvfio/libvfio.h"

// Each driver's operations table lives in drivers/NAME/; a new driver
// declares its table here and takes its place in the list below.
extern const vfio_pci_driver_ops dsa_ops;
extern const vfio_pci_driver_ops ioat_ops;
extern const vfio_pci_driver_ops nv_falcon_ops;
extern const vfio_pci_driver_ops igb_ops;

namespace {

// Probe order. Every driver is asked, and the last one that accepts a
// device wins, so the order decides between drivers that overlap.
constexpr std::initializer_list<const vfio_pci_driver_ops *> vfio_pci_drivers = {
	// dsa, ioat, nv_falcon, igb
	&dsa_ops,
	&ioat_ops,
	&nv_falcon_ops,
	&igb_ops,
};

// An operation slot of any signature, compared by address, so that one
// check serves every operation.
struct driver_op {
	const void *fn;

	template <typename F> bool operator==(F *other) const { return fn == (const void *)other; }
	template <typename F> bool operator!=(F *other) const { return fn != (const void *)other; }
	uint64_t vfio_observed() const { return (uint64_t)(uintptr_t)fn; }
};

// The rules for calling the operation in slot `slot` now.
template <typename F>
void check_operation(vfio_pci_driver *driver, F *vfio_pci_driver_ops::*slot, const char *name)
{
	VFIO_CHECK_NOT_NULL(driver->ops);

	driver_op op {(const void *)(driver->ops->*slot)};
	VFIO_CHECK_NOT_NULL(op, "Driver has no %s()\n", name);
	VFIO_CHECK_EQ(driver->initialized, op != driver->ops->init);
	VFIO_CHECK_EQ(driver->memcpy_in_progress, op == driver->ops->memcpy_wait);
}

} // namespace

void vfio_pci_driver_probe_from(vfio_pci_device *device,
				std::span<const vfio_pci_driver_ops *const> drivers)
{
	VFIO_CHECK_NULL(device->driver.ops);

	for (const vfio_pci_driver_ops *ops : drivers)
		if (ops->probe(device) == 0)
			device->driver.ops = ops;
}

void vfio_pci_driver_probe(vfio_pci_device *device)
{
	vfio_pci_driver_probe_from(device, {vfio_pci_drivers.begin(), vfio_pci_drivers.size()});
}

void vfio_pci_driver_init(vfio_pci_device *device)
{
	vfio_pci_driver *driver = &device->driver;

	VFIO_CHECK_NOT_NULL(driver->region.vaddr);
	check_operation(driver, &vfio_pci_driver_ops::init, "init");
	driver->ops->init(device);
	driver->initialized = true;
}

void vfio_pci_driver_remove(vfio_pci_device *device)
{
	vfio_pci_driver *driver = &device->driver;

	check_operation(driver, &vfio_pci_driver_ops::remove, "remove");
	driver->ops->remove(device);
	driver->initialized = false;
}

void vfio_pci_driver_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst,
				  uint64_t size, uint64_t count)
{
	vfio_pci_driver *driver = &device->driver;

	VFIO_CHECK_LE(size, driver->max_memcpy_size);
	VFIO_CHECK_LE(count, driver->max_memcpy_count);
	check_operation(driver, &vfio_pci_driver_ops::memcpy_start, "memcpy_start");
	driver->ops->memcpy_start(device, src, dst, size, count);
	driver->memcpy_in_progress = true;
}

int vfio_pci_driver_memcpy_wait(vfio_pci_device *device)
{
	vfio_pci_driver *driver = &device->driver;

	check_operation(driver, &vfio_pci_driver_ops::memcpy_wait, "memcpy_wait");
	int r = driver->ops->memcpy_wait(device);
	driver->memcpy_in_progress = false;
	return r;
}

int vfio_pci_driver_memcpy(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size)
{
	for (uint64_t offset = 0; offset < size;) {
		uint64_t chunk = std::min(size - offset, device->driver.max_memcpy_size);
		vfio_pci_driver_memcpy_start(device, src + offset, dst + offset, chunk, 1);
		if (int r = vfio_pci_driver_memcpy_wait(device))
			return r;
		offset += chunk;
	}
	return 0;
}

void vfio_pci_driver_send_msi(vfio_pci_device *device)
{
	vfio_pci_driver *driver = &device->driver;

	check_operation(driver, &vfio_pci_driver_ops::send_msi, "send_msi");
	driver->ops->send_msi(device);
}
