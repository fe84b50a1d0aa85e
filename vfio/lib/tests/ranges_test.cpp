// The usable IOVA ranges: reading them out of a VFIO_IOMMU_GET_INFO
// reply, and the order and disjointness every caller relies on.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"

namespace {

// Builds GET_INFO replies in memory, hands them to iommu_info_iova_ranges, and checks either the
// ranges that come back or the exact report the process dies with. info_reply plays the kernel's
// part: a fixed record followed by chained capabilities, which a test can damage before it calls
// parse. The sorting tests pass arrays straight to iova_ranges_sort_and_check. Failing calls run
// inside EXPECT_EXIT, with errno cleared first because the report prints it, and source_line
// supplies the line number the report must carry.
const char *const iommu_src = "vfio/lib/iommu.cpp";

// A GET_INFO reply under construction: the info record, then whatever
// capabilities the test appends.
struct info_reply {
	// Starts as 24 zero bytes, so cap_offset is 0 and no capability is linked yet.
	std::vector<uint8_t> buf = std::vector<uint8_t>(sizeof(vfio_iommu_type1_info));

	info_reply()
	{
		auto *info = (vfio_iommu_type1_info *)buf.data();
		info->argsz = sizeof(*info);
	}
	// Points into buf, so it must be fetched again after add_cap has resized the vector.
	vfio_iommu_type1_info *info() { return (vfio_iommu_type1_info *)buf.data(); }

	// Appends a capability and links it after the last one.
	uint32_t add_cap(uint16_t id, const std::vector<uint8_t> &body)
	{
		// Offsets count from the start of the reply: the first capability lands at 24, right
		// behind the info record.
		uint32_t offset = buf.size();
		vfio_info_cap_header hdr = {id, 1, 0};
		buf.resize(buf.size() + sizeof(hdr) + body.size());
		memcpy(buf.data() + offset, &hdr, sizeof(hdr));
		memcpy(buf.data() + offset + sizeof(hdr), body.data(), body.size());

		// Follows the links to the one that is still 0. This has to come after the resize, which
		// may move the buffer and leave earlier pointers dangling.
		uint32_t *link = &info()->cap_offset;
		while (*link)
			link = &((vfio_info_cap_header *)(buf.data() + *link))->next;
		*link = offset;
		info()->flags |= VFIO_IOMMU_INFO_CAPS;
		info()->argsz = buf.size();
		return offset;
	}

	// nr_iovas is written as given, whatever ranges.size() is, so a test can claim more entries
	// than it supplies.
	uint32_t add_ranges(const std::vector<vfio_iova_range> &ranges, uint32_t nr_iovas)
	{
		// Eight bytes precede the entries: four for nr_iovas and four left zero.
		std::vector<uint8_t> body(8 + ranges.size() * sizeof(vfio_iova_range));
		memcpy(body.data(), &nr_iovas, 4);
		if (!ranges.empty())
			memcpy(body.data() + 8, ranges.data(),
			       ranges.size() * sizeof(vfio_iova_range));
		return add_cap(VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, body);
	}

	iova_range *parse(uint32_t *n) { return iommu_info_iova_ranges(buf.data(), buf.size(), n); }
};

TEST(iommu_info_iova_ranges, finds_the_range_capability_behind_others)
{
	info_reply reply;
	reply.add_cap(2, std::vector<uint8_t>(8)); // DMA-available count
	reply.add_ranges({{0, 0xfedfffff}, {0xfef00000, 0xffffffffff}}, 2);
	uint32_t n = 0;
	iova_range *ranges = reply.parse(&n);

	ASSERT_EQ(2u, n);
	EXPECT_EQ(0u, ranges[0].start);
	EXPECT_EQ(0xfedfffffu, ranges[0].last); // the end stays inclusive
	EXPECT_EQ(0xfef00000u, ranges[1].start);
	EXPECT_EQ(0xffffffffffu, ranges[1].last);
	free(ranges);
}

TEST(iommu_info_iova_ranges, self_linked_header_is_a_cycle)
{
	info_reply reply;
	// The header sits at offset 24 and is then linked to 24, so a walk of the chain never reaches
	// 0.
	uint32_t offset = reply.add_cap(2, std::vector<uint8_t>(8));
	((vfio_info_cap_header *)(reply.buf.data() + offset))->next = offset;
	uint32_t n;
	int line = source_line(iommu_src, "\"Capability chain contains a cycle\\n\"");
	// 16 bytes of capabilities hold two headers at most.
	EXPECT_EXIT((errno = 0, reply.parse(&n)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iommu.cpp", line, "depth <= max_depth",
					       "0x3 <= 0x2", 0,
					       "Capability chain contains a cycle\n")));
}

TEST(iommu_info_iova_ranges, no_capabilities_means_no_ranges)
{
	// cap_offset stays 0, so there is no header to find and the null check fires.
	info_reply reply;
	uint32_t n;
	int line = source_line(iommu_src, "VFIO_CHECK_NOT_NULL(hdr);");
	EXPECT_EXIT((errno = 0, reply.parse(&n)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(
			    check_report("iommu.cpp", line, "((void *)0) != hdr", "0 != 0", 0)));
}

TEST(iommu_info_iova_ranges, chain_pointing_into_the_info_record)
{
	info_reply reply;
	reply.add_ranges({{0, 0xffff}}, 1);
	// Offset 8 lies inside the 24-byte record, where no capability can start.
	reply.info()->cap_offset = 8;
	uint32_t n;
	int line = source_line(iommu_src, "VFIO_CHECK_GE(cap_offset, sizeof(*info));");
	EXPECT_EXIT((errno = 0, reply.parse(&n)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iommu.cpp", line, "cap_offset >= sizeof(*info)",
					       "0x8 >= 0x18", 0)));
}

TEST(iommu_info_iova_ranges, chain_leaving_the_buffer)
{
	info_reply reply;
	// The reply is 24 + 8 + 8 = 40 bytes long, the 0x28 in the report.
	uint32_t offset = reply.add_cap(2, std::vector<uint8_t>(8));
	((vfio_info_cap_header *)(reply.buf.data() + offset))->next = 0x1000;
	uint32_t n;
	int line = source_line(iommu_src, "VFIO_CHECK_LT(*cap_offset, bufsz);");
	EXPECT_EXIT((errno = 0, reply.parse(&n)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iommu.cpp", line, "*cap_offset < bufsz",
					       "0x1000 < 0x28", 0)));
}

TEST(iommu_info_iova_ranges, more_ranges_claimed_than_the_buffer_holds)
{
	info_reply reply;
	// One range is stored but three are claimed. Of the 56 bytes, 24 precede the capability and 16
	// hold its header and count, which leaves room for a single 16-byte entry.
	reply.add_ranges({{0, 0xffff}}, 3);
	uint32_t n;
	int line = source_line(iommu_src, "VFIO_CHECK_LE(cap_range->nr_iovas,");
	EXPECT_EXIT((errno = 0, reply.parse(&n)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(
			    "iommu.cpp", line,
			    "cap_range->nr_iovas <= (bufsz - cap_offset - sizeof(*cap_range)) / "
			    "sizeof(vfio_iova_range)",
			    "0x3 <= 0x1", 0)));
}

TEST(iommu_info_iova_ranges, empty_range_capability)
{
	info_reply reply;
	reply.add_ranges({}, 0);
	uint32_t n;
	int line = source_line(iommu_src, "VFIO_CHECK_GT(cap_range->nr_iovas, 0);");
	EXPECT_EXIT((errno = 0, reply.parse(&n)), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("iommu.cpp", line, "cap_range->nr_iovas > 0",
					       "0 > 0", 0)));
}

TEST(iova_ranges_sort_and_check, sorts_by_start)
{
	iova_range ranges[] = {{0x100000, 0x1fffff}, {0x1000, 0x1fff}, {0x10000, 0x1ffff}};
	uint32_t n = 3;
	iova_ranges_sort_and_check(ranges, &n);
	EXPECT_EQ(0x1000u, ranges[0].start);
	EXPECT_EQ(0x10000u, ranges[1].start);
	EXPECT_EQ(0x100000u, ranges[2].start);
}

TEST(iova_ranges_sort_and_check, whole_space_is_one_range)
{
	// An inclusive end lets the full space fit in one entry; an exclusive one would be 2^64, which
	// uint64_t cannot hold.
	iova_range ranges[] = {{0, UINT64_MAX}};
	uint32_t n = 1;
	iova_ranges_sort_and_check(ranges, &n);
	EXPECT_EQ(UINT64_MAX, ranges[0].last);
}

struct bad_ranges {
	const char *name;
	std::vector<iova_range> ranges;
	const char *needle;
	const char *expression;
	const char *observed;
};

// The checks see the ranges after sorting: the overlapping pair is given with the higher range
// first, and reads 0x5fff < 0x5000 once the range at 0x1000 has moved to the front. Ends are
// inclusive, so the touching ranges share address 0x1fff.
const bad_ranges bad_cases[] = {
	{"touching",
	 {{0x1000, 0x1fff}, {0x1fff, 0x2fff}},
	 "ranges[i - 1].last, ranges[i].start",
	 "ranges[i - 1].last < ranges[i].start",
	 "0x1fff < 0x1fff"},
	{"overlapping",
	 {{0x5000, 0x8fff}, {0x1000, 0x5fff}},
	 "ranges[i - 1].last, ranges[i].start",
	 "ranges[i - 1].last < ranges[i].start",
	 "0x5fff < 0x5000"},
	{"one address",
	 {{0x1000, 0x1000}},
	 "ranges[0].start, ranges[0].last",
	 "ranges[0].start < ranges[0].last",
	 "0x1000 < 0x1000"},
	{"reversed later range",
	 {{0x1000, 0x1fff}, {0x5000, 0x4000}},
	 "ranges[i].start, ranges[i].last",
	 "ranges[i].start < ranges[i].last",
	 "0x5000 < 0x4000"},
	{"no range at all", {}, "VFIO_CHECK_GT(*nranges, 0);", "*nranges > 0", "0 > 0"},
};

TEST(iova_ranges_sort_and_check, rejects_ranges_that_are_not_strictly_disjoint)
{
	for (const auto &c : bad_cases) {
		SCOPED_TRACE(c.name);
		// A copy, since sorting rewrites the array and the table is const.
		std::vector<iova_range> ranges = c.ranges;
		// Gives the empty case allocated storage behind data(), so that its count of 0 is what
		// fails.
		ranges.reserve(1);
		uint32_t n = c.ranges.size();
		int line = source_line(iommu_src, c.needle);
		EXPECT_EXIT((errno = 0, iova_ranges_sort_and_check(ranges.data(), &n)),
			    ::testing::ExitedWithCode(1),
			    ::testing::Eq(
				    check_report("iommu.cpp", line, c.expression, c.observed, 0)));
	}
}

} // namespace
