// One PCI device opened through VFIO: its descriptors, regions, BAR
// mappings, interrupt eventfds and the state of its user-space driver.
//
// How the library fails: a function whose name starts with two
// underscores (__iommu_map, __vfio_pci_device_reset, ...) returns 0 or
// minus errno and leaves the verdict to its caller, who can expect a
// particular error. Every other function checks what it does and, on
// any failure, writes the report described in libvfio/assert.h to
// standard error and ends the whole process with status 1: a harness
// test's process, so the harness reports that test as failed with the
// report beside it. The plain name of a __ pair is the checked form of
// the same call (vfio_pci_device_reset = __vfio_pci_device_reset, then
// a check that it returned 0).
//
// A device must be bound to vfio-pci (see vfio-bind) before it is
// opened. Records are not locked: one thread at a time per device.
#pragma once

#include <stdint.h>

#include "libvfio/iommu.h"
#include "libvfio/uapi.h"

// Keeps all that belongs to one open device in a single record and declares the calls that work on
// it. The record joins the device's descriptor to an IOMMU address space, to its BARs and
// eventfds, and to a driver table whose functions take the device back as their first argument.
// vfio_pci_device_init and vfio_pci_device_cleanup bracket its use, and the steps of init are
// declared singly as well, with separate calls for the group and the cdev route. __to_iova and
// __vfio_pci_device_reset return an int, while their plainly named twins return the address or
// nothing.
struct vfio_pci_device;

// What a user-space DMA driver provides; one constant table per driver.
// Programs call the vfio_pci_driver_* functions below, never these slots.
struct vfio_pci_driver_ops {
	const char *name;
	int (*probe)(vfio_pci_device *device);
	void (*init)(vfio_pci_device *device);
	void (*remove)(vfio_pci_device *device);
	// Start and wait are separate entries, so a copy can be under way between the two calls; only
	// the wait has a return value to report with.
	void (*memcpy_start)(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
			     uint64_t count);
	int (*memcpy_wait)(vfio_pci_device *device);
	void (*send_msi)(vfio_pci_device *device);
};

// The driver state embedded in each device: zero until probing chooses
// a driver.
struct vfio_pci_driver {
	const vfio_pci_driver_ops *ops; // none: no driver handles the device
	bool initialized;               // init has run, remove has not since
	bool memcpy_in_progress;        // memcpy_start has run, memcpy_wait not
	// Scratch memory for descriptors and rings: the caller allocates it,
	// maps it for DMA (iommu_map) and fills the record in before
	// vfio_pci_driver_init; the library never allocates or frees it.
	dma_region region;
	uint64_t max_memcpy_size;  // largest size of one copy; set by init
	uint64_t max_memcpy_count; // largest count of one memcpy_start
	int msi;                   // MSI-X vector send_msi raises
};

struct vfio_pci_bar {
	vfio_region_info info;
	void *vaddr; // the whole BAR, or none when it cannot be mapped
};

// The PCI MSI-X maximum.
constexpr int VFIO_PCI_MSI_VECTORS_MAX = 2048;

struct vfio_pci_device {
	// The caller's string has to outlive the device.
	const char *bdf; // not copied
	int fd;
	int group_fd; // 0: no group open (cdev)
	// The member has the same name as its type, hence the explicit struct keyword.
	struct iommu *iommu;
	vfio_device_info info;
	vfio_region_info config_space;
	// Indexed by the region indices VFIO_PCI_BAR0_REGION_INDEX to VFIO_PCI_BAR5_REGION_INDEX.
	vfio_pci_bar bars[6];
	vfio_irq_info msi_info;
	vfio_irq_info msix_info;
	// Descriptor 0 is valid, so zeroed memory does not read as empty here; the entries need an
	// explicit -1. The array alone takes 2048 * 4 = 8192 bytes, a reason to pass the device by
	// pointer.
	int msi_eventfds[VFIO_PCI_MSI_VECTORS_MAX]; // -1: no eventfd
	vfio_pci_driver driver;
};

// Opens the device at bdf (a "segment:bus:device.function" text that
// must outlive the record) on iommu: through its VFIO group and the
// iommu's container in the container modes, through its cdev bound to
// iommufd and attached to the iommu's IOAS in native iommufd mode. Then
// reads the device and config-space info, maps every mappable BAR at an
// address aligned to its size (at most 1 GiB), reads the MSI and MSI-X
// counts and probes the drivers. A device no driver handles is still a
// valid device. Ends the process on any failure (for instance "open(%s)
// failed" for a group that cannot be opened, a group that is not viable,
// an IOMMU type the container does not support).
vfio_pci_device *vfio_pci_device_init(const char *bdf, iommu *iommu);
// Removes the driver if it was initialised, unmaps the BARs, closes the
// device, every eventfd still held and the group, and frees the record.
// The iommu stays open: iommu_cleanup it afterwards.
void vfio_pci_device_cleanup(vfio_pci_device *device);

// The steps of init, for programs that open devices themselves (the VF
// token tests do, to see the kernel's answer with and without a token).
//
// A zeroed record with bdf and iommu set; vfio_pci_device_free frees
// only the record.
vfio_pci_device *vfio_pci_device_alloc(const char *bdf, iommu *iommu);
void vfio_pci_device_free(vfio_pci_device *device);
// Opens /dev/vfio/GROUP (the device's iommu_group in sysfs), checks that
// the group is viable and attaches it to the iommu's container.
void vfio_pci_group_setup(vfio_pci_device *device, const char *bdf);
// Checks that the container supports the mode's IOMMU type and sets it;
// setting it again on a container that has it already is not an error.
void vfio_container_set_iommu(vfio_pci_device *device);
// Asks the group for the device ("BDF" or "BDF vf_token=TOKEN") and
// stores the answer in device->fd unchecked: negative when the kernel
// refused, for the caller to judge.
void vfio_pci_group_get_device_fd(vfio_pci_device *device, const char *bdf, const char *vf_token);
// "/dev/vfio/devices/vfioN" for the device, from its vfio-dev directory
// in sysfs; the caller frees it. Ends the process when the directory or
// the entry is missing (a kernel without the VFIO cdev).
char *vfio_pci_cdev_path(const char *bdf);
void vfio_pci_cdev_open(vfio_pci_device *device, const char *bdf);
// Binds a cdev's descriptor to iommufd, with a VF token (a UUID text) or
// none: 0 or minus errno.
int __vfio_device_bind_iommufd(int device_fd, int iommufd, const char *vf_token);
// Attaches a bound cdev to the IOAS (or other page table) pt_id.
void vfio_device_attach_iommufd_pt(int device_fd, uint32_t pt_id);
// Sets the PCI VF token feature of a device to the UUID text vf_token.
void vfio_device_set_vf_token(int device_fd, const char *vf_token);
// The kernel's region info for a region index (0-5 the BARs, 7 config
// space) and IRQ info for an IRQ index (1 MSI, 2 MSI-X).
void vfio_pci_region_get(vfio_pci_device *device, int index, vfio_region_info *info);
void vfio_pci_irq_get(vfio_pci_device *device, uint32_t index, vfio_irq_info *irq_info);
// Maps BAR index, which must not be mapped yet and whose size must be a
// power of two, at an address aligned to its size (at most 1 GiB).
void vfio_pci_bar_map(vfio_pci_device *device, int index);

// The IOVA of a host address in a region mapped into the device's iommu
// (the newest region holding it answers): __to_iova returns 0 or -ENOENT,
// to_iova ends the process for an address that is not mapped.
int __to_iova(vfio_pci_device *device, void *vaddr, uint64_t *iova);
uint64_t to_iova(vfio_pci_device *device, void *vaddr);

// ---- config space, interrupts, reset ---------------------------------------

// Reads or writes size bytes of config space at offset through the
// device descriptor; ends the process ("Failed to read from PCI config
// space: 0x%lx") unless every byte moved.
void vfio_pci_config_access(vfio_pci_device *device, bool write, uint64_t offset, uint64_t size,
			    void *data);
uint16_t vfio_pci_config_readw(vfio_pci_device *device, uint64_t offset);
uint32_t vfio_pci_config_readl(vfio_pci_device *device, uint64_t offset);
void vfio_pci_config_writew(vfio_pci_device *device, uint64_t offset, uint16_t value);
void vfio_pci_config_writel(vfio_pci_device *device, uint64_t offset, uint32_t value);
// Whether config space names this vendor and device (the device ID is
// read only when the vendor matches).
bool vfio_pci_device_match(vfio_pci_device *device, uint16_t vendor_id, uint16_t device_id);

// Interrupts: index is 1 (MSI) or 2 (MSI-X); vectors count from 0 and
// share device->msi_eventfds, -1 for a vector without an eventfd. A
// program learns of an interrupt by reading the vector's eventfd.
//
// One VFIO_DEVICE_SET_IRQS: count eventfds from fds for [vector, vector
// + count), or with count 0 the index switched off.
void vfio_pci_irq_set(vfio_pci_device *device, uint32_t index, uint32_t vector, uint32_t count,
		      int *fds);
// Creates a blocking eventfd for each vector of [vector, vector + count),
// none of which may have one yet, and hands them to the kernel.
void vfio_pci_irq_enable(vfio_pci_device *device, uint32_t index, uint32_t vector, int count);
// Closes every eventfd the device holds, whatever index it was made for,
// and switches the index off.
void vfio_pci_irq_disable(vfio_pci_device *device, uint32_t index);
// Hands the eventfds the vectors already hold to the kernel again, as
// needed after a reset; ends the process for a vector without one.
void vfio_pci_irq_restore(vfio_pci_device *device, uint32_t index, uint32_t vector, int count);
// Makes the kernel signal the vector's eventfd as if the device had.
void vfio_pci_irq_trigger(vfio_pci_device *device, uint32_t index, uint32_t vector);

// One VFIO_DEVICE_RESET: 0 or minus errno. vfio_pci_device_reset retries
// while the kernel answers EAGAIN (21 tries, 10 ms apart) and ends the
// process on any other failure.
int __vfio_pci_device_reset(vfio_pci_device *device);
void vfio_pci_device_reset(vfio_pci_device *device);

// Adds O_NONBLOCK to a descriptor's status flags.
void fcntl_set_nonblock(int fd);

// ---- user-space drivers ---------------------------------------------------------
//
// Each operation ends the process when the device has no driver, when
// the driver is in the wrong state for it (init twice, a copy before
// init, a second memcpy_start before memcpy_wait) or when the driver
// lacks the operation.

// Chooses the driver for the device; vfio_pci_device_init calls it.
void vfio_pci_driver_probe(vfio_pci_device *device);
// Brings the device to where copies can start, in device->driver.region
// (set and mapped by the caller), and sets the driver's limits and msi.
void vfio_pci_driver_init(vfio_pci_device *device);
// Stops the device's DMA and releases its interrupts.
void vfio_pci_driver_remove(vfio_pci_device *device);
// Starts count copies of size bytes from IOVA src to IOVA dst (within
// the driver's max_memcpy_size and max_memcpy_count) without waiting.
void vfio_pci_driver_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst,
				  uint64_t size, uint64_t count);
// Waits for the copies started: 0, or non-zero when the device reported
// an error (a DMA fault, a timeout the driver gave up at).
int vfio_pci_driver_memcpy_wait(vfio_pci_device *device);
// Copies size bytes, any size, as a series of single copies of at most
// max_memcpy_size: 0 or the first failure of memcpy_wait.
int vfio_pci_driver_memcpy(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size);
// Makes the device raise its msi vector (the nv_falcon driver cannot).
void vfio_pci_driver_send_msi(vfio_pci_device *device);
