// Opening a VFIO PCI device (through its group and a container, or
// through its cdev and iommufd), mapping its BARs, and closing it.
#include "libvfio/libvfio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>

// Opens a device for use from user space and later releases it. vfio_pci_device_init picks one of
// two routes by iommu->mode->container_path: group, container, then device descriptor, or else the
// cdev, bound to iommufd and attached to its IOAS. Both leave device->fd open, after which region,
// BAR and interrupt data are read and the driver probe runs. The steps of a route cannot be
// swapped, since each needs what the one before set up. The device borrows iommu and the bdf
// string, so both must outlive it; vfio_pci_device_cleanup releases the rest.
vfio_pci_device *vfio_pci_device_alloc(const char *bdf, iommu *iommu)
{
	// Zeroed memory carries meaning later: a null vaddr is an unmapped BAR, and a group_fd of 0
	// means that no group was opened.
	auto *device = (vfio_pci_device *)calloc_checked(1, sizeof(vfio_pci_device));
	VFIO_CHECK_NOT_NULL(iommu);
	device->bdf = bdf;
	device->iommu = iommu;
	return device;
}

// Releases the record alone; mappings and descriptors have to be gone by then, as
// vfio_pci_device_cleanup sees to.
void vfio_pci_device_free(vfio_pci_device *device)
{
	free(device);
}

void vfio_pci_group_setup(vfio_pci_device *device, const char *bdf)
{
	vfio_group_status group_status = {.argsz = sizeof(group_status), .flags = 0};
	char group_path[32];
	int group = sysfs_iommu_group_get(bdf);

	snprintf_checked(group_path, sizeof(group_path), "/dev/vfio/%d", group);
	device->group_fd = open(group_path, O_RDWR);
	VFIO_CHECK_GE(device->group_fd, 0, "open(%s) failed\n", group_path);

	VFIO_CHECK_IOCTL(device->group_fd, VFIO_GROUP_GET_STATUS, &group_status);
	// A group is not viable while one of its devices is bound to an ordinary host driver, and such
	// a group cannot be used.
	VFIO_CHECK_TRUE(group_status.flags & VFIO_GROUP_FLAGS_VIABLE);

	// Takes the address of the descriptor, not its value. The group has to join before the
	// container's IOMMU type is set and before a device descriptor is requested.
	VFIO_CHECK_IOCTL(device->group_fd, VFIO_GROUP_SET_CONTAINER, &device->iommu->container_fd);
}

void vfio_container_set_iommu(vfio_pci_device *device)
{
	iommu *iommu = device->iommu;
	unsigned long iommu_type = iommu->mode->iommu_type;

	// A supported type gives a positive value and an unsupported one gives 0, so 0 counts as
	// failure here.
	int ret = ioctl(iommu->container_fd, VFIO_CHECK_EXTENSION, iommu_type);
	VFIO_CHECK_GT(ret, 0, "VFIO IOMMU type %lu not supported\n", iommu_type);

	// Only the first device on a container sets its type; for every
	// other one (possibly opened at this very moment by another thread)
	// the kernel refuses, and that is as it should be.
	(void)ioctl(iommu->container_fd, VFIO_SET_IOMMU, iommu_type);
}

void vfio_pci_group_get_device_fd(vfio_pci_device *device, const char *bdf, const char *vf_token)
{
	char arg[64];
	if (vf_token)
		snprintf_checked(arg, sizeof(arg), "%s vf_token=%s", bdf, vf_token);
	else
		snprintf_checked(arg, sizeof(arg), "%s", bdf);
	// Stored unchecked and negative on failure, so the caller has to test device->fd, as
	// vfio_pci_device_init does.
	device->fd = ioctl(device->group_fd, VFIO_GROUP_GET_DEVICE_FD, arg);
}

char *vfio_pci_cdev_path(const char *bdf)
{
	char dir_path[PATH_MAX];
	// The caller must free this. The zero fill doubles as the not-found mark tested after the
	// loop.
	auto *cdev_path = (char *)calloc_checked(PATH_MAX, 1);

	snprintf_checked(dir_path, sizeof(dir_path), "/sys/bus/pci/devices/%s/vfio-dev/", bdf);
	DIR *dir = opendir(dir_path);
	VFIO_CHECK_NOT_NULL(dir, "Failed to open directory %s\n", dir_path);

	while (const dirent *entry = readdir(dir)) {
		// Passes over the dot entries. An entry vfio0 gives /dev/vfio/devices/vfio0, and the first
		// match ends the search.
		if (strncmp("vfio", entry->d_name, 4))
			continue;
		snprintf_checked(cdev_path, PATH_MAX, "/dev/vfio/devices/%s", entry->d_name);
		break;
	}

	VFIO_CHECK_NE(cdev_path[0], 0, "Failed to find vfio cdev file.\n");
	VFIO_CHECK_EQ(closedir(dir), 0);
	return cdev_path;
}

void vfio_pci_cdev_open(vfio_pci_device *device, const char *bdf)
{
	char *cdev_path = vfio_pci_cdev_path(bdf);
	device->fd = open(cdev_path, O_RDWR);
	VFIO_CHECK_GE(device->fd, 0, "open(%s) failed\n", cdev_path);
	free(cdev_path);
}

int __vfio_device_bind_iommufd(int device_fd, int iommufd, const char *vf_token)
{
	uuid_t token_uuid = {};
	struct vfio_device_bind_iommufd args = {
		.argsz = sizeof(args),
		.flags = 0,
		.iommufd = iommufd,
		.out_devid = 0,
		.token_uuid_ptr = 0,
	};

	// Without a token, flag and pointer stay 0. The pointer refers to a local array, which
	// suffices because the ioctl finishes before this function returns.
	if (vf_token) {
		VFIO_CHECK_EQ(uuid_parse(vf_token, token_uuid), 0);
		args.flags |= VFIO_DEVICE_BIND_FLAG_TOKEN;
		args.token_uuid_ptr = (uint64_t)token_uuid;
	}

	// Returned rather than checked, so a caller can examine a refused bind; a malformed token
	// fails the check above instead.
	if (ioctl(device_fd, VFIO_DEVICE_BIND_IOMMUFD, &args))
		return -errno;
	return 0;
}

// The device must already be bound to the iommufd that pt_id belongs to.
void vfio_device_attach_iommufd_pt(int device_fd, uint32_t pt_id)
{
	struct vfio_device_attach_iommufd_pt args = {
		.argsz = sizeof(args),
		.flags = 0,
		.pt_id = pt_id,
		.pasid = 0,
	};
	VFIO_CHECK_IOCTL(device_fd, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &args);
}

void vfio_device_set_vf_token(int device_fd, const char *vf_token)
{
	uuid_t token_uuid = {};
	// The 16 token bytes follow the feature header in one block.
	size_t size = sizeof(vfio_device_feature) + sizeof(token_uuid);

	VFIO_CHECK_NOT_NULL(vf_token, "vf_token is NULL");
	VFIO_CHECK_EQ(uuid_parse(vf_token, token_uuid), 0);

	auto *feature = (vfio_device_feature *)calloc_checked(1, size);
	feature->argsz = size;
	feature->flags = VFIO_DEVICE_FEATURE_SET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	memcpy(feature->data, token_uuid, sizeof(token_uuid));

	int ret = ioctl(device_fd, VFIO_DEVICE_FEATURE, feature);
	// free may change errno, and the failure report prints it, so the ioctl's value is kept across
	// the call.
	int saved = errno;
	free(feature);
	errno = saved;
	VFIO_CHECK_EQ(ret, 0, "Failed to set feature %u\n", VFIO_DEVICE_FEATURE_PCI_VF_TOKEN);
}

void vfio_pci_region_get(vfio_pci_device *device, int index, vfio_region_info *info)
{
	*info = {};
	// Tells the kernel how large a record it may fill, so it must be set before the call.
	info->argsz = sizeof(*info);
	info->index = index;
	VFIO_CHECK_IOCTL(device->fd, VFIO_DEVICE_GET_REGION_INFO, info);
}

void vfio_pci_irq_get(vfio_pci_device *device, uint32_t index, vfio_irq_info *irq_info)
{
	*irq_info = {};
	irq_info->argsz = sizeof(*irq_info);
	irq_info->index = index;
	VFIO_CHECK_IOCTL(device->fd, VFIO_DEVICE_GET_IRQ_INFO, irq_info);
}

void vfio_pci_bar_map(vfio_pci_device *device, int index)
{
	vfio_pci_bar *bar = &device->bars[index];
	int prot = 0;

	// Mapping a BAR twice would lose the first address, so it must be unmapped here.
	VFIO_CHECK_NULL(bar->vaddr);
	// The size also serves as the alignment below, which has to be a power of two.
	VFIO_CHECK_TRUE(is_power_of_2(bar->info.size));

	// Access follows the region's flags: a BAR that reports just the read flag is mapped
	// read-only.
	if (bar->info.flags & VFIO_REGION_INFO_FLAG_READ)
		prot |= PROT_READ;
	if (bar->info.flags & VFIO_REGION_INFO_FLAG_WRITE)
		prot |= PROT_WRITE;

	// Aligned to its size (up to 1 GiB) so that the kernel can use
	// large pages for a large BAR.
	uint64_t size = bar->info.size;
	// A 16 MiB BAR gets 16 MiB alignment, a 4 GiB BAR gets 1 GiB.
	void *vaddr = mmap_reserve(size, std::min<uint64_t>(size, 1UL << 30), 0);
	// MAP_FIXED puts the BAR over the reservation at the same address, which preserves the
	// alignment.
	bar->vaddr = mmap(vaddr, size, prot, MAP_SHARED | MAP_FIXED, device->fd, bar->info.offset);
	VFIO_CHECK_NE(bar->vaddr, MAP_FAILED);

	// A hint whose result is ignored: the BAR works with small pages too.
	madvise(bar->vaddr, size, MADV_HUGEPAGE);
}

vfio_pci_device *vfio_pci_device_init(const char *bdf, iommu *iommu)
{
	vfio_pci_device *device = vfio_pci_device_alloc(bdf, iommu);

	if (iommu->mode->container_path) {
		vfio_pci_group_setup(device, bdf);
		vfio_container_set_iommu(device);
		vfio_pci_group_get_device_fd(device, bdf, nullptr);
		VFIO_CHECK_GE(device->fd, 0);
	} else {
		vfio_pci_cdev_open(device, bdf);
		int ret = __vfio_device_bind_iommufd(device->fd, iommu->iommufd, nullptr);
		VFIO_CHECK_EQ(ret, 0, "Failed VFIO_DEVICE_BIND_IOMMUFD ioctl\n");
		vfio_device_attach_iommufd_pt(device->fd, iommu->ioas_id);
	}

	device->info.argsz = sizeof(device->info);
	VFIO_CHECK_IOCTL(device->fd, VFIO_DEVICE_GET_INFO, &device->info);

	vfio_pci_region_get(device, VFIO_PCI_CONFIG_REGION_INDEX, &device->config_space);
	VFIO_CHECK_TRUE(!(device->config_space.flags & VFIO_REGION_INFO_FLAG_MMAP),
			"PCI config space should not support mmap()\n");

	for (int i = VFIO_PCI_BAR0_REGION_INDEX; i <= VFIO_PCI_BAR5_REGION_INDEX; i++) {
		vfio_pci_region_get(device, i, &device->bars[i].info);
		// A BAR that cannot be mapped keeps its null vaddr, and cleanup passes over it.
		if (device->bars[i].info.flags & VFIO_REGION_INFO_FLAG_MMAP)
			vfio_pci_bar_map(device, i);
	}

	vfio_pci_irq_get(device, VFIO_PCI_MSI_IRQ_INDEX, &device->msi_info);
	vfio_pci_irq_get(device, VFIO_PCI_MSIX_IRQ_INDEX, &device->msix_info);

	// The zero from calloc_checked would read as open descriptor 0, and vfio_pci_irq_enable would
	// then refuse the slot.
	for (int &fd : device->msi_eventfds)
		fd = -1;

	// Comes last, so that config space, BARs and interrupt slots are ready for a driver.
	vfio_pci_driver_probe(device);
	return device;
}

void vfio_pci_device_cleanup(vfio_pci_device *device)
{
	// The driver goes first, while the BARs are still mapped and the device descriptor is open.
	if (device->driver.initialized)
		vfio_pci_driver_remove(device);

	for (vfio_pci_bar &b : device->bars) {
		vfio_pci_bar *bar = &b;
		if (!bar->vaddr)
			continue;
		VFIO_CHECK_EQ(munmap(bar->vaddr, bar->info.size), 0);
		bar->vaddr = nullptr;
	}

	VFIO_CHECK_EQ(close(device->fd), 0);

	for (int i = 0; i < VFIO_PCI_MSI_VECTORS_MAX; i++) {
		if (device->msi_eventfds[i] < 0)
			continue;
		VFIO_CHECK_EQ(close(device->msi_eventfds[i]), 0);
	}

	// Stays 0 on the iommufd route, where no group is opened.
	if (device->group_fd)
		VFIO_CHECK_EQ(close(device->group_fd), 0);

	vfio_pci_device_free(device);
}

// Hands a result code back and delivers the address through iova, whereas to_iova returns the
// address itself.
int __to_iova(vfio_pci_device *device, void *vaddr, uint64_t *iova)
{
	return __iommu_to_iova(device->iommu, vaddr, iova);
}

uint64_t to_iova(vfio_pci_device *device, void *vaddr)
{
	return iommu_to_iova(device->iommu, vaddr);
}
