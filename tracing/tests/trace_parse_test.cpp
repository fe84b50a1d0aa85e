// The trace layer: the line patterns, counting and field extraction on
// trace text built in the kernel's layout, the snapshot's size limit, the
// control-file writes, and the patterns' common prefix against lines the
// running kernel itself writes.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "trace.h"
#include "trace_text.h"

namespace {

// The patterns are string literals joined by the preprocessor, so the task argument has to be a
// literal too. The quiet and logged patterns are the "any" pattern with its [01] narrowed to one
// digit, so a line that matches either of them also matches deny_any_re.
const char *const add_rule_re = REGEX_ADD_RULE_PATH_BENEATH(TRACE_TASK);
const char *const deny_any_re = REGEX_DENY_ACCESS_FS_ANY(TRACE_TASK);
const char *const deny_quiet_re = REGEX_DENY_ACCESS_FS_LOGGED(TRACE_TASK, "0");
const char *const deny_logged_re = REGEX_DENY_ACCESS_FS_LOGGED(TRACE_TASK, "1");
const char *const check_rule_re = REGEX_CHECK_RULE_FS(TRACE_TASK);

// Hands back -EINVAL unchanged for a pattern that does not compile. A comparison with 0 or 1 then
// fails, while a test for "not 1" would pass.
int count(const std::string &text, const char *re)
{
	return tracefs_count_matches(text.c_str(), re);
}

// Pins the expanded text, so an edit to REGEX_PREFIX shows up here even if the sample lines below
// still match. The "\\+" right after a space repeats that space: the timestamp is right-aligned,
// and pid 4242 gives 5242 in six columns, so three spaces stand before it.
TEST(TracePatterns, WrittenOutWhole)
{
	EXPECT_STREQ("^ *\\(<\\.\\.\\.>\\|ruleset_trace\\)-[0-9]\\+ *\\[[0-9]\\+\\] [^ ]\\+ "
		     "\\+[0-9]\\+\\.[0-9]\\+: landlock_add_rule_path_beneath: "
		     "ruleset=[0-9a-f]\\+\\.[0-9]\\+ access_rights=[a-z_|]* "
		     "dev=[0-9]\\+:[0-9]\\+ ino=[0-9]\\+ path=[^ ]\\+$",
		     add_rule_re);
}

// The cases fill this positionally, so the order of the five flags must stay the order in which
// the test compares them.
struct pattern_case {
	const char *what;
	std::string line;
	// Which patterns match: add rule, deny any, deny quiet, deny logged, check rule.
	bool add, deny, quiet, logged, check;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures, where
// it would otherwise dump the raw bytes of the struct.
void PrintTo(const pattern_case &c, std::ostream *os)
{
	*os << c.what;
}

class TracePatternMatch : public testing::TestWithParam<pattern_case> {};

// Every line is tried against all five patterns, so a pattern that grows too wide fails on another
// event's line as well as one that grows too narrow on its own. Each text is a single line, so a
// valid pattern counts 0 or 1.
TEST_P(TracePatternMatch, MatchesExactlyItsEvents)
{
	const auto &c = GetParam();
	EXPECT_EQ(c.add, count(c.line, add_rule_re) == 1);
	EXPECT_EQ(c.deny, count(c.line, deny_any_re) == 1);
	EXPECT_EQ(c.quiet, count(c.line, deny_quiet_re) == 1);
	EXPECT_EQ(c.logged, count(c.line, deny_logged_re) == 1);
	EXPECT_EQ(c.check, count(c.line, check_rule_re) == 1);
}

// The near misses mark the edges of the patterns. An added rule needs a non-empty path while a
// denial may have an empty one; a ruleset needs its ".17" part; "ruleset_trace2" fails because the
// pid's '-' must follow the name at once; and the closing "$" rejects trailing text. The last
// argument turns each case's name into part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Lines, TracePatternMatch,
	testing::Values(
		pattern_case {"add_rule", our_line(add_rule_event("read_file", "/usr")), 1, 0, 0, 0,
			      0},
		pattern_case {"add_rule_three_dots",
			      anonymous_line(add_rule_event("read_file", "/usr")), 1, 0, 0, 0, 0},
		pattern_case {"add_rule_no_rights", our_line(add_rule_event("", "/usr")), 1, 0, 0,
			      0, 0},
		pattern_case {"add_rule_empty_path", our_line(add_rule_event("read_file", "")), 0,
			      0, 0, 0, 0},
		pattern_case {"add_rule_escaped_path",
			      our_line(add_rule_event("read_file", escaped_cut_path())), 1, 0, 0, 0,
			      0},
		pattern_case {"add_rule_bad_ruleset",
			      our_line(add_rule_event("read_file", "/usr", "ffff88810a2b3c00")), 0,
			      0, 0, 0, 0},
		pattern_case {"other_task",
			      trace_line("bash", 7, add_rule_event("read_file", "/usr")), 0, 0, 0,
			      0, 0},
		pattern_case {"longer_task_name",
			      trace_line("ruleset_trace2", 7, add_rule_event("read_file", "/usr")),
			      0, 0, 0, 0, 0},
		pattern_case {"deny_logged", our_line(deny_event("read_dir", "/tmp")), 0, 1, 0, 1,
			      0},
		pattern_case {"deny_quiet", anonymous_line(deny_event("read_dir", "/tmp", "0")), 0,
			      1, 1, 0, 0},
		pattern_case {"deny_empty_path", our_line(deny_event("change_topology", "")), 0, 1,
			      0, 1, 0},
		pattern_case {"deny_logged_other", our_line(deny_event("read_dir", "/tmp", "2")), 0,
			      0, 0, 0, 0},
		pattern_case {"check_rule", our_line(check_rule_event("{read_dir}")), 0, 0, 0, 0,
			      1},
		pattern_case {"check_rule_layers", anonymous_line(check_rule_event("{read_dir,}")),
			      0, 0, 0, 0, 1},
		pattern_case {"check_rule_trailing_text",
			      our_line(check_rule_event("{read_dir}") + " extra"), 0, 0, 0, 0, 0},
		pattern_case {"header",
			      "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n", 0, 0,
			      0, 0, 0}),
	[](const auto &info) { return std::string(info.param.what); });

TEST(TraceCount, CountsMatchingLinesAnywhere)
{
	// Two of these lines are denials, one logged and one quiet, from a named and an unnamed task;
	// the header and the rule check between them must not add to the count.
	std::string text = trace_header() + our_line(deny_event("read_dir", "/tmp")) +
			   our_line(check_rule_event("{read_dir}")) +
			   anonymous_line(deny_event("read_dir", "/usr", "0"));
	EXPECT_EQ(2, count(text, deny_any_re));
	// The last line counts without its newline too.
	text.pop_back();
	EXPECT_EQ(2, count(text, deny_any_re));
	EXPECT_EQ(0, count("", deny_any_re));
	// Empty lines are still handed to the matcher, three of them here, but the pattern needs at
	// least the task column, so none counts.
	EXPECT_EQ(0, count("\n\n\n", deny_any_re));
}

// Both patterns leave a group or an interval open. The pattern is compiled before the text is
// looked at, so the caller's buffer must keep its old contents.
TEST(TraceCount, PatternThatDoesNotCompile)
{
	char out[16] = "untouched";
	EXPECT_EQ(-EINVAL, tracefs_count_matches("a\n", "\\("));
	EXPECT_EQ(-EINVAL, tracefs_extract_field("a=1\n", "a\\{", "a", out, sizeof(out)));
	EXPECT_STREQ("untouched", out);
}

// The size is what the function is told, not what the test allocates, and value is compared only
// when ret is 0.
struct extract_case {
	const char *what;
	std::string text;
	const char *pattern;
	const char *name;
	size_t size;
	int ret;
	std::string value; // when ret is 0
};

void PrintTo(const extract_case &c, std::ostream *os)
{
	*os << c.what;
}

class TraceExtract : public testing::TestWithParam<extract_case> {};

TEST_P(TraceExtract, ValueOfTheFirstMatchingLine)
{
	const auto &c = GetParam();
	// The function is told of size bytes but the string has one more, so a terminator written at
	// out[size] instead of out[size - 1] is caught. With size 0 the guard is the whole string, and
	// the call may write nothing at all.
	std::string out(c.size + 1, '\x7f'); // one guard byte past the buffer
	EXPECT_EQ(c.ret,
		  tracefs_extract_field(c.text.c_str(), c.pattern, c.name, out.data(), c.size));
	if (c.ret == 0) {
		EXPECT_STREQ(c.value.c_str(), out.c_str());
	}
	EXPECT_EQ('\x7f', out[c.size]) << "wrote past the buffer";
}

// With a 16-byte buffer, 15 characters and the terminator fit: "execute|" takes 8 and "write_f"
// the other 7.
const std::string long_rights =
	"execute|write_file|read_file|read_dir|remove_dir|remove_file|make_char|make_dir";

// The search for a field ends at the first line the pattern matches, even if only a later line has
// the field, hence -ENOENT for first_match_lacks_field. A name counts only at the line start or
// after a space and with '=' right behind it: "xpath=" fails the first condition and "paths=" the
// second. A value runs to the next space or the end of the line, so "access_rights= dev=" yields
// an empty string and not a missing field.
INSTANTIATE_TEST_SUITE_P(
	Fields, TraceExtract,
	testing::Values(
		extract_case {"path", our_line(add_rule_event("read_file", "/usr")), add_rule_re,
			      "path", 64, 0, "/usr"},
		extract_case {"ruleset", our_line(add_rule_event("read_file", "/usr")), add_rule_re,
			      "ruleset", 64, 0, "ffff88810a2b3c00.17"},
		extract_case {"first_match_only",
			      our_line(deny_event("read_dir", "/a")) +
				      our_line(deny_event("change_topology", "/b")),
			      deny_any_re, "blockers", 64, 0, "read_dir"},
		extract_case {"first_match_lacks_field", "event one=1\nevent two=2 name=later\n",
			      "^event", "name", 64, -ENOENT, ""},
		extract_case {"non_matching_lines_skipped",
			      trace_header() +
				      trace_line("bash", 1, deny_event("read_file", "/x")) +
				      anonymous_line(deny_event("read_dir", "/y")),
			      deny_any_re, "path", 64, 0, "/y"},
		extract_case {"no_match", trace_header(), deny_any_re, "path", 64, -ENOENT, ""},
		extract_case {"name_after_space_only", "x xpath=/a path=/b\n", "x", "path", 64, 0,
			      "/b"},
		extract_case {"name_at_line_start", "path=/c x\n", "x", "path", 64, 0, "/c"},
		extract_case {"name_then_equals", "x paths=1 path=2\n", "x", "path", 64, 0, "2"},
		extract_case {"escaped_path_whole",
			      our_line(deny_event("read_dir", escaped_cut_path())), deny_any_re,
			      "path", TRACE_SEQUENCE_SIZE, 0, escaped_cut_path()},
		extract_case {"empty_value_mid_line", our_line(add_rule_event("", "/usr")),
			      add_rule_re, "access_rights", 64, 0, ""},
		extract_case {"empty_value_at_end", our_line(deny_event("read_dir", "")),
			      deny_any_re, "path", 64, 0, ""},
		extract_case {"value_ends_at_newline", "x a=1\nx a=2\n", "x", "a", 64, 0, "1"},
		extract_case {"longer_than_buffer", our_line(add_rule_event(long_rights, "/usr")),
			      add_rule_re, "access_rights", 16, 0, "execute|write_f"},
		extract_case {"room_for_terminator_only", "x a=123\n", "x", "a", 1, 0, ""},
		extract_case {"no_room_at_all", "x a=123\n", "x", "a", 0, -EINVAL, ""}),
	[](const auto &info) { return std::string(info.param.what); });

// ---- snapshots and control files --------------------------------------------

std::string file_text(const std::string &path)
{
	// A file that cannot be opened reads as the empty string, just like an empty one.
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// googletest builds a new fixture for each test, so dir starts from the template again and mkdtemp
// fills in a fresh name in place.
class TraceFiles : public testing::Test {
protected:
	void SetUp() override { ASSERT_NE(nullptr, mkdtemp(dir)); }
	void TearDown() override
	{
		// rmdir removes only an empty directory, so a test that creates a file under another name
		// must add it to this list. Unlinking a name that the test did not create fails
		// harmlessly.
		for (const char *f : {"/trace", "/ctl"})
			unlink((std::string(dir) + f).c_str());
		rmdir(dir);
	}
	std::string path(const char *name) { return std::string(dir) + "/" + name; }
	// Replaces whatever the file held. A failed ASSERT leaves only this helper, not the test that
	// called it.
	void put(const char *name, const std::string &text)
	{
		int fd = open(path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
		ASSERT_LE(0, fd);
		ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
		close(fd);
	}
	char dir[32] = "/tmp/trace_files.XXXXXX";
};

// Lines of 99 'x' and a newline; a snapshot ends in the middle of line 656.
TEST_F(TraceFiles, SnapshotCutAt65535Bytes)
{
	std::string text;
	for (int i = 0; i < 700; i++)
		text += std::string(99, 'x') + "\n";
	put("trace", text);

	char *snap = trace_detail::read_snapshot(path("trace").c_str());
	ASSERT_NE(nullptr, snap);
	EXPECT_EQ(TRACE_SNAPSHOT_SIZE - 1, strlen(snap));
	EXPECT_EQ(0, memcmp(snap, text.data(), TRACE_SNAPSHOT_SIZE - 1));
	// 65535 bytes are 655 whole lines of 100 and 35 bytes of the next. The cut line has too few
	// 'x' for the first pattern but still counts for the second, which gives 655 and 656.
	EXPECT_EQ(655, tracefs_count_matches(snap, "^x\\{99\\}$"));
	EXPECT_EQ(656, tracefs_count_matches(snap, "^x"));
	free(snap);

	put("trace", "short\n");
	snap = trace_detail::read_snapshot(path("trace").c_str());
	ASSERT_NE(nullptr, snap);
	EXPECT_STREQ("short\n", snap);
	free(snap);
	EXPECT_EQ(nullptr, trace_detail::read_snapshot(path("missing").c_str()));
}

TEST_F(TraceFiles, WriteReplacesTheFile)
{
	put("ctl", "old contents\n");
	EXPECT_EQ(0, tracefs_write(path("ctl").c_str(), "1"));
	EXPECT_EQ("1", file_text(path("ctl")));
	// The empty text empties a control file.
	EXPECT_EQ(0, tracefs_write(path("ctl").c_str(), ""));
	EXPECT_EQ("", file_text(path("ctl")));
	// The file is opened without O_CREAT, so a missing control file is reported and not created.
	EXPECT_EQ(-ENOENT, tracefs_write(path("missing").c_str(), "1"));
	EXPECT_EQ(-EISDIR, tracefs_write(dir, "1"));
	// /dev/full opens normally and refuses the write itself, so this checks the error number that
	// is saved before the descriptor is closed.
	EXPECT_EQ(-ENOSPC, tracefs_write("/dev/full", "1"));
}

// A write the file takes only in part is an I/O error.
TEST_F(TraceFiles, ShortWriteIsEio)
{
	put("ctl", "");
	std::string p = path("ctl");
	// The limit is set in a child so that it does not bind the test program.
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit lim = {2, 2};
		// The default action of SIGXFSZ ends the process, and then no exit status would report the
		// result.
		signal(SIGXFSZ, SIG_IGN);
		setrlimit(RLIMIT_FSIZE, &lim);
		// With a limit of 2 bytes the kernel takes "12" of the five and returns 2. That is no
		// error to write(), so the function has to notice the short count itself.
		_exit(tracefs_write(p.c_str(), "12345") == -EIO ? 0 : 1);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ("12", file_text(p));
}

// ---- the fixed tracefs paths --------------------------------------------------

bool has_sys_admin_effective()
{
	// Asks the kernel for the current sets each time, so it sees what the functions under test
	// left behind.
	cap_t caps = cap_get_proc();
	cap_flag_value_t v = CAP_CLEAR;
	cap_get_flag(caps, CAP_SYS_ADMIN, CAP_EFFECTIVE, &v);
	cap_free(caps);
	return v == CAP_SET;
}

// Runs fn in a child with its own mount namespace whose
// /sys/kernel/tracing is a tmpfs holding `trace`; fn's result is the exit
// status.
template <typename Fn> int with_fake_trace(const std::string &trace, Fn fn)
{
	// fn runs in the child, where a failed EXPECT would not reach the parent's results, so it
	// reports through its return value. Only the low 8 bits survive as an exit status; 100 and 101
	// mean the setup failed, and -1 that the child did not exit normally.
	pid_t pid = fork();
	if (pid == 0) {
		// The private remount keeps the tmpfs from propagating to the mount namespace the tests
		// run in. The tmpfs goes away with the child's namespace.
		if (unshare(CLONE_NEWNS) ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		    mount("tmpfs", TRACEFS_ROOT, "tmpfs", 0, nullptr))
			_exit(100);
		int fd = open(TRACEFS_TRACE, O_CREAT | O_WRONLY, 0600);
		if (fd < 0 || write(fd, trace.data(), trace.size()) != (ssize_t)trace.size())
			_exit(101);
		close(fd);
		_exit(fn());
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

TEST(TraceFixedPaths, ReadAndClearWithTheCapabilityRaisedAroundThem)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	std::string big(70000, 'y');
	// The trace is longer than a snapshot, so the size limit is checked through the fixed path
	// too. Each return value names the step that failed. Lowering the capability after the read
	// leaves it in the permitted set, which is what lets the clear raise it again.
	EXPECT_EQ(0, with_fake_trace(big, [] {
			  char *snap = tracefs_read_trace();
			  if (!snap || strlen(snap) != TRACE_SNAPSHOT_SIZE - 1)
				  return 1;
			  free(snap);
			  // The capability is only effective around the access.
			  if (has_sys_admin_effective())
				  return 2;
			  if (tracefs_clear_buf() != 0)
				  return 3;
			  struct stat st;
			  if (stat(TRACEFS_TRACE, &st) || st.st_size != 0)
				  return 4;
			  return has_sys_admin_effective() ? 5 : 0;
		  }));
}

// Without CAP_SYS_ADMIN in the permitted set nothing is read or cleared.
TEST(TraceFixedPaths, NothingWithoutTheCapability)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	EXPECT_EQ(0, with_fake_trace("kept\n", [] {
			  cap_t caps = cap_get_proc();
			  const cap_value_t cap = CAP_SYS_ADMIN;
			  // The effective set must stay within the permitted one, so both flags are cleared
			  // before the sets are applied in one call.
			  cap_set_flag(caps, CAP_EFFECTIVE, 1, &cap, CAP_CLEAR);
			  cap_set_flag(caps, CAP_PERMITTED, 1, &cap, CAP_CLEAR);
			  if (cap_set_proc(caps))
				  return 1;
			  cap_free(caps);
			  // The child still runs as root and owns the file, so a plain open would work;
			  // nullptr comes from the failed attempt to raise the capability.
			  if (tracefs_read_trace() != nullptr)
				  return 2;
			  if (tracefs_clear_buf() != -1)
				  return 3;
			  struct stat st;
			  // The 5 bytes of "kept\n" still being there shows that the file was not truncated.
			  return stat(TRACEFS_TRACE, &st) == 0 && st.st_size == 5 ? 0 : 4;
		  }));
}

// ---- the kernel's own lines ---------------------------------------------------

// Lines the running kernel writes for a marker, in a trace instance of our
// own so the global buffer is not touched: the patterns' prefix must match
// them when the task is named ruleset_trace, and only then.
TEST(TraceKernelLines, PrefixMatchesTheKernelsLayout)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	// The child sends either the marker lines or a text starting with "SKIP " through this pipe,
	// since it cannot skip the test on the parent's behalf.
	int pipefd[2];
	ASSERT_EQ(0, pipe(pipefd));
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		std::string inst; // removed again on every way out
		// The message is written before the rmdir, which could change errno. The exit status is 0
		// because the parent goes by the text alone.
		auto fail = [&](const char *why) {
			dprintf(pipefd[1], "SKIP %s: %s", why, strerror(errno));
			if (!inst.empty())
				rmdir(inst.c_str());
			_exit(0);
		};
		if (unshare(CLONE_NEWNS) ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
			fail("mount namespace");
		if (access(TRACEFS_TRACE, F_OK) &&
		    mount("tracefs", TRACEFS_ROOT, "tracefs", 0, nullptr))
			fail("tracefs");
		std::string name = TRACEFS_ROOT "/instances/plex_fstrace_" +
				   std::to_string(getpid());
		if (mkdir(name.c_str(), 0700))
			fail("trace instance");
		// Set only once mkdir has succeeded, so that fail() never tries to remove a directory this
		// child did not create.
		inst = name;
		// Task switches make the kernel remember task names; without
		// them the task column shows "<...>". The column shows the
		// name a pid had last, so each name gets a process of its own.
		tracefs_write((inst + "/events/sched/sched_switch/enable").c_str(), "1");
		for (const char *comm : {"ruleset_trace", "other_task"}) {
			pid_t writer = fork();
			if (writer == 0) {
				prctl(PR_SET_NAME, comm);
				// Sleeping forces a task switch after the rename, so the kernel can record the new
				// name before the marker is written.
				usleep(2000);
				std::string text = std::string("marker of ") + comm;
				_exit(tracefs_write((inst + "/trace_marker").c_str(), text.c_str())
					      ? 1
					      : 0);
			}
			int status;
			// Waiting here also makes sure that both markers are in the buffer before it is read.
			if (waitpid(writer, &status, 0) != writer || !WIFEXITED(status) ||
			    WEXITSTATUS(status))
				fail("trace_marker");
		}
		tracefs_write((inst + "/events/sched/sched_switch/enable").c_str(), "0");
		// Only the markers, read whole: task switches on a busy
		// machine fill more than one snapshot.
		std::string markers;
		{
			// Closed before the instance goes: tracefs refuses to
			// remove an instance whose trace is open.
			std::ifstream in(inst + "/trace");
			for (std::string line; std::getline(in, line);)
				if (line.find(": tracing_mark_write: ") != std::string::npos)
					markers += line + "\n";
		}
		// tracefs deletes an instance with a plain rmdir, without its control files being unlinked
		// first.
		rmdir(inst.c_str());
		if (write(pipefd[1], markers.data(), markers.size()) < 0)
			_exit(1);
		_exit(0);
	}
	// While the parent holds a write end of its own, the read loop below would never see the end
	// of the data.
	close(pipefd[1]);
	std::string trace;
	char buf[4096];
	for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;)
		trace.append(buf, n);
	close(pipefd[0]);
	// Reaped only after the pipe is drained: a child blocked on a full pipe would never exit.
	waitpid(pid, nullptr, 0);
	if (trace.starts_with("SKIP "))
		GTEST_SKIP() << trace;

	// The task column shows the name the kernel last saw for the pid, or
	// "<...>" when it no longer remembers one; either must match ours.
	auto column = [&](const std::string &comm) {
		// Finds the marker, goes back to the start of its line, drops the padding and cuts at the
		// first '-', so "   ruleset_trace-812 [003]" gives "ruleset_trace". This relies on neither
		// name containing a '-'. A lost marker gives "<missing>", which fails both checks below.
		std::string marker = "tracing_mark_write: marker of " + comm + "\n";
		size_t end = trace.find(marker);
		if (end == std::string::npos)
			return std::string("<missing>");
		size_t start = trace.rfind('\n', end);
		std::string line = trace.substr(start == std::string::npos ? 0 : start + 1);
		line = line.substr(line.find_first_not_of(' '));
		return line.substr(0, line.find('-'));
	};
	std::string ours = column("ruleset_trace"), other = column("other_task");
	EXPECT_TRUE(ours == "ruleset_trace" || ours == "<...>") << trace;
	EXPECT_TRUE(other == "other_task" || other == "<...>") << trace;
	EXPECT_EQ(1, count(trace,
			   REGEX_PREFIX(TRACE_TASK) "tracing_mark_write: marker of ruleset_trace$"))
		<< trace;
	// The prefix accepts "<...>" for any task, so the other task's marker matches our pattern
	// exactly when the kernel had no name for it.
	EXPECT_EQ(other == "<...>" ? 1 : 0,
		  count(trace,
			REGEX_PREFIX(TRACE_TASK) "tracing_mark_write: marker of other_task$"))
		<< trace;
	EXPECT_EQ(other == "other_task" ? 1 : 0,
		  count(trace,
			REGEX_PREFIX("other_task") "tracing_mark_write: marker of other_task$"))
		<< trace;
}

} // namespace
