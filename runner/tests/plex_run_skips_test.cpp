// What a run leaves out and why: tests that need what the kernel or the
// machine lacks (found by probes, here of a fake root or with system
// calls made to fail), and what a skip list or --exclude names.
#include "plex_run_fixture.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>

namespace {

constexpr const char no_iommufd[] = "this kernel has no /dev/iommu (CONFIG_IOMMUFD is not set)";

class feature_suite : public fake_suite {
protected:
	std::string root;

	void SetUp() override
	{
		fake_suite::SetUp();
		root = dir + "/root";
		for (const char *d : {"/dev", "/proc/self"})
			std::filesystem::create_directories(root + d);
		std::filesystem::create_directories(root +
						    "/sys/kernel/mm/hugepages/hugepages-2048kB");
		std::filesystem::create_directories(root +
						    "/sys/kernel/mm/hugepages/hugepages-1048576kB");
		std::filesystem::create_directories(root + "/sys/kernel/tracing/events/landlock");
		std::filesystem::create_directories(root + "/dev/vfio/devices");
		for (const char *pool : {"2048kB", "1048576kB"})
			spit(root + "/sys/kernel/mm/hugepages/hugepages-" + pool + "/nr_hugepages",
			     "0\n");
		spit(root + "/dev/iommu", "");
		spit(root + "/proc/self/mountinfo",
		     "22 1 8:1 / / rw,relatime - ext4 /dev/vda1 rw\n");
		spit(root + "/proc/self/status", "Name:\tplex-run\nCapEff:\t000001ffffffffff\n");
		spit(root + "/proc/self/uid_map", "         0          0 4294967295\n");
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
	add("device_region_check", listing({{"device_region_check", "", "reset"}}) +
					   "echo \"$VFIO_SELFTESTS_IOMMU_MODE\" >" + dir +
					   "/mode\n" + passing);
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
		const char *remove;   // from the fake root (the status files: changed)
		long failing_syscall; // or -1
		const char *program;
		const char *reason;
	} rows[] = {
		// Root without CAP_LINUX_IMMUTABLE (bit 9).
		{"root", "/proc/self/status", -1, "tmpfile_owner_check",
		 "plex-run does not run as root (uid 0 of the machine with its capabilities)"},
		{"landlock_trace", "/sys/kernel/tracing/events/landlock", -1, "ruleset_trace",
		 "this kernel has no landlock trace events (no events/landlock in tracefs)"},
		{"root_mount", "/proc/self/mountinfo", -1, "procfs_ns_option_check",
		 "/ is not a mount point here (a chroot?)"},
		{"mount_ns", nullptr, SYS_unshare, "procfs_ns_option_check",
		 "no private mount namespace can be made here"},
		{"root", nullptr, SYS_geteuid, "tmpfile_owner_check",
		 "plex-run does not run as root (uid 0 of the machine with its capabilities)"},
		// A rootless container's root: uid 0 mapped from another uid.
		{"root", "/proc/self/uid_map", -1, "write_hint_check",
		 "plex-run does not run as root (uid 0 of the machine with its capabilities)"},
		{"root_mount", "/proc/self/mountinfo", -1, "ruleset_trace",
		 "/ is not a mount point here (a chroot?)"},
		// A rootless container's pools, and a non-root user's.
		{"hugepage_pools", "/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", -1,
		 "huge_map_check",
		 "the huge-page pools are not writable here (not root of the machine?)"},
		{"writable_programs", nullptr, SYS_faccessat2, "exec_identity_probe",
		 "the programs are on a read-only file system, or not writable by plex-run's user"},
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
		if (r.remove && std::string_view(r.remove) == "/proc/self/uid_map")
			spit(root + r.remove, "         0     100000      65536\n");
		else if (r.remove && std::string_view(r.remove) == "/proc/self/status")
			spit(root + r.remove, "CapEff:\t000001fffffffdff\n");
		else if (r.remove)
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
			      "procfs_ns_option_check", "tmpfile_owner_check", "huge_map_check"});
	if (root_user) {
		EXPECT_EQ(0, res.exit_code) << res.out;
		EXPECT_EQ(std::string::npos, res.out.find("# SKIP")) << res.out;
	}
}

} // namespace

namespace {

// Every form of entry leaves out exactly what it names.
TEST_F(feature_suite, skip_list_entries_name_variants_tests_and_globs)
{
	add_iova_map_check();
	add("parallel_open_timing", "touch " + dir + "/ran\n" + passing);
	struct row {
		const char *entry;
		std::vector<std::string> runs; // of iova_map_check; empty: all
	} rows[] = {
		{"iova_map_check:iommufd_anonymous.dma_map_unmap",
		 {"iova_map_check.vfio_type1_iommu_anonymous.dma_map_unmap",
		  "iova_map_check.vfio_type1_iommu_anonymous_hugetlb_1gb.dma_map_unmap",
		  "vfio_dma_map_limit_test.vfio_type1_iommu.overflow",
		  "vfio_dma_map_limit_test.iommufd.overflow"}},
		{"iova_map_check:iommufd",
		 {"iova_map_check.vfio_type1_iommu_anonymous.dma_map_unmap",
		  "iova_map_check.iommufd_anonymous.dma_map_unmap",
		  "iova_map_check.vfio_type1_iommu_anonymous_hugetlb_1gb.dma_map_unmap",
		  "vfio_dma_map_limit_test.vfio_type1_iommu.overflow"}},
		{"iova_map_check:vfio_dma_map_limit_test.*.overflow",
		 {"iova_map_check.vfio_type1_iommu_anonymous.dma_map_unmap",
		  "iova_map_check.iommufd_anonymous.dma_map_unmap",
		  "iova_map_check.vfio_type1_iommu_anonymous_hugetlb_1gb.dma_map_unmap"}},
		{"iova_*:*hugetlb*",
		 {"iova_map_check.vfio_type1_iommu_anonymous.dma_map_unmap",
		  "iova_map_check.iommufd_anonymous.dma_map_unmap",
		  "vfio_dma_map_limit_test.vfio_type1_iommu.overflow",
		  "vfio_dma_map_limit_test.iommufd.overflow"}},
		{"vfio:dma_map_unmap",
		 {"vfio_dma_map_limit_test.vfio_type1_iommu.overflow",
		  "vfio_dma_map_limit_test.iommufd.overflow"}},
	};
	for (const auto &r : rows) {
		spit(dir + "/skips", std::string(r.entry) + " known trouble\n");
		run_result res = run({"--device", "0000:3b:00.0", "--skip-file", dir + "/skips",
				      "iova_map_check", "parallel_open_timing"});
		EXPECT_EQ(0, res.exit_code) << r.entry << res.out;
		EXPECT_EQ(r.runs, told_to_run()) << r.entry;
		EXPECT_NE(std::string::npos,
			  res.out.find(" left out by the skip list: known trouble\n"))
			<< r.entry;
		EXPECT_EQ(std::string::npos, res.out.find("matches")) << r.entry << res.out;
	}
	// A program named by a glob is skipped whole.
	unlink((dir + "/ran").c_str());
	spit(dir + "/skips", "*_timing opens too many\n");
	run_result res = run({"--device", "0000:3b:00.0", "--skip-file", dir + "/skips",
			      "parallel_open_timing"});
	EXPECT_NE(std::string::npos,
		  res.out.find("ok 1 parallel_open_timing # SKIP skip list: opens too many\n"));
	EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK));
	// What matches nothing is a note, and the rest of the list still counts.
	spit(dir + "/skips", "iova_map_check:no_such_test gone\nold_check retired\n"
			     "iova_map_check:iommufd_anonymous\n");
	res = run({"--device", "0000:3b:00.0", "--skip-file", dir + "/skips", "iova_map_check"});
	EXPECT_EQ(0, res.exit_code) << res.out;
	EXPECT_EQ(4u, told_to_run().size());
	EXPECT_NE(std::string::npos,
		  res.out.find(
			  "\nok 1 iova_map_check\n# plex-run: " + dir +
			  "/skips:1: \"iova_map_check:no_such_test\" matches no test, ignored\n"
			  "# plex-run: " +
			  dir + "/skips:2: \"old_check\" names no program or group, ignored\n"))
		<< res.out;
	// A program that cannot list its tests runs them all, and says so.
	spit(dir + "/skips", "parallel_open_timing:init flaky\n");
	res = run({"--device", "0000:3b:00.0", "--skip-file", dir + "/skips",
		   "parallel_open_timing"});
	EXPECT_NE(std::string::npos,
		  res.out.find(
			  "# plex-run: its tests could not be listed (parallel_open_timing -l), "
			  "so none is left out\nok 1 parallel_open_timing\n"))
		<< res.out;
}

// The test a skip list names does not run: the real harness is told so.
TEST_F(feature_suite, a_real_program_does_not_run_the_test_left_out)
{
	if (access(plex_bin("device_region_check").c_str(), X_OK) ||
	    access(plex_bin("vfio-sim").c_str(), X_OK))
		GTEST_SKIP() << "device_region_check or vfio-sim not built";
	spit(dir + "/skips", "device_region_check:msix.* not this time\n");
	run_result r = run_program({plex_bin("plex-run"), "--no-progress", "--kernel-log",
				    "/dev/null", "--kernel-taint", "/dev/null", "--sim",
				    "--skip-file", dir + "/skips", "device_region_check"},
				   run_options {.env = {"XDG_CACHE_HOME=" + dir + "/cache"},
						.unset = {"VFIO_SELFTESTS_BDF", "PLEX_TAP_LEVEL"},
						.timeout_s = 300});
	std::vector<std::string> ran, left_out;
	for (const auto &l : split_lines(r.out)) {
		if (l.starts_with("# ok ") || l.starts_with("# not ok "))
			ran.push_back(l);
		if (l.find(" left out by the skip list: not this time") != std::string::npos)
			left_out.push_back(l);
	}
	EXPECT_FALSE(ran.empty()) << r.out;
	EXPECT_FALSE(left_out.empty()) << r.out;
	for (const auto &l : ran)
		EXPECT_EQ(std::string::npos, l.find(".msix.")) << l;
	for (const auto &l : left_out)
		EXPECT_NE(std::string::npos, l.find(".msix.")) << l;
}

TEST_F(fake_suite, exclude_leaves_out_a_group_or_a_program)
{
	for (const char *p : {"peek_cursor_check", "inq_cmsg_check", "sb_stat_check"})
		add(p, passing);
	run_result r = run({"--exclude", "fs", "--exclude", "inq_cmsg_check", "peek_cursor_check",
			    "inq_cmsg_check", "sb_stat_check"});
	EXPECT_EQ(0, r.exit_code);
	EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check"}), verdicts(r.out));
	r = run({"--exclude", "no_such_check", "peek_cursor_check"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_NE(std::string::npos,
		  r.err.find("--exclude: no program or group \"no_such_check\""));
}

// A skip list that is no file is a usage error naming it; a line that
// cannot be read is a note naming its line, the others still count.
TEST_F(fake_suite, skip_lists_that_cannot_be_read)
{
	add("peek_cursor_check", passing);
	add("sb_stat_check", passing);
	ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
	for (const std::string &bad : {dir, dir + "/fifo"}) {
		run_result r = run({"--skip-file", bad, "peek_cursor_check"}, 20);
		EXPECT_EQ(2, r.exit_code) << bad;
		EXPECT_EQ("plex-run: cannot read the skip list " + bad + ": not a file\n", r.err);
	}
	std::string list = std::string("peek_cursor_check\0 x\n", 21) + "sb_stat\xff_check y\n" +
			   std::string(5000, 'a') + "\n" + "sb_stat_check known\n";
	spit(dir + "/skips", list);
	run_result r = run({"--skip-file", dir + "/skips", "peek_cursor_check", "sb_stat_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check",
					     "ok 2 sb_stat_check # SKIP skip list: known"}),
		  verdicts(r.out));
	std::string skips = dir + "/skips";
	EXPECT_NE(std::string::npos,
		  r.out.find("# plex-run: " + skips +
			     ":1: cannot be read (a NUL byte), left out\n" +
			     "# plex-run: " + skips + ":2: cannot be read (not UTF-8), left out\n" +
			     "# plex-run: " + skips +
			     ":3: cannot be read (longer than 4096 bytes), left out\n"))
		<< r.out;
}

} // namespace

namespace {

// Each kernel series' expectations: a reason and its evidence on every
// line, and what they name is there.
TEST_F(fake_suite, expectations_of_each_kernel_series)
{
	for (const char *series : {"6.1", "6.12", "7.2"}) {
		std::string text = slurp(std::string(PLEX_SOURCE_DIR "/runner/expect/") + series);
		ASSERT_FALSE(text.empty()) << series;
		for (const auto &l : split_lines(text)) {
			if (l.empty() || l[0] == '#')
				continue;
			EXPECT_NE(std::string::npos, l.find(' ')) << series << ": no reason: " << l;
			EXPECT_TRUE(l.ends_with(")") && l.find(" (evidence: ") != std::string::npos)
				<< series << ": no evidence: " << l;
		}
		// Read as plex-run reads it, every entry names a program.
		add("peek_cursor_check", passing);
		run_result r = run({"--expect", series, "peek_cursor_check"});
		EXPECT_EQ(0, r.exit_code) << series << r.err;
		EXPECT_EQ(std::string::npos, r.out.find("names no program")) << series << r.out;
		EXPECT_EQ(std::string::npos, r.out.find("cannot be read")) << series << r.out;
	}

	add("inq_cmsg_check",
	    listing({{"inq_cmsg_check", "stream", "basic"}, {"", "dgram", "partial_read"}}) +
		    "echo \"$@\" >" + dir + "/args\n" + passing);
	run_result r = run({"--expect", "6.12", "inq_cmsg_check"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("-r inq_cmsg_check.dgram.basic -r inq_cmsg_check.dgram.partial_read\n",
		  slurp(dir + "/args"));
	EXPECT_NE(std::string::npos,
		  r.out.find(
			  "# plex-run: inq_cmsg_check.stream.basic left out by the skip list: "
			  "expected on 6.12: SO_INQ on AF_UNIX streams is refused with ENOPROTOOPT "
			  "(evidence: guest-probe so_inq=ENOPROTOOPT)\n"))
		<< r.out;

	// The running kernel's series, when there are expectations for it.
	r = run({"--expect", "kernel", "inq_cmsg_check"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	struct utsname u;
	ASSERT_EQ(0, uname(&u));
	std::string release = u.release;
	std::string series = release.substr(0, release.find_first_not_of("0123456789",
									 release.find('.') + 1));
	if (series != "6.1" && series != "6.12" && series != "7.2") {
		EXPECT_NE(std::string::npos,
			  r.out.find("# plex-run: no expectations for this kernel's series " +
				     series))
			<< r.out;
	}
	r = run({"--expect", "5.10", "inq_cmsg_check"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("--expect: no expectations for \"5.10\"")) << r.err;
}

} // namespace

namespace {

// exec_identity_probe expects ETXTBSY of its own running file, which a
// read-only file system answers with EROFS first.
TEST_F(fake_suite, programs_on_a_read_only_file_system)
{
	if (geteuid() != 0 || access("/usr/bin/unshare", X_OK))
		GTEST_SKIP() << "needs root and unshare for a read-only bind mount";
	add("exec_identity_probe", "touch " + dir + "/ran\n");
	// The bind mount and its read-only remount stay in a mount namespace
	// of the test's own.
	std::string script = "mount --make-rprivate / && mount --bind " + bin + " " + bin +
			     " && mount -o remount,bind,ro " + bin + " && exec " +
			     plex_bin("plex-run") + " --bin " + bin +
			     " --no-progress --kernel-log /dev/null --kernel-taint /dev/null "
			     "exec_identity_probe";
	run_options opt;
	opt.env = {"XDG_CACHE_HOME=" + dir + "/cache"};
	run_result r = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, opt);
	EXPECT_EQ(4, r.exit_code) << r.out << r.err;
	EXPECT_NE(std::string::npos, r.out.find("\n# feature_writable_programs: no\n")) << r.out;
	EXPECT_NE(std::string::npos,
		  r.out.find(
			  "\nok 1 exec_identity_probe # SKIP the programs are on a read-only file "
			  "system, or not writable by plex-run's user\n"))
		<< r.out;
	EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK));
	// Where they are writable, the payload runs (and, a stand-in, fails).
	r = run({"--probe-root", "/", "exec_identity_probe"});
	EXPECT_NE(std::string::npos, r.out.find("\n# feature_writable_programs: yes\n")) << r.out;
}

} // namespace
