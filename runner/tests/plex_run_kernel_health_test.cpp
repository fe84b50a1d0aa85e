// Kernel health around each program, with lines written into the kernel
// log by fake programs at chosen levels and a fake taint source. Every
// line carries a marker of this test's own, and plex-run is told to count
// only the lines that hold it: other writers of the one log on this
// machine (the kernel for other tests, other runs) neither disturb these
// tests nor are disturbed by them, since plex-run never counts what user
// space writes unless told to.
#include "plex_run_fixture.h"

#include <fcntl.h>

#include <random>

namespace {

class kernel_health_test : public fake_suite {
protected:
	std::string marker;
	std::string taint;

	void SetUp() override
	{
		fake_suite::SetUp();
		if (access("/dev/kmsg", W_OK))
			GTEST_SKIP() << "/dev/kmsg is not writable here";
		std::random_device rd;
		marker = "plex-run-test-" + std::to_string(getpid()) + "-" + std::to_string(rd());
		taint = dir + "/tainted";
		spit(taint, "0\n");
	}

	// A shell line that writes text at a level into the kernel log.
	std::string log(int level, const std::string &text)
	{
		return "echo '<" + std::to_string(level) + ">" + text + " " + marker +
		       "' >/dev/kmsg\n";
	}

	run_result run_health(std::vector<std::string> args)
	{
		health_sources = {"--kernel-log", "/dev/kmsg", "--kernel-taint", taint};
		std::vector<std::string> all = {"--kernel-log-match", marker};
		all.insert(all.end(), args.begin(), args.end());
		return run(all);
	}

	// The kernel-health lines that name this test's marker.
	std::vector<std::string> ours(const std::string &out)
	{
		std::vector<std::string> v;
		for (const auto &l : split_lines(out))
			if (l.find(marker) != std::string::npos)
				v.push_back(l);
		return v;
	}
};

TEST_F(kernel_health_test, a_warning_during_a_program_makes_it_not_ok)
{
	add("peek_cursor_check",
	    log(4, "WARNING: CPU: 3 PID: 1 at fake.c:12") + "sleep 0.2\n" + passing);
	add("inq_cmsg_check",
	    log(6, "just information") + log(3, "an error") + "sleep 0.2\n" + passing);
	add("sb_stat_check", passing);
	run_result r = run_health(
		{"--jobs", "1", "peek_cursor_check", "inq_cmsg_check", "sb_stat_check"});
	EXPECT_EQ(1, r.exit_code);
	std::vector<std::string> v = verdicts(r.out);
	ASSERT_EQ(3u, v.size()) << r.out;
	EXPECT_EQ("not ok 1 peek_cursor_check # 1 kernel log line(s) of warning level or worse: "
		  "WARNING: CPU: 3 PID: 1 at fake.c:12 " +
			  marker,
		  v[0]);
	EXPECT_EQ(
		"not ok 2 inq_cmsg_check # 1 kernel log line(s) of warning level or worse: an error " +
			marker,
		v[1]);
	EXPECT_EQ("ok 3 sb_stat_check", v[2]);
	EXPECT_NE(std::string::npos,
		  r.out.find("# plex-run: kernel log: WARNING: CPU: 3 PID: 1 at fake.c:12 " +
			     marker + "\nnot ok 1 peek_cursor_check\n"))
		<< r.out;
	EXPECT_EQ(std::string::npos, r.out.find("just information")) << r.out;
}

TEST_F(kernel_health_test, a_line_from_before_the_run_is_no_ones)
{
	add("peek_cursor_check", passing);
	int fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	std::string line = "<4>BUG: before the run " + marker + "\n";
	ASSERT_EQ((ssize_t)line.size(), write(fd, line.data(), line.size()));
	close(fd);
	run_result r = run_health({"peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_EQ((std::vector<std::string> {}), ours(r.out));
}

// By default only the kernel's own lines count: what user space writes
// into the log (as these tests do) is no sign of the kernel's health.
TEST_F(kernel_health_test, user_space_lines_do_not_count_by_default)
{
	add("peek_cursor_check", log(3, "BUG: written from user space") + "sleep 0.2\n" + passing);
	health_sources = {"--kernel-log", "/dev/kmsg", "--kernel-taint", taint};
	run_result r = run({"peek_cursor_check"});
	EXPECT_EQ((std::vector<std::string> {}), ours(r.out)) << r.out;
}

// dma_engine_check's IOMMU faults are its own doing: noted, not held
// against it. Any other program's would be.
TEST_F(kernel_health_test, an_expected_pattern_is_ignored)
{
	add("vfio-sim", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
	std::string fault =
		"DMAR: [DMA Read NO_PASID] Request device [00:04.0] fault addr 0xdead0000";
	add("dma_engine_check", log(3, fault) + "sleep 0.2\n" + passing);
	add("iova_map_check", log(3, fault) + "sleep 0.2\n" + passing);
	run_result r = run_health(
		{"--jobs", "1", "--sim", "dma_engine_check@ioat", "iova_map_check"});
	std::vector<std::string> v = verdicts(r.out);
	ASSERT_EQ(2u, v.size()) << r.out;
	EXPECT_EQ("ok 1 dma_engine_check@ioat", v[0]);
	EXPECT_TRUE(v[1].starts_with("not ok 2 iova_map_check # 1 kernel log line(s)")) << v[1];
	EXPECT_NE(std::string::npos, r.out.find("# plex-run: kernel log (expected): " + fault +
						" " + marker + "\nok 1 dma_engine_check@ioat\n"))
		<< r.out;
}

TEST_F(kernel_health_test, a_taint_during_a_program_makes_it_not_ok)
{
	add("peek_cursor_check", "echo 512 >" + taint + "\n" + passing);
	add("inq_cmsg_check", passing);
	run_result r = run_health({"--jobs", "1", "peek_cursor_check", "inq_cmsg_check"});
	EXPECT_EQ((std::vector<std::string> {
			  "not ok 1 peek_cursor_check # kernel tainted: 0x0 before, "
			  "0x200 (W) after",
			  "ok 2 inq_cmsg_check"}),
		  verdicts(r.out));
}

// With the option, the same is a note on a result that stands.
TEST_F(kernel_health_test, the_note_option_keeps_the_verdict)
{
	add("peek_cursor_check",
	    log(2, "Oops: 0002") + "echo 128 >" + taint + "\nsleep 0.2\n" + passing);
	run_result r = run_health({"--kernel-health-note", "peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check"}), verdicts(r.out));
	EXPECT_NE(std::string::npos,
		  r.out.find("# plex-run: kernel log: Oops: 0002 " + marker + "\n"))
		<< r.out;
	EXPECT_NE(std::string::npos,
		  r.out.find("# plex-run: kernel tainted: 0x0 before, 0x80 (D) after\n"))
		<< r.out;
}

// Beside another program, an expected line is still the program's that
// expects it, and nobody's failure.
TEST_F(kernel_health_test, an_expected_line_in_parallel_goes_to_the_program_expecting_it)
{
	add("procfs_ns_option_check",
	    "touch " + dir + "/a; while [ ! -e " + dir + "/b ]; do sleep 0.05; done\n" +
		    log(3, "proc: cannot reconfigure pidns for existing procfs") + "sleep 0.3\n" +
		    passing);
	add("sb_stat_check", "touch " + dir + "/b; while [ ! -e " + dir +
				     "/a ]; do sleep 0.05; done\n"
				     "sleep 0.5\n" +
				     std::string(passing));
	run_result r = run_health({"--jobs", "2", "procfs_ns_option_check", "sb_stat_check"});
	EXPECT_EQ((std::vector<std::string> {"ok 1 procfs_ns_option_check", "ok 2 sb_stat_check"}),
		  verdicts(r.out));
	EXPECT_EQ((std::vector<std::string> {
			  "# plex-run: kernel log (expected): proc: cannot reconfigure pidns "
			  "for existing procfs " +
			  marker}),
		  ours(r.out));
}

// Two programs at once: a line cannot be pinned on either, so each gets a
// note that says so and neither fails for it.
TEST_F(kernel_health_test, in_parallel_only_what_is_unambiguous_is_attributed)
{
	add("peek_cursor_check", "touch " + dir + "/a; while [ ! -e " + dir +
					 "/b ]; do sleep 0.05; done\n" +
					 log(4, "WARNING: between two") + "sleep 0.3\n" + passing);
	add("inq_cmsg_check", "touch " + dir + "/b; while [ ! -e " + dir +
				      "/a ]; do sleep 0.05; done\n"
				      "sleep 0.5\n" +
				      std::string(passing));
	run_result r = run_health({"--jobs", "2", "peek_cursor_check", "inq_cmsg_check"});
	EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check", "ok 2 inq_cmsg_check"}),
		  verdicts(r.out));
	std::vector<std::string> notes = ours(r.out);
	EXPECT_EQ(2u, notes.size()) << r.out;
	for (const auto &n : notes)
		EXPECT_EQ(
			"# plex-run: kernel log, not attributed (2 programs were running): WARNING: between two " +
				marker,
			n);
}

} // namespace
