// One line of the Intel IOMMU's debugfs page-table dump. The first input
// byte is the page frame asked for, the rest the line.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "exit_guard.h"
#include "libvfio/libvfio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint64_t pfn = data[0];
	// A line of exactly its own length, without a terminator, as the
	// program hands over a view of its read buffer.
	std::string line((const char *)data + 1, size - 1);
	char *copy = (char *)malloc(line.size() ? line.size() : 1);
	memcpy(copy, line.data(), line.size());

	iommu_mapping mapping;
	iommu_mapping_parse_line({copy, line.size()}, pfn, &mapping);
	free(copy);
	return 0;
}
