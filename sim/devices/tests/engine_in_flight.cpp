// Starts one copy through the device's driver and looks at the
// destination twice, without the driver's wait: at once, before any other
// access to the device, and again after a while, so that a test sees the
// engine's work in flight, finished, or never finished.
//
//	engine_in_flight BDF                 20 ms of reads of the device's first
//	                                     register, then one more look
//	engine_in_flight BDF memory MS       polls of the destination only, with
//	                                     sleeps, until the copy is there or
//	                                     MS milliseconds have passed
//	engine_in_flight BDF memory MS child|quiet_child
//	                                     the same in a child forked once the
//	                                     device is set up; a child makes one
//	                                     request of the device first, a quiet
//	                                     child none
//
// Prints "at_once 0|1", then "after_reads 0|1" or "after_memory 0|1" (1:
// the copy is there), and "doorbell_to_look_ns N": an upper bound of the
// time from the doorbell to the first look, so that a test knows whether
// an engine with a latency could have finished by then.
//
// The Falcon's driver moves nothing before its wait, which polls
// registers between the blocks; for it the probe moves the source into
// the Falcon's memory itself (one block, waiting on the command register),
// and the copy it looks for is the second block, the Falcon's memory out
// to the destination.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <string_view>

#include "../../../vfio/lib/drivers/mmio.h"
#include "libvfio/libvfio.h"

#include "../nv_falcon_regs.h"

namespace {

constexpr uint64_t copy_size = 256;
constexpr uint64_t reads_ms = 20;
constexpr useconds_t memory_poll_us = 100;
constexpr uint64_t falcon_block_ms = 1000;

void region_map(struct iommu *iommu, struct iova_allocator *allocator, dma_region *r, uint64_t size)
{
	r->size = size;
	r->vaddr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	VFIO_CHECK_NE(r->vaddr, MAP_FAILED);
	r->iova = iova_allocator_alloc(allocator, size);
	iommu_map(iommu, r);
}

uint64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000ull + t.tv_nsec;
}

bool copied(const char *src, const char *dst)
{
	asm volatile("" ::: "memory"); // the device writes behind the compiler's back
	return memcmp(src, dst, copy_size) == 0;
}

// One DMA block between the Falcon's memory (offset 0) and iova, the way
// the Falcon's registers take it (the GPU of the default identification,
// whose DMA is the GSP Falcon's).
void falcon_block(void *bar0, uint64_t iova, bool to_memory)
{
	using namespace sim_nv_falcon;
	constexpr uint32_t base = FALCON_GSP_BASE;
	static_assert(copy_size == DMA_MAX_BLOCK);
	mmio_write32(bar0, PFB_DMA_ADDR_HI.offset, (uint32_t)(iova >> DMA_ADDR_HI_SHIFT));
	mmio_write32(bar0, base + FALCON_DMATRFBASE1.offset,
		     (uint32_t)(iova >> DMATRFBASE1_SHIFT) & DMATRFBASE1_MASK);
	mmio_write32(bar0, base + FALCON_DMATRFBASE.offset, (uint32_t)(iova >> DMATRFBASE_SHIFT));
	mmio_write32(bar0, base + FALCON_DMATRFFBOFFS.offset, (uint32_t)iova & DMATRFFBOFFS_MASK);
	mmio_write32(bar0, base + FALCON_DMATRFMOFFS.offset, 0);
	uint32_t size_code = std::countr_zero(copy_size) - 2;
	mmio_write32(bar0, base + FALCON_DMATRFCMD.offset,
		     (uint32_t)DMATRFCMD_SIZE.make(size_code) | (to_memory ? DMATRFCMD_WRITE : 0));
}

void falcon_block_wait(void *bar0)
{
	using namespace sim_nv_falcon;
	uint32_t cmd = FALCON_GSP_BASE + FALCON_DMATRFCMD.offset;
	for (uint64_t start = now_ns(); !(mmio_read32(bar0, cmd) & DMATRFCMD_IDLE);) {
		VFIO_CHECK_LT(now_ns() - start, falcon_block_ms * 1000000);
		usleep(memory_poll_us);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2 && !(argc >= 4 && argc <= 5 && std::string_view(argv[2]) == "memory"))
		return 2;
	uint64_t memory_ms = argc >= 4 ? strtoull(argv[3], nullptr, 0) : 0;
	std::string_view child = argc == 5 ? argv[4] : "";
	if (!child.empty() && child != "child" && child != "quiet_child")
		return 2;
	struct iommu *iommu = iommu_init("iommufd");
	vfio_pci_device *device = vfio_pci_device_init(argv[1], iommu);
	struct iova_allocator *allocator = iova_allocator_init(iommu);
	dma_region mem;
	region_map(iommu, allocator, &mem, 1 << 20);
	region_map(iommu, allocator, &device->driver.region, 2 << 20);
	vfio_pci_driver_init(device);
	void *bar0 = device->bars[0].vaddr;
	bool falcon = std::string_view(device->driver.ops->name) == "nv_falcon";
	if (!child.empty()) {
		fflush(stdout);
		pid_t pid = fork();
		VFIO_CHECK_GE(pid, 0);
		if (pid) {
			int status;
			VFIO_CHECK_EQ(waitpid(pid, &status, 0), pid);
			_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
		}
		if (child == "child") {
			vfio_device_info info = {.argsz = sizeof(info)};
			VFIO_CHECK_EQ(ioctl(device->fd, VFIO_DEVICE_GET_INFO, &info), 0);
		}
	}

	char *src = (char *)mem.vaddr, *dst = src + copy_size;
	for (uint64_t i = 0; i < copy_size; i++)
		src[i] = (char)(i * 7 + 1);
	if (falcon) {
		falcon_block(bar0, mem.iova, false);
		falcon_block_wait(bar0);
	}
	uint64_t doorbell = now_ns();
	if (falcon)
		falcon_block(bar0, mem.iova + copy_size, true);
	else
		vfio_pci_driver_memcpy_start(device, mem.iova, mem.iova + copy_size, copy_size, 1);
	bool at_once = copied(src, dst);
	uint64_t looked = now_ns();

	bool later;
	if (memory_ms) {
		while (!(later = copied(src, dst)) && now_ns() - looked < memory_ms * 1000000)
			usleep(memory_poll_us);
	} else {
		volatile uint32_t *reg0 = (volatile uint32_t *)bar0;
		for (uint64_t start = now_ns(); now_ns() - start < reads_ms * 1000000;)
			(void)reg0[0];
		(void)reg0[0]; // one read surely after the time has passed
		later = copied(src, dst);
	}
	printf("at_once %d\n%s %d\ndoorbell_to_look_ns %lu\n", at_once,
	       memory_ms ? "after_memory" : "after_reads", later, looked - doorbell);
	// No wait and no remove, which the driver refuses with a copy in
	// flight: the device's last close resets it. What was set up stays
	// as it is on purpose, so the process ends without the exit-time
	// checks of a leak checker.
	fflush(stdout);
	_exit(0);
}
