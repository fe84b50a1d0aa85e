// The IOVA allocator over fixed ranges.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"

namespace {

// An allocator over the given ranges, as iova_allocator_init builds it.
iova_allocator *allocator_over(std::vector<iova_range> ranges)
{
	// The ranges have to be a heap copy, because iova_allocator_cleanup passes both them and the
	// allocator to free.
	auto *copy = (iova_range *)calloc(ranges.size(), sizeof(iova_range));
	memcpy(copy, ranges.data(), ranges.size() * sizeof(iova_range));
	auto *allocator = (iova_allocator *)malloc(sizeof(iova_allocator));
	*allocator = {copy, (uint32_t)ranges.size(), 0, 0};
	return allocator;
}

// One request and the address it must return.
struct alloc_step {
	uint64_t size;
	uint64_t iova;
};

// The steps run in order on one allocator, so each expected address depends on the steps before
// it.
struct alloc_case {
	const char *name;
	std::vector<iova_range> ranges;
	std::vector<alloc_step> steps;
	bool then_exhausted;
};

// In the second row, 0x1000 + 0x1fff is 0x2fff, which rounds down to 0x2000; the block ends on the
// range's last address, and the page at 0x1000 is lost. In the last row the third step starts from
// 0x5000 and lands on 0x6000 in the same way.
const alloc_case alloc_cases[] = {
	{"fills one range", {{0x1000, 0x3fff}}, {{0x1000, 0x1000}, {0x2000, 0x2000}}, true},
	{"skips for alignment and never returns", {{0x1000, 0x3fff}}, {{0x2000, 0x2000}}, true},
	{"abandons a range too small",
	 {{0x1000, 0x1fff}, {0x100000, 0x1fffff}},
	 {{0x2000, 0x100000}, {0x1000, 0x102000}},
	 false},
	{"halves of the whole space",
	 {{0, UINT64_MAX}},
	 {{0x8000000000000000, 0}, {0x8000000000000000, 0x8000000000000000}},
	 true},
	{"block at the very top",
	 {{0xfffffffffffff000, UINT64_MAX}},
	 {{0x1000, 0xfffffffffffff000}},
	 true},
	{"ascends through ranges",
	 {{0x1000, 0x1fff}, {0x4000, 0x7fff}},
	 {{0x1000, 0x1000}, {0x1000, 0x4000}, {0x2000, 0x6000}},
	 true},
};

TEST(iova_allocator, hands_out_aligned_blocks_in_ascending_order)
{
	for (const auto &c : alloc_cases) {
		iova_allocator *allocator = allocator_over(c.ranges);
		for (const auto &step : c.steps)
			EXPECT_EQ(step.iova, iova_allocator_alloc(allocator, step.size))
				<< c.name << ": size " << std::hex << step.size;
		// A block that ends on the last address moves range_idx on at once, so exhaustion shows
		// here without another call, which would end the process.
		if (c.then_exhausted) {
			EXPECT_EQ(allocator->nranges, allocator->range_idx) << c.name;
		}
		iova_allocator_cleanup(allocator);
	}
}

TEST(iova_allocator, block_that_would_wrap_is_refused)
{
	iova_allocator *allocator = allocator_over({{0xfffffffffffff000, UINT64_MAX}});
	int line = source_line("vfio/lib/iova_allocator.cpp", "VFIO_CHECK_LT(allocator->range_idx");
	// 0xfffffffffffff000 + 0x1fff overflows, so the range is given up and the next turn of the
	// loop fails with 1 < 1. The statement runs in a child process, which leaves this allocator
	// unchanged for the cleanup. errno is cleared because the report includes it.
	EXPECT_EXIT((errno = 0, iova_allocator_alloc(allocator, 0x2000)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iova_allocator.cpp", line,
					       "allocator->range_idx < allocator->nranges",
					       "0x1 < 0x1", 0, "IOVA allocator out of space\n")));
	iova_allocator_cleanup(allocator);
}

TEST(iova_allocator, out_of_space)
{
	iova_allocator *allocator = allocator_over({{0x1000, 0x3fff}});
	iova_allocator_alloc(allocator, 0x1000);
	// This block covers 0x2000 to 0x3fff, the end of the range, so the next request finds no range
	// left.
	iova_allocator_alloc(allocator, 0x2000);
	int line = source_line("vfio/lib/iova_allocator.cpp", "VFIO_CHECK_LT(allocator->range_idx");
	EXPECT_EXIT((errno = 0, iova_allocator_alloc(allocator, 0x1000)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iova_allocator.cpp", line,
					       "allocator->range_idx < allocator->nranges",
					       "0x1 < 0x1", 0, "IOVA allocator out of space\n")));
	iova_allocator_cleanup(allocator);
}

TEST(iova_allocator, zero_size)
{
	iova_allocator *allocator = allocator_over({{0x1000, 0x3fff}});
	int line = source_line("vfio/lib/iova_allocator.cpp", "\"Invalid size arg, zero\\n\"");
	// Zero needs its own check ahead of the power-of-two one, because 0 & (0 - 1) is 0 and would
	// pass there.
	EXPECT_EXIT((errno = 0, iova_allocator_alloc(allocator, 0)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iova_allocator.cpp", line, "size > 0", "0 > 0", 0,
					       "Invalid size arg, zero\n")));
	iova_allocator_cleanup(allocator);
}

TEST(iova_allocator, size_not_a_power_of_two)
{
	iova_allocator *allocator = allocator_over({{0x1000, 0x3fff}});
	int line = source_line("vfio/lib/iova_allocator.cpp",
			       "\"Invalid size arg, non-power-of-2\\n\"");
	// 3 & 2 is 2, the value on the left of the expected report.
	EXPECT_EXIT((errno = 0, iova_allocator_alloc(allocator, 3)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iova_allocator.cpp", line, "size & (size - 1) == 0",
					       "0x2 == 0", 0,
					       "Invalid size arg, non-power-of-2\n")));
	iova_allocator_cleanup(allocator);
}

} // namespace
