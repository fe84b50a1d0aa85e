// An I/O address space in one of five IOMMU modes, the DMA mappings made
// in it, and its usable IOVA ranges.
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

iommu *iommu_init(const char *iommu_mode);
void iommu_cleanup(iommu *iommu);

int __iommu_map(iommu *iommu, dma_region *region);
void iommu_map(iommu *iommu, dma_region *region);
int __iommu_unmap(iommu *iommu, dma_region *region, uint64_t *unmapped);
void iommu_unmap(iommu *iommu, dma_region *region);
int __iommu_unmap_all(iommu *iommu, uint64_t *unmapped);

int __iommu_to_iova(iommu *iommu, void *vaddr, uint64_t *iova);
uint64_t iommu_to_iova(iommu *iommu, void *vaddr);

// Sorted and validated; the caller frees the array.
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

iova_allocator *iova_allocator_init(iommu *iommu);
uint64_t iova_allocator_alloc(iova_allocator *allocator, uint64_t size);
void iova_allocator_cleanup(iova_allocator *allocator);
