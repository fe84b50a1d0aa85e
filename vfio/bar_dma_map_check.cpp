// Mapping a device's own MMIO for DMA: the two VFIO type1 modes accept
// it, the three iommufd-based modes must refuse it.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"
#include "libvfio/libvfio.h"

namespace {

// Each test hands a CPU mapping of the device's registers to do_mmio_map_test, which takes the
// expected result from the name of the IOMMU mode. Setup chooses one BAR, shared through
// self->bar, and skips when none qualifies. The tests differ in the address and size they pass:
// the whole BAR, its first page, or a second mapping with a chosen alignment. main must set
// device_bdf before the harness starts, since setup opens that device.
const char *device_bdf;

void do_mmio_map_test(iommu *iommu, iova_allocator *iova_allocator, void *vaddr, uint64_t size)
{
	dma_region region = {};
	region.vaddr = vaddr;
	region.iova = iova_allocator_alloc(iova_allocator, size);
	region.size = size;

	// strcmp gives 0 on a match, so this branch is taken only when the name differs from both. The
	// underscored call returns its error for checking, and after a refusal there is nothing to
	// unmap.
	if (strcmp(iommu->mode->name, "vfio_type1v2_iommu") &&
	    strcmp(iommu->mode->name, "vfio_type1_iommu")) {
		VFIO_CHECK_NE(__iommu_map(iommu, &region), 0);
		return;
	}

	iommu_map(iommu, &region);
	iommu_unmap(iommu, &region);
}

} // namespace

FIXTURE(bar_dma_map_check)
{
	struct iommu *iommu;
	vfio_pci_device *device;
	struct iova_allocator *iova_allocator;
	vfio_pci_bar *bar;
};

FIXTURE_VARIANT(bar_dma_map_check)
{
	const char *iommu_mode;
};

#define BAR_DMA_VARIANT(mode)                        \
	FIXTURE_VARIANT_ADD(bar_dma_map_check, mode) \
	{                                            \
		.iommu_mode = #mode,                 \
	}

BAR_DMA_VARIANT(vfio_type1_iommu);
BAR_DMA_VARIANT(vfio_type1v2_iommu);
BAR_DMA_VARIANT(iommufd_compat_type1);
BAR_DMA_VARIANT(iommufd_compat_type1v2);
BAR_DMA_VARIANT(iommufd);

FIXTURE_SETUP(bar_dma_map_check)
{
	constexpr uint32_t read_write = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;

	self->iommu = iommu_init(variant->iommu_mode);
	self->device = vfio_pci_device_init(device_bdf, self->iommu);
	self->iova_allocator = iova_allocator_init(self->iommu);

	// The largest mapped read-write BAR; the first of equals.
	for (vfio_pci_bar &bar : self->device->bars) {
		// Comparing with the whole mask demands both bits; a read-only BAR would pass a plain
		// nonzero test.
		if (!bar.vaddr || (bar.info.flags & read_write) != read_write)
			continue;
		if (!self->bar || bar.info.size > self->bar->info.size)
			self->bar = &bar;
	}

	if (!self->bar)
		SKIP(return, "No mappable BAR found on device %s", device_bdf);
}

FIXTURE_TEARDOWN(bar_dma_map_check)
{
	iova_allocator_cleanup(self->iova_allocator);
	vfio_pci_device_cleanup(self->device);
	iommu_cleanup(self->iommu);
}

TEST_F(bar_dma_map_check, map_full_bar)
{
	do_mmio_map_test(self->iommu, self->iova_allocator, self->bar->vaddr, self->bar->info.size);
}

TEST_F(bar_dma_map_check, map_partial_bar)
{
	uint64_t page_size = getpagesize();

	// One page is a true part only of a BAR with two or more: 8192 bytes with 4 KiB pages.
	if (self->bar->info.size < 2 * page_size)
		SKIP(return, "BAR too small (size=0x%llx)",
			   (unsigned long long)self->bar->info.size);

	do_mmio_map_test(self->iommu, self->iova_allocator, self->bar->vaddr, page_size);
}

TEST_F(bar_dma_map_check, map_bar_misaligned)
{
	// Page-aligned, but one page past a 1 GiB boundary, so that no
	// large IOMMU page can cover it.
	uint64_t size = std::min<uint64_t>(self->bar->info.size, 1UL << 30);
	void *vaddr = mmap_reserve(size, 1UL << 30, getpagesize());

	// MAP_FIXED replaces the reservation in place, which keeps its alignment. A 4 GiB BAR is
	// mapped here only for its first 1 GiB.
	vaddr = mmap(vaddr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, self->device->fd,
		     self->bar->info.offset);
	VFIO_CHECK_NE(vaddr, MAP_FAILED);

	do_mmio_map_test(self->iommu, self->iova_allocator, vaddr, size);

	VFIO_CHECK_EQ(munmap(vaddr, size), 0);
}

int main(int argc, char *argv[])
{
	device_bdf = vfio_selftests_get_bdf(&argc, argv);
	return harness_main(argc, argv);
}
