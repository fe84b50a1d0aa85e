// ioas_bind_check against the simulated platform.
#include <gtest/gtest.h>

#include "expect.h"
#include "report.h"
#include "sim.h"

namespace {

const std::string device = "0000:00:04.0=plain";

// Kept in the order the program runs them, because the expected stream numbers them by position.
const char *const tests[] = {
	"bind",
	"get_info_without_bind_fails",
	"bind_bad_iommufd_fails",
	"repeated_bind_fails",
	"attach_detatch_pt",
	"attach_invalid_pt_fails",
};

std::vector<expected_test> all_ok()
{
	// Leaves result at its default, ok, and body empty: a passing test is expected to print no
	// lines of its own.
	std::vector<expected_test> out;
	for (const char *t : tests)
		out.push_back({std::string("vfio_cdev.") + t});
	return out;
}

TEST(ioas_bind_check, kernel_refusals_and_bindings_pass)
{
	// The number in the cdev path can differ between runs, so the prologue line matches it with
	// {n}.
	run_result r = run_sim({device}, "ioas_bind_check", {"0000:00:04.0"});
	EXPECT_EQ("",
		  match_lines(r.out, harness_stream({"Using cdev device /dev/vfio/devices/vfio{n}"},
						    all_ok(), 1)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(ioas_bind_check, information_before_binding_fails_the_test)
{
	// The shim hands out device information to an unbound cdev.
	run_result r = run_sim_answering("0x3b6b=0", {device}, "ioas_bind_check",
					 {"-t", "get_info_without_bind_fails", "0000:00:04.0"});
	// With one test picked by -t, the plan is 1..1 and the totals show a single failure.
	EXPECT_EQ("",
		  match_lines(r.out, harness_stream({"Using cdev device /dev/vfio/devices/vfio{n}"},
						    {{"vfio_cdev.get_info_without_bind_fails",
						      expected_test::fail}},
						    1)));
	// Looked up by the assertion's text, so the expected report follows the assertion when lines
	// above it move. Rewording that assertion means changing the text here too.
	int line = source_line("vfio/ioas_bind_check.cpp",
			       "ASSERT_NE(0, vfio_device_get_info_ioctl(self->cdev_fd));");
	EXPECT_EQ("# ioas_bind_check:" + std::to_string(line) +
			  ":get_info_without_bind_fails:Expected 0 (0) != "
			  "vfio_device_get_info_ioctl(self->cdev_fd) (0)\n"
			  "# get_info_without_bind_fails: Test terminated by assertion\n",
		  r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(ioas_bind_check, device_without_cdev_ends_main)
{
	// The device is the usual one with vfio_dev=0 added. Standard output must stay empty, without
	// even the TAP header, because the program ends before its harness starts.
	run_result r = run_sim({device + ",vfio_dev=0"}, "ioas_bind_check", {"0000:00:04.0"});
	int line = source_line("vfio/lib/vfio_pci_device.cpp",
			       "\"Failed to open directory %s\\n\"");
	EXPECT_EQ("", r.out);
	EXPECT_EQ(check_report(
			  "vfio_pci_device.cpp", line, "((void *)0) != dir", "0 != 0", ENOENT,
			  "Failed to open directory /sys/bus/pci/devices/0000:00:04.0/vfio-dev/\n"),
		  r.err);
	EXPECT_EQ(1, r.exit_code);
}

} // namespace
