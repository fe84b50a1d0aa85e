// What a run leaves out and why: tests that need what the kernel or the
// machine lacks (found by probes, here of a fake root or with system
// calls made to fail), and what a skip list or --exclude names.
#include "plex_run_fixture.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/types.h>

namespace {

constexpr const char no_iommufd[] = "this kernel has no /dev/iommu (CONFIG_IOMMUFD is not set)";

class feature_suite : public fake_suite {
protected:
	std::string root;

	void SetUp() override
	{
		fake_suite::SetUp();
		root = dir + "/root";
		for (const char *d : {"", "/dev", "/proc", "/proc/self", "/sys"})
			ASSERT_EQ(0, mkdir((root + d).c_str(), 0755));
		std::filesystem::create_directories(root +
						    "/sys/kernel/mm/hugepages/hugepages-2048kB");
		std::filesystem::create_directories(root +
						    "/sys/kernel/mm/hugepages/hugepages-1048576kB");
		std::filesystem::create_directories(root + "/sys/kernel/tracing/events/landlock");
		std::filesystem::create_directories(root + "/dev/vfio/devices");
		spit(root + "/dev/iommu", "");
		spit(root + "/proc/self/mountinfo",
		     "22 1 8:1 / / rw,relatime - ext4 /dev/vda1 rw\n");
		feature_sources = {"--probe-root", root};
	}

	// iova_map_check as the harness lists it, recording the arguments
	// it was given.
	void add_iova_map_check()
	{
		add("iova_map_check",
		    listing({{"iova_map_check", "vfio_type1_iommu_anonymous", "dma_map_unmap"},
			     {"", "iommufd_anonymous", ""},
			     {"", "vfio_type1_iommu_anonymous_hugetlb_1gb", ""},
			     {"vfio_dma_map_limit_test", "vfio_type1_iommu", "overflow"},
			     {"", "iommufd", ""}}) +
			    "echo \"$@\" >" + dir + "/args\n" + passing);
	}

	// The tests the program was told to run.
	std::vector<std::string> told_to_run()
	{
		std::vector<std::string> out;
		std::stringstream ss(slurp(dir + "/args"));
		std::string w;
		while (ss >> w)
			if (w != "-r" && w != "0000:3b:00.0")
				out.push_back(w);
		return out;
	}
};

TEST_F(feature_suite, a_missing_dev_iommu_skips_the_iommufd_variants_with_the_reason)
{
	add_iova_map_check();
	add("ioas_bind_check", "touch " + dir + "/ran\n" + passing);
	ASSERT_EQ(0, unlink((root + "/dev/iommu").c_str()));
	run_result r = run({"--device", "0000:3b:00.0", "--junit", dir + "/run.xml", "--results",
			    dir + "/results", "iova_map_check", "ioas_bind_check"});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_NE(std::string::npos, r.out.find("\n# feature_iommufd: no\n")) << r.out;
	EXPECT_EQ((std::vector<std::string> {
			  "iova_map_check.vfio_type1_iommu_anonymous.dma_map_unmap",
			  "iova_map_check.vfio_type1_iommu_anonymous_hugetlb_1gb.dma_map_unmap",
			  "vfio_dma_map_limit_test.vfio_type1_iommu.overflow"}),
		  told_to_run());
	EXPECT_NE(std::string::npos,
		  r.out.find(
			  std::string("# plex-run: iova_map_check.iommufd_anonymous.dma_map_unmap "
				      "skipped: ") +
			  no_iommufd +
			  "\n# plex-run: vfio_dma_map_limit_test.iommufd.overflow "
			  "skipped: " +
			  no_iommufd + "\nok 1 iova_map_check\n"))
		<< r.out;
	// A program that needs it throughout is skipped whole, unstarted.
	EXPECT_NE(std::string::npos,
		  r.out.find(std::string("\nok 2 ioas_bind_check # SKIP ") + no_iommufd + "\n"))
		<< r.out;
	EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK));
	std::string xml = slurp(dir + "/run.xml");
	EXPECT_NE(std::string::npos,
		  xml.find(std::string("name=\"vfio_dma_map_limit_test.iommufd.overflow\" "
				       "time=\"0.000\">\n      <skipped message=\"") +
			   no_iommufd + "\"/>"))
		<< xml;
	EXPECT_NE(std::string::npos,
		  slurp(dir + "/results")
			  .find(std::string("\ntest\tiova_map_check\t0\t"
					    "vfio_dma_map_limit_test.iommufd.overflow\tskip\t") +
				no_iommufd + "\n"));

	// With the feature there, or told to run everything, nothing is left
	// out.
	for (bool present : {true, false}) {
		spit(root + "/dev/iommu", "");
		if (!present) {
			ASSERT_EQ(0, unlink((root + "/dev/iommu").c_str()));
			feature_sources.push_back("--no-feature-skips");
		}
		r = run({"--device", "0000:3b:00.0", "iova_map_check", "ioas_bind_check"});
		EXPECT_EQ(0, r.exit_code) << r.out;
		EXPECT_EQ(std::vector<std::string> {}, told_to_run());
		EXPECT_EQ(std::string::npos, r.out.find("skipped:")) << r.out;
		EXPECT_NE(std::string::npos, r.out.find("\nok 2 ioas_bind_check\n")) << r.out;
		EXPECT_NE(std::string::npos, r.out.find(present ? "\n# feature_iommufd: yes\n"
								: "\n# feature_iommufd: no\n"));
	}
}

// The simulated platform has iommufd of its own; huge pages are the
// host's.
TEST_F(feature_suite, the_simulator_keeps_its_own_features)
{
	add("vfio-sim", "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
	add_iova_map_check();
	ASSERT_EQ(0, unlink((root + "/dev/iommu").c_str()));
	std::filesystem::remove_all(root + "/sys/kernel/mm/hugepages/hugepages-1048576kB");
	run_result r = run({"--sim", "iova_map_check"});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_NE(std::string::npos,
		  r.out.find("# plex-run: iova_map_check.vfio_type1_iommu_anonymous_hugetlb_1gb."
			     "dma_map_unmap skipped: this machine has no 1 GiB huge pages (no "
			     "/sys/kernel/mm/hugepages/hugepages-1048576kB)\n"))
		<< r.out;
	EXPECT_EQ(std::string::npos, r.out.find("iommufd_anonymous.dma_map_unmap skipped"))
		<< r.out;
}

TEST_F(feature_suite, a_default_mode_the_kernel_lacks_is_replaced)
{
	add("device_region_check",
	    "echo \"$VFIO_SELFTESTS_IOMMU_MODE\" >" + dir + "/mode\n" + passing);
	ASSERT_EQ(0, unlink((root + "/dev/iommu").c_str()));
	run_result r = run({"--device", "0000:3b:00.0", "device_region_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_EQ("vfio_type1v2_iommu\n", slurp(dir + "/mode"));
	EXPECT_NE(std::string::npos,
		  r.out.find(std::string(
				     "# plex-run: VFIO_SELFTESTS_IOMMU_MODE=vfio_type1v2_iommu: ") +
			     no_iommufd + "\nok 1 device_region_check\n"))
		<< r.out;
}

// Each probe's own input faked: a file gone from the fake root, or the
// system call it makes failing.
TEST_F(feature_suite, each_missing_feature_skips_what_needs_it)
{
	struct row {
		const char *feature;
		const char *remove;   // from the fake root
		long failing_syscall; // or -1
		const char *program;
		const char *reason;
	} rows[] = {
		{"landlock_trace", "/sys/kernel/tracing/events/landlock", -1, "ruleset_trace",
		 "this kernel has no landlock trace events (no events/landlock in tracefs)"},
		{"root_mount", "/proc/self/mountinfo", -1, "procfs_ns_option_check",
		 "/ is not a mount point here (a chroot?)"},
		{"mount_ns", nullptr, SYS_unshare, "procfs_ns_option_check",
		 "no private mount namespace can be made here"},
		{"root", nullptr, SYS_geteuid, "tmpfile_owner_check",
		 "plex-run does not run as root"},
		{"vfio_cdev", "/dev/vfio/devices", -1, "ioas_bind_check",
		 "this kernel has no VFIO device files in /dev/vfio/devices "
		 "(CONFIG_VFIO_DEVICE_CDEV is not set)"},
	};
	bool root_user = geteuid() == 0;
	for (const auto &r : rows) {
		TearDown();
		SetUp();
		add(r.program, passing);
		std::vector<std::string> args = {"--device", "0000:3b:00.0", r.program};
		if (r.remove)
			std::filesystem::remove_all(root + r.remove);
		run_result res;
		if (r.failing_syscall >= 0) {
			std::vector<std::string> argv = {plex_bin("syscall-fault"),
							 "--fail",
							 std::to_string(r.failing_syscall) + "=" +
								 std::to_string(EPERM),
							 "--",
							 plex_bin("plex-run"),
							 "--bin",
							 bin,
							 "--no-progress",
							 "--kernel-log",
							 "/dev/null",
							 "--kernel-taint",
							 "/dev/null",
							 "--probe-root",
							 root};
			argv.insert(argv.end(), args.begin(), args.end());
			run_options opt;
			opt.env = {"XDG_CACHE_HOME=" + dir + "/cache"};
			opt.unset = {"VFIO_SELFTESTS_BDF", "PLEX_TAP_LEVEL"};
			res = run_program(argv, opt);
		} else {
			res = run(args);
		}
		EXPECT_EQ(4, res.exit_code) << r.feature << res.out << res.err;
		EXPECT_NE(std::string::npos,
			  res.out.find(std::string("\n# feature_") + r.feature + ": no\n"))
			<< res.out;
		EXPECT_NE(std::string::npos, res.out.find(std::string("\nok 1 ") + r.program +
							  " # SKIP " + r.reason + "\n"))
			<< res.out;
	}
	// Found present, each runs.
	TearDown();
	SetUp();
	for (const auto &r : rows)
		add(r.program, passing);
	run_result res = run({"--device", "0000:3b:00.0", "ruleset_trace", "ioas_bind_check",
			      "procfs_ns_option_check", "tmpfile_owner_check"});
	if (root_user) {
		EXPECT_EQ(0, res.exit_code) << res.out;
		EXPECT_EQ(std::string::npos, res.out.find("# SKIP")) << res.out;
	}
}

} // namespace
