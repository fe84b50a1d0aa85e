// What a trapped register access costs against the floor of its design:
// a 32-bit read of a simulated BAR register beside a bare SIGSEGV that
// its handler returns from, the same instruction in the same process,
// measured in alternating rounds of one run. Run under vfio-sim:
//
//	vfio-sim --device 0000:00:04.0=plain -- trap_bench [ACCESSES [ROUNDS]]
//
// Prints the best round of each in nanoseconds per access and their
// ratio.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <linux/vfio.h>

#include <algorithm>

namespace {

constexpr const char *bdf = "0000:00:04.0";
constexpr uint64_t scratch_offset = 0x08; // the plain model's 32-bit scratch register
constexpr unsigned mov_length = 2;        // mov (%rdx),%eax

// The kernel's own sigaction record: installed with the raw system call,
// the floor's handler bypasses the platform's interposed sigaction().
struct kernel_sigaction {
	void (*handler)(int, siginfo_t *, void *);
	unsigned long flags;
	void (*restorer)();
	uint64_t mask;
};

// Installed behind a sanitizer runtime's back, so left uninstrumented.
__attribute__((no_sanitize("address", "thread", "undefined"))) void skip_mov(int, siginfo_t *,
									     void *ctx)
{
	((ucontext_t *)ctx)->uc_mcontext.gregs[REG_RIP] += mov_length;
}

[[gnu::noinline]] uint32_t read32(const volatile void *p)
{
	uint32_t v;
	asm volatile("mov (%1), %0" : "=a"(v) : "d"(p) : "memory");
	return v;
}

double now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e9 + t.tv_nsec;
}

double per_access(const volatile void *p, unsigned n)
{
	double start = now_ns();
	for (unsigned i = 0; i < n; i++)
		read32(p);
	return (now_ns() - start) / n;
}

int fail(const char *what)
{
	fprintf(stderr, "trap_bench: %s: %s\n", what, strerror(errno));
	return 1;
}

// BAR0 of the device, through a type1 container.
volatile void *map_bar0()
{
	int container = open("/dev/vfio/vfio", O_RDWR);
	char path[64];
	char link[256];
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/iommu_group", bdf);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	if (container < 0 || n <= 0)
		return nullptr;
	link[n] = 0;
	snprintf(path, sizeof(path), "/dev/vfio/%s", strrchr(link, '/') + 1);
	int group = open(path, O_RDWR);
	if (group < 0 || ioctl(group, VFIO_GROUP_SET_CONTAINER, &container) ||
	    ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU))
		return nullptr;
	int device = ioctl(group, VFIO_GROUP_GET_DEVICE_FD, bdf);
	vfio_region_info region = {.argsz = sizeof(region), .index = VFIO_PCI_BAR0_REGION_INDEX};
	if (device < 0 || ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &region))
		return nullptr;
	void *bar = mmap(nullptr, region.size, PROT_READ | PROT_WRITE, MAP_SHARED, device,
			 region.offset);
	return bar == MAP_FAILED ? nullptr : bar;
}

} // namespace

int main(int argc, char **argv)
{
	unsigned accesses = argc > 1 ? (unsigned)strtoul(argv[1], nullptr, 0) : 20000;
	unsigned rounds = argc > 2 ? (unsigned)strtoul(argv[2], nullptr, 0) : 10;
	if (!accesses || !rounds) {
		fprintf(stderr, "usage: trap_bench [ACCESSES [ROUNDS]]\n");
		return 2;
	}
	volatile void *bar = map_bar0();
	if (!bar)
		return fail(
			"cannot map BAR0 of the simulated device (run under vfio-sim --device 0000:00:04.0=plain)");
	volatile uint8_t *reg = (volatile uint8_t *)bar + scratch_offset;
	void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (none == MAP_FAILED)
		return fail("mmap");

	kernel_sigaction platform, floor;
	if (syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &platform, sizeof(uint64_t)))
		return fail("rt_sigaction");
	floor = platform;
	floor.handler = skip_mov;
	floor.flags = platform.flags | SA_SIGINFO;

	double best_trap = 1e18, best_floor = 1e18;
	for (unsigned r = 0; r < rounds; r++) {
		best_trap = std::min(best_trap, per_access(reg, accesses));
		syscall(SYS_rt_sigaction, SIGSEGV, &floor, nullptr, sizeof(uint64_t));
		best_floor = std::min(best_floor, per_access(none, accesses));
		syscall(SYS_rt_sigaction, SIGSEGV, &platform, nullptr, sizeof(uint64_t));
	}
	printf("trapped 32-bit BAR read: %.0f ns\n", best_trap);
	printf("bare SIGSEGV round trip: %.0f ns\n", best_floor);
	printf("ratio: %.2f\n", best_trap / best_floor);
	return 0;
}
