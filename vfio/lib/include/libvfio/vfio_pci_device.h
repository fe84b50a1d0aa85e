// One PCI device opened through VFIO: its descriptors, regions, BAR
// mappings, interrupt eventfds and the state of its user-space driver.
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

struct vfio_pci_driver {
	// The table is constant and can serve several devices, so state that differs by device belongs
	// in the fields below.
	const vfio_pci_driver_ops *ops;
	bool initialized;
	bool memcpy_in_progress;
	// Mapping links this record into the address space's list by its address, so it must not be
	// moved or copied over while mapped.
	dma_region region; // scratch memory, provided and mapped by the caller
	uint64_t max_memcpy_size;
	uint64_t max_memcpy_count;
	int msi;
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

vfio_pci_device *vfio_pci_device_init(const char *bdf, iommu *iommu);
void vfio_pci_device_cleanup(vfio_pci_device *device);

// The steps of init, for programs that open devices themselves.
vfio_pci_device *vfio_pci_device_alloc(const char *bdf, iommu *iommu);
void vfio_pci_device_free(vfio_pci_device *device);
void vfio_pci_group_setup(vfio_pci_device *device, const char *bdf);
void vfio_container_set_iommu(vfio_pci_device *device);
void vfio_pci_group_get_device_fd(vfio_pci_device *device, const char *bdf, const char *vf_token);
char *vfio_pci_cdev_path(const char *bdf);
void vfio_pci_cdev_open(vfio_pci_device *device, const char *bdf);
int __vfio_device_bind_iommufd(int device_fd, int iommufd, const char *vf_token);
void vfio_device_attach_iommufd_pt(int device_fd, uint32_t pt_id);
void vfio_device_set_vf_token(int device_fd, const char *vf_token);
void vfio_pci_region_get(vfio_pci_device *device, int index, vfio_region_info *info);
void vfio_pci_irq_get(vfio_pci_device *device, uint32_t index, vfio_irq_info *irq_info);
void vfio_pci_bar_map(vfio_pci_device *device, int index);

int __to_iova(vfio_pci_device *device, void *vaddr, uint64_t *iova);
uint64_t to_iova(vfio_pci_device *device, void *vaddr);

// ---- config space, interrupts, reset ---------------------------------------

void vfio_pci_config_access(vfio_pci_device *device, bool write, uint64_t offset, uint64_t size,
			    void *data);
uint16_t vfio_pci_config_readw(vfio_pci_device *device, uint64_t offset);
uint32_t vfio_pci_config_readl(vfio_pci_device *device, uint64_t offset);
void vfio_pci_config_writew(vfio_pci_device *device, uint64_t offset, uint16_t value);
void vfio_pci_config_writel(vfio_pci_device *device, uint64_t offset, uint32_t value);
bool vfio_pci_device_match(vfio_pci_device *device, uint16_t vendor_id, uint16_t device_id);

void vfio_pci_irq_set(vfio_pci_device *device, uint32_t index, uint32_t vector, uint32_t count,
		      int *fds);
void vfio_pci_irq_enable(vfio_pci_device *device, uint32_t index, uint32_t vector, int count);
void vfio_pci_irq_disable(vfio_pci_device *device, uint32_t index);
void vfio_pci_irq_restore(vfio_pci_device *device, uint32_t index, uint32_t vector, int count);
void vfio_pci_irq_trigger(vfio_pci_device *device, uint32_t index, uint32_t vector);

int __vfio_pci_device_reset(vfio_pci_device *device);
void vfio_pci_device_reset(vfio_pci_device *device);

void fcntl_set_nonblock(int fd);

// ---- user-space drivers ---------------------------------------------------------

void vfio_pci_driver_probe(vfio_pci_device *device);
void vfio_pci_driver_init(vfio_pci_device *device);
void vfio_pci_driver_remove(vfio_pci_device *device);
void vfio_pci_driver_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst,
				  uint64_t size, uint64_t count);
int vfio_pci_driver_memcpy_wait(vfio_pci_device *device);
// Unlike vfio_pci_driver_memcpy_start this takes no count, and it returns an int as the wait does.
int vfio_pci_driver_memcpy(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size);
void vfio_pci_driver_send_msi(vfio_pci_device *device);
