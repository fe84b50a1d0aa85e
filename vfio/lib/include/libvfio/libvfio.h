// libvfio: what every VFIO test program links. This header brings in the
// whole library and holds device selection, address-space reservation
// and the PCI sysfs helpers.
#pragma once

#include <stdint.h>

#include "libvfio/assert.h"
#include "libvfio/driver_wait.h"
#include "libvfio/intel_iommu.h"
#include "libvfio/iommu.h"
#include "libvfio/uapi.h"
#include "libvfio/vfio_pci_device.h"

// The device addresses named at the end of argv (argc is reduced by
// their number), else the one in VFIO_SELFTESTS_BDF; with neither, the
// usage text and exit status 4.
char **vfio_selftests_get_bdfs(int *argc, char *argv[], int *nr_bdfs);
char *vfio_selftests_get_bdf(int *argc, char *argv[]);

// "segment:bus:device.function" in hexadecimal, nothing after it.
bool is_bdf(const char *str);
// How many of argv[1..argc-1], counted from the end, are addresses.
int vfio_trailing_bdfs(int argc, char *const argv[]);

// A reserved, inaccessible stretch of size bytes whose start modulo
// align is offset, for a fixed mapping placed over it later.
void *mmap_reserve(uint64_t size, uint64_t align, uint64_t offset);
// Where in a mapping at base that start lies (align a power of two).
constexpr uint64_t mmap_reserve_start(uint64_t base, uint64_t align, uint64_t offset)
{
	uint64_t delta = align - offset;
	return ((base + delta + align - 1) & ~(align - 1)) - delta;
}

int sysfs_sriov_totalvfs_get(const char *bdf);
int sysfs_sriov_numvfs_get(const char *bdf);
void sysfs_sriov_numvfs_set(const char *bdf, int numvfs);
char *sysfs_sriov_vf_bdf_get(const char *pf_bdf, int i);
int sysfs_iommu_group_get(const char *bdf);
char *sysfs_driver_get(const char *bdf);

constexpr bool is_power_of_2(uint64_t n)
{
	return n && !(n & (n - 1));
}
