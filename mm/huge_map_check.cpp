// Maps huge pages two ways, anonymous and through a hugetlb memfd, and
// checks that a byte pattern written over each mapping reads back intact.
//
//	huge_map_check [length in MiB [log2 of the page size]]
#include <linux/memfd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "mm/hugetlb.h"
#include "mm/pattern.h"
#include "tap.h"

namespace {

constexpr uint64_t default_length = 256ul << 20;
// Bounds that keep the arithmetic exact; what the machine can give is
// checked separately, against its memory.
constexpr long max_mib = 1l << 40;
constexpr int min_shift = 10, max_shift = 40;

uint32_t first_word(const void *addr)
{
	uint32_t word;
	memcpy(&word, addr, sizeof(word));
	return word;
}

void map_and_check(size_t len, int flags, int fd, const char *name)
{
	void *addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, fd, 0);
	if (addr == MAP_FAILED)
		tap_bail_out_errno("mmap");
	tap_note("Returned address is %p\n", addr);
	tap_note("First hex is %x\n", first_word(addr));
	mm_pattern_fill(addr, len);
	tap_note("First hex is %x\n", first_word(addr));

	size_t bad = mm_pattern_check(addr, len);
	if (bad != len)
		tap_note("Error: Mismatch at %lu(%p)\n", bad, addr);
	if (munmap(addr, len))
		tap_bail_out_errno("munmap");
	if (bad != len)
		tap_fail("%s\n", name);
	else
		tap_pass("%s\n", name);
}

} // namespace

int main(int argc, char **argv)
{
	tap_header();

	long mib = default_length >> 20;
	int shift = 0;
	if (argc > 1)
		mib = strtol(argv[1], nullptr, 10);
	if (argc > 2)
		shift = strtol(argv[2], nullptr, 10);
	mm_settings_init(false, true);

	// Nothing below may wrap: a length that did would size the pool.
	if (mib < 0 || mib > max_mib)
		tap_bail_out("Length out of range: %ld MiB\n", mib);
	if (shift && (shift < min_shift || shift > max_shift))
		tap_bail_out("Page shift out of range: %d\n", shift);

	uint64_t size;
	if (shift) {
		size = 1ul << shift;
		tap_note("%lu kB hugepages\n", 1ul << (shift - 10));
	} else {
		size = hpage_default_size();
		if (!size)
			tap_exit_skip("Could not detect default hugetlb page size.");
		tap_note("Default size hugepages (%zu kB)\n", size / 1024);
	}

	uint64_t length = (uint64_t)mib << 20;
	uint64_t len = (length + size - 1) & ~(size - 1);
	uint64_t count = len / size;
	hpage_require(size, count);
	// Pages others have in the pool stay theirs, in use or free: it grows
	// by what is missing and never shrinks.
	uint64_t free = hpage_free_read(size);
	if (free < count)
		hpage_nr_write(size, hpage_nr_read(size) + count - free);
	if (hpage_free_read(size) < count)
		tap_exit_skip("Not enough %zu Kb pages\n", size / 1024);

	tap_plan(2);
	tap_note("Mapping %lu Mbytes\n", len >> 20);

	int huge_flags = shift << MAP_HUGE_SHIFT;
	map_and_check(len, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | huge_flags, -1,
		      "hugetlb anonymous mmap");

	int fd = memfd_create("huge_map_check", MFD_HUGETLB | (shift << MFD_HUGE_SHIFT));
	if (fd < 0)
		tap_bail_out_errno("memfd_create");
	map_and_check(len, MAP_SHARED, fd, "hugetlb file mmap");
	close(fd);

	tap_finish();
}
