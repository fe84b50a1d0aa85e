// Hands out naturally aligned, power-of-two IOVA blocks from the usable
// ranges, in ascending order, never reusing an address.
#include "libvfio/libvfio.h"

#include <stdlib.h>

iova_allocator *iova_allocator_init(iommu *iommu)
{
	uint32_t nranges;
	iova_range *ranges = iommu_iova_ranges(iommu, &nranges);
	VFIO_CHECK_NOT_NULL(ranges);

	auto *allocator = (iova_allocator *)malloc_checked(sizeof(iova_allocator));
	*allocator = {ranges, nranges, 0, 0};
	return allocator;
}

uint64_t iova_allocator_alloc(iova_allocator *allocator, uint64_t size)
{
	VFIO_CHECK_GT(size, 0, "Invalid size arg, zero\n");
	VFIO_CHECK_EQ(size & (size - 1), 0, "Invalid size arg, non-power-of-2\n");

	for (;;) {
		VFIO_CHECK_LT(allocator->range_idx, allocator->nranges,
			      "IOVA allocator out of space\n");

		const iova_range &range = allocator->ranges[allocator->range_idx];
		uint64_t candidate = range.start + allocator->range_offset;
		uint64_t iova, end;

		// The first multiple of size at or above the candidate, if the
		// block there still ends inside the range.
		if (!__builtin_add_overflow(candidate, size - 1, &end) && end <= range.last) {
			iova = end & ~(size - 1);
			if (!__builtin_add_overflow(iova, size - 1, &end) && end <= range.last) {
				if (end == range.last) {
					allocator->range_idx++;
					allocator->range_offset = 0;
				} else {
					allocator->range_offset = end - range.start + 1;
				}
				return iova;
			}
		}

		// Too small for this block: the rest of the range stays unused.
		allocator->range_idx++;
		allocator->range_offset = 0;
	}
}

void iova_allocator_cleanup(iova_allocator *allocator)
{
	free(allocator->ranges);
	free(allocator);
}
