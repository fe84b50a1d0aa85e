// bar_dma_map_check against the simulated platform.
#include <errno.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "report.h"
#include "sim.h"

namespace {

const char *const modes[] = {"vfio_type1_iommu", "vfio_type1v2_iommu", "iommufd_compat_type1",
			     "iommufd_compat_type1v2", "iommufd"};
const char *const tests[] = {"map_full_bar", "map_partial_bar", "map_bar_misaligned"};

// Every test of every variant, with `adjust` choosing an outcome.
template <typename F> std::vector<expected_test> each_test(F adjust)
{
	// Builds 5 modes times 3 tests, 15 entries, with all tests of one mode before the next mode.
	// An entry that adjust leaves alone expects a pass.
	std::vector<expected_test> out;
	for (const char *m : modes)
		for (const char *t : tests) {
			expected_test e {std::string("bar_dma_map_check.") + m + "." + t};
			adjust(m, t, e);
			out.push_back(e);
		}
	return out;
}

TEST(bar_dma_map_check, mmio_maps_only_in_the_type1_modes)
{
	run_result r = run_sim({"0000:00:04.0=plain,bar0=0x100000"}, "bar_dma_map_check",
			       {"0000:00:04.0"});
	// The empty adjust expects all 15 tests to pass, the iommufd ones included, since there the
	// check passes when the map is refused. The 5 matches the number of modes run; runs limited by
	// -v give 1.
	EXPECT_EQ("",
		  match_lines(r.out, harness_stream({}, each_test([](auto, auto, auto &) {}), 5)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(bar_dma_map_check, bar_of_one_page_skips_the_partial_map)
{
	run_result r = run_sim({"0000:00:04.0=plain,bar0=4K,bar2=0,msix=0"}, "bar_dma_map_check",
			       {"0000:00:04.0"});
	// With bar2=0 the 4K BAR 0 is the one left to map. One page, 0x1000 bytes, cannot be split
	// into a smaller page-sized part, so only map_partial_bar skips, while the other two tests
	// still pass.
	auto expected = each_test([](auto, std::string t, expected_test &e) {
		if (t == "map_partial_bar") {
			e.result = expected_test::skip;
			e.reason = "BAR too small (size=0x1000)";
		}
	});
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected, 5)));
	std::string skip_line = "#      SKIP      BAR too small (size=0x1000)\n";
	// The skip goes to stderr once for each of the five modes.
	EXPECT_EQ(skip_line + skip_line + skip_line + skip_line + skip_line, r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(bar_dma_map_check, device_without_mappable_bar_skips_everything)
{
	run_result r = run_sim({"0000:00:04.0=plain,bar0=0,bar2=0,msix=0"}, "bar_dma_map_check",
			       {"0000:00:04.0"});
	auto expected = each_test([](auto, auto, expected_test &e) {
		e.result = expected_test::skip;
		e.reason = "No mappable BAR found on device 0000:00:04.0";
	});
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected, 5)));
	std::string err;
	// Here all three tests skip in all five modes, which makes 15 lines.
	for (int i = 0; i < 15; i++)
		err += "#      SKIP      No mappable BAR found on device 0000:00:04.0\n";
	EXPECT_EQ(err, r.err);
	EXPECT_EQ(0, r.exit_code); // skips are no failures
}

TEST(bar_dma_map_check, iommufd_accepting_mmio_fails)
{
	// The shim lets IOMMU_IOAS_MAP succeed, as a kernel that wrongly
	// accepts MMIO would.
	run_result r = run_sim_answering("0x3b85=0", {"0000:00:04.0=plain,bar0=0x100000"},
					 "bar_dma_map_check", {"-v", "iommufd", "0000:00:04.0"});
	// The -v option limits the run to the iommufd mode, so three tests are expected instead of 15.
	std::vector<expected_test> expected;
	for (const char *t : tests)
		expected.push_back(
			{std::string("bar_dma_map_check.iommufd.") + t, expected_test::fail});
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected, 1)));
	// The line number is looked up by the statement's text, so edits elsewhere in that source do
	// not break this test. Rewording the statement itself means changing the text here too.
	int line = source_line("vfio/bar_dma_map_check.cpp",
			       "VFIO_CHECK_NE(__iommu_map(iommu, &region), 0);");
	std::string err;
	for (const char *t : tests)
		// errno is still the EMSGSIZE of the allocator's range query.
		err += check_report("bar_dma_map_check.cpp", line,
				    "__iommu_map(iommu, &region) != 0", "0 != 0", EMSGSIZE) +
		       "# " + t + ": Test failed\n";
	EXPECT_EQ(err, r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(bar_dma_map_check, type1_refusing_mmio_fails)
{
	// The shim fails this request with errno 14, which is EFAULT, each time it is made.
	run_result r = run_sim_answering("0x3b71=-14", {"0000:00:04.0=plain,bar0=0x100000"},
					 "bar_dma_map_check",
					 {"-v", "vfio_type1_iommu", "0000:00:04.0"});
	std::vector<expected_test> expected;
	for (const char *t : tests)
		expected.push_back({std::string("bar_dma_map_check.vfio_type1_iommu.") + t,
				    expected_test::fail});
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected, 1)));
	// The refusal is caught by the library's own check in iommu.cpp, so the report names that file
	// and not the check program. The observed value 0xfffffffffffffff2 is -14 shown as an unsigned
	// 64-bit number.
	int line = source_line("vfio/lib/iommu.cpp",
			       "VFIO_CHECK_EQ(__iommu_map(iommu, region), 0);");
	std::string err;
	for (const char *t : tests)
		err += check_report("iommu.cpp", line, "__iommu_map(iommu, region) == 0",
				    "0xfffffffffffffff2 == 0", EFAULT) +
		       "# " + t + ": Test failed\n";
	EXPECT_EQ(err, r.err);
	EXPECT_EQ(1, r.exit_code);
}

} // namespace
