#include "plex_run_fixture.h"

#include <sys/utsname.h>

namespace {

TEST_F(fake_suite, reports_each_program_and_the_totals)
{
	add("peek_cursor_check", passing);
	add("inq_cmsg_check", failing);
	add("huge_map_check", skipping);
	run_result r = run(
		{"peek_cursor_check", "inq_cmsg_check", "huge_map_check", "huge_sysv_check"});
	EXPECT_EQ(1, r.exit_code) << r.err;
	// Each program's output nested before the result line that closes
	// it, the name alone as the description, why it failed in a YAML
	// block after it.
	EXPECT_EQ(
		"TAP version 13\n"
		"1..4\n"
		"# TAP version 13\n"
		"# 1..2\n"
		"# ok 1 f.a\n"
		"# ok 2 f.b\n"
		"# # Totals: pass:2\n"
		"ok 1 peek_cursor_check\n"
		"# TAP version 13\n"
		"# 1..2\n"
		"# #  RUN f.a ...\n"
		"# # fake:12:a:Expected 0 (0) == r (1)\n"
		"# not ok 1 f.a\n"
		"# ok 2 f.b\n"
		"not ok 2 inq_cmsg_check\n"
		"  ---\n"
		"  message: \"1 of 2 failed: f.a\"\n"
		"  ...\n"
		"# TAP version 13\n"
		"# 1..0 # SKIP no huge pages here\n"
		"ok 3 huge_map_check # SKIP no huge pages here\n"
		"not ok 4 huge_sysv_check\n"
		"  ---\n"
		"  message: \"not built: " +
			bin +
			"/huge_sysv_check is missing\"\n"
			"  ...\n"
			"# 1 skipped test(s) detected. Consider enabling relevant config options to improve coverage.\n"
			"# Totals: pass:1 fail:2 xfail:0 xpass:0 skip:1 error:0\n",
		without_metadata(r.out));
}

// What produced the run heads it, before the plan.
// The same run as a results file: the TAP stream is as it was without it.
TEST_F(fake_suite, writes_the_results_for_scripts)
{
	add("peek_cursor_check", passing);
	add("inq_cmsg_check", failing);
	add("huge_map_check", skipping);
	std::vector<std::string> chosen = {"peek_cursor_check", "inq_cmsg_check", "huge_map_check",
					   "huge_sysv_check"};
	run_result plain = run(chosen);
	chosen.insert(chosen.begin(), {"--results", dir + "/results"});
	run_result r = run(chosen);
	EXPECT_EQ(1, r.exit_code) << r.err;
	EXPECT_EQ(without_metadata(plain.out), without_metadata(r.out));
	std::vector<std::string> metadata, lines = split_lines(slurp(dir + "/results"));
	without_metadata(r.out, &metadata);
	ASSERT_GT(lines.size(), metadata.size() + 1);
	EXPECT_EQ("plex-results\t1", lines[0]);
	for (size_t i = 0; i < metadata.size(); i++)
		EXPECT_TRUE(lines[i + 1].starts_with("meta\t" + metadata[i] + "\t"))
			<< lines[i + 1];
	EXPECT_EQ((std::vector<std::string> {
			  "test\tpeek_cursor_check\t1\tf.a\tpass\t",
			  "test\tpeek_cursor_check\t2\tf.b\tpass\t",
			  "program\tpeek_cursor_check\t1\tpass\t",
			  "test\tinq_cmsg_check\t1\tf.a\tfail\t",
			  "test\tinq_cmsg_check\t2\tf.b\tpass\t",
			  "program\tinq_cmsg_check\t2\tfail\t1 of 2 failed: f.a",
			  "program\thuge_map_check\t3\tskip\tno huge pages here",
			  "program\thuge_sysv_check\t4\tfail\tnot built: " + bin +
				  "/huge_sysv_check is missing",
			  "end\tfail\t",
		  }),
		  std::vector<std::string>(lines.begin() + 1 + metadata.size(), lines.end()));

	r = run({"--results", dir + "/none/results", "peek_cursor_check"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("cannot write " + dir + "/none/results")) << r.err;
}

// Output printed elsewhere (a guest's, say) read as a run's would be.
TEST_F(fake_suite, replays_a_programs_recorded_output)
{
	spit(dir + "/out", "TAP version 13\n1..3\nok 1 f.a\nnot ok 2 f.b\n#  RUN f.c ...\n");
	run_result r = run(
		{"--replay", dir + "/out", "--results", dir + "/results", "peek_cursor_check"});
	EXPECT_EQ(1, r.exit_code) << r.err;
	EXPECT_EQ("", r.out);
	std::vector<std::string> lines;
	for (auto &l : split_lines(slurp(dir + "/results")))
		if (!l.starts_with("meta\t"))
			lines.push_back(l);
	EXPECT_EQ(
		(std::vector<std::string> {
			"plex-results\t1",
			"test\tpeek_cursor_check\t1\tf.a\tpass\t",
			"test\tpeek_cursor_check\t2\tf.b\tfail\t",
			"running\tpeek_cursor_check\tf.c",
			"program\tpeek_cursor_check\t1\tfail\tmalformed TAP: planned 3 test(s) but ran 2",
			"end\tfail\t",
		}),
		lines);
	EXPECT_EQ(2, run({"--replay", dir + "/out", "net"}).exit_code);
	EXPECT_EQ(2, run({"--replay", dir + "/none", "peek_cursor_check"}).exit_code);
}

TEST_F(fake_suite, the_run_says_what_produced_it)
{
	add("peek_cursor_check", passing);
	run_result r = run({"--sim", "peek_cursor_check"});
	std::vector<std::string> names;
	without_metadata(r.out, &names);
	EXPECT_EQ((std::vector<std::string> {"suite_version",
					     "hostname",
					     "kernel_release",
					     "kernel_version",
					     "kernel_cmdline",
					     "architecture",
					     "cpu_model",
					     "cpus",
					     "memory",
					     "distribution",
					     "feature_iommufd",
					     "feature_vfio_cdev",
					     "feature_hugepages_2M",
					     "feature_hugepages_1G",
					     "feature_landlock_trace",
					     "feature_root",
					     "feature_mount_ns",
					     "feature_root_mount",
					     "feature_writable_programs",
					     "feature_hugepage_pools",
					     "vfio"}),
		  names);
	EXPECT_NE(std::string::npos, r.out.find("\n# vfio: simulator\n1..1\n")) << r.out;
	struct utsname u;
	ASSERT_EQ(0, uname(&u));
	EXPECT_NE(std::string::npos,
		  r.out.find(std::string("\n# kernel_release: ") + u.release + "\n"));
	EXPECT_NE(std::string::npos,
		  r.out.find("\n# cpus: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "\n"));
}

// In a guest of vm-run the kernel's package is named in every form of the
// run, beside its release: two builds of one release can differ.
TEST_F(fake_suite, a_guest_names_its_kernel_package_everywhere)
{
	add("peek_cursor_check", passing);
	const std::string package = "linux-image-6.12.57+deb13-amd64 6.12.57-1";
	env = {"PLEX_KERNEL_PACKAGE=" + package};
	run_result r = run(
		{"--sim", "--junit", dir + "/j.xml", "--results", dir + "/r", "peek_cursor_check"});
	ASSERT_EQ(0, r.exit_code) << r.out << r.err;
	std::vector<std::string> names;
	without_metadata(r.out, &names);
	auto at = std::find(names.begin(), names.end(), "kernel_package");
	ASSERT_NE(names.end(), at) << r.out;
	EXPECT_EQ("kernel_version", *(at - 1));
	EXPECT_NE(std::string::npos, r.out.find("\n# kernel_package: " + package + "\n")) << r.out;
	EXPECT_NE(std::string::npos,
		  slurp(dir + "/j.xml")
			  .find("<property name=\"kernel_package\" value=\"" + package + "\"/>"));
	EXPECT_NE(std::string::npos,
		  slurp(dir + "/r").find("\nmeta\tkernel_package\t" + package + "\n"));
	// Elsewhere there is no such line.
	env.clear();
	EXPECT_EQ(std::string::npos,
		  run({"--sim", "peek_cursor_check"}).out.find("kernel_package"));
}

TEST_F(fake_suite, exit_status_follows_the_verdicts)
{
	add("peek_cursor_check", passing);
	add("inq_cmsg_check", failing);
	add("huge_map_check", skipping);
	add("huge_remap_check", skipping);
	struct {
		std::vector<std::string> programs;
		int status;
	} cases[] = {
		{{"peek_cursor_check", "huge_map_check"}, 0},
		{{"peek_cursor_check", "inq_cmsg_check"}, 1},
		{{"huge_map_check", "huge_remap_check"}, 4},
		// Not built is a failure, even among skips.
		{{"huge_map_check", "huge_sysv_check"}, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.programs[1]);
		EXPECT_EQ(c.status, run(c.programs).exit_code);
	}
}

TEST_F(fake_suite, chooses_by_group_and_refuses_unknown_names)
{
	add("sb_stat_check", passing);
	add("write_hint_check", passing);
	add("peek_cursor_check", passing);
	add("procfs_ns_option_check", skipping);
	add("tmpfile_owner_check", skipping);
	run_result r = run({"fs", "--jobs", "2"}); // options may follow names
	EXPECT_EQ(
		(std::vector<std::string> {"ok 1 procfs_ns_option_check # SKIP no huge pages here",
					   "ok 2 tmpfile_owner_check # SKIP no huge pages here",
					   "ok 3 write_hint_check", "ok 4 sb_stat_check"}),
		verdicts(r.out));

	r = run({"no_such_check"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_EQ("", r.out);
	EXPECT_EQ("plex-run: no program or group \"no_such_check\" (--list shows them)\n", r.err);
}

// Malformed TAP: the program's status says all is well, its report does not
// add up, and the runner believes neither.
TEST_F(fake_suite, malformed_tap_is_not_ok)
{
	struct {
		const char *program;
		const char *tap;
		const char *verdict;
	} cases[] = {
		{"peek_cursor_check", "1..3\\nok 1 a\\nok 2 b\\n",
		 "not ok 1 peek_cursor_check # malformed TAP: planned 3 test(s) but ran 2"},
		{"inq_cmsg_check", "1..2\\nok 1 a\\nok 3 b\\n",
		 "not ok 2 inq_cmsg_check # malformed TAP: line 3: result numbered 3, expected 2"},
		{"splice_csum_check", "1..1\\nok 1 a\\001\\033[2J\\n",
		 "not ok 3 splice_csum_check # malformed TAP: line 2: garbage (control characters)"},
		{"write_hint_check", "all good\\n",
		 "not ok 4 write_hint_check # malformed TAP: no TAP output"},
	};
	std::vector<std::string> names, expected;
	for (const auto &c : cases) {
		add(c.program, std::string("printf '") + c.tap + "'\nexit 0\n");
		names.push_back(c.program);
		expected.push_back(c.verdict);
	}
	run_result r = run(names);
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(expected, verdicts(r.out));
}

TEST_F(fake_suite, a_crash_is_not_ok)
{
	add("peek_cursor_check", "printf '1..2\\nok 1 a\\n'\nkill -SEGV $$\n");
	add("inq_cmsg_check", "printf '1..1\\nok 1 a\\n'\nexit 3\n");
	run_result r = run({"peek_cursor_check", "inq_cmsg_check"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ((std::vector<std::string> {
			  "not ok 1 peek_cursor_check # killed by signal 11 (SIGSEGV)",
			  "not ok 2 inq_cmsg_check # exit status 3"}),
		  verdicts(r.out));
}

// The hanging program has a helper that ignores SIGTERM in a process group
// of its own, as the harness gives each test; both must be gone after the
// time limit, and the next program still runs.
TEST_F(fake_suite, a_hang_is_killed_with_all_its_processes_and_the_run_goes_on)
{
	add("peek_cursor_check",
	    "printf '1..1\\n'\n"
	    // A shell without a terminal has no job control:
	    // perl makes the group.
	    "perl -e 'setpgrp(0, 0); $SIG{TERM} = \"IGNORE\"; sleep 1 while 1' &\n"
	    "while [ \"$(cut -d' ' -f5 /proc/$!/stat)\" = $$ ]; do sleep 0.05; done\n"
	    "echo $$ $! $(cut -d' ' -f5 /proc/$!/stat) >" +
		    dir +
		    "/pids\n"
		    "while :; do sleep 1; done\n");
	add("inq_cmsg_check", passing);
	run_result r = run({"--timeout", "1", "peek_cursor_check", "inq_cmsg_check"}, 30);
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ((std::vector<std::string> {
			  "not ok 1 peek_cursor_check # timed out after 1 s; process group killed",
			  "ok 2 inq_cmsg_check"}),
		  verdicts(r.out));
	std::istringstream pids(slurp(dir + "/pids"));
	pid_t leader = 0, helper = 0, helper_group = 0;
	pids >> leader >> helper >> helper_group;
	ASSERT_GT(leader, 0);
	ASSERT_GT(helper, 0);
	EXPECT_EQ(helper, helper_group) << "the helper was meant to have a group of its own";
	EXPECT_TRUE(dead(leader));
	EXPECT_TRUE(dead(helper)) << "the helper survived";
}

// A program that ends but leaves something running does not leave it
// running past its own report, and its result says so.
TEST_F(fake_suite, leftovers_of_a_finished_program_are_killed)
{
	add("peek_cursor_check",
	    "set -m\n"
	    "sh -c 'trap \"\" TERM HUP; exec >/dev/null 2>&1; while :; do sleep 1; done' &\n"
	    "echo $! >" +
		    dir + "/pids\n" + passing);
	run_result r = run({"peek_cursor_check"}, 30);
	EXPECT_EQ(1, r.exit_code);
	pid_t helper = atoi(slurp(dir + "/pids").c_str());
	ASSERT_GT(helper, 0);
	EXPECT_TRUE(dead(helper));
	std::vector<std::string> v = verdicts(r.out);
	ASSERT_EQ(1u, v.size());
	// The helper, and the sleep it may be in at that moment.
	EXPECT_TRUE(v[0].starts_with("not ok 1 peek_cursor_check # left ")) << v[0];
	EXPECT_NE(std::string::npos, v[0].find(" process(es) running after it ended: sh[" +
					       std::to_string(helper) + "]"))
		<< v[0];
}

struct span {
	long long start = 0, end = 0;
};

std::map<std::string, span> read_log(const std::string &text)
{
	std::map<std::string, span> m;
	for (auto &l : split_lines(text)) {
		std::istringstream in(l);
		std::string name, what;
		long long t;
		in >> name >> what >> t;
		(what == "start" ? m[name].start : m[name].end) = t;
	}
	return m;
}

bool overlap(const span &a, const span &b)
{
	return a.start < b.end && b.start < a.end;
}

// Programs that share global state never run at the same time; others do,
// and the verdicts are those of a serial run.
TEST_F(fake_suite, jobs_keep_shared_state_apart)
{
	const std::vector<std::string> hugetlb = {"huge_map_check", "huge_remap_check",
						  "huge_sysv_check"};
	const std::vector<std::string> free = {"peek_cursor_check", "inq_cmsg_check",
					       "splice_csum_check", "write_hint_check",
					       "sb_stat_check"};
	for (auto &p : hugetlb)
		add_timed(p);
	for (auto &p : free)
		add_timed(p, p == "splice_csum_check" ? failing : passing);
	add_timed("ruleset_trace");
	add_timed("reset_on_close_check");

	std::vector<std::string> names = {"mm", "net", "fs", "tracing"};
	std::vector<std::string> one = {"--jobs", "1"};
	one.insert(one.end(), names.begin(), names.end());
	run_result serial = run(one);
	unlink((dir + "/log").c_str());
	std::vector<std::string> args = {"--jobs", "4"};
	args.insert(args.end(), names.begin(), names.end());
	run_result parallel = run(args);

	EXPECT_EQ(serial.exit_code, parallel.exit_code);
	EXPECT_EQ(verdicts(serial.out), verdicts(parallel.out));
	EXPECT_EQ(serial.out, parallel.out);

	auto log = read_log(slurp(dir + "/log"));
	ASSERT_EQ(hugetlb.size() + free.size() + 2, log.size());
	for (size_t i = 0; i < hugetlb.size(); i++)
		for (size_t j = i + 1; j < hugetlb.size(); j++)
			EXPECT_FALSE(overlap(log[hugetlb[i]], log[hugetlb[j]]))
				<< hugetlb[i] << " and " << hugetlb[j] << " ran together";
	bool parallel_seen = false;
	for (auto &a : log)
		for (auto &b : log)
			parallel_seen |= a.first < b.first && overlap(a.second, b.second);
	EXPECT_TRUE(parallel_seen) << "--jobs 4 ran nothing side by side";
}

// The longest program starts first: its expected time comes from the
// catalogue until a run has measured it, and the measure is kept for the
// next run; a state file that cannot be written never fails a run.
TEST_F(fake_suite, the_longest_starts_first_by_the_last_runs_durations)
{
	for (auto p : {"peek_cursor_check", "inq_cmsg_check", "splice_csum_check"})
		add_timed(p);
	std::string state = dir + "/durations";
	spit(state,
	     "inq_cmsg_check 0.1\nsplice_csum_check 42\ngarbage line\npeek_cursor_check 7\n");
	run_result r = run({"--jobs", "1", "--state", state, "peek_cursor_check", "inq_cmsg_check",
			    "splice_csum_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	std::vector<std::string> starts;
	for (auto &l : split_lines(slurp(dir + "/log")))
		if (l.find(" start ") != std::string::npos)
			starts.push_back(l.substr(0, l.find(' ')));
	EXPECT_EQ((std::vector<std::string> {"splice_csum_check", "peek_cursor_check",
					     "inq_cmsg_check"}),
		  starts);
	// Reported in table order all the same.
	EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check", "ok 2 inq_cmsg_check",
					     "ok 3 splice_csum_check"}),
		  verdicts(r.out));

	std::map<std::string, double> measured;
	for (auto &l : split_lines(slurp(state))) {
		std::istringstream in(l);
		std::string name;
		double s = -1;
		in >> name >> s;
		measured[name] = s;
	}
	for (auto p : {"peek_cursor_check", "inq_cmsg_check", "splice_csum_check"}) {
		EXPECT_GT(measured[p], 0.35) << p;
		EXPECT_LT(measured[p], 5) << p;
	}
	EXPECT_EQ(0u, measured.count("reset_on_close_check"))
		<< "a program that never ran has no duration";

	r = run({"--state", dir + "/no/such/dir/durations", "peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", r.err);
}

// Before any run has measured them, the catalogue's expectations order
// the start: on the simulator the 82576 and the Falcon take longest.
TEST_F(fake_suite, the_catalogue_orders_the_first_run)
{
	add("vfio-sim", "echo \"$2\" >>" + dir +
				"/order\n"
				"while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
	add("dma_engine_check", passing);
	run_result r = run({"--jobs", "1", "--sim", "dma_engine_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_EQ("0000:00:04.0=igb\n0000:00:04.0=nv_falcon\n0000:00:04.0=ioat\n0000:00:04.0=dsa\n",
		  slurp(dir + "/order"));
}

// On real devices each program holds its device(s); two on the same
// device never overlap, and a program per device is reported per device.
TEST_F(fake_suite, jobs_keep_a_device_to_one_program)
{
	for (auto p :
	     {"iova_map_check", "device_region_check", "ioas_bind_check", "bar_dma_map_check"})
		add_timed(p);
	add("parallel_open_timing", "echo \"$@\" >" + dir + "/parallel_args\n" + passing);
	run_result r = run({"--jobs", "4", "--device", "0000:00:04.0", "--device", "0:0:5.0",
			    "iova_map_check", "device_region_check", "ioas_bind_check",
			    "bar_dma_map_check", "parallel_open_timing"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	std::vector<std::string> v = verdicts(r.out);
	EXPECT_EQ(9u, v.size());
	EXPECT_EQ("ok 1 iova_map_check@0000:00:04.0", v[0]);
	EXPECT_EQ("ok 2 iova_map_check@0000:00:05.0", v[1]);
	EXPECT_EQ("ok 9 parallel_open_timing", v[8]);
	EXPECT_EQ("0000:00:04.0 0000:00:05.0\n", slurp(dir + "/parallel_args"));
	auto log = read_log(slurp(dir + "/log"));
	ASSERT_EQ(8u, log.size());
	bool across = false;
	for (auto &a : log) {
		for (auto &b : log) {
			if (a.first >= b.first)
				continue;
			bool same = a.first.substr(a.first.find('@')) ==
				    b.first.substr(b.first.find('@'));
			if (same)
				EXPECT_FALSE(overlap(a.second, b.second))
					<< a.first << " and " << b.first << " shared the device";
			else
				across |= overlap(a.second, b.second);
		}
	}
	EXPECT_TRUE(across) << "the two devices were never used at the same time";
}

TEST_F(fake_suite, vfio_programs_run_under_the_simulator)
{
	add("vfio-sim", "echo \"vfio-sim $*\" >>" + dir +
				"/sim\n"
				"while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
	add("iova_map_check", "echo \"$0 $*\" >>" + dir + "/sim\n" + passing);
	add("dma_engine_check", passing);
	add("parallel_open_timing", passing);
	run_result r = run({"--jobs", "1", "--sim", "iova_map_check", "dma_engine_check",
			    "vf_token_check", "parallel_open_timing"});
	EXPECT_EQ(1, r.exit_code) << r.out;
	EXPECT_EQ(
		(std::vector<std::string> {"ok 1 dma_engine_check@ioat",
					   "ok 2 dma_engine_check@dsa", "ok 3 dma_engine_check@igb",
					   "ok 4 dma_engine_check@nv_falcon", "ok 5 iova_map_check",
					   "not ok 6 vf_token_check # not built: " + bin +
						   "/vf_token_check is missing",
					   "ok 7 parallel_open_timing"}),
		verdicts(r.out));
	std::string sim = slurp(dir + "/sim");
	EXPECT_NE(std::string::npos, sim.find("vfio-sim --device 0000:00:04.0=ioat -- " + bin +
					      "/dma_engine_check 0000:00:04.0\n"));
	EXPECT_NE(std::string::npos,
		  sim.find("vfio-sim --intel-iommu-debugfs --device 0000:00:04.0=plain -- " + bin +
			   "/iova_map_check 0000:00:04.0\n" + bin +
			   "/iova_map_check 0000:00:04.0\n"));
	// The timing program keeps the machine's time under the simulator.
	EXPECT_NE(std::string::npos, sim.find("vfio-sim --real-time --device 0000:00:04.0=plain "));
}

TEST_F(fake_suite, without_the_simulator_vfio_programs_fail)
{
	add("iova_map_check", passing);
	run_result r = run({"--sim", "iova_map_check"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ((std::vector<std::string> {"not ok 1 iova_map_check # not built: " + bin +
					     "/vfio-sim is missing"}),
		  verdicts(r.out));
}

// The identity probe gets the arguments and environment of a native start
// by the loader test; the script checks what it can see of them.
TEST_F(fake_suite, identity_probe_gets_a_native_start)
{
	add("exec_identity_probe",
	    "[ \"$BINFMT_TEST_BINARY\" = \"$0\" ] || echo \"[payload] FAILED: binary $BINFMT_TEST_BINARY (errno 0)\"\n"
	    "[ \"${BINFMT_TEST_STATIC+set}\" = set ] || echo '[payload] FAILED: not static (errno 0)'\n"
	    "[ \"${BINFMT_TEST_INTERP+set}\" = \"\" ] || echo '[payload] FAILED: interp (errno 0)'\n"
	    "[ \"$*\" = 'argone argtwo' ] || echo '[payload] FAILED: argv was rewritten (errno 0)'\n"
	    "echo '[payload] native identity checks out'\n");
	std::vector<std::string> argv = {plex_bin("plex-run"), "--bin",        bin,
					 "--no-progress",      "--kernel-log", "/dev/null",
					 "--kernel-taint",     "/dev/null",    "exec"};
	run_options opt;
	opt.env = {"BINFMT_TEST_INTERP=/somewhere"};
	run_result r = run_program(argv, opt);
	EXPECT_EQ((std::vector<std::string> {"ok 1 exec_identity_probe",
					     "not ok 2 interp_redirect_stub # not built: " + bin +
						     "/interp_redirect_stub is missing"}),
		  verdicts(r.out))
		<< r.out;
}

} // namespace

namespace {

// Installed, the runner is copied beside the programs and finds them
// there without being told.
TEST_F(fake_suite, finds_the_programs_next_to_itself)
{
	add("sb_stat_check", passing);
	std::error_code ec;
	std::filesystem::copy_file(plex_bin("plex-run"), bin + "/plex-run", ec);
	ASSERT_FALSE(ec) << ec.message();
	run_result r = run_program({bin + "/plex-run", "--no-progress", "sb_stat_check"});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_EQ((std::vector<std::string> {"ok 1 sb_stat_check"}), verdicts(r.out));
}

} // namespace
