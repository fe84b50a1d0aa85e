// device_region_check against the simulated platform.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "report.h"
#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

// A device with IDs of our choosing, so that agreement with sysfs is seen.
const std::string device = bdf + "=plain,vendor=0x8086,device=0x10d3,msi=4,msix=32";

const std::vector<std::string> config_lines = {
	"Vendor: 8086, Device: 10d3",
	// The simulated device has memory decoding on: only bit 2 moves.
	"Enabled Bus Mastering (command: 0006)",
	"Disabled Bus Mastering (command: 0002)",
};

// {ptr} stands for the mapped address, which the test cannot know in advance. BARs 0 and 2 are the
// two the simulated device lets a program map.
const std::vector<std::string> bar_lines = {
	"BAR 0 mapped at {ptr} (size 0x100000)", "BAR 1 does not support mmap()",
	"BAR 2 mapped at {ptr} (size 0x10000)",  "BAR 3 does not support mmap()",
	"BAR 4 does not support mmap()",         "BAR 5 does not support mmap()",
};

// Lists the five tests of a full run in the order they are reported. Only the interrupt lines vary
// with the device, so callers pass those in. Callers also index into the result, so a change of
// order here must be carried over to them.
std::vector<expected_test> expected(const std::string &msi_line, const std::string &msix_line)
{
	std::vector<expected_test> tests = {
		{"device_region_check.config_space_read_write", expected_test::ok, "",
		 config_lines},
		{"device_region_check.validate_bars", expected_test::ok, "", bar_lines},
		{"device_region_check.reset"},
		{"vfio_pci_irq_test.msi.enable_trigger_disable", expected_test::ok, "", {msi_line}},
		{"vfio_pci_irq_test.msix.enable_trigger_disable",
		 expected_test::ok,
		 "",
		 {msix_line}},
	};
	return tests;
}

TEST(device_region_check, whole_device_interface_passes)
{
	// All 4 MSI vectors are expected to be enabled, but only 16 of the 32 MSI-X vectors: the
	// program's line stops at 16 even when the device offers more.
	run_result r = run_sim({device}, "device_region_check", {bdf});
	EXPECT_EQ("", match_lines(r.out, harness_stream({},
							expected("MSI: enabled 4 interrupts",
								 "MSI-x: enabled 16 interrupts"),
							3)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(device_region_check, device_without_msi_skips_that_variant)
{
	run_result r = run_sim({bdf + "=plain,vendor=0x8086,device=0x10d3,msi=0,msix=1"},
			       "device_region_check", {bdf});
	auto tests = expected("", "MSI-x: enabled 1 interrupts");
	// Entry 3 is the MSI test. Its body must be emptied as well, because expected() put an empty
	// line there and a skipped test prints no interrupt line.
	tests[3].result = expected_test::skip;
	tests[3].reason = "MSI: not supported\n";
	tests[3].body = {};
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, tests, 3)));
	// The reason text ends in a newline of its own and the harness adds another, hence the blank
	// line.
	EXPECT_EQ("#      SKIP      MSI: not supported\n\n", r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(device_region_check, device_without_reset_skips_it)
{
	run_result r = run_sim({device + ",reset=0"}, "device_region_check", {"-t", "reset", bdf});
	EXPECT_EQ("", match_lines(r.out,
				  harness_stream({},
						 {{"device_region_check.reset", expected_test::skip,
						   "Device does not support reset\n"}},
						 1)));
	EXPECT_EQ("#      SKIP      Device does not support reset\n\n", r.err);
	EXPECT_EQ(0, r.exit_code);
}

long elapsed_ms(const timespec &a, const timespec &b)
{
	// The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800 =
	// 200 ms.
	return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

run_result reset_with_eagain(int times, long *ms)
{
	timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	// The pauses as the machine's time: on the platform clock they take
	// none of it.
	run_result r = run_sim({device + ",reset_eagain=" + std::to_string(times)},
			       "device_region_check", {"-t", "reset", bdf},
			       {.env = {"VFIO_SIM_REAL_TIME=1"}});
	clock_gettime(CLOCK_MONOTONIC, &end);
	*ms = elapsed_ms(start, end);
	return r;
}

TEST(device_region_check, reset_busy_three_times_succeeds_on_the_fourth)
{
	long ms;
	run_result r = reset_with_eagain(3, &ms);
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, {{"device_region_check.reset"}}, 1)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);
	EXPECT_GE(ms, 30); // three pauses of 10 ms
}

TEST(device_region_check, reset_busy_twenty_times_still_succeeds)
{
	long ms;
	// Twenty busy answers are the most that still end in success: the twenty-first attempt gets
	// through, after 20 pauses of 10 ms, or 200 ms.
	run_result r = reset_with_eagain(20, &ms);
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, {{"device_region_check.reset"}}, 1)));
	EXPECT_EQ(0, r.exit_code);
	EXPECT_GE(ms, 200);
}

TEST(device_region_check, reset_busy_on_every_attempt_fails)
{
	long ms;
	// One more busy answer than the test above uses up every attempt, so the reset is reported as
	// failed.
	run_result r = reset_with_eagain(21, &ms);
	EXPECT_EQ("",
		  match_lines(r.out,
			      harness_stream({},
					     {{"device_region_check.reset", expected_test::fail}},
					     1)));
	// The text searched for is C++ source, so the quotes and the backslash before the n are part
	// of it.
	int line = source_line("vfio/lib/vfio_pci_access.cpp",
			       "\"ioctl(device->fd, VFIO_DEVICE_RESET) failed\\n\"");
	// 0xfffffffffffffff5 is -11, minus EAGAIN, as an unsigned 64-bit number.
	EXPECT_EQ(check_report("vfio_pci_access.cpp", line, "r == 0", "0xfffffffffffffff5 == 0",
			       EAGAIN, "ioctl(device->fd, VFIO_DEVICE_RESET) failed\n") +
			  "# reset: Test failed\n",
		  r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(device_region_check, config_space_reported_mappable_fails_every_opening)
{
	// The tests are named with reset first, but the expected output has validate_bars first: the
	// order on the command line does not decide the order of the run.
	run_result r = run_sim({device + ",config_mmap=1"}, "device_region_check",
			       {"-t", "reset", "-t", "validate_bars", bdf});
	EXPECT_EQ("",
		  match_lines(r.out,
			      harness_stream({},
					     {{"device_region_check.validate_bars",
					       expected_test::fail},
					      {"device_region_check.reset", expected_test::fail}},
					     1)));
	int line = source_line("vfio/lib/vfio_pci_device.cpp",
			       "VFIO_CHECK_TRUE(!(device->config_space.flags");
	// The check fails while the device is being opened, before either test body runs, so the same
	// report appears once for each test. It shows the flag in its expanded form, 1 << 2, which is
	// why the search above stops short of the flag.
	std::string report = check_report("vfio_pci_device.cpp", line,
					  "false != (!(device->config_space.flags & (1 << 2)))",
					  "0 != 0", 0,
					  "PCI config space should not support mmap()\n");
	EXPECT_EQ(report + "# validate_bars: Test failed\n" + report + "# reset: Test failed\n",
		  r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(device_region_check, bar_offered_without_mmap_stays_unmapped)
{
	run_result r = run_sim({device + ",bar0=1M:nommap"}, "device_region_check",
			       {"-t", "validate_bars", bdf});
	// Works on a copy, since other tests share bar_lines. Only BAR 0 changes, and BAR 2 must still
	// be mapped.
	auto lines = bar_lines;
	lines[0] = "BAR 0 does not support mmap()";
	EXPECT_EQ("", match_lines(r.out, harness_stream({},
							{{"device_region_check.validate_bars",
							  expected_test::ok, "", lines}},
							1)));
	EXPECT_EQ(0, r.exit_code);
}

} // namespace

namespace {

// vfio-pci offers mmap of a BAR smaller than a page when the BAR sits
// alone in its page; the device opens and every test runs.
TEST(device_region_check, bar_smaller_than_a_page_is_mapped)
{
	// 2K is 0x800 bytes, half of a 4K page. The IDs and interrupt counts are left to the
	// simulator's defaults, so the test looks for the lines that matter and for the absence of
	// "not ok" instead of matching the full output.
	run_result r = run_sim({bdf + "=plain,bar0=2K"}, "device_region_check", {bdf});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_NE(std::string::npos, r.out.find("BAR 0 mapped at ")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("(size 0x800)")) << r.out;
	EXPECT_EQ(std::string::npos, r.out.find("not ok")) << r.out;
}

TEST(device_region_check, bars_are_mapped_aligned_to_their_size_up_to_1_gib)
{
	run_result r = run_sim({bdf + "=plain,bar0=2G,bar4=16K:mem32"}, "device_region_check",
			       {"-t", "validate_bars", bdf});
	ASSERT_EQ(0, r.exit_code) << r.err;

	struct bar_case {
		int index;
		unsigned long size, alignment;
	};
	// BAR 0 is 2 GiB but needs only 1 GiB alignment, the upper limit. The smaller ones must be
	// aligned to their full size, 64 KiB and 16 KiB.
	const bar_case bars[] = {{0, 0x80000000, 1UL << 30},
				 {2, 0x10000, 0x10000},
				 {4, 0x4000, 0x4000}};
	for (const auto &b : bars) {
		char prefix[32];
		snprintf(prefix, sizeof(prefix), "BAR %d mapped at ", b.index);
		auto at = r.out.find(prefix);
		// This has to stop the test, because the position is used as an offset into the output
		// just below.
		ASSERT_NE(std::string::npos, at) << b.index;
		unsigned long addr = 0, size = 0;
		// %lx accepts a leading 0x, so both numbers are read as printed. A result of 2 shows that
		// the address and the size were both found.
		ASSERT_EQ(2, sscanf(r.out.c_str() + at + strlen(prefix), "%lx (size %lx)", &addr,
				    &size));
		EXPECT_EQ(b.size, size);
		EXPECT_EQ(0u, addr % b.alignment) << std::hex << addr;
	}
}

} // namespace

namespace {

// A kernel without iommufd has no /dev/iommu: the report names the file
// and why it could not be opened, in every test that needs it.
TEST(device_region_check, a_kernel_without_iommufd_is_named_in_the_report)
{
	run_options opt;
	opt.unset = {"VFIO_SELFTESTS_BDF", "PLEX_TAP_LEVEL", "VFIO_SELFTESTS_IOMMU_MODE"};
	run_result r = run_program({plex_bin("vfio-sim"), "--kernel", "6.1", "--device", device,
				    "--", plex_bin("device_region_check"), "-t", "reset", bdf},
				   opt);
	int line = source_line("vfio/lib/iommu.cpp", "VFIO_CHECK_GT(iommu->iommufd, 0,");
	EXPECT_EQ(check_report("iommu.cpp", line, "iommu->iommufd > 0", "0xffffffffffffffff > 0",
			       ENOENT, "open(/dev/iommu) failed\n") +
			  "# reset: Test failed\n",
		  r.err);
	EXPECT_EQ(1, r.exit_code);
}

} // namespace
