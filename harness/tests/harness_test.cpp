// The harness seen from outside: small programs run as separate
// processes, their whole output and exit status compared.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

// The recorded runs: harness/tests/expected/NAME, or PLEX_EXPECTED_DIR/NAME.
// With PLEX_BLESS=1 a recorded file that differs from the run is rewritten
// from it, the difference shown as diff -u prints it, and the comparison
// passes: review the diff, then commit the files.
std::string expected_path(const std::string &name)
{
	const char *dir = getenv("PLEX_EXPECTED_DIR");
	return (dir && *dir ? std::string(dir)
			    : std::string(PLEX_SOURCE_DIR) + "/harness/tests/expected") +
	       "/" + name;
}

// The file as the source tree holds it.
std::string expected(const std::string &name)
{
	return read_file(std::string(PLEX_SOURCE_DIR) + "/harness/tests/expected/" + name);
}

bool blessing()
{
	const char *bless = getenv("PLEX_BLESS");
	return bless && std::string_view(bless) == "1";
}

void expect_recorded(const std::string &name, const std::string &actual)
{
	std::string path = expected_path(name);
	std::string recorded = read_file(path);
	if (recorded == actual)
		return;
	if (!blessing()) {
		EXPECT_EQ(recorded, actual) << path << " (PLEX_BLESS=1 rewrites it)";
		return;
	}
	std::string fresh = path + ".blessed";
	{
		std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
		out << actual;
		ASSERT_TRUE(out.good()) << fresh;
	}
	auto diff = run_program({"/usr/bin/diff", "-u", path, fresh});
	printf("%s", diff.out.c_str());
	ASSERT_EQ(0, rename(fresh.c_str(), path.c_str())) << path << ": " << strerror(errno);
	printf("blessed %s\n", path.c_str());
}

void expect_recorded_status(const std::string &name, int status)
{
	expect_recorded(name, std::to_string(status) + "\n");
}

// args[0] is a program's bare name, which plex_bin resolves, so args must not be empty. opt is a
// copy, so the change below stays out of the caller's options.
run_result run(const std::vector<std::string> &args, run_options opt = {})
{
	std::vector<std::string> argv = {plex_bin(args[0])};
	argv.insert(argv.end(), args.begin() + 1, args.end());
	// tap_header leaves out the version line when this variable exists, so a value inherited from
	// the surrounding environment would change the output under comparison. Tests that want it set
	// call run_program directly.
	opt.unset.push_back("PLEX_TAP_LEVEL");
	return run_program(argv, opt);
}

// The "ok"/"not ok" lines' display names, in order.
std::vector<std::string> results(const std::string &out)
{
	std::vector<std::string> names;
	static const std::regex line("^(?:not )?ok [0-9]+ ([^ ]+).*");
	for (const auto &l : split_lines(out)) {
		std::smatch m;
		// The whole line must match, and the name ends at the first blank: "not ok 2 slow.sleeps"
		// gives "slow.sleeps", and a "# SKIP" text after a name is dropped. Lines that start with
		// "#" don't count.
		if (std::regex_match(l, m, line))
			names.push_back(m[1]);
	}
	return names;
}

std::string starting_line(const std::string &out)
{
	for (const auto &l : split_lines(out))
		if (l.starts_with("# Starting "))
			return l;
	return "";
}

// ---- whole outputs --------------------------------------------------------

class WholeOutput : public testing::TestWithParam<const char *> {};

TEST_P(WholeOutput, MatchesRecordedRun)
{
	std::string demo = GetParam();
	auto r = run({"harness_demo_" + demo});
	expect_recorded(demo + ".out", r.out);
	expect_recorded(demo + ".err", r.err);
	expect_recorded_status(demo + ".status", r.exit_code);
}

// outcomes: every row of the classification table, skips and reasons.
// teardown: where and how often setup, body and teardown run; xfails.
// checks: the report formats, evaluation once and expected first, errno
// kept, reports at a helper's caller's line.
// leftovers: a process an earlier run left behind fails during a later
// run, which keeps its teardown and its verdict; the runner tells the
// earlier run's failure, which fails the program.
INSTANTIATE_TEST_SUITE_P(Harness, WholeOutput,
			 testing::Values("outcomes", "teardown", "checks", "leftovers"));

class TapEdges : public testing::TestWithParam<const char *> {};

TEST_P(TapEdges, MatchesRecordedRun)
{
	std::string what = GetParam();
	auto r = run({"tap_demo_edges", what});
	expect_recorded("tap_" + what + ".out", r.out);
	EXPECT_EQ("", r.err);
	expect_recorded_status("tap_" + what + ".status", r.exit_code);
}

INSTANTIATE_TEST_SUITE_P(Tap, TapEdges,
			 testing::Values("skip_first", "skip_after_pass", "pass_fail", "two_skips",
					 "short", "bail", "errno"));

// ---- renewing the recorded runs ------------------------------------------------

// This program's TAP cases against a copy of their recorded files, one of
// them spoilt: without PLEX_BLESS the mismatch fails; with it the file is
// rewritten from the run, the diff shown, and nothing else touched.
TEST(Bless, RewritesWhatDiffersAndShowsTheDiff)
{
	char dir[] = "/tmp/harness_bless.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	const char *names[] = {"skip_first", "skip_after_pass", "pass_fail",
			       "two_skips",  "short",           "bail",
			       "errno"};
	for (const char *n : names)
		for (const char *ext : {".out", ".status"}) {
			std::string file = std::string("tap_") + n + ext;
			std::ofstream(std::string(dir) + "/" + file) << expected(file);
		}
	const std::string spoilt = std::string(dir) + "/tap_pass_fail.out";
	const std::string recorded = expected("tap_pass_fail.out");
	std::string bad = recorded;
	ASSERT_NE(std::string::npos, bad.find("ok 1 good\n"));
	bad.replace(bad.find("ok 1 good\n"), 10, "ok 1 bad\n");
	std::ofstream(spoilt, std::ios::trunc) << bad;

	char self[4096];
	ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_LT(0, len);
	self[len] = '\0';
	std::vector<std::string> argv = {self, "--gtest_filter=Tap/TapEdges.*"};
	run_options opt;
	opt.env = {std::string("PLEX_EXPECTED_DIR=") + dir};
	opt.unset = {"PLEX_BLESS"};
	auto plain = run_program(argv, opt);
	EXPECT_NE(0, plain.exit_code);
	EXPECT_NE(std::string::npos, plain.out.find(spoilt + " (PLEX_BLESS=1 rewrites it)"))
		<< plain.out;
	EXPECT_EQ(bad, read_file(spoilt));

	opt.env.push_back("PLEX_BLESS=1");
	auto blessed = run_program(argv, opt);
	EXPECT_EQ(0, blessed.exit_code) << blessed.out;
	EXPECT_NE(std::string::npos, blessed.out.find("--- " + spoilt)) << blessed.out;
	EXPECT_NE(std::string::npos, blessed.out.find("\n-ok 1 bad\n+ok 1 good\n")) << blessed.out;
	EXPECT_NE(std::string::npos, blessed.out.find("blessed " + spoilt + "\n"));
	EXPECT_EQ(recorded, read_file(spoilt));
	// Only the file that differed was written.
	size_t rewritten = 0;
	for (const auto &l : split_lines(blessed.out))
		rewritten += l.starts_with("blessed ");
	EXPECT_EQ(1u, rewritten);
	for (const char *n : names)
		for (const char *ext : {".out", ".status"}) {
			std::string file = std::string("tap_") + n + ext;
			EXPECT_EQ(expected(file), read_file(std::string(dir) + "/" + file)) << file;
			unlink((std::string(dir) + "/" + file).c_str());
		}
	rmdir(dir);
}

// ---- filters ----------------------------------------------------------------

struct filter_case {
	std::vector<std::string> args;
	std::vector<std::string> selected;
	const char *starting;
};

// The counts follow from the registry in filters.cpp: two plain tests, two in each of alpha's two
// variants and two in beta make 8. The cases are global, alpha.bla, alpha.blub and beta, which
// make 4; empty has a variant but no tests and isn't counted. With "-T foo -v bla", foo is refused
// before its variant matters, and plain_one and beta's baz match nothing and drop out because an
// include is present, which leaves alpha.bla.bar.
const filter_case filter_cases[] = {
	{{},
	 {"global.plain_one", "global.foo", "alpha.bla.foo", "alpha.bla.bar", "alpha.blub.foo",
	  "alpha.blub.bar", "beta.foo", "beta.baz"},
	 "# Starting 8 tests from 4 test cases."},
	// The first matching option decides; an include makes the rest excluded.
	{{"-T", "foo", "-v", "bla"}, {"alpha.bla.bar"}, "# Starting 1 tests from 1 test cases."},
	{{"-v", "bla", "-T", "foo"},
	 {"alpha.bla.foo", "alpha.bla.bar"},
	 "# Starting 2 tests from 1 test cases."},
	{{"-T", "foo"},
	 {"global.plain_one", "alpha.bla.bar", "alpha.blub.bar", "beta.baz"},
	 "# Starting 4 tests from 4 test cases."},
	{{"-t", "foo"},
	 {"global.foo", "alpha.bla.foo", "alpha.blub.foo", "beta.foo"},
	 "# Starting 4 tests from 4 test cases."},
	{{"-f", "global"},
	 {"global.plain_one", "global.foo"},
	 "# Starting 2 tests from 1 test cases."},
	{{"-F", "alpha", "-F", "global"},
	 {"beta.foo", "beta.baz"},
	 "# Starting 2 tests from 1 test cases."},
	{{"-V", "blub"},
	 {"global.plain_one", "global.foo", "alpha.bla.foo", "alpha.bla.bar", "beta.foo",
	  "beta.baz"},
	 "# Starting 6 tests from 3 test cases."},
	{{"-r", "alpha.blub.bar"}, {"alpha.blub.bar"}, "# Starting 1 tests from 1 test cases."},
	{{"-r", "alpha:blub/bar"}, {"alpha.blub.bar"}, "# Starting 1 tests from 1 test cases."},
	{{"-r", "beta.baz"}, {"beta.baz"}, "# Starting 1 tests from 1 test cases."},
	{{"-r", "beta-baz", "-r", "global.foo"},
	 {"global.foo", "beta.baz"},
	 "# Starting 2 tests from 2 test cases."},
	// Near misses select nothing.
	{{"-r", "alpha.blub.ba"}, {}, "# Starting 0 tests from 0 test cases."},
	{{"-r", "alpha.blub"}, {}, "# Starting 0 tests from 0 test cases."},
	{{"-t", "nothing"}, {}, "# Starting 0 tests from 0 test cases."},
	// Clustered flags and attached arguments.
	{{"-dtbaz"}, {"beta.baz"}, "# Starting 1 tests from 1 test cases."},
	{{"-d"},
	 {"global.plain_one", "global.foo", "alpha.bla.foo", "alpha.bla.bar", "alpha.blub.foo",
	  "alpha.blub.bar", "beta.foo", "beta.baz"},
	 "# Starting 8 tests from 4 test cases."},
};

class Filter : public testing::TestWithParam<filter_case> {};

TEST_P(Filter, SelectsInDeclarationOrder)
{
	const auto &c = GetParam();
	std::vector<std::string> args = {"harness_demo_filters"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	auto r = run(args);
	EXPECT_EQ(c.selected, results(r.out));
	EXPECT_EQ(c.starting, starting_line(r.out));
	EXPECT_EQ(0, r.exit_code);
}

// The prefix names this suite Harness/Filter, so the plain TEST below can be in a suite called
// Filter without sharing its fixture class, which googletest would reject.
INSTANTIATE_TEST_SUITE_P(Harness, Filter, testing::ValuesIn(filter_cases));

TEST(Filter, NothingSelectedStillReports)
{
	auto r = run({"harness_demo_filters", "-f", "nosuch"});
	EXPECT_EQ("TAP version 13\n"
		  "1..0\n"
		  "# Starting 0 tests from 0 test cases.\n"
		  "# PASSED: 0 / 0 tests passed.\n"
		  "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
		  r.out);
	EXPECT_EQ(0, r.exit_code);
}

TEST(Counting, FixtureOfThreeVariantsAndFiveTests)
{
	auto r = run({"harness_demo_shape"});
	// Three variants of five tests make 15, and each variant counts as a case of its own.
	EXPECT_EQ("# Starting 15 tests from 3 test cases.", starting_line(r.out));
	std::vector<std::string> names = results(r.out);
	ASSERT_EQ(15u, names.size());
	// Variant by variant, tests in declaration order within each.
	EXPECT_EQ("shape.one.a", names[0]);
	EXPECT_EQ("shape.one.e", names[4]);
	EXPECT_EQ("shape.two.a", names[5]);
	// Test t of variant v, both counted from 0, is at 5 * v + t, so the last is 5 * 2 + 4 = 14.
	EXPECT_EQ("shape.three.e", names[14]);
}

TEST(Counting, OnlyPlainTestsAreOneCase)
{
	auto r = run({"harness_demo_outcomes", "-t", "passes", "-t", "exits_2"});
	EXPECT_EQ("# Starting 2 tests from 1 test cases.", starting_line(r.out));
}

// ---- the command line -------------------------------------------------------

const char usage[] = "Usage: %s [-h|-l|-d] [-t|-T|-v|-V|-f|-F|-r name]\n"
		     "\t-h       print help\n"
		     "\t-l       list all tests\n"
		     "\t-d       enable debug prints\n"
		     "\n"
		     "\t-t name  include test\n"
		     "\t-T name  exclude test\n"
		     "\t-v name  include variant\n"
		     "\t-V name  exclude variant\n"
		     "\t-f name  include fixture\n"
		     "\t-F name  exclude fixture\n"
		     "\t-r name  run specified test\n"
		     "\n"
		     "Test filter options can be specified multiple times. The filtering stops\n"
		     "at the first match. For example to include all tests from variant 'bla'\n"
		     "but not test 'foo' specify '-T foo -v bla'.\n";

std::string usage_for(const std::string &prog)
{
	char buf[2048];
	snprintf(buf, sizeof(buf), usage, prog.c_str());
	return buf;
}

TEST(CommandLine, HelpAndErrors)
{
	std::string prog = plex_bin("harness_demo_filters");
	struct {
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
		{{"-h"}, 4, usage_for(prog)},
		{{"-d", "-h"}, 4, usage_for(prog)},
		{{"-x"}, 1, prog + ": invalid option -- 'x'\n" + usage_for(prog)},
		{{"-t"}, 1, prog + ": option requires an argument -- 't'\n" + usage_for(prog)},
		// -l answers at once; later options are not looked at.
		{{"-l", "-x"}, 4, ""},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = {"harness_demo_filters"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		auto r = run(args);
		SCOPED_TRACE(c.args[0]);
		EXPECT_EQ("", r.out);
		// The statuses match the result codes in tap.h: 4 is SKIP, for help and listing, and 1 is
		// FAIL, for a bad option.
		EXPECT_EQ(c.status, r.exit_code);
		// An empty err means unchecked, not silent: the -l case prints its listing on stderr,
		// which the Listing test compares.
		if (!c.err.empty()) {
			EXPECT_EQ(c.err, r.err);
		}
	}
}

TEST(CommandLine, Listing)
{
	auto r = run({"harness_demo_shape", "-l"});
	EXPECT_EQ(4, r.exit_code);
	EXPECT_EQ("", r.out);
	std::string dashes(80, '-');
	// Variants and tests are two separate lists printed side by side, so "one" and "a" in a row
	// aren't a pair: all five tests exist for each variant. Blanks fill the column of a list that
	// has run out, and trailing blanks count in the comparison.
	EXPECT_EQ("# FIXTURE            VARIANT                   TEST\n"
		  "global                                         \n" +
			  dashes + "\n" +
			  "shape                one                       a\n"
			  "                     two                       b\n"
			  "                     three                     c\n"
			  "                                               d\n"
			  "                                               e\n",
		  r.err);

	// Plain tests under global; a fixture with variants but no tests
	// names itself on every row.
	r = run({"harness_demo_filters", "-l"});
	EXPECT_EQ("# FIXTURE            VARIANT                   TEST\n"
		  "global                                         plain_one\n"
		  "                                               foo\n" +
			  dashes + "\n" +
			  "alpha                bla                       foo\n"
			  "                     blub                      bar\n" +
			  dashes + "\n" +
			  "beta                                           foo\n"
			  "                                               baz\n" +
			  dashes + "\n" + "empty                only                      \n",
		  r.err);
}

TEST(CommandLine, TapLevelSuppressesOnlyTheHeader)
{
	// The empty value counts too, since tap_header asks only whether the variable exists.
	for (const char *value : {"PLEX_TAP_LEVEL=1", "PLEX_TAP_LEVEL="}) {
		run_options opt;
		opt.env = {value};
		auto r = run_program({plex_bin("harness_demo_filters"), "-t", "baz"}, opt);
		EXPECT_TRUE(r.out.starts_with("1..1\n# Starting 1 tests")) << value << "\n"
									   << r.out;
		auto plain = run_program({plex_bin("tap_demo_edges"), "pass_fail"}, opt);
		EXPECT_TRUE(plain.out.starts_with("1..2\nok 1 good\n")) << value;
	}
	auto r = run({"harness_demo_filters", "-t", "baz"});
	EXPECT_TRUE(r.out.starts_with("TAP version 13\n1..1\n"));
}

// ---- names ---------------------------------------------------------------------

// The program builds at all (global, run_test, abort_test and more of its
// own; fixture fields named like libvfio's types) and its tests run.
TEST(Names, TheProgramsOwnAreItsOwn)
{
	auto r = run({"harness_demo_names"});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_EQ((std::vector<std::string> {"global.plain_tests_too", "names.are_the_programs"}),
		  results(r.out));
	EXPECT_NE(std::string::npos, r.out.find("# PASSED: 2 / 2 tests passed.\n"));
}

// ---- timeouts -----------------------------------------------------------------

TEST(Timeout, KillsTheWholeProcessGroup)
{
	char lock[] = "/tmp/harness_lock.XXXXXX";
	int fd = mkstemp(lock);
	ASSERT_GE(fd, 0);
	close(fd);
	run_options opt;
	opt.env = {std::string("HARNESS_DEMO_LOCK=") + lock};
	auto r = run({"harness_demo_timeout"}, opt);
	// Removed before the checks that follow, so that a failing ASSERT can't leave it behind.
	unlink(lock);
	EXPECT_EQ(1, r.exit_code);
	// One line only: wait_for_child returns false after a timeout, so run_test skips classify and
	// no message about the fatal signal follows.
	EXPECT_EQ("# sleeps: Test terminated by timeout\n", r.err);
	// global is always the first fixture.
	EXPECT_EQ((std::vector<std::string> {"global.after_timeout", "slow.sleeps",
					     "slow.finds_the_lock_free"}),
		  results(r.out));
	// The timed-out test's teardown never ran.
	size_t from = r.out.find("RUN           slow.sleeps"),
	       to = r.out.find("not ok 2 slow.sleeps");
	// A missing RUN line gives npos and fails here. If only the result line is missing, to is
	// npos, the slice runs to the end of the output, and the check for "not ok 2" below fails
	// instead.
	ASSERT_LT(from, to);
	// Searched in this slice alone, since a later test of the fixture may run its own teardown.
	EXPECT_EQ(std::string::npos, r.out.substr(from, to - from).find("teardown ran"));
	EXPECT_NE(std::string::npos, r.out.find("ok 1 global.after_timeout\n"));
	EXPECT_NE(std::string::npos, r.out.find("not ok 2 slow.sleeps\n"));
	// The next test starts only once the killed group is gone: the lock
	// the sleeper held is free for it.
	EXPECT_NE(std::string::npos, r.out.find("ok 3 slow.finds_the_lock_free\n")) << r.out;

	std::smatch m;
	static const std::regex sleeper("# sleeper ([0-9]+) in group ([0-9]+)");
	// m keeps iterators into r.out, so r must stay unchanged and alive while m is read.
	ASSERT_TRUE(std::regex_search(r.out, m, sleeper)) << r.out;
	pid_t pid = std::stoi(m[1]), group = std::stoi(m[2]);
	// The sleeper ignored SIGTERM; SIGKILL to the group took it anyway,
	// and the runner reaped it before going on.
	EXPECT_EQ(-1, kill(-group, 0));
	// Signal 0 is not delivered and only asks whether a target exists. ESRCH says that the group
	// has no process left, whereas EPERM would also give -1 with one still there. errno must be
	// read before another call can change it.
	EXPECT_EQ(ESRCH, errno);
	EXPECT_EQ(-1, kill(pid, 0));
}

// ---- streams ------------------------------------------------------------------

void expect_each_once_in_order(const std::vector<std::string> &lines,
			       const std::vector<std::string> &wanted)
{
	// at only moves forward and rests on the last line found, so other lines may stand between the
	// wanted ones. For lines a, x, b and wanted a, b it goes to 0 and then 2; for lines b, a it
	// stops at 1 for a, then runs to the end and reports b.
	size_t at = 0;
	for (const auto &w : wanted) {
		size_t n = 0;
		for (const auto &l : lines)
			n += l == w;
		// Counted over all lines: 0 means the line was lost, and 2 that it was written twice, as
		// happens when a fork copies a stdio buffer still holding it and both processes flush.
		EXPECT_EQ(1u, n) << w;
		while (at < lines.size() && lines[at] != w)
			at++;
		EXPECT_LT(at, lines.size()) << w << " out of order";
	}
}

// Makes lines such as "out 1 0" to "out 1 199"; an id of 0 leaves the number out and gives "plain
// 0" to "plain 199".
std::vector<std::string> stream_lines(const char *prefix, int id)
{
	std::vector<std::string> v;
	for (int i = 0; i < 200; i++)
		v.push_back(std::string(prefix) + " " + (id ? std::to_string(id) + " " : "") +
			    std::to_string(i));
	return v;
}

TEST(Streams, NothingLostOrDoubledThroughPipes)
{
	auto r = run({"harness_demo_streams"});
	auto out = split_lines(r.out), err = split_lines(r.err);
	for (int id : {1, 2}) {
		expect_each_once_in_order(out, stream_lines("out", id));
		expect_each_once_in_order(err, stream_lines("err", id));
		expect_each_once_in_order(err, {"teardown " + std::to_string(id)});
	}
	expect_each_once_in_order(out, stream_lines("plain", 0));
	// "tail 1" ends without a newline, so the runner's verdict line joins it. The joined text
	// shows that the test's output went out ahead of the runner's own write, which bypasses stdio.
	expect_each_once_in_order(out, {"ok 1 global.plain_talks", "# setup 1",
					"tail 1#            OK  chatty.a.talks",
					"ok 2 chatty.a.talks", "# setup 2", "ok 3 chatty.b.talks",
					"# PASSED: 3 / 3 tests passed."});
	EXPECT_EQ(0, r.exit_code);
}

TEST(Streams, NothingLostOrDoubledIntoOneFile)
{
	char path[] = "/tmp/harness_streams.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	std::string cmd = plex_bin("harness_demo_streams") + " >" + path + " 2>&1";
	auto r = run_program({"/bin/sh", "-c", cmd});
	auto lines = split_lines(read_file(path));
	unlink(path);
	EXPECT_EQ(0, r.exit_code);
	for (int id : {1, 2}) {
		expect_each_once_in_order(lines, stream_lines("out", id));
		expect_each_once_in_order(lines, stream_lines("err", id));
	}
	expect_each_once_in_order(lines, stream_lines("plain", 0));
	expect_each_once_in_order(lines, {"TAP version 13", "1..3", "ok 1 global.plain_talks",
					  "ok 2 chatty.a.talks", "ok 3 chatty.b.talks"});
}

} // namespace
