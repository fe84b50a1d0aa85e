// The library's failure reports for what the kernel answers, whole and
// byte for byte, against the simulated platform's fault knobs.
#include <errno.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "report.h"
#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";
const char *const iommu_src = "vfio/lib/iommu.cpp";

// One limit test of iova_map_check in `mode`: its setup asks for the
// IOVA ranges, so a bad report ends it there.
run_result ranges_of(const std::string &options, const std::string &mode)
{
	return run_sim({bdf + "=plain" + options}, "iova_map_check",
		       {"-r", "vfio_dma_map_limit_test." + mode + ".unmap_range", bdf});
}

void expect_failed_in_setup(const run_result &r, const std::string &mode, const std::string &report)
{
	EXPECT_EQ("",
		  match_lines(r.out,
			      harness_stream({},
					     {{"vfio_dma_map_limit_test." + mode + ".unmap_range",
					       expected_test::fail}},
					     1)));
	EXPECT_EQ(report + "# unmap_range: Test failed\n", r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(library_reports, capability_chain_with_a_cycle)
{
	run_result r = ranges_of(",cap_cycle=1", "vfio_type1_iommu");
	int line = source_line(iommu_src, "\"Capability chain contains a cycle\\n\"");
	// The reply holds room for twelve headers after the info record.
	expect_failed_in_setup(r, "vfio_type1_iommu",
			       check_report("iommu.cpp", line, "depth <= max_depth", "0xd <= 0xc",
					    0, "Capability chain contains a cycle\n"));
}

struct range_case {
	const char *knob;
	const char *mode;
	const char *observed;
	int err; // the native query leaves its EMSGSIZE behind
};

const range_case range_cases[] = {
	{"overlap", "vfio_type1_iommu", "0xfedfffff < 0xfed00000", 0},
	{"overlap", "iommufd", "0xfedfffff < 0xfed00000", EMSGSIZE},
	{"touch", "iommufd_compat_type1v2", "0xfee00000 < 0xfee00000", 0},
	{"touch", "iommufd", "0xfee00000 < 0xfee00000", EMSGSIZE},
};

TEST(library_reports, overlapping_and_touching_ranges)
{
	int line = source_line(iommu_src, "VFIO_CHECK_LT(ranges[i - 1].last, ranges[i].start);");
	for (const auto &c : range_cases) {
		SCOPED_TRACE(std::string(c.knob) + " " + c.mode);
		run_result r = ranges_of(std::string(",report_ranges=") + c.knob, c.mode);
		expect_failed_in_setup(r, c.mode,
				       check_report("iommu.cpp", line,
						    "ranges[i - 1].last < ranges[i].start",
						    c.observed, c.err));
	}
}

TEST(library_reports, ranges_of_our_choosing_are_used_in_order)
{
	// Reported out of order, the ranges are sorted: the limit tests map
	// the last page of the highest one, whatever the report's order.
	run_result r = run_sim({bdf + "=plain,iova_ranges=0x100000000-0x1ffffffff:0x10000-0xfffff"},
			       "iova_map_check",
			       {"-v", "iommufd", "-v", "vfio_type1v2_iommu", bdf});
	std::vector<expected_test> tests;
	for (const char *m : {"vfio_type1v2_iommu", "iommufd"})
		for (const char *t : {"unmap_range", "unmap_all", "overflow"})
			tests.push_back({std::string("vfio_dma_map_limit_test.") + m + "." + t});
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, tests, 2)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);
}

} // namespace
