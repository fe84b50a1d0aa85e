// Makes the device's own DMA engine copy memory through the IOMMU in each
// of the five IOMMU modes: good copies, copies that touch an unmapped
// IOVA, an interrupt on demand, and a storm of copies started at once.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"
#include "libvfio/libvfio.h"

namespace {

// Setup maps a 1 GiB buffer region and a 2 MiB region for the driver, starts the driver, and
// splits the buffer into a source and a destination that the tests share through self. The tests
// pass IOVAs to the driver for the copy and look at the same memory through the CPU pointers.
// Interrupts are observed on msi_fd, which is made nonblocking for tests that expect silence and
// stays blocking for those that wait for one. main first opens the device once to see whether a
// driver exists, so the tests can use driver.ops without a null check.
const char *device_bdf;

void region_setup(iommu *iommu, iova_allocator *iova_allocator, dma_region *region, uint64_t size)
{
	void *vaddr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	VFIO_CHECK_NE(vaddr, MAP_FAILED);

	region->vaddr = vaddr;
	region->size = size;
	region->iova = iova_allocator_alloc(iova_allocator, size);
	iommu_map(iommu, region);
}

void region_teardown(iommu *iommu, dma_region *region)
{
	// The IOMMU mapping goes first, while the memory behind it still exists. The region's address
	// and size must be unchanged since region_setup, as munmap relies on them.
	iommu_unmap(iommu, region);
	VFIO_CHECK_EQ(munmap(region->vaddr, region->size), 0);
}

} // namespace

FIXTURE(dma_engine_check)
{
	struct iommu *iommu;
	vfio_pci_device *device;
	struct iova_allocator *iova_allocator;
	dma_region memcpy_region;
	int msi_fd;
	uint64_t size;
	void *src;
	void *dst;
	uint64_t src_iova;
	uint64_t dst_iova;
	uint64_t unmapped_iova;
};

FIXTURE_VARIANT(dma_engine_check)
{
	const char *iommu_mode;
};

#define DMA_ENGINE_VARIANT(mode)                    \
	FIXTURE_VARIANT_ADD(dma_engine_check, mode) \
	{                                           \
		.iommu_mode = #mode,                \
	}

DMA_ENGINE_VARIANT(vfio_type1_iommu);
DMA_ENGINE_VARIANT(vfio_type1v2_iommu);
DMA_ENGINE_VARIANT(iommufd_compat_type1);
DMA_ENGINE_VARIANT(iommufd_compat_type1v2);
DMA_ENGINE_VARIANT(iommufd);

FIXTURE_SETUP(dma_engine_check)
{
	self->iommu = iommu_init(variant->iommu_mode);
	self->device = vfio_pci_device_init(device_bdf, self->iommu);
	self->iova_allocator = iova_allocator_init(self->iommu);

	region_setup(self->iommu, self->iova_allocator, &self->memcpy_region, 1ull << 30);
	// The driver's own region has to be in place before vfio_pci_driver_init below, and it is torn
	// down only after the driver is removed.
	region_setup(self->iommu, self->iova_allocator, &self->device->driver.region, 1ull << 21);

	// This range is taken from the allocator but never passed to iommu_map, so a copy that uses it
	// has no translation.
	self->unmapped_iova = iova_allocator_alloc(self->iova_allocator, 1ull << 30);

	vfio_pci_driver_init(self->device);

	vfio_pci_driver *driver = &self->device->driver;
	self->msi_fd = self->device->msi_eventfds[driver->msi];
	// The cap at half the region, 512 MiB, keeps source and destination from overlapping. With a
	// max_memcpy_size of 1 MiB the size is 4 MiB, so a copy can be larger than that limit.
	self->size = std::min(4 * driver->max_memcpy_size, self->memcpy_region.size / 2);
	self->src = self->memcpy_region.vaddr;
	self->dst = (char *)self->src + self->size;
	// The device sees IOVAs, not process addresses, so both pointers are translated once here for
	// all tests.
	self->src_iova = to_iova(self->device, self->src);
	self->dst_iova = to_iova(self->device, self->dst);
}

FIXTURE_TEARDOWN(dma_engine_check)
{
	vfio_pci_driver_remove(self->device);

	region_teardown(self->iommu, &self->memcpy_region);
	region_teardown(self->iommu, &self->device->driver.region);

	iova_allocator_cleanup(self->iova_allocator);
	vfio_pci_device_cleanup(self->device);
	iommu_cleanup(self->iommu);
}

namespace {

bool driver_has_send_msi(const _fixture_data_dma_engine_check *self)
{
	return self->device->driver.ops->send_msi != nullptr;
}

// The two halves of the check that a test raised no interrupt. Drivers
// that cannot raise one have nothing to check.
void no_msi_begin(const _fixture_data_dma_engine_check *self)
{
	if (driver_has_send_msi(self))
		fcntl_set_nonblock(self->msi_fd);
}

void assert_no_msi(harness_test *_test, const _fixture_data_dma_engine_check *self)
{
	uint64_t __value;

	if (!driver_has_send_msi(self))
		return;
	// An eventfd with a zero count fails a nonblocking read with EAGAIN. no_msi_begin must have
	// run before, or this read would block when no interrupt came.
	ASSERT_EQ(-1, read(self->msi_fd, &__value, 8));
	ASSERT_EQ(EAGAIN, errno);
}

void fill_buffers(const _fixture_data_dma_engine_check *self)
{
	// Different fill bytes make the comparison meaningful: until the device has written the
	// destination, memcmp sees 'x' against 'y'.
	memset(self->src, 'x', self->size);
	memset(self->dst, 'y', self->size);
}

void assert_good_copy(harness_test *_test, const _fixture_data_dma_engine_check *self)
{
	ASSERT_EQ(0,
		  vfio_pci_driver_memcpy(self->device, self->src_iova, self->dst_iova, self->size));
	ASSERT_EQ(0, memcmp(self->src, self->dst, self->size));
}

void assert_send_msi(harness_test *_test, const _fixture_data_dma_engine_check *self)
{
	uint64_t value;

	vfio_pci_driver_send_msi(self->device);
	// The descriptor is still blocking here, so the read waits for the interrupt to arrive.
	ASSERT_EQ(8, read(self->msi_fd, &value, 8));
	ASSERT_EQ(1, value);
}

} // namespace

TEST_F(dma_engine_check, init_remove)
{
	// Setup has already started the driver, so each round removes before it starts. The last round
	// leaves it running, as teardown expects.
	for (int i = 0; i < 10; i++) {
		vfio_pci_driver_remove(self->device);
		vfio_pci_driver_init(self->device);
	}
}

TEST_F(dma_engine_check, memcpy_success)
{
	no_msi_begin(self);
	fill_buffers(self);
	assert_good_copy(_test, self);
	assert_no_msi(_test, self);
}

TEST_F(dma_engine_check, memcpy_from_unmapped_iova)
{
	no_msi_begin(self);
	// The result of the copy is not checked; the test is about the interrupt staying silent after
	// the access.
	vfio_pci_driver_memcpy(self->device, self->unmapped_iova, self->dst_iova, self->size);
	assert_no_msi(_test, self);
}

TEST_F(dma_engine_check, memcpy_to_unmapped_iova)
{
	no_msi_begin(self);
	vfio_pci_driver_memcpy(self->device, self->src_iova, self->unmapped_iova, self->size);
	assert_no_msi(_test, self);
}

TEST_F(dma_engine_check, send_msi)
{
	if (!driver_has_send_msi(self))
		SKIP(return, "Driver does not support send_msi");
	assert_send_msi(_test, self);
}

TEST_F(dma_engine_check, mix_and_match)
{
	for (int i = 0; i < 10; i++) {
		fill_buffers(self);
		assert_good_copy(_test, self);

		// The good copy of the next round shows that the engine still works after this one. An
		// interrupt raised by either copy would add to the eventfd count, and assert_send_msi
		// would then read 2 instead of 1.
		vfio_pci_driver_memcpy(self->device, self->unmapped_iova, self->dst_iova,
				       self->size);

		if (driver_has_send_msi(self))
			assert_send_msi(_test, self);
	}
}

TEST_F_TIMEOUT(dma_engine_check, memcpy_storm, 60)
{
	no_msi_begin(self);

	vfio_pci_driver *driver = &self->device->driver;
	uint64_t size = std::min(self->memcpy_region.size / 2, driver->max_memcpy_size);
	// The target is 250 GiB in total, bounded by what the driver accepts at once. With 1 MiB
	// copies that is 256000 of them, fewer if max_memcpy_count is lower. They all use the same
	// source and destination.
	uint64_t count = std::min<uint64_t>((250ull << 30) / size, driver->max_memcpy_count);

	printf("Kicking off %lu memcpys of size 0x%lx\n", count, size);
	vfio_pci_driver_memcpy_start(self->device, self->src_iova, self->dst_iova, size, count);
	ASSERT_EQ(0, vfio_pci_driver_memcpy_wait(self->device));

	assert_no_msi(_test, self);
}

int main(int argc, char *argv[])
{
	device_bdf = vfio_selftests_get_bdf(&argc, argv);

	iommu *iommu = iommu_init(default_iommu_mode);
	vfio_pci_device *device = vfio_pci_device_init(device_bdf, iommu);
	bool has_driver = device->driver.ops != nullptr;
	// The probe must let go of the device before the harness runs, because each setup opens it
	// again.
	vfio_pci_device_cleanup(device);
	iommu_cleanup(iommu);

	if (!has_driver) {
		fprintf(stderr, "No driver found for device %s\n", device_bdf);
		return 4;
	}

	return harness_main(argc, argv);
}
