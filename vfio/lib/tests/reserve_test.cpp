// Reserving address space at a chosen alignment and offset.
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"

namespace {

struct start_case {
	uint64_t base, align, offset, start;
};

constexpr start_case start_cases[] = {
	{0x7f0000200000, 0x200000, 0, 0x7f0000200000}, // already aligned
	{0x7f0000201000, 0x200000, 0, 0x7f0000400000},
	{0x7f0000200000, 0x200000, 0x1000, 0x7f0000201000},
	{0x7f0000201000, 0x200000, 0x1000, 0x7f0000201000}, // exactly on offset
	{0x7f0000202000, 0x200000, 0x1000, 0x7f0000401000}, // just past it
	{0x7f0040000000, 1UL << 30, 0x1000, 0x7f0040001000},
};

TEST(mmap_reserve, start_lies_on_offset_within_one_alignment_of_base)
{
	for (const auto &c : start_cases) {
		uint64_t start = mmap_reserve_start(c.base, c.align, c.offset);
		EXPECT_EQ(c.start, start)
			<< std::hex << c.base << " " << c.align << " " << c.offset;
		EXPECT_EQ(c.offset, start % c.align);
		EXPECT_LE(c.base, start);
		EXPECT_LT(start, c.base + c.align);
	}
}

// The mapping of /proc/self/maps that covers addr: "start-end perms".
std::string mapping_at(uint64_t addr)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line)) {
		unsigned long start, end;
		char perms[5];
		if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 &&
		    start <= addr && addr < end) {
			char text[64];
			snprintf(text, sizeof(text), "%lx-%lx %s", start, end, perms);
			return text;
		}
	}
	return "";
}

struct reserve_case {
	uint64_t size, align, offset;
};

constexpr reserve_case reserve_cases[] = {
	{0x200000, 0x200000, 0},
	{0x200000, 0x200000, 0x1000},
	{0x10000, 0x10000, 0},
	{0x1000, 1UL << 30, 0x1000},
};

TEST(mmap_reserve, keeps_exactly_the_inaccessible_range)
{
	for (const auto &c : reserve_cases) {
		auto start = (uint64_t)mmap_reserve(c.size, c.align, c.offset);
		EXPECT_EQ(c.offset, start % c.align);

		// Neighbouring mappings may merge with ours; place a
		// distinct one over it to see its exact extent.
		void *probe = mmap((void *)start, c.size, PROT_READ,
				   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		ASSERT_EQ((void *)start, probe);
		char want[64];
		snprintf(want, sizeof(want), "%lx-%lx r--p", start, start + c.size);
		EXPECT_EQ(want, mapping_at(start));
		// The tail was given back: the reservation was larger than
		// the range by one alignment, and nothing else maps here.
		EXPECT_EQ(-1, msync((void *)(start + c.size), getpagesize(), MS_ASYNC));
		EXPECT_EQ(ENOMEM, errno);
		munmap(probe, c.size);
	}
}

// A BAR smaller than a page is mapped as the page it starts: the
// reservation is that page, and no tail is left unaligned.
TEST(mmap_reserve, range_below_a_page_takes_one_page)
{
	const long page = getpagesize();
	for (uint64_t size : {0x800UL, 0x10UL}) {
		auto start = (uint64_t)mmap_reserve(size, size, 0);
		EXPECT_EQ(0u, start % page) << size;
		void *probe = mmap((void *)start, size, PROT_READ,
				   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		ASSERT_EQ((void *)start, probe);
		char want[64];
		snprintf(want, sizeof(want), "%lx-%lx r--p", start, start + page);
		EXPECT_EQ(want, mapping_at(start)) << size;
		EXPECT_EQ(-1, msync((void *)(start + page), page, MS_ASYNC));
		EXPECT_EQ(ENOMEM, errno);
		munmap(probe, page);
	}
}

TEST(mmap_reserve, reserved_range_is_inaccessible)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "AddressSanitizer turns the fault into its own exit";
#endif
	auto *p = (volatile char *)mmap_reserve(0x200000, 0x200000, 0);
	EXPECT_EXIT((void)p[0], ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(mmap_reserve, offset_must_be_below_alignment)
{
	int line = source_line("vfio/lib/libvfio.cpp", "VFIO_CHECK_GT(align, offset)");
	EXPECT_EXIT((errno = 0, mmap_reserve(0x200000, 0x200000, 0x200000)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("libvfio.cpp", line, "align > offset",
					       "0x200000 > 0x200000", 0)));
}

} // namespace
