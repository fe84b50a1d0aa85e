// Each of ruleset_trace's tests judges one trace snapshot. Here those
// judgements run (through ruleset_trace_replay) on snapshots written in the
// kernel's layout: one a correct kernel would produce, and ones with the
// faults each test is there to catch, compared with the whole report.
#include <stdio.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "../../fs/tests/tap_expect.h"
#include "testsupport/run.h"
#include "trace_text.h"

namespace {

// One snapshot and the report it must yield. `test` is passed to the replay program's -t and also
// forms part of each expected message, while `what` only tells cases of the same test apart. Both
// end up in a gtest name, so they hold letters, digits and underscores, and the pair must be
// unique.
struct replay_case {
	std::string test;
	std::string what;
	std::string trace;
	verdict v;
	// Compared with normalised output, so varying values must be written here as (ADDR) and (N).
	std::string err; // the whole standard error
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// replay_case.
void PrintTo(const replay_case &c, std::ostream *os)
{
	*os << c.test << "/" << c.what;
}

// "# ruleset_trace_replay:LINE:TEST:" for the check in common.h holding
// needle, searched from the line holding anchor.
std::string at(const std::string &test, const std::string &anchor, const std::string &needle)
{
	// check_prefix takes the needle before the anchor, the reverse of this function's own order.
	// Both are source text from common.h, so rewording a check there means changing its needle
	// here.
	return check_prefix("ruleset_trace_replay", "tracing/common.h", test, needle, anchor);
}

// Anchor for a test's own check function. It is needed because several functions hold the same
// check text, such as the "read_dir" comparison; the closing "(" keeps a name from matching a
// longer one that begins with it.
std::string fn(const std::string &test)
{
	return "inline void trace_check_" + test + "(";
}

// Last line of a report in which only EXPECT checks failed, so the test ran to its end.
std::string failed(const std::string &test)
{
	return "# " + test + ": Test failed\n";
}

// Last line of a report cut short by an ASSERT. It replaces the line from failed(), even when
// EXPECT checks failed earlier in the same run.
std::string aborted(const std::string &test)
{
	return "# " + test + ": Test terminated by assertion\n";
}

// A count check and the log line that shows the whole snapshot.
std::string count_report(const std::string &test, const std::string &anchor,
			 const std::string &log_start, int seen, const std::string &trace)
{
	// The check and its TEST_LOG stand on different source lines, so each gets its own prefix. Of
	// the two newlines after the trace, one comes from the log format in common.h and the other
	// ends the message.
	return at(test, anchor, "EXPECT_EQ(1, count,") + "Expected 1 (1) == count (" +
	       std::to_string(seen) + ")\n" + at(test, anchor, "TEST_LOG(\"" + log_start) +
	       log_start + ", got " + std::to_string(seen) + "\n" + trace + "\n\n";
}

// Report of an extraction that found no matching event, which shows as -2. The harness prints the
// checked expression as it is spelled in the source, so `regex` and `buffer` are the macro's and
// the variable's names, not their values.
std::string extract_report(const std::string &test, const std::string &anchor,
			   const std::string &regex, const std::string &field,
			   const std::string &buffer)
{
	return at(test, anchor, "\"" + field + "\", " + buffer) +
	       "Expected 0 (0) == tracefs_extract_field(trace, " + regex + ", \"" + field + "\", " +
	       buffer + ", sizeof(" + buffer + ")) (-2)\n";
}

const std::string usr_rule = our_line(add_rule_event("read_file", "/usr"));
// Fits the overflow check exactly: the first 29 characters are "execute|write_file|read_file|",
// the last 23 are "|ioctl_dev|resolve_unix", and refer is absent.
const std::string all_rights =
	"execute|write_file|read_file|read_dir|remove_dir|remove_file|make_char|make_dir|"
	"make_reg|make_sock|make_fifo|make_block|make_sym|truncate|ioctl_dev|resolve_unix";
// Same head and tail as all_rights, so the refer check is the only rights check it fails.
const std::string refer_rights =
	"execute|write_file|read_file|read_dir|refer|truncate|ioctl_dev|resolve_unix";

std::vector<replay_case> cases()
{
	// In each case the expected messages must follow the order in which the check function runs
	// its checks, since the whole text is compared.
	std::vector<replay_case> c;
	std::string t, trace;

	t = "unsandboxed";
	// The rule event is of a kind this test doesn't count, and the check and denial belong to
	// another task, so both counts stay 0.
	c.push_back({t, "no_rule_events",
		     trace_header() + usr_rule +
			     trace_line("bash", 9, check_rule_event("{read_dir}")) +
			     trace_line("bash", 9, deny_event("read_dir", "/tmp")),
		     verdict::ok, ""});
	// The line from anonymous_line counts as the program's own too, hence one denial.
	c.push_back({t, "rule_checked_and_denied",
		     our_line(check_rule_event("{read_dir}")) +
			     anonymous_line(deny_event("read_dir", "/tmp")),
		     verdict::not_ok,
		     at(t, fn(t), "CHECK_RULE_RE));") +
			     "Expected 0 (0) == tracefs_count_matches(trace, CHECK_RULE_RE) (1)\n" +
			     at(t, fn(t), "DENY_ANY_RE));") +
			     "Expected 0 (0) == tracefs_count_matches(trace, DENY_ANY_RE) (1)\n" +
			     failed(t)});

	t = "add_rule_path_beneath";
	// This count check sits in a helper shared by two tests, so it needs its own anchor in place
	// of fn(t).
	const std::string one_rule = "inline void expect_one_add_rule(";
	const std::string add_log = "Expected 1 add_rule_path_beneath event";
	c.push_back({t, "one_event", trace_header() + usr_rule, verdict::ok, ""});
	// Fields are read from the first matching event, here the /usr one, so the count alone fails.
	trace = usr_rule + anonymous_line(add_rule_event("read_file", "/etc"));
	c.push_back({t, "two_events", trace, verdict::not_ok,
		     count_report(t, one_rule, add_log, 2, trace) + failed(t)});
	// The count check lets the test go on; the first extraction then ends it, so no later field is
	// reported.
	c.push_back({t, "no_event", trace_header(), verdict::not_ok,
		     count_report(t, one_rule, add_log, 0, trace_header()) +
			     extract_report(t, fn(t), "ADD_RULE_RE", "ruleset", "field") +
			     aborted(t)});
	c.push_back({t, "wrong_path", our_line(add_rule_event("read_file", "/usr/lib")),
		     verdict::not_ok,
		     at(t, fn(t), "EXPECT_STREQ(\"/usr\", field);") +
			     "Expected '/usr' == '/usr/lib'.\n" + failed(t)});
	c.push_back(
		{t, "empty_rights", our_line(add_rule_event("", "/usr")), verdict::not_ok,
		 at(t, fn(t), "EXPECT_STRNE(\"\", field);") + "Expected '' != ''.\n" + failed(t)});

	t = "add_rule_path_beneath_escaped_path_overflow";
	const std::string overflow = "inline void check_path_overflow(";
	c.push_back({t, "escaped_and_cut",
		     trace_header() + our_line(add_rule_event(all_rights, escaped_cut_path())),
		     verdict::ok, ""});
	// The path begins with /tmp/ and holds an escaped space, but its last three bytes are "040"
	// where the three-byte ellipsis is expected.
	c.push_back({t, "refer_and_uncut_path",
		     our_line(add_rule_event(refer_rights, "/tmp/\\040\\040")), verdict::not_ok,
		     at(t, fn(t), "EXPECT_NULL(strstr(rights,") +
			     "Expected NULL (0) == strstr(rights, \"|refer|\") (ADDR)\n" +
			     at(t, overflow, "EXPECT_STREQ(\"\\xe2\\x80\\xa6\"") +
			     "Expected '\xe2\x80\xa6' == '040'.\n" + failed(t)});
	// "read_file" has 9 characters, fewer than the 23 the tail comparison needs. The assertion
	// ends the test before the path is looked at, so the path outside /tmp goes unreported.
	c.push_back({t, "short_rights_path_elsewhere",
		     our_line(add_rule_event("read_file", "/usr/x\xe2\x80\xa6")), verdict::not_ok,
		     at(t, fn(t), "EXPECT_STREQ(\"execute|write_file|read_file|\", head);") +
			     "Expected 'execute|write_file|read_file|' == 'read_file'.\n" +
			     at(t, fn(t), "ASSERT_LE(23, len);") + "Expected 23 (23) <= len (9)\n" +
			     aborted(t)});

	t = "deny_access_fs_escaped_path_overflow";
	c.push_back({t, "escaped_and_cut",
		     trace_header() + our_line(deny_event("read_dir", escaped_cut_path())),
		     verdict::ok, ""});
	trace = our_line(deny_event("read_file", "/var/\\040x"));
	c.push_back({t, "wrong_blocker_and_path", trace, verdict::not_ok,
		     at(t, fn(t), "EXPECT_STREQ(\"read_dir\", field);") +
			     "Expected 'read_dir' == 'read_file'.\n" +
			     at(t, overflow, "EXPECT_EQ(path, strstr(path,") +
			     "Expected path (ADDR) == strstr(path, \"/tmp/\") (0)\n" +
			     at(t, overflow, "EXPECT_STREQ(\"\\xe2\\x80\\xa6\"") +
			     "Expected '\xe2\x80\xa6' == '40x'.\n" + failed(t)});
	// The denial with the empty path must come first, because the path is taken from the first
	// match. Its length of 0 stops the test before the ellipsis comparison could step back three
	// bytes.
	trace = our_line(deny_event("read_dir", "")) + our_line(deny_event("read_dir", "/tmp"));
	c.push_back({t, "empty_path_twice", trace, verdict::not_ok,
		     count_report(t, fn(t), "Expected 1 deny_access_fs event", 2, trace) +
			     at(t, overflow, "EXPECT_EQ(path, strstr(path,") +
			     "Expected path (ADDR) == strstr(path, \"/tmp/\") (0)\n" +
			     at(t, overflow, "EXPECT_NOT_NULL(strstr(path,") +
			     "Expected NULL (0) != strstr(path, \"\\\\040\") (0)\n" +
			     at(t, overflow, "ASSERT_LE(3, len);") + "Expected 3 (3) <= len (0)\n" +
			     aborted(t)});

	t = "allowed_access";
	c.push_back({t, "granted",
		     our_line(check_rule_event("{read_dir}")) +
			     our_line(check_rule_event("{read_dir}", "read_file")),
		     verdict::ok, ""});
	// The grants must equal "{read_dir}" as a whole, so a second equal entry fails here although
	// the nested test demands it.
	c.push_back(
		{t, "granted_twice_and_denied",
		 our_line(check_rule_event("{read_dir,read_dir}")) +
			 our_line(deny_event("read_dir", "/usr")),
		 verdict::not_ok,
		 at(t, fn(t), "EXPECT_STREQ(\"{read_dir}\", field);") +
			 "Expected '{read_dir}' == '{read_dir,read_dir}'.\n" +
			 at(t, fn(t), "EXPECT_EQ(0, tracefs_count_matches(trace, DENY_ANY_RE));") +
			 "Expected 0 (0) == tracefs_count_matches(trace, DENY_ANY_RE) (1)\n" +
			 failed(t)});
	c.push_back({t, "no_check", usr_rule, verdict::not_ok,
		     at(t, fn(t), "EXPECT_LE(1,") +
			     "Expected 1 (1) <= tracefs_count_matches(trace, CHECK_RULE_RE) (0)\n" +
			     extract_report(t, fn(t), "CHECK_RULE_RE", "grants", "field") +
			     aborted(t)});

	t = "check_rule_unhandled";
	c.push_back({t, "denied_only", our_line(deny_event("read_file", "/tmp")), verdict::ok, ""});
	// An event with no grants still counts as a check.
	c.push_back({t, "checked", anonymous_line(check_rule_event("{}")), verdict::not_ok,
		     at(t, fn(t), "EXPECT_EQ(0,") +
			     "Expected 0 (0) == tracefs_count_matches(trace, CHECK_RULE_RE) (1)\n" +
			     failed(t)});

	t = "check_rule_nested";
	const std::string denial = our_line(deny_event("read_dir", "/tmp"));
	c.push_back({t, "two_equal_layers",
		     our_line(check_rule_event("{read_dir,read_dir}")) + denial, verdict::ok, ""});
	// With "{,}" both entries have length 0 and strncmp over 0 bytes gives 0, so two empty layers
	// pass as equal.
	c.push_back(
		{t, "empty_layers", our_line(check_rule_event("{,}")) + denial, verdict::ok, ""});
	// Without a comma the comparison of entries is skipped, leaving a single failure.
	c.push_back({t, "one_layer", our_line(check_rule_event("{read_dir}")) + denial,
		     verdict::not_ok,
		     at(t, fn(t), "EXPECT_NOT_NULL(comma);") + "Expected NULL (0) != comma (0)\n" +
			     failed(t)});
	// The lengths are 8 and 9, and the first 8 bytes, "read_dir" and "read_fil", differ as well,
	// so both checks report.
	c.push_back({t, "layers_differ_in_length",
		     our_line(check_rule_event("{read_dir,read_file}")) + denial, verdict::not_ok,
		     at(t, fn(t), "EXPECT_EQ(first_len, second_len);") +
			     "Expected first_len (8) == second_len (9)\n" +
			     at(t, fn(t), "EXPECT_EQ(0, strncmp(") +
			     "Expected 0 (0) == strncmp(first, second, first_len) (N)\n" +
			     failed(t)});
	// Both names have 8 characters, so only the strncmp check can tell them apart.
	c.push_back(
		{t, "layers_differ_no_denial", our_line(check_rule_event("{read_dir,make_reg}")),
		 verdict::not_ok,
		 at(t, fn(t), "EXPECT_EQ(0, strncmp(") +
			 "Expected 0 (0) == strncmp(first, second, first_len) (N)\n" +
			 at(t, fn(t), "EXPECT_LE(1, tracefs_count_matches(trace, DENY_ANY_RE));") +
			 "Expected 1 (1) <= tracefs_count_matches(trace, DENY_ANY_RE) (0)\n" +
			 failed(t)});

	t = "deny_access_fs_denied";
	c.push_back({t, "one_denial", trace_header() + denial + usr_rule, verdict::ok, ""});
	trace = our_line(deny_event("read_file", "/tmp")) + denial;
	c.push_back({t, "two_denials_first_wrong", trace, verdict::not_ok,
		     count_report(t, fn(t), "Expected 1 access denial", 2, trace) +
			     at(t, fn(t), "EXPECT_STREQ(\"read_dir\", field);") +
			     "Expected 'read_dir' == 'read_file'.\n" + failed(t)});

	t = "deny_change_topology";
	// The path may be empty because this test reads only the blockers.
	c.push_back({t, "topology", our_line(deny_event("change_topology", "")), verdict::ok, ""});
	trace = our_line(deny_event("read_dir", "/"));
	c.push_back({t, "other_blocker", trace, verdict::not_ok,
		     at(t, fn(t), "EXPECT_STREQ(\"change_topology\", field);") +
			     "Expected 'change_topology' == 'read_dir'.\n" + failed(t)});
	c.push_back({t, "none", "", verdict::not_ok,
		     count_report(t, fn(t), "Expected 1 topology denial", 0, "") +
			     extract_report(t, fn(t), "DENY_ANY_RE", "blockers", "field") +
			     aborted(t)});

	t = "deny_access_fs_quiet";
	// The quiet count is a lower bound, so two quiet denials pass.
	c.push_back({t, "quiet_only",
		     our_line(deny_event("read_dir", "/tmp", "0")) +
			     anonymous_line(deny_event("read_dir", "/tmp", "0")),
		     verdict::ok, ""});
	c.push_back(
		{t, "also_logged",
		 our_line(deny_event("read_dir", "/tmp", "0")) +
			 our_line(deny_event("read_dir", "/tmp", "1")),
		 verdict::not_ok,
		 at(t, fn(t), "EXPECT_EQ(0, tracefs_count_matches(trace, DENY_LOGGED_RE));") +
			 "Expected 0 (0) == tracefs_count_matches(trace, DENY_LOGGED_RE) (1)\n" +
			 failed(t)});
	c.push_back(
		{t, "logged_only", our_line(deny_event("read_dir", "/tmp", "1")), verdict::not_ok,
		 at(t, fn(t), "EXPECT_LE(1, tracefs_count_matches(trace, DENY_QUIET_RE));") +
			 "Expected 1 (1) <= tracefs_count_matches(trace, DENY_QUIET_RE) (0)\n" +
			 at(t, fn(t),
			    "EXPECT_EQ(0, tracefs_count_matches(trace, DENY_LOGGED_RE));") +
			 "Expected 0 (0) == tracefs_count_matches(trace, DENY_LOGGED_RE) (1)\n" +
			 extract_report(t, fn(t), "DENY_QUIET_RE", "domain", "field") +
			 aborted(t)});
	// The last argument is the domain. The event still counts as quiet, so the test reaches both
	// field checks.
	c.push_back({t, "no_domain_no_blockers", our_line(deny_event("", "/tmp", "0", "0")),
		     verdict::not_ok,
		     at(t, fn(t), "EXPECT_STRNE(\"0\", field);") + "Expected '0' != '0'.\n" +
			     at(t, fn(t), "EXPECT_STRNE(\"\", field);") + "Expected '' != ''.\n" +
			     failed(t)});
	return c;
}

// Pointers and strncmp's sign vary from run to run and libc to libc.
std::string normalise(const std::string &err)
{
	// Nine or more digits in brackets are taken for a pointer. Shorter values such as (2), (-2) or
	// a null pointer's (0) stay, as the expected reports depend on them.
	std::string out = std::regex_replace(err, std::regex("\\(([0-9]{9,})\\)"), "(ADDR)");
	return std::regex_replace(out,
				  std::regex(
					  "(strncmp\\(first, second, first_len\\)) \\(-?[0-9]+\\)"),
				  "$1 (N)");
}

class ReplayedChecks : public testing::TestWithParam<replay_case> {};

TEST_P(ReplayedChecks, Report)
{
	const auto &c = GetParam();
	// A writable array, because mkstemp replaces the X's in place.
	char path[] = "/tmp/ruleset_trace_replay.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_LE(0, fd);
	ASSERT_EQ((ssize_t)c.trace.size(), write(fd, c.trace.data(), c.trace.size()));
	close(fd);
	// The environment variable names the snapshot file and -t limits the run to the one test under
	// judgement.
	auto r = run_program({plex_bin("ruleset_trace_replay"), "-t", c.test},
			     {.env = {std::string("RULESET_TRACE_REPLAY=") + path}});
	// The replay program opens the file by name, so it can go only after the run.
	unlink(path);

	EXPECT_EQ(c.v == verdict::ok ? 0 : 1, r.exit_code);
	// The harness reports a test without a fixture under "global.", though -t takes the bare name.
	EXPECT_EQ(harness_stdout({{"global." + c.test, c.v, ""}}, 1), r.out);
	EXPECT_EQ(c.err, normalise(r.err));
}

INSTANTIATE_TEST_SUITE_P(Snapshots, ReplayedChecks, testing::ValuesIn(cases()),
			 [](const auto &info) { return info.param.test + "__" + info.param.what; });

// Every test of the program has replayed cases, passing and failing.
TEST(ReplayedChecks, CoverEveryTestBothWays)
{
	// The list comes from the real program, not the replay one, so a test added there without
	// cases fails here.
	auto r = run_program({plex_bin("ruleset_trace"), "-l"});
	auto all = cases();
	int listed = 0;
	for (const auto &line : split_lines(r.err)) {
		// The name is the last word of the line. Without a space, find_last_of gives npos, which
		// plus 1 wraps to 0 and keeps the whole line.
		std::string test = line.substr(line.find_last_of(' ') + 1);
		if (line.starts_with("#") || line.starts_with("-") || test.empty())
			continue;
		listed++;
		bool pass = false, fail = false;
		for (const auto &c : all)
			if (c.test == test)
				(c.v == verdict::ok ? pass : fail) = true;
		EXPECT_TRUE(pass && fail) << test;
	}
	// Without this count, a listing that yielded no names would pass with nothing checked. It has
	// to change whenever a test is added or removed.
	EXPECT_EQ(10, listed) << r.err;
}

} // namespace
