// Reading one program's TAP back: its plan, its results with the lines
// that led up to each, and everything that makes the stream untrustworthy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum output_stream { OUT_STDOUT = 1, OUT_STDERR = 2 };

struct output_line {
	output_stream stream;
	std::string text;
	double t = 0; // when it arrived, in seconds since the program started
};

enum tap_directive { TAP_NONE, TAP_SKIP, TAP_TODO, TAP_XFAIL, TAP_XPASS };

struct tap_result {
	unsigned number;
	bool ok;
	tap_directive directive;
	std::string name;   // the description, without number and directive
	std::string reason; // what follows the directive or the bare "#"
	// Lines of either stream between the previous result and this one:
	// the check reports that explain a failure come before its line.
	std::vector<std::string> diagnostics;
	// How long the test took: from its "RUN" line (or the previous
	// result, or the program's start) to its result line.
	double seconds;
};

struct tap_report {
	bool saw_tap; // any version, plan, result or bail-out line
	bool has_plan;
	unsigned plan;
	std::string plan_skip; // reason of "1..0 # SKIP reason"
	bool bailed_out;
	std::string bail_reason;
	std::vector<tap_result> results;
	std::vector<std::string> errors; // empty when the stream is well formed
	// Lines of either stream after the last result.
	std::vector<std::string> trailing;
	// The test announced by a "RUN" line after the last result: the one
	// in flight when the output ended, or empty.
	std::string unfinished;
};

// The test a harness "#  RUN           NAME ..." line announces, or empty.
std::string tap_run_line_test(std::string_view line);

tap_report tap_read(const std::vector<output_line> &lines);

// A result that counts as failed: not ok and not marked TODO.
bool tap_result_failed(const tap_result &r);
