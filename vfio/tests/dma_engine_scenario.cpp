// Drives one user-space DMA driver through a short scenario named on the
// command line and prints what it saw, one "key value" line at a time, so
// that tests can hold a driver against a simulated device set up for that
// scenario.
//
//	dma_engine_scenario BDF probe
//	dma_engine_scenario BDF init [SCRATCH_SIZE]
//	dma_engine_scenario BDF copy SIZE [SRC_OFFSET [DST_OFFSET]]
//	dma_engine_scenario BDF storm COUNT SIZE
//	dma_engine_scenario BDF storm_with_hole COUNT SIZE HOLE_OFFSET HOLE_SIZE
//	dma_engine_scenario BDF unmapped_src_then_copy SIZE
//	dma_engine_scenario BDF unmapped_src_then_msi SIZE
//	dma_engine_scenario BDF unmapped_src_then_unmapped_dst SIZE
//	dma_engine_scenario BDF send_msi
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "libvfio/libvfio.h"

extern const vfio_pci_driver_ops dsa_ops, ioat_ops, nv_falcon_ops, igb_ops;

namespace {

constexpr uint64_t scratch_size = 2ull << 20;
constexpr uint64_t buffer_size = 1ull << 20;

struct scenario {
	struct iommu *iommu;
	vfio_pci_device *device;
	struct iova_allocator *allocator;
	dma_region memory; // source half, destination half
	uint64_t unmapped_iova;
	// The scratch region mapped as two pieces around a hole the device
	// cannot reach (storm_with_hole), or not at all (size 0).
	dma_region scratch_parts[2];
};

void map(scenario *s, dma_region *region, uint64_t size)
{
	region->vaddr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	VFIO_CHECK_NE(region->vaddr, MAP_FAILED);
	region->size = size;
	region->iova = iova_allocator_alloc(s->allocator, size);
	iommu_map(s->iommu, region);
}

void open_device(scenario *s, const char *bdf)
{
	s->iommu = iommu_init("iommufd");
	s->device = vfio_pci_device_init(bdf, s->iommu);
	s->allocator = iova_allocator_init(s->iommu);
	map(s, &s->device->driver.region, scratch_size);
	map(s, &s->memory, 2 * buffer_size);
	s->unmapped_iova = iova_allocator_alloc(s->allocator, buffer_size);
}

void unmap(scenario *s, dma_region *region)
{
	iommu_unmap(s->iommu, region);
	VFIO_CHECK_EQ(munmap(region->vaddr, region->size), 0);
}

// Maps the scratch region again, with [offset, offset + size) left out
// of the device's view at the IOVAs it had.
void punch_hole(scenario *s, uint64_t offset, uint64_t size)
{
	dma_region *scratch = &s->device->driver.region;
	iommu_unmap(s->iommu, scratch);
	s->scratch_parts[0] = {.link = {},
			       .vaddr = scratch->vaddr,
			       .iova = scratch->iova,
			       .size = offset};
	s->scratch_parts[1] = {.link = {},
			       .vaddr = (char *)scratch->vaddr + offset + size,
			       .iova = scratch->iova + offset + size,
			       .size = scratch->size - offset - size};
	for (dma_region &part : s->scratch_parts)
		iommu_map(s->iommu, &part);
}

void close_device(scenario *s)
{
	if (s->device->driver.initialized)
		vfio_pci_driver_remove(s->device);
	unmap(s, &s->memory);
	if (s->scratch_parts[0].size) {
		for (dma_region &part : s->scratch_parts)
			iommu_unmap(s->iommu, &part);
		VFIO_CHECK_EQ(munmap(s->device->driver.region.vaddr, s->device->driver.region.size),
			      0);
	} else {
		unmap(s, &s->device->driver.region);
	}
	iova_allocator_cleanup(s->allocator);
	vfio_pci_device_cleanup(s->device);
	iommu_cleanup(s->iommu);
}

void print_limits(vfio_pci_device *device)
{
	printf("driver %s\n", device->driver.ops->name);
	printf("max_memcpy_size %lu\n", device->driver.max_memcpy_size);
	printf("max_memcpy_count %lu\n", device->driver.max_memcpy_count);
	printf("msi %d\n", device->driver.msi);
	fflush(stdout);
}

void init(scenario *s)
{
	vfio_pci_driver_init(s->device);
	print_limits(s->device);
}

char *src(scenario *s, uint64_t offset)
{
	return (char *)s->memory.vaddr + offset;
}
char *dst(scenario *s, uint64_t offset)
{
	return (char *)s->memory.vaddr + buffer_size + offset;
}

// Copies size bytes and prints the result and whether the destination
// now holds the source (and nothing beyond it changed).
void copy(scenario *s, uint64_t size, uint64_t src_off, uint64_t dst_off)
{
	for (uint64_t i = 0; i < buffer_size; i++) {
		*src(s, i) = (char)(i * 7 + 1);
		*dst(s, i) = 'y';
	}
	int r = vfio_pci_driver_memcpy(s->device, s->memory.iova + src_off,
				       s->memory.iova + buffer_size + dst_off, size);
	bool equal = !memcmp(src(s, src_off), dst(s, dst_off), size);
	bool untouched = dst_off + size >= buffer_size || *dst(s, dst_off + size) == 'y';
	printf("result %d\nequal %d\nuntouched %d\n", r, equal, untouched);
	fflush(stdout);
}

void storm(scenario *s, uint64_t count, uint64_t size)
{
	memset(src(s, 0), 'x', size);
	memset(dst(s, 0), 'y', size);
	vfio_pci_driver_memcpy_start(s->device, s->memory.iova, s->memory.iova + buffer_size, size,
				     count);
	int r = vfio_pci_driver_memcpy_wait(s->device);
	printf("result %d\nequal %d\n", r, !memcmp(src(s, 0), dst(s, 0), size));
}

void send_msi(scenario *s)
{
	uint64_t value = 0;
	vfio_pci_driver_send_msi(s->device);
	ssize_t n = read(s->device->msi_eventfds[s->device->driver.msi], &value, 8);
	printf("msi_read %zd\nmsi_value %lu\n", n, value);
}

int probe_all(scenario *s)
{
	for (const vfio_pci_driver_ops *ops : {&dsa_ops, &ioat_ops, &nv_falcon_ops, &igb_ops}) {
		printf("probe_%s %d\n", ops->name, ops->probe(s->device));
		fflush(stdout);
	}
	printf("chosen %s\n", s->device->driver.ops ? s->device->driver.ops->name : "none");
	return 0;
}

uint64_t arg(int argc, char **argv, int i, uint64_t otherwise)
{
	return i < argc ? strtoull(argv[i], NULL, 0) : otherwise;
}

// Global, so that what a failed library check leaves behind is still
// reachable when the process ends.
scenario the_scenario;

int run(scenario *s, int argc, char **argv)
{
	std::string_view name = argv[2];

	if (name == "probe")
		return probe_all(s);
	if (name == "init") {
		s->device->driver.region.size = arg(argc, argv, 3, scratch_size);
		init(s);
		return 0;
	}

	if (name == "storm_with_hole")
		punch_hole(s, arg(argc, argv, 5, 0), arg(argc, argv, 6, 4096));
	init(s);
	if (name == "copy") {
		copy(s, arg(argc, argv, 3, 0), arg(argc, argv, 4, 0), arg(argc, argv, 5, 0));
	} else if (name == "storm" || name == "storm_with_hole") {
		storm(s, arg(argc, argv, 3, 1), arg(argc, argv, 4, 64));
	} else if (name == "unmapped_src_then_copy" || name == "unmapped_src_then_msi") {
		uint64_t size = arg(argc, argv, 3, 64);
		int r = vfio_pci_driver_memcpy(s->device, s->unmapped_iova,
					       s->memory.iova + buffer_size, size);
		printf("unmapped_result %d\n", r);
		fflush(stdout);
		if (name == "unmapped_src_then_copy")
			copy(s, size, 0, 0);
		else
			send_msi(s);
	} else if (name == "unmapped_src_then_unmapped_dst") {
		uint64_t size = arg(argc, argv, 3, 64);
		int r = vfio_pci_driver_memcpy(s->device, s->unmapped_iova,
					       s->memory.iova + buffer_size, size);
		printf("unmapped_src_result %d\n", r);
		fflush(stdout);
		r = vfio_pci_driver_memcpy(s->device, s->memory.iova, s->unmapped_iova, size);
		printf("unmapped_dst_result %d\n", r);
	} else if (name == "send_msi") {
		send_msi(s);
	} else {
		fprintf(stderr, "unknown scenario %s\n", argv[2]);
		return 2;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s BDF SCENARIO [ARGS...]\n", argv[0]);
		return 2;
	}
	open_device(&the_scenario, argv[1]);
	int rc = run(&the_scenario, argc, argv);
	// The scratch region's own size again, for the unmap.
	the_scenario.device->driver.region.size = scratch_size;
	close_device(&the_scenario);
	return rc;
}
