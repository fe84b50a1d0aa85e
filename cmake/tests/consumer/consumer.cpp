// Another project's tests on an installed plex: a harness test that calls
// into libvfio's IOVA allocator.
#include <stdlib.h>
#include <string.h>

#include <libvfio/libvfio.h>
#include <plex/version.h>

#include "harness.h"

TEST(allocator_hands_out_blocks_from_the_sorted_ranges)
{
	// The ranges are listed highest first, so the check on ranges[0] shows that the sort took
	// place.
	iova_range ranges[] = {{0x200000, 0x3fffff}, {0x10000, 0x1ffff}};
	uint32_t n = 2;
	iova_ranges_sort_and_check(ranges, &n);
	ASSERT_EQ(0x10000u, ranges[0].start);

	auto *allocator = (iova_allocator *)calloc(1, sizeof(iova_allocator));
	allocator->ranges = (iova_range *)calloc(n, sizeof(iova_range));
	memcpy(allocator->ranges, ranges, sizeof(ranges));
	allocator->nranges = n;
	EXPECT_EQ(0x10000u, iova_allocator_alloc(allocator, 0x1000));
	EXPECT_EQ(0x11000u, iova_allocator_alloc(allocator, 0x1000));
	// The 0x10000 range holds 0x10000 bytes and 0x2000 are already handed out, so this request no
	// longer fits there and comes from the range at 0x200000.
	EXPECT_EQ(0x200000u, iova_allocator_alloc(allocator, 0x10000));
	iova_allocator_cleanup(allocator);
}

TEST(version_is_the_suites)
{
	EXPECT_STRNE("", PLEX_VERSION);
}

// Fields named as libvfio names its types.
FIXTURE(device)
{
	struct iommu *iommu;
	struct vfio_pci_device *vfio_pci_device;
};
FIXTURE_SETUP(device) {}
FIXTURE_TEARDOWN(device) {}
TEST_F(device, fields_named_like_types)
{
	EXPECT_NULL(self->iommu);
	EXPECT_NULL(self->vfio_pci_device);
}

HARNESS_MAIN
