// plex-run --vm: the same runner inside the guest of vm-run, over the
// shared build tree, on the guest's igb controllers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testsupport/run.h"

namespace {

TEST(plex_run_vm, runs_the_chosen_programs_in_the_guest)
{
	if (access(plex_bin("vm-run").c_str(), X_OK) ||
	    access(plex_bin("sb_stat_check").c_str(), X_OK))
		GTEST_SKIP() << "vm-run or sb_stat_check not built";
	run_options opt;
	opt.timeout_s = 900;
	opt.env = {"PLEX_VM_QUIET=1"};
	run_result r = run_program({plex_bin("plex-run"), "--vm", "--no-progress", "sb_stat_check",
				    "ioas_bind_check"},
				   opt);
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_GE(lines.size(), 3u) << r.out << r.err;
	EXPECT_EQ("TAP version 13", lines[0]);
	// One run per vfio-pci device the guest has: vm-run gives it two.
	// The plan follows the run's metadata, which says where VFIO ran.
	auto plan = std::find_if(lines.begin(), lines.end(),
				 [](auto &l) { return l.starts_with("1.."); });
	ASSERT_NE(lines.end(), plan) << r.out << r.err;
	EXPECT_EQ("1..3", *plan) << r.out << r.err;
	EXPECT_NE(std::string::npos, r.out.find("\n# vfio: guest: 0000:")) << r.out;
	// Whatever the guest's VFIO makes of the program, it ran there once
	// per device, in table order.
	EXPECT_NE(std::string::npos, r.out.find(" 1 ioas_bind_check@0000:")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find(" 2 ioas_bind_check@0000:")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("\nok 3 sb_stat_check\n")) << r.out;
}

} // namespace
