// The reader decides whether a program's report can be believed, so the
// cases are the streams our programs print and the ways a stream breaks.
#include <gtest/gtest.h>

#include "tap_reader.h"
#include "testsupport/run.h"

namespace {

// Labels every line as stdout. A test about lines from both streams has to build its own
// output_line list, as diagnostics_belong_to_the_following_result does.
tap_report read_text(const std::string &text)
{
	std::vector<output_line> lines;
	for (auto &l : split_lines(text))
		lines.push_back({OUT_STDOUT, l});
	return tap_read(lines);
}

struct stream_case {
	const char *what;
	const char *text;
	const char *error; // nullptr: well formed; else the start of the first error
};

const stream_case streams[] = {
	{"harness program", "TAP version 13\n1..2\n# note\nok 1 a.b\nnot ok 2 a.c\n# Totals: ...\n",
	 nullptr},
	{"plan at the end", "ok 1 a\nok 2 b\n1..2\n", nullptr},
	{"whole program skipped", "TAP version 13\n1..0 # SKIP no huge pages\n", nullptr},
	{"lines before the header",
	 "Using cdev device /dev/vfio/devices/vfio0\nTAP version 13\n1..1\nok 1 x\n", nullptr},
	{"informational lines between results",
	 "1..2\nok 1 a\nKicking off 4 memcpys of size 0x1000\nok 2 b\n", nullptr},
	{"directives",
	 "1..4\nok 1 a # SKIP why\nok 2 b # XFAIL known\nok 3 c # XPASS odd\nnot ok 4 d # TODO later\n",
	 nullptr},
	{"bail out stops the count", "1..3\nok 1 a\nBail out! no memory\n", nullptr},
	{"fewer results than planned", "1..3\nok 1 a\nok 2 b\n", "planned 3 test(s) but ran 2"},
	{"more results than planned", "1..1\nok 1 a\nok 2 b\n", "planned 1 test(s) but ran 2"},
	{"skipped number", "1..2\nok 1 a\nok 3 b\n", "line 3: result numbered 3, expected 2"},
	{"repeated number", "1..2\nok 1 a\nok 1 b\n", "line 3: result numbered 1, expected 2"},
	{"result without number", "1..1\nok a\n", "line 2: result without a number"},
	{"word glued to ok", "1..1\nokay 1 a\n", "line 2: malformed result"},
	{"number glued to name", "1..1\nok 1a\n", "line 2: malformed result"},
	{"second plan", "1..1\nok 1 a\n1..1\n", "line 3: second plan"},
	{"result after closing plan", "ok 1 a\n1..2\nok 2 b\n",
	 "line 3: result after the closing plan"},
	{"malformed plan", "1..x\n", "line 1: malformed plan"},
	{"control characters", "1..1\nok 1 a\x01\x02\n", "line 2: garbage"},
	{"version after the stream began", "1..1\nTAP version 13\nok 1 a\n",
	 "line 2: version line after"},
	{"other TAP version", "TAP version 14\n1..0\n", "line 1: unsupported"},
	{"no plan", "ok 1 a\n", "no plan"},
	{"empty plan with results", "ok 1 a\n1..0\n", "line 2: plan 1..0 after 1 result(s)"},
};

TEST(tap_reader, judges_streams)
{
	for (const auto &c : streams) {
		SCOPED_TRACE(c.what);
		tap_report r = read_text(c.text);
		if (!c.error) {
			// The streamed message is evaluated only when the check fails, so front() is not
			// called on an empty vector here.
			EXPECT_TRUE(r.errors.empty()) << r.errors.front();
		} else {
			// Has to be an ASSERT: the next check calls front(), which needs at least one error. A
			// failure here ends the test, so later rows do not run.
			ASSERT_FALSE(r.errors.empty());
			// Position 0 means the error begins with the expected text; the tail may differ, and
			// further errors are not looked at.
			EXPECT_EQ(0u, r.errors.front().find(c.error)) << r.errors.front();
		}
	}
}

// In the third result the "- " before the name is dropped and the comment splits into directive
// and reason. In the fourth, a comment that is no directive still becomes the reason, without its
// leading spaces, while the directive stays TAP_NONE.
TEST(tap_reader, reads_results_and_directives)
{
	tap_report r = read_text(
		"TAP version 13\n1..4\nok 1 a.b\nnot ok 2 a.c\nok 3 - d # SKIP no device\n"
		"ok 4 e #  slow\n");
	ASSERT_EQ(4u, r.results.size());
	EXPECT_EQ("a.b", r.results[0].name);
	EXPECT_FALSE(r.results[1].ok);
	EXPECT_TRUE(tap_result_failed(r.results[1]));
	EXPECT_EQ("d", r.results[2].name);
	EXPECT_EQ(TAP_SKIP, r.results[2].directive);
	EXPECT_EQ("no device", r.results[2].reason);
	EXPECT_EQ(TAP_NONE, r.results[3].directive);
	EXPECT_EQ("slow", r.results[3].reason);
}

// The line says "not ok", yet tap_result_failed answers false, so counting failures by the ok
// field alone would give another number.
TEST(tap_reader, todo_failure_does_not_count)
{
	tap_report r = read_text("1..1\nnot ok 1 a # TODO later\n");
	ASSERT_EQ(1u, r.results.size());
	EXPECT_FALSE(tap_result_failed(r.results[0]));
}

TEST(tap_reader, skip_reason_of_empty_plan)
{
	tap_report r = read_text("1..0 # SKIP Huge pages not available\n");
	// A plan of 0 is a real plan, so has_plan is what tells "1..0" from a stream that has no plan.
	EXPECT_TRUE(r.has_plan);
	EXPECT_EQ(0u, r.plan);
	EXPECT_EQ("Huge pages not available", r.plan_skip);
}

// A failure's check reports come before its result line; they must land
// with that result, not the next one.
TEST(tap_reader, diagnostics_belong_to_the_following_result)
{
	// The stderr line sits between stdout lines, and the expected diagnostics keep that arrival
	// order across both streams, with the leading "#" left in.
	std::vector<output_line> lines = {
		{OUT_STDOUT, "1..2"},
		{OUT_STDOUT, "#  RUN  f.a ..."},
		{OUT_STDERR, "# f:10:a:Expected 1 (1) == x (2)"},
		{OUT_STDOUT, "not ok 1 f.a"},
		{OUT_STDOUT, "ok 2 f.b"},
	};
	tap_report r = tap_read(lines);
	ASSERT_EQ(2u, r.results.size());
	EXPECT_EQ((std::vector<std::string> {"#  RUN  f.a ...",
					     "# f:10:a:Expected 1 (1) == x (2)"}),
		  r.results[0].diagnostics);
	EXPECT_TRUE(r.results[1].diagnostics.empty());
}

// Output without TAP is not an error to the reader; it just leaves saw_tap false. What that means
// is settled later with the exit status: the verdict tests expect a skip for this text under
// status 4, but a failure for "hello" under status 0.
TEST(tap_reader, nothing_is_no_tap)
{
	tap_report r = read_text("Unable to determine which device(s) to use, skipping test.\n");
	EXPECT_FALSE(r.saw_tap);
	EXPECT_TRUE(r.errors.empty());
}

} // namespace
