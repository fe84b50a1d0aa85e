// The results file's records, as scripts read them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "catalogue.h"
#include "results.h"
#include "testsupport/run.h"

namespace {

std::string records(const char *program, int status, const std::string &text)
{
	program_run run {};
	run.name = program;
	run.entry = catalogue_find(program);
	run.wait_status = status << 8;
	run.timeout_s = 300;
	for (auto &l : split_lines(text))
		run.lines.push_back({OUT_STDOUT, l});
	verdict v = judge(run);
	char *buf = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&buf, &size);
	results_program(f, 7, run, v);
	fclose(f);
	std::string out(buf, size);
	free(buf);
	return out;
}

TEST(results, a_record_per_test_in_the_order_printed_then_the_program)
{
	EXPECT_EQ("test\tpeek_cursor_check\t1\tp.a\tpass\t\n"
		  "test\tpeek_cursor_check\t2\tp.b\tfail\t\n"
		  "test\tpeek_cursor_check\t3\tp.c\tskip\tno SO_PEEK_OFF\n"
		  "test\tpeek_cursor_check\t4\tp.d\txfail\tstream only\n"
		  "test\tpeek_cursor_check\t5\tp.e\ttodo\tnot yet\n"
		  "test\tpeek_cursor_check\t6\tp.f\txpass\tfixed\n"
		  "program\tpeek_cursor_check\t7\tfail\t1 of 6 failed: p.b\n",
		  records("peek_cursor_check", 1,
			  "TAP version 13\n1..6\nok 1 p.a\nnot ok 2 p.b\n"
			  "ok 3 p.c # SKIP no SO_PEEK_OFF\nok 4 p.d # XFAIL stream only\n"
			  "not ok 5 p.e # TODO not yet\nok 6 p.f # XPASS fixed\n"));
}

// A test begun and never ended (the program was killed in it), a
// whole-program skip and a tab in a name.
TEST(results, what_was_in_flight_a_plan_skip_and_tabs)
{
	EXPECT_EQ(
		"test\tpeek_cursor_check\t1\tp.a\tpass\t\n"
		"running\tpeek_cursor_check\tp.slow\n"
		"program\tpeek_cursor_check\t7\tfail\tmalformed TAP: planned 2 test(s) but ran 1\n",
		records("peek_cursor_check", 1,
			"TAP version 13\n1..2\nok 1 p.a\n#  RUN           p.slow ...\n"));
	EXPECT_EQ("program\thuge_map_check\t7\tskip\tno huge pages here\n",
		  records("huge_map_check", 4, "TAP version 13\n1..0 # SKIP no huge pages here\n"));
	EXPECT_EQ(
		"test\tpeek_cursor_check\t1\tp a\tpass\t\nprogram\tpeek_cursor_check\t7\tpass\t\n",
		records("peek_cursor_check", 0, "1..1\nok 1 p\ta\n"));
}

TEST(results, measured_times_by_the_test_then_running)
{
	EXPECT_EQ("measure\tparallel_open_timing\t\tsetup_time\t0.1\tseconds\n"
		  "measure\tparallel_open_timing\tt.one\twall_time\t2\tseconds\n"
		  "test\tparallel_open_timing\t1\tt.one\tpass\t\n"
		  "measure\tparallel_open_timing\t\tlate\t3.5\tseconds\n"
		  "program\tparallel_open_timing\t7\tpass\t\n",
		  records("parallel_open_timing", 0,
			  "Setup time: 0.1s\nTAP version 13\n1..1\n#  RUN           t.one ...\n"
			  "Wall time: 2s\nok 1 t.one\nlate: 3.5s\n"));
	struct row {
		const char *line;
		const char *label; // nullptr: no measurement
		const char *value;
	};
	const row rows[] = {
		{"Min init time (per device): 0.004000000s", "min_init_time_per_device",
		 "0.004000000"},
		{"a_ b: 1s", "a__b", "1"},
		{"Wall time: 0.5", nullptr, nullptr},
		{"Wall time: .5s", nullptr, nullptr},
		{"Wall time: 5.s", nullptr, nullptr},
		{"Wall time: 5s extra", nullptr, nullptr},
		{"# Wall time: 5s", nullptr, nullptr},
		{"9 lives: 5s", nullptr, nullptr},
		{"key:value: 5s", nullptr, nullptr},
	};
	for (const auto &r : rows) {
		std::string label, value;
		bool is = results_measurement(r.line, label, value);
		EXPECT_EQ(r.label != nullptr, is) << r.line;
		if (is && r.label) {
			EXPECT_EQ(r.label, label) << r.line;
			EXPECT_EQ(r.value, value) << r.line;
		}
	}
}

} // namespace
