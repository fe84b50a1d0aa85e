// DMA mapping of anonymous and huge-page memory in the five IOMMU modes,
// checked against the IOMMU's own page tables where the kernel shows
// them, and the edge of the IOVA space.
#include <errno.h>
#include <limits.h>
#include <linux/mman.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "harness.h"
#include "libvfio/libvfio.h"

namespace {

// The first fixture maps fresh memory at an allocated IOVA, checks the library's address lookup
// and, where Intel debugfs is present, the level at which the IOMMU's page tables hold the
// mapping; it then unmaps and checks that both have forgotten it. Its variants pair each mode with
// three memory sizes. The second fixture skips the allocator and places one page at the top of the
// usable IOVA space, where end-of-range arithmetic is most likely to wrap. Both setups depend on
// device_bdf, set in main.
const char *device_bdf;

constexpr const char intel_iommu_debugfs[] = "/sys/kernel/debug/iommu/intel";

// The page-table entries of iova in the device's Intel IOMMU dump, or
// -ENOENT when the dump has no line for it.
int iommu_mapping_get(const char *bdf, uint64_t iova, iommu_mapping *mapping)
{
	char iommu_mapping_path[PATH_MAX];
	char line[PATH_MAX];
	int ret = -ENOENT;

	snprintf_checked(iommu_mapping_path, sizeof(iommu_mapping_path),
			 "%s/%s/domain_translation_struct", intel_iommu_debugfs, bdf);
	printf("Searching for IOVA 0x%lx in %s\n", iova, iommu_mapping_path);

	FILE *file = fopen(iommu_mapping_path, "r");
	// A dump that cannot be opened fails the check rather than counting as not found, so callers
	// first ask intel_iommu_debugfs_present.
	VFIO_CHECK_NOT_NULL(file, "fopen(%s) failed", iommu_mapping_path);

	// The dump is searched by page frame number: with 4 KiB pages, IOVA 0x40000000 becomes
	// 0x40000. The file is opened anew on each call, so a search after an unmap sees the current
	// tables.
	uint64_t pfn = iova / getpagesize();
	while (fgets(line, sizeof(line), file)) {
		if (iommu_mapping_parse_line(line, pfn, mapping)) {
			ret = 0;
			break;
		}
	}
	fclose(file);

	if (ret)
		printf("IOVA not found\n");
	return ret;
}

bool intel_iommu_debugfs_present()
{
	return access(intel_iommu_debugfs, F_OK) == 0;
}

} // namespace

FIXTURE(iova_map_check)
{
	struct iommu *iommu;
	vfio_pci_device *device;
	struct iova_allocator *iova_allocator;
};

FIXTURE_VARIANT(iova_map_check)
{
	const char *iommu_mode;
	uint64_t size; // 0: one base page
	int mmap_flags;
};

#define MAP_ANON_PRIVATE (MAP_PRIVATE | MAP_ANONYMOUS)
// MAP_HUGE_2MB names the pool to take pages from; MAP_HUGETLB alone would use the system's default
// huge-page size.
#define MAP_HUGETLB_2MB (MAP_ANON_PRIVATE | MAP_HUGETLB | MAP_HUGE_2MB)
#define MAP_HUGETLB_1GB (MAP_ANON_PRIVATE | MAP_HUGETLB | MAP_HUGE_1GB)

// The mode is used twice: pasted to the suffix it names the variant, and as a string it goes to
// iommu_init. So vfio_type1_iommu with _anonymous gives vfio_type1_iommu_anonymous.
#define IOVA_MAP_VARIANT(mode, suffix, bytes, flags)                     \
	FIXTURE_VARIANT_ADD(iova_map_check, mode##suffix)                \
	{                                                                \
		.iommu_mode = #mode, .size = bytes, .mmap_flags = flags, \
	}

IOVA_MAP_VARIANT(vfio_type1_iommu, _anonymous, 0, MAP_ANON_PRIVATE);
IOVA_MAP_VARIANT(vfio_type1v2_iommu, _anonymous, 0, MAP_ANON_PRIVATE);
IOVA_MAP_VARIANT(iommufd_compat_type1, _anonymous, 0, MAP_ANON_PRIVATE);
IOVA_MAP_VARIANT(iommufd_compat_type1v2, _anonymous, 0, MAP_ANON_PRIVATE);
IOVA_MAP_VARIANT(iommufd, _anonymous, 0, MAP_ANON_PRIVATE);

IOVA_MAP_VARIANT(vfio_type1_iommu, _anonymous_hugetlb_2mb, 1UL << 21, MAP_HUGETLB_2MB);
IOVA_MAP_VARIANT(vfio_type1v2_iommu, _anonymous_hugetlb_2mb, 1UL << 21, MAP_HUGETLB_2MB);
IOVA_MAP_VARIANT(iommufd_compat_type1, _anonymous_hugetlb_2mb, 1UL << 21, MAP_HUGETLB_2MB);
IOVA_MAP_VARIANT(iommufd_compat_type1v2, _anonymous_hugetlb_2mb, 1UL << 21, MAP_HUGETLB_2MB);
IOVA_MAP_VARIANT(iommufd, _anonymous_hugetlb_2mb, 1UL << 21, MAP_HUGETLB_2MB);

IOVA_MAP_VARIANT(vfio_type1_iommu, _anonymous_hugetlb_1gb, 1UL << 30, MAP_HUGETLB_1GB);
IOVA_MAP_VARIANT(vfio_type1v2_iommu, _anonymous_hugetlb_1gb, 1UL << 30, MAP_HUGETLB_1GB);
IOVA_MAP_VARIANT(iommufd_compat_type1, _anonymous_hugetlb_1gb, 1UL << 30, MAP_HUGETLB_1GB);
IOVA_MAP_VARIANT(iommufd_compat_type1v2, _anonymous_hugetlb_1gb, 1UL << 30, MAP_HUGETLB_1GB);
IOVA_MAP_VARIANT(iommufd, _anonymous_hugetlb_1gb, 1UL << 30, MAP_HUGETLB_1GB);

FIXTURE_SETUP(iova_map_check)
{
	self->iommu = iommu_init(variant->iommu_mode);
	self->device = vfio_pci_device_init(device_bdf, self->iommu);
	self->iova_allocator = iova_allocator_init(self->iommu);
}

FIXTURE_TEARDOWN(iova_map_check)
{
	iova_allocator_cleanup(self->iova_allocator);
	vfio_pci_device_cleanup(self->device);
	iommu_cleanup(self->iommu);
}

TEST_F(iova_map_check, dma_map_unmap)
{
	const uint64_t size = variant->size ? variant->size : getpagesize();
	const int flags = variant->mmap_flags;
	dma_region region = {};
	iommu_mapping mapping;
	uint64_t unmapped;
	int rc;

	region.vaddr = mmap(NULL, size, PROT_READ | PROT_WRITE, flags, -1, 0);

	// A huge-page pool may simply be empty on this machine.
	if (flags & MAP_HUGETLB && region.vaddr == MAP_FAILED)
		SKIP(return, "mmap() failed: %s (%d)\n", strerror(errno), errno);
	// Ordinary memory has no such excuse, so a failure there fails the test.
	ASSERT_NE(MAP_FAILED, region.vaddr);

	region.iova = iova_allocator_alloc(self->iova_allocator, size);
	region.size = size;
	iommu_map(self->iommu, &region);
	printf("Mapped HVA %p (size 0x%lx) at IOVA 0x%lx\n", region.vaddr, size, region.iova);

	// The library must find the same IOVA from the CPU address, which shows that iommu_map
	// recorded the region.
	ASSERT_EQ(region.iova, to_iova(self->device, region.vaddr));

	if (intel_iommu_debugfs_present()) {
		rc = iommu_mapping_get(device_bdf, region.iova, &mapping);

		// Type1 may have merged the mapping into a larger one, so its
		// page size says nothing.
		if (self->iommu->mode->iommu_type != VFIO_TYPE1_IOMMU) {
			ASSERT_EQ(0, rc);

			printf("Found IOMMU mappings for IOVA 0x%lx:\n", region.iova);
			printf("PGD: 0x%016lx\n", mapping.pgd);
			printf("P4D: 0x%016lx\n", mapping.p4d);
			printf("PUD: 0x%016lx\n", mapping.pud);
			printf("PMD: 0x%016lx\n", mapping.pmd);
			printf("PTE: 0x%016lx\n", mapping.pte);

			// The mapping should sit at the highest level that fits its size, with nothing below
			// it. A 4 KiB page needs a PTE, a 2 MiB page ends at the PMD, and a 1 GiB page ends at
			// the PUD. A nonzero entry further down would mean that the huge page was split into
			// smaller ones.
			switch (size) {
			case 4096:
				ASSERT_NE(0, mapping.pte);
				break;
			case 1UL << 21:
				ASSERT_EQ(0, mapping.pte);
				ASSERT_NE(0, mapping.pmd);
				break;
			case 1UL << 30:
				ASSERT_EQ(0, mapping.pte);
				ASSERT_EQ(0, mapping.pmd);
				ASSERT_NE(0, mapping.pud);
				break;
			default:
				VFIO_FAIL("Unrecognized size: 0x%lx\n", size);
			}
		}
	}

	rc = __iommu_unmap(self->iommu, &region, &unmapped);
	ASSERT_EQ(0, rc);
	// The unmap reports how many bytes it removed, which must be the whole region and no more.
	ASSERT_EQ(region.size, unmapped);
	printf("Unmapped IOVA 0x%lx\n", region.iova);

	// A lookup of the old address must now fail. Only the status is wanted, so no place for an
	// IOVA is passed.
	ASSERT_NE(0, __to_iova(self->device, region.vaddr, NULL));
	if (intel_iommu_debugfs_present())
		ASSERT_NE(0, iommu_mapping_get(device_bdf, region.iova, &mapping));

	ASSERT_TRUE(!munmap(region.vaddr, size));
}

FIXTURE(vfio_dma_map_limit_test)
{
	struct iommu *iommu;
	vfio_pci_device *device;
	dma_region region;
	uint64_t mmap_size;
};

FIXTURE_VARIANT(vfio_dma_map_limit_test)
{
	const char *iommu_mode;
};

#define LIMIT_VARIANT(mode)                                \
	FIXTURE_VARIANT_ADD(vfio_dma_map_limit_test, mode) \
	{                                                  \
		.iommu_mode = #mode,                       \
	}

LIMIT_VARIANT(vfio_type1_iommu);
LIMIT_VARIANT(vfio_type1v2_iommu);
LIMIT_VARIANT(iommufd_compat_type1);
LIMIT_VARIANT(iommufd_compat_type1v2);
LIMIT_VARIANT(iommufd);

FIXTURE_SETUP(vfio_dma_map_limit_test)
{
	dma_region *region = &self->region;
	uint64_t page_size = getpagesize();
	uint32_t nranges;

	// Two pages are reserved although the unmap tests map only the first; the overflow test passes
	// both.
	self->mmap_size = 2 * page_size;
	self->iommu = iommu_init(variant->iommu_mode);
	self->device = vfio_pci_device_init(device_bdf, self->iommu);

	region->vaddr = mmap(NULL, self->mmap_size, PROT_READ | PROT_WRITE,
			     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, region->vaddr);

	// The last page of the highest usable range.
	iova_range *ranges = iommu_iova_ranges(self->iommu, &nranges);
	VFIO_CHECK_NOT_NULL(ranges);
	// last is inclusive, so clearing the offset bits gives the start of the final page:
	// 0xffffffffffff becomes 0xfffffffff000 with 4 KiB pages. This needs at least one range and
	// the ranges in ascending order.
	region->iova = ranges[nranges - 1].last & ~(page_size - 1);
	region->size = page_size;
	free(ranges);
}

FIXTURE_TEARDOWN(vfio_dma_map_limit_test)
{
	vfio_pci_device_cleanup(self->device);
	iommu_cleanup(self->iommu);
	// The length comes from mmap_size because region.size may cover only one of the two pages.
	ASSERT_EQ(0, munmap(self->region.vaddr, self->mmap_size));
}

TEST_F(vfio_dma_map_limit_test, unmap_range)
{
	dma_region *region = &self->region;
	uint64_t unmapped;
	int rc;

	iommu_map(self->iommu, region);
	ASSERT_EQ(region->iova, to_iova(self->device, region->vaddr));

	// If the range reaches the end of the 64-bit space, iova + size is 0, so code that compares
	// against an exclusive end would go wrong here.
	rc = __iommu_unmap(self->iommu, region, &unmapped);
	ASSERT_EQ(0, rc);
	ASSERT_EQ(region->size, unmapped);
}

TEST_F(vfio_dma_map_limit_test, unmap_all)
{
	dma_region *region = &self->region;
	uint64_t unmapped;
	int rc;

	iommu_map(self->iommu, region);
	ASSERT_EQ(region->iova, to_iova(self->device, region->vaddr));

	rc = __iommu_unmap_all(self->iommu, &unmapped);
	ASSERT_EQ(0, rc);
	// The region is the only mapping this test made, so the total for the whole address space must
	// equal its size.
	ASSERT_EQ(region->size, unmapped);
}

TEST_F(vfio_dma_map_limit_test, overflow)
{
	dma_region *region = &self->region;

	// Two pages from the last page of the 64-bit space wrap past 2^64.
	region->iova = 0 - region->size;
	// The size grows only after the IOVA was computed from the one-page size. With 4 KiB pages the
	// region starts at 0xfffffffffffff000 and is 0x2000 long, so its last byte would wrap to
	// 0xfff.
	region->size = self->mmap_size;

	ASSERT_EQ(-EOVERFLOW, __iommu_map(self->iommu, region));
	// Nothing was mapped, yet the expected error is still the overflow, so the range has to be
	// checked before any lookup. The byte count is not wanted, hence NULL.
	ASSERT_EQ(-EOVERFLOW, __iommu_unmap(self->iommu, region, NULL));
}

int main(int argc, char *argv[])
{
	device_bdf = vfio_selftests_get_bdf(&argc, argv);
	return harness_main(argc, argv);
}
