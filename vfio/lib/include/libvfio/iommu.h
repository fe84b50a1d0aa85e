// An I/O address space in one of five IOMMU modes, the DMA mappings made
// in it, and its usable IOVA ranges.
//
// The modes, by name: "vfio_type1_iommu" and "vfio_type1v2_iommu" (a
// container on /dev/vfio/vfio), "iommufd_compat_type1" and
// "iommufd_compat_type1v2" (the same through iommufd's container
// compatibility on /dev/iommu), and "iommufd" (native, an IOAS). Every
// Debian kernel so far has only the first two.
//
// As everywhere in libvfio, a __ function returns 0 or minus errno for
// its caller to judge; every other function ends the process with a
// failure report (libvfio/assert.h) when it fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libvfio/uapi.h"

struct iommu_mode {
	const char *name;
	const char *container_path; // none in native iommufd mode
	uint64_t iommu_type;        // the VFIO type a container is set to
};

extern const iommu_mode iommu_modes[5];
// Used by iommu_init when it is given no mode name: "iommufd", or the
// environment variable VFIO_SELFTESTS_IOMMU_MODE when it is set.
extern const char *default_iommu_mode;

// Intrusive doubly linked list with a sentinel head.
struct list_head {
	list_head *next, *prev;
};

struct dma_region {
	list_head link; // points to itself while unmapped
	void *vaddr;
	uint64_t iova;
	uint64_t size;
};

struct iommu {
	const iommu_mode *mode;
	int container_fd; // 0 in native iommufd mode
	int iommufd;      // 0 in the container modes
	uint32_t ioas_id;
	list_head dma_regions; // newest first
};

// Inclusive at both ends; laid out as the kernel's iommu_iova_range, so
// the native query can write straight into an array of them.
struct iova_range {
	uint64_t start;
	uint64_t last;
};
static_assert(sizeof(iova_range) == sizeof(iommu_iova_range));
static_assert(offsetof(iova_range, last) == offsetof(iommu_iova_range, last));

// Opens the address space of mode iommu_mode (none: default_iommu_mode):
// the mode's container device, or /dev/iommu and a new IOAS. Ends the
// process for an unknown name ("Unrecognized IOMMU mode: %s") or a
// device that cannot be opened. In the container modes nothing can be
// mapped before a device's group has joined the container
// (vfio_pci_device_init does that).
iommu *iommu_init(const char *iommu_mode);
// Closes the descriptor and frees the record; regions still mapped are
// not unmapped first (closing the last user of the container does).
void iommu_cleanup(iommu *iommu);

// Maps region (vaddr, iova and size filled in by the caller, the record
// kept alive while mapped) and puts it at the front of dma_regions.
int __iommu_map(iommu *iommu, dma_region *region);
void iommu_map(iommu *iommu, dma_region *region);
// Unmaps one region and takes it off the list; unmapped, when given,
// receives the byte count the kernel reports. On failure the region
// stays mapped and listed.
int __iommu_unmap(iommu *iommu, dma_region *region, uint64_t *unmapped);
void iommu_unmap(iommu *iommu, dma_region *region);
// Unmaps the whole address space and empties the list.
int __iommu_unmap_all(iommu *iommu, uint64_t *unmapped);

// The IOVA of a host address in a mapped region, the newest region
// first: __iommu_to_iova returns 0 or -ENOENT; iommu_to_iova ends the
// process ("%p is not mapped into the iommu").
int __iommu_to_iova(iommu *iommu, void *vaddr, uint64_t *iova);
uint64_t iommu_to_iova(iommu *iommu, void *vaddr);

// The IOVA ranges the IOMMU can translate, as the kernel reports them:
// sorted by start, each at least two addresses long, none touching the
// next (anything else ends the process). The caller frees the array.
iova_range *iommu_iova_ranges(iommu *iommu, uint32_t *nranges);

// The two halves of iommu_iova_ranges that need no kernel, for tests and
// fuzzers. Both end the process on what they reject.
//
// Reads the IOVA-range capability out of a VFIO_IOMMU_GET_INFO reply of
// bufsz bytes (bufsz is what the buffer holds; the reply's argsz may
// claim more).
iova_range *iommu_info_iova_ranges(const void *info_buf, uint32_t bufsz, uint32_t *nranges);
// Sorts by start and requires non-empty, strictly disjoint ranges.
void iova_ranges_sort_and_check(iova_range *ranges, uint32_t *nranges);

// ---- IOVA allocator -----------------------------------------------------------

struct iova_allocator {
	iova_range *ranges; // owned
	uint32_t nranges;
	uint32_t range_idx;
	uint64_t range_offset;
};

// Hands out IOVAs from the iommu's ranges in ascending order: each block
// a power of two in size and aligned to it, never reused, the gaps left
// for alignment never used either. One allocator per fixture.
iova_allocator *iova_allocator_init(iommu *iommu);
// Ends the process for a size that is zero or not a power of two, and
// when no range has room left ("IOVA allocator out of space").
uint64_t iova_allocator_alloc(iova_allocator *allocator, uint64_t size);
void iova_allocator_cleanup(iova_allocator *allocator);
