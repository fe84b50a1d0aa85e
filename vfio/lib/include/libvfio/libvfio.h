// libvfio: what every VFIO test program links. This header brings in the
// whole library and holds device selection, address-space reservation
// and the PCI sysfs helpers.
//
// A program links plex::vfio (CMake) or plex-vfio (pkg-config) and
// typically: picks its devices with vfio_selftests_get_bdfs in main,
// opens an iommu (iommu.h) and the device on it (vfio_pci_device.h) in
// each test, maps its buffers with iommu_map and drives the device's
// DMA engine through the vfio_pci_driver_* calls.
//
// Names: a function whose name starts with two underscores returns 0 or
// minus errno and leaves the verdict to its caller; its plain twin, and
// every other function unless its comment says otherwise, checks the
// outcome and ends the process with the report of libvfio/assert.h and
// status 1. In a harness test that fails the test, with the report.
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

// The device's sriov_totalvfs and sriov_numvfs in sysfs, or -1 when the
// attribute cannot be opened (a device without SR-IOV).
int sysfs_sriov_totalvfs_get(const char *bdf);
int sysfs_sriov_numvfs_get(const char *bdf);
// Writes sriov_numvfs: creates numvfs VFs, or removes them with 0.
void sysfs_sriov_numvfs_set(const char *bdf, int numvfs);
// The address of virtual function i of pf_bdf; the caller frees it.
char *sysfs_sriov_vf_bdf_get(const char *pf_bdf, int i);
// The number of the device's IOMMU group.
int sysfs_iommu_group_get(const char *bdf);
// The name of the driver bound to the device, or none when no driver
// is; the caller frees it.
char *sysfs_driver_get(const char *bdf);

constexpr bool is_power_of_2(uint64_t n)
{
	return n && !(n & (n - 1));
}
