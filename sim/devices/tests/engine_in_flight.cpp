// Starts one copy through the device's driver and looks at the
// destination twice, without the driver's wait: at once, before any other
// access to the device, and after 20 ms of reads of the device's first
// register. Prints "at_once 0|1" and "after_reads 0|1" (1: the copy is
// there), so that a test sees the engine's work in flight, finished, or
// never finished.
//
//	engine_in_flight BDF
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "libvfio/libvfio.h"

namespace {

constexpr uint64_t copy_size = 256;
constexpr uint64_t reads_ms = 20;

void region_map(struct iommu *iommu, struct iova_allocator *allocator, dma_region *r, uint64_t size)
{
	r->size = size;
	r->vaddr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	VFIO_CHECK_NE(r->vaddr, MAP_FAILED);
	r->iova = iova_allocator_alloc(allocator, size);
	iommu_map(iommu, r);
}

uint64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000ull + t.tv_nsec / 1000000;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	struct iommu *iommu = iommu_init("iommufd");
	vfio_pci_device *device = vfio_pci_device_init(argv[1], iommu);
	struct iova_allocator *allocator = iova_allocator_init(iommu);
	dma_region mem;
	region_map(iommu, allocator, &mem, 1 << 20);
	region_map(iommu, allocator, &device->driver.region, 2 << 20);
	vfio_pci_driver_init(device);

	char *src = (char *)mem.vaddr, *dst = src + copy_size;
	for (uint64_t i = 0; i < copy_size; i++)
		src[i] = (char)(i * 7 + 1);
	vfio_pci_driver_memcpy_start(device, mem.iova, mem.iova + copy_size, copy_size, 1);
	printf("at_once %d\n", memcmp(src, dst, copy_size) == 0);

	volatile uint32_t *bar0 = (volatile uint32_t *)device->bars[0].vaddr;
	for (uint64_t start = now_ms(); now_ms() - start < reads_ms;)
		(void)bar0[0];
	(void)bar0[0]; // one read surely after the time has passed
	printf("after_reads %d\n", memcmp(src, dst, copy_size) == 0);
	// No wait and no remove, which the driver refuses with a copy in
	// flight: the device's last close resets it. What was set up stays
	// as it is on purpose, so the process ends without the exit-time
	// checks of a leak checker.
	fflush(stdout);
	_exit(0);
}
