// A VFIO_IOMMU_GET_INFO reply as the kernel fills it: the capability
// chain is walked and the IOVA-range capability read out of a buffer whose
// every offset and count comes from outside. Whatever the library accepts
// must lie inside the buffer and, once checked, be sorted and disjoint.
#include <stdlib.h>
#include <string.h>

#include "exit_guard.h"
#include "libvfio/libvfio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > UINT32_MAX)
		return 0;
	// A buffer of exactly the reply's size, so any read past it is caught.
	uint8_t *buf = (uint8_t *)malloc(size ? size : 1);
	memcpy(buf, data, size);

	iova_range *ranges = nullptr;
	uint32_t nranges = 0;
	int status = fuzz_guarded(
		[&] { ranges = iommu_info_iova_ranges(buf, (uint32_t)size, &nranges); });
	free(buf);
	if (status != -1)
		return 0;
	if (!ranges || nranges == 0)
		abort();

	status = fuzz_guarded([&] { iova_ranges_sort_and_check(ranges, &nranges); });
	if (status == -1) {
		for (uint32_t i = 0; i < nranges; i++) {
			if (ranges[i].start >= ranges[i].last)
				abort();
			if (i && ranges[i - 1].last >= ranges[i].start)
				abort();
		}
	}
	free(ranges);
	return 0;
}
