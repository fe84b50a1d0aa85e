// How the end of a program and its report combine into one verdict.
#include <gtest/gtest.h>
#include <signal.h>

#include "catalogue.h"
#include "testsupport/run.h"
#include "verdict.h"

namespace {

// Builds the raw status that waitpid gives for a normal exit: the code in the second byte, the low
// bits zero, so exited(4) is 0x400. A bare signal number instead means death by that signal.
int exited(int code)
{
	return code << 8;
}

// Makes a finished run with all its output on stdout; tests then change single fields. The program
// name matters, as it selects the catalogue entry, and plain text that fails huge_map_check can
// pass exec_identity_probe.
program_run run_of(const char *program, int status, const std::string &text)
{
	program_run r {};
	r.name = program;
	r.entry = catalogue_find(program);
	r.wait_status = status;
	r.timeout_s = 300;
	for (auto &l : split_lines(text))
		r.lines.push_back({OUT_STDOUT, l});
	return r;
}

// In these rows trusted is false where the exit status denies a failure that the report shows, or
// where the TAP is malformed or absent under status 0. A plain failure, a crash or a skip stays
// trusted.
struct verdict_case {
	const char *what;
	int status;
	const char *text;
	verdict_kind kind;
	const char *reason;
	bool trusted;
};

constexpr const char good2[] = "TAP version 13\n1..2\nok 1 a\nok 2 b\n";
constexpr const char one_failed[] = "1..2\nok 1 a\nnot ok 2 b\n";

// A signal outranks the report: "crashed" has a complete passing stream, and "aborted with core"
// planned one test and ran none, yet both reasons name the signal. In the latter, SIGABRT | 0x80
// is 6 + 128 = 134, where 0x80 is the core dump flag.
const verdict_case cases[] = {
	{"all passed", exited(0), good2, VERDICT_PASS, "", true},
	{"a failure reported", exited(1), one_failed, VERDICT_FAIL, "1 of 2 failed: b", true},
	{"status 1 over passes", exited(1), good2, VERDICT_FAIL, "exit status 1", true},
	{"status 0 over a failure", exited(0), one_failed, VERDICT_FAIL,
	 "exit status 0 but 1 of 2 failed: b", false},
	{"status 4 over a failure", exited(4), one_failed, VERDICT_FAIL,
	 "exit status 4 but 1 of 2 failed: b", false},
	{"whole program skipped", exited(4), "1..0 # SKIP no huge pages\n", VERDICT_SKIP,
	 "no huge pages", true},
	{"skipped after a plan", exited(4), "1..2\nok 1 a\nok 2 # SKIP no VF\n", VERDICT_SKIP,
	 "no VF", true},
	{"no device before TAP", exited(4),
	 "Unable to determine which device(s) to use, skipping test.\n\nTo pass ...\n",
	 VERDICT_SKIP, "Unable to determine which device(s) to use, skipping test.", true},
	{"library failure before TAP", exited(1), "vfio_pci_device.cpp:10: Assertion Failure\n",
	 VERDICT_FAIL, "failed before any TAP output: vfio_pci_device.cpp:10: Assertion Failure",
	 true},
	{"status 0 and no TAP", exited(0), "hello\n", VERDICT_FAIL, "malformed TAP: no TAP output",
	 false},
	{"unknown exit status", exited(2), good2, VERDICT_FAIL, "exit status 2", true},
	{"bailed out", exited(1), "1..3\nok 1 a\nBail out! cannot reserve pages\n", VERDICT_FAIL,
	 "Bail out! cannot reserve pages", true},
	{"malformed though passing", exited(0), "1..3\nok 1 a\nok 2 b\n", VERDICT_FAIL,
	 "malformed TAP: planned 3 test(s) but ran 2", false},
	{"crashed", SIGSEGV, good2, VERDICT_FAIL, "killed by signal 11 (SIGSEGV)", true},
	{"aborted with core", SIGABRT | 0x80, "1..1\n", VERDICT_FAIL,
	 "killed by signal 6 (SIGABRT), core dumped", true},
};

TEST(verdict, tap_programs)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		verdict v = judge(run_of("huge_map_check", c.status, c.text));
		EXPECT_EQ(c.kind, v.kind);
		EXPECT_EQ(c.reason, v.reason);
		EXPECT_EQ(c.trusted, v.trusted);
	}
}

// The run also has a signal status and one result short of its plan, and the timeout must hide
// both. The limit of 7 replaces the 300 from run_of, which shows that the message takes its number
// from the run.
TEST(verdict, timeout_wins_over_the_status)
{
	program_run r = run_of("sb_stat_check", SIGTERM, "1..2\nok 1 a\n");
	r.timed_out = true;
	r.timeout_s = 7;
	verdict v = judge(r);
	EXPECT_EQ(VERDICT_FAIL, v.kind);
	EXPECT_EQ("timed out after 7 s; process group killed", v.reason);
}

// Status 0 with no output would otherwise read as missing TAP, so not_run has to be considered
// first; its text becomes the reason unchanged.
TEST(verdict, not_built_is_a_failure)
{
	program_run r = run_of("ruleset_trace", 0, "");
	r.not_run = "not built: bin/ruleset_trace is missing";
	verdict v = judge(r);
	EXPECT_EQ(VERDICT_FAIL, v.kind);
	EXPECT_EQ("not built: bin/ruleset_trace is missing", v.reason);
}

// This program prints no TAP, so status and success line must both be right: exit 0 with no output
// still fails.
TEST(verdict, identity_probe_by_status_and_line)
{
	struct {
		int status;
		const char *text;
		verdict_kind kind;
		const char *reason;
	} probe[] = {
		{exited(0), "[payload] native identity checks out\n", VERDICT_PASS, ""},
		{exited(1), "[payload] FAILED: comm (errno 0)\n", VERDICT_FAIL,
		 "native identity: [payload] FAILED: comm (errno 0)"},
		{exited(0), "", VERDICT_FAIL,
		 "native identity: exit status 0 without the success line"},
	};
	for (const auto &c : probe) {
		SCOPED_TRACE(c.text);
		verdict v = judge(run_of("exec_identity_probe", c.status, c.text));
		EXPECT_EQ(c.kind, v.kind);
		EXPECT_EQ(c.reason, v.reason);
		// The verdict carries one made-up result, so code that walks the results finds one for a
		// program without TAP as well.
		ASSERT_EQ(1u, v.tap.results.size());
		EXPECT_EQ(c.kind == VERDICT_PASS, v.tap.results[0].ok);
	}
}

// Both halves judge the same run, exit 0 without output, so the interpreter path alone turns the
// pass into a failure. The path is compared as written, with $ORIGIN unexpanded.
TEST(verdict, interpreter_stub_by_headers_and_run)
{
	program_run r = run_of("interp_redirect_stub", exited(0), "");
	r.elf_interp = "$ORIGIN/redirect_interp";
	EXPECT_EQ(VERDICT_PASS, judge(r).kind);

	r.elf_interp = "/lib64/ld-linux-x86-64.so.2";
	verdict v = judge(r);
	EXPECT_EQ(VERDICT_FAIL, v.kind);
	EXPECT_EQ(
		"PT_INTERP is \"/lib64/ld-linux-x86-64.so.2\", expected \"$ORIGIN/redirect_interp\"",
		v.reason);
}

} // namespace

namespace {

// What the runner saw around the program amends the program's own report:
// each row changes one thing on a run that passed.
TEST(verdict, the_runners_observations_amend_a_pass)
{
	struct {
		const char *what;
		// A plain function pointer: the lambdas in the rows convert to it only as long as they
		// capture nothing.
		void (*change)(program_run &);
		verdict_kind kind;
		const char *reason;
		bool error;
	} rows[] = {
		{"nothing", [](program_run &) {}, VERDICT_PASS, "", false},
		{"a process left behind",
		 [](program_run &r) {
			 r.leftovers = {{42, "sleep"}};
		 },
		 VERDICT_FAIL, "left 1 process(es) running after it ended: sleep[42]; killed",
		 false},
		{"a kernel warning",
		 [](program_run &r) {
			 // The reason counts both lines but quotes just the first.
			 r.kernel_lines = {"WARNING: at x.c:1", "BUG: y"};
		 },
		 VERDICT_FAIL, "2 kernel log line(s) of warning level or worse: WARNING: at x.c:1",
		 false},
		{"a kernel warning, as a note",
		 [](program_run &r) {
			 r.kernel_lines = {"WARNING: at x.c:1"};
			 // With this flag the same kind of line changes neither the verdict nor the reason.
			 r.health_note_only = true;
		 },
		 VERDICT_PASS, "", false},
		{"a taint",
		 [](program_run &r) {
			 // Bit 9 is 0x200, the value that taint_text spells out; the reason repeats that text
			 // as it stands.
			 r.taint_new = 1u << 9;
			 r.taint_text = "0x0 before, 0x200 (W) after";
		 },
		 VERDICT_FAIL, "kernel tainted: 0x0 before, 0x200 (W) after", false},
		{"lost result lines", [](program_run &r) { r.loss.lost_tap = 3; }, VERDICT_FAIL,
		 "3 TAP line(s) dropped beyond 16777216 bytes of output: results incomplete",
		 false},
		{"given up on", [](program_run &r) { r.abandoned_s = 5; }, VERDICT_FAIL,
		 "still alive 5 s after SIGKILL (stuck in the kernel?); given up on", true},
		{"skip-listed", [](program_run &r) { r.skip_listed = "bug 12"; }, VERDICT_SKIP,
		 "skip list: bug 12", false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		// A new run for each row keeps one row's change from leaking into the next.
		program_run r = run_of("sb_stat_check", exited(0), good2);
		row.change(r);
		verdict v = judge(r);
		EXPECT_EQ(row.kind, v.kind);
		EXPECT_EQ(row.reason, v.reason);
		EXPECT_EQ(row.error, v.error);
	}
}

TEST(verdict, a_run_whose_every_test_skipped_is_a_skip_with_its_reasons)
{
	// The reasons are joined in order of first appearance: the second "no x" is dropped, and the
	// bare SKIP of test 4 adds nothing. Exit status 0 does not turn this into a pass.
	program_run r = run_of(
		"sb_stat_check", exited(0),
		"1..4\nok 1 a # SKIP no x\nok 2 b # SKIP no y\nok 3 c # SKIP no x\nok 4 d # SKIP\n");
	verdict v = judge(r);
	EXPECT_EQ(VERDICT_SKIP, v.kind);
	EXPECT_EQ("no x; no y", v.reason);
}

} // namespace
