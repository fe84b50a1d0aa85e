// Moves a userfaultfd-registered mapping of a hugetlb memfd with mremap and
// checks that the data written through the moved mapping reads back, and
// that the range it left is really gone.
//
//	huge_remap_check [length in MiB]
#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mm/hugetlb.h"
#include "mm/pattern.h"
#include "mm/uffd.h"
#include "tap.h"

namespace {

constexpr int prot = PROT_READ | PROT_WRITE | PROT_EXEC;

// The kernel refuses a memfd name longer than this (NAME_MAX less its
// "memfd:" prefix) with EINVAL.
constexpr size_t memfd_name_max = 249;

// The memfd is named after the program as invoked, which may be any path:
// its last component, cut to what the kernel takes.
void memfd_name(const char *argv0, char (&out)[memfd_name_max + 1])
{
	const char *base = argv0 ? strrchr(argv0, '/') : nullptr;
	base = base ? base + 1 : argv0 ? argv0 : "";
	if (!*base)
		base = "huge_remap_check";
	snprintf(out, sizeof(out), "%s", base);
}
constexpr int flags = MAP_SHARED | MAP_HUGETLB;

// The address is only a hint, as MAP_FIXED is not given, so callers must use the returned one.
// failure is a format string with one %s for the error text.
void *map_at(uintptr_t hint, size_t len, int fd, const char *label, const char *failure)
{
	void *addr = mmap((void *)hint, len, prot, flags, fd, 0);
	tap_note("Map %s: Returned address is %p\n", label, addr);
	if (addr == MAP_FAILED)
		tap_bail_out(failure, strerror(errno));
	return addr;
}

int open_userfaultfd(void)
{
	int uffd = syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
	if (uffd >= 0)
		return uffd;
	// A missing permission or a kernel without the call skips the test; other errors end it with a
	// bail-out.
	if (errno == EPERM)
		tap_exit_skip("Insufficient permissions, try running as root.\n");
	if (errno == ENOSYS)
		tap_exit_skip("userfaultfd is not supported/not enabled.\n");
	tap_bail_out("userfaultfd failed with %s\n", strerror(errno));
}

uint32_t first_word(const void *addr)
{
	uint32_t word;
	memcpy(&word, addr, sizeof(word));
	return word;
}

// The range that was moved away and then unmapped must not be movable.
void expect_gone(void *addr, size_t len)
{
	if (munmap(addr, len))
		tap_bail_out("munmap: %s\n", strerror(errno));
	// With nothing mapped at addr the kernel refuses the call, so MAP_FAILED is the good outcome
	// here.
	if (mremap(addr, len, len, 0) != MAP_FAILED)
		tap_bail_out("mremap: Expected failure, but call succeeded\n");
}

} // namespace

int main(int argc, char **argv)
{
	tap_header();
	tap_plan(1);

	int mib = 10;
	if (argc > 1) {
		if (strcmp(argv[1], "-h") == 0)
			tap_bail_out("Usage: %s [length_in_MB]\n", argv[0]);
		mib = strtol(argv[1], nullptr, 10);
	}
	// A negative length would wrap into a pool size.
	if (mib < 0)
		tap_bail_out("Length out of range: %d MiB\n", mib);

	uint64_t size = hpage_default_size();
	if (!size)
		tap_exit_skip("Could not detect default hugetlb page size\n");
	uint64_t len = ((uint64_t)mib << 20) + size - 1;
	len -= len % size;
	uint64_t count = len / size;
	hpage_require(size, count);
	if (!hpage_reserve_default(count))
		tap_exit_skip("Not enough huge pages\n");

	char name[memfd_name_max + 1];
	memfd_name(argv[0], name);
	int fd = memfd_create(name, MFD_HUGETLB);
	if (fd < 0)
		tap_bail_out("Open failed: memfd_create(\"%s\", MFD_HUGETLB): %s\n", name,
			     strerror(errno));

	void *haddr = map_at(0x7eaa40000000, len, fd, "haddr", "mmap1: %s\n");
	map_at(0x7daa40000000, len, fd, "daddr", "mmap3: %s\n");
	void *vaddr = map_at(0x7faa40000000, len, fd, "vaddr", "mmap2: %s\n");

	int uffd = open_userfaultfd();
	uffdio_api api = {};
	static_assert(sizeof(api) == 24);
	api.api = UFFD_API;
	if (ioctl(uffd, UFFDIO_API, &api))
		tap_bail_out("ioctl-UFFDIO_API: %s\n", strerror(errno));
	int err = uffd_register_range(uffd, haddr, len, true, false, false);
	if (err) {
		errno = -err;
		tap_bail_out("ioctl-UFFDIO_REGISTER: %s\n", strerror(errno));
	}
	tap_note("Registered memory at address %p with userfaultfd\n", haddr);

	void *addr = mremap(haddr, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, vaddr);
	if (addr == MAP_FAILED)
		tap_bail_out("mremap: %s\n", strerror(errno));
	tap_note("Mremap: Returned address is %p\n", addr);
	tap_note("First hex is %x\n", first_word(addr));
	mm_pattern_fill(addr, len);
	tap_note("First hex is %x\n", first_word(addr));

	size_t bad = mm_pattern_check(addr, len);
	if (bad != len) {
		tap_note("Mismatch at %lu\n", bad);
		expect_gone(addr, len);
		close(fd);
		tap_fail("Read same data\n");
		tap_exit_fail();
	}
	expect_gone(addr, len);
	close(fd);
	tap_pass("Read same data\n");
	tap_exit_pass();
}
