// ruleset_trace as a whole program: on this kernel (judged by a direct look
// at its tracefs), and over a stand-in tracefs whose control files show
// what setup and teardown did to the global tracing state.
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../fs/tests/tap_expect.h"
#include "testsupport/lock_holder.h"
#include "testsupport/run.h"

namespace {

const std::vector<std::string> tests = {
	"unsandboxed",
	"add_rule_path_beneath",
	"add_rule_path_beneath_escaped_path_overflow",
	"deny_access_fs_escaped_path_overflow",
	"allowed_access",
	"check_rule_unhandled",
	"check_rule_nested",
	"deny_access_fs_denied",
	"deny_change_topology",
	"deny_access_fs_quiet",
};

const std::string unavailable = "tracefs not available";

std::vector<expected_case> all(verdict v, const std::string &reason = "")
{
	std::vector<expected_case> cases;
	for (const auto &t : tests)
		cases.push_back({"trace_fs." + t, v, reason});
	return cases;
}

std::string skip_lines()
{
	std::string err;
	for (size_t i = 0; i < tests.size(); i++)
		err += "#      SKIP      " + unavailable + "\n";
	return err;
}

#define REQUIRE_ROOT()                                \
	do {                                          \
		if (geteuid() != 0)                   \
			GTEST_SKIP() << "needs root"; \
	} while (0)

// 0: tracefs has landlock events, 1: tracefs without them, 2: no tracefs.
int probe_landlock_events()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNS) ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
			_exit(2);
		if (access("/sys/kernel/tracing/trace", F_OK) &&
		    mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr))
			_exit(2);
		_exit(access("/sys/kernel/tracing/events/landlock", F_OK) == 0 ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST(RulesetTrace, SkipsWhereTheKernelHasNoLandlockEvents)
{
	REQUIRE_ROOT();
	int events = probe_landlock_events();
	auto r = run_program({plex_bin("ruleset_trace")});
	if (events == 0) {
		// A kernel with the events: the verdicts are the kernel's, but
		// none of them may be the skip.
		EXPECT_EQ(std::string::npos, r.out.find(unavailable)) << r.out;
		return;
	}
	EXPECT_EQ(0, r.exit_code);
	EXPECT_EQ(harness_stdout(all(verdict::skip, unavailable), 1), r.out);
	EXPECT_EQ(skip_lines(), r.err);
}

// The final contents of the stand-in's control files.
struct tracefs_run {
	run_result run;
	std::map<std::string, std::string> state;
};

tracefs_run run_over_stand_in(const std::vector<std::string> &options,
			      const std::vector<std::string> &program_args = {},
			      const run_options &opt = {})
{
	char dir[] = "/tmp/fake_tracefs.XXXXXX";
	tracefs_run out;
	if (!mkdtemp(dir))
		return out;
	std::vector<std::string> argv = {plex_bin("fake-tracefs")};
	argv.insert(argv.end(), options.begin(), options.end());
	argv.insert(argv.end(), {dir, "--", plex_bin("ruleset_trace")});
	argv.insert(argv.end(), program_args.begin(), program_args.end());
	// The stand-in is no machine-wide state: unless a test says which,
	// the lock is one of the run's own, so that another run's hold of the
	// machine's lock adds no note.
	run_options with_lock = opt;
	const std::string own_lock = std::string(dir) + "/lock";
	bool names_lock = std::any_of(opt.env.begin(), opt.env.end(), [](const std::string &e) {
		return e.starts_with("PLEX_MACHINE_LOCK=");
	});
	if (!names_lock)
		with_lock.env.push_back("PLEX_MACHINE_LOCK=" + own_lock);
	out.run = run_program(argv, with_lock);
	unlink(own_lock.c_str());
	for (const char *name :
	     {"trace", "event-fork", "set_event_pid", "landlock_add_rule_path_beneath",
	      "landlock_check_rule_inode", "landlock_deny_access_fs"}) {
		std::string path = std::string(dir) + "/" + name;
		std::ifstream in(path);
		std::stringstream ss;
		ss << in.rdbuf();
		out.state[name] = ss.str();
		unlink(path.c_str());
	}
	rmdir(dir);
	return out;
}

bool kernel_takes_ruleset_word3()
{
	uint64_t attr[6] = {8, 0, 0, 8, 0, 0};
	int fd = (int)syscall(__NR_landlock_create_ruleset, attr, sizeof(attr), 0);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

// With every control file in place the tests run; the stand-in's trace
// stays empty, so each test's verdict is what its checks say of a kernel
// that traces nothing, and teardown leaves the events off and the pid
// filter empty.
TEST(RulesetTrace, RunsOverAStandInTracefsAndRestoresIt)
{
	REQUIRE_ROOT();
	auto r = run_over_stand_in({});
	std::vector<expected_case> cases = all(verdict::not_ok);
	cases[0].v = verdict::ok; // unsandboxed: no rule events
	cases[5].v = verdict::ok; // check_rule_unhandled: no rule checks
	EXPECT_EQ(1, r.run.exit_code);
	EXPECT_EQ(harness_stdout(cases, 1), r.run.out);

	const std::string prefix = "# ruleset_trace:" +
				   std::to_string(check_line("tracing/common.h",
							     "EXPECT_EQ(1, count,",
							     "inline void expect_one_add_rule(")) +
				   ":add_rule_path_beneath:";
	EXPECT_NE(std::string::npos, r.run.err.find(prefix + "Expected 1 (1) == count (0)\n"))
		<< r.run.err;
	EXPECT_NE(std::string::npos,
		  r.run.err.find(":add_rule_path_beneath:Expected 1 add_rule_path_beneath event, "
				 "got 0\n\n\n"));
	EXPECT_NE(std::string::npos,
		  r.run.err.find(":deny_change_topology:Expected 1 topology denial, got 0\n"));

	// Every sandbox was built, and landlock refused the sandboxed
	// remount (the child's status 0): only the quiet ruleset, whose
	// fourth word this kernel may not know, can fail to build.
	size_t child_failures = 0;
	for (size_t at = 0;
	     (at = r.run.err.find("WEXITSTATUS(wstatus) (", at)) != std::string::npos; at++)
		child_failures++;
	bool quiet_built = kernel_takes_ruleset_word3();
	EXPECT_EQ(quiet_built ? 0u : 1u, child_failures) << r.run.err;
	if (!quiet_built) {
		EXPECT_NE(std::string::npos,
			  r.run.err.find(":deny_access_fs_quiet:Expected 0 (0) == "
					 "WEXITSTATUS(wstatus) (1)\n"))
			<< r.run.err;
	}
	EXPECT_EQ(std::string::npos, r.run.err.find("Failed to set capability"));

	EXPECT_EQ("", r.state["trace"]);
	EXPECT_EQ("1", r.state["event-fork"]);
	EXPECT_EQ("", r.state["set_event_pid"]);
	EXPECT_EQ("0", r.state["landlock_add_rule_path_beneath"]);
	EXPECT_EQ("0", r.state["landlock_check_rule_inode"]);
	EXPECT_EQ("0", r.state["landlock_deny_access_fs"]);
}

struct skip_case {
	const char *what;
	std::vector<std::string> options;
	const char *event_fork, *set_event_pid; // after the run
};

class RulesetTraceSkip : public testing::TestWithParam<skip_case> {};

// Setup gives up before it enables anything, and teardown then touches
// nothing: the pid filter keeps what it held.
TEST_P(RulesetTraceSkip, LeavesTracefsAsItWas)
{
	REQUIRE_ROOT();
	const auto &c = GetParam();
	auto r = run_over_stand_in(c.options);
	EXPECT_EQ(0, r.run.exit_code);
	EXPECT_EQ(harness_stdout(all(verdict::skip, unavailable), 1), r.run.out);
	EXPECT_EQ(skip_lines(), r.run.err);
	EXPECT_EQ(c.event_fork, r.state["event-fork"]);
	EXPECT_EQ(c.set_event_pid, r.state["set_event_pid"]);
	EXPECT_EQ("stale line\n", r.state["trace"]);
}

INSTANTIATE_TEST_SUITE_P(
	Setup, RulesetTraceSkip,
	testing::Values(
		skip_case {"no_landlock_events", {"--without-landlock"}, "0\n", "stale\n"},
		skip_case {"event_fork_unwritable",
			   {"--unwritable", "options/event-fork"},
			   "",
			   "stale\n"},
		skip_case {"pid_filter_unwritable", {"--unwritable", "set_event_pid"}, "1", ""}),
	[](const auto &info) { return std::string(info.param.what); });

// An event that cannot be enabled ends the test in setup, where no
// teardown runs; the pid filter that setup had already set is cleared
// all the same.
TEST(RulesetTrace, FailedSetupClearsThePidFilter)
{
	REQUIRE_ROOT();
	auto r = run_over_stand_in({"--no-enable"}, {"-t", "unsandboxed"});
	EXPECT_EQ(1, r.run.exit_code);
	EXPECT_EQ(harness_stdout({{"trace_fs.unsandboxed", verdict::not_ok, ""}}, 1), r.run.out);
	EXPECT_EQ(
		check_prefix("ruleset_trace", "tracing/ruleset_trace.cpp", "unsandboxed",
			     "TRACEFS_ADD_RULE_PATH_BENEATH_ENABLE, true)") +
			"Expected 0 (0) == tracefs_enable_event(TRACEFS_ADD_RULE_PATH_BENEATH_ENABLE, "
			"true) (-2)\n"
			"# unsandboxed: Test terminated by assertion\n",
		r.run.err);
	EXPECT_EQ("1", r.state["event-fork"]);
	EXPECT_EQ("", r.state["set_event_pid"]);
}

std::string lock_waiting_note(const std::string &path, pid_t pid)
{
	return "# Waiting for the machine-wide lock " + path + ", held by pid " +
	       std::to_string(pid) + "\n";
}

// Tracefs is changed only under the machine-wide lock: a test finds it
// held by another run, notes that it waits, and goes on once it is let go.
TEST(RulesetTrace, WaitsForTheMachineWideLock)
{
	REQUIRE_ROOT();
	char dir[] = "/tmp/trace_lock.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string path = std::string(dir) + "/lock";
	lock_holder h(path);
	ASSERT_GT(h.pid, 0);
	pid_t holder_pid = h.pid;
	std::thread releaser([&] { lock_let_go_once_waited_for(h, path); });
	auto r = run_over_stand_in({}, {"-t", "unsandboxed"},
				   {.env = {"PLEX_MACHINE_LOCK=" + path}});
	releaser.join();
	EXPECT_EQ(0, r.run.exit_code) << r.run.err;
	std::string want = harness_stdout({{"trace_fs.unsandboxed", verdict::ok, ""}}, 1);
	std::string note = lock_waiting_note(path, holder_pid);
	size_t at = r.run.out.find(note);
	ASSERT_NE(std::string::npos, at) << r.run.out;
	EXPECT_EQ(want, r.run.out.substr(0, at) + r.run.out.substr(at + note.size()));
	EXPECT_EQ("0", r.state["landlock_add_rule_path_beneath"]);
	EXPECT_EQ("", r.state["set_event_pid"]);
	EXPECT_TRUE(lock_is_free(path));
	unlink(path.c_str());
	rmdir(dir);
}

// A lock kept beyond PLEX_MACHINE_LOCK_WAIT skips the test with the
// holder's pid, and tracefs is left untouched.
TEST(RulesetTrace, SkipsWhenTheLockIsKeptBeyondTheWait)
{
	REQUIRE_ROOT();
	char dir[] = "/tmp/trace_lock.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string path = std::string(dir) + "/lock";
	lock_holder h(path);
	ASSERT_GT(h.pid, 0);
	auto r = run_over_stand_in({}, {"-t", "unsandboxed"},
				   {.env = {"PLEX_MACHINE_LOCK=" + path,
					    "PLEX_MACHINE_LOCK_WAIT=1"}});
	std::string reason = "Machine-wide lock " + path + " held by pid " + std::to_string(h.pid) +
			     " for over 1 s";
	EXPECT_EQ(0, r.run.exit_code) << r.run.err;
	std::string want = harness_stdout({{"trace_fs.unsandboxed", verdict::skip, reason}}, 1);
	std::string note = lock_waiting_note(path, h.pid);
	size_t at = r.run.out.find(note);
	ASSERT_NE(std::string::npos, at) << r.run.out;
	EXPECT_EQ(want, r.run.out.substr(0, at) + r.run.out.substr(at + note.size()));
	EXPECT_EQ("0\n", r.state["event-fork"]);
	EXPECT_EQ("stale\n", r.state["set_event_pid"]);
	EXPECT_EQ("stale line\n", r.state["trace"]);
	h.let_go();
	unlink(path.c_str());
	rmdir(dir);
}

} // namespace
