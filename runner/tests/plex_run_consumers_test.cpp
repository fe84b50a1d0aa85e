// The runner's output read by the consumers CI systems use: prove,
// python3-tap, node's tap-parser, python3-junitparser, xmllint against a
// JUnit schema.
#include "plex_run_fixture.h"

namespace {

std::string consumer(const char *file)
{
	return std::string(PLEX_SOURCE_DIR) + "/runner/tests/" + file;
}

class consumers : public fake_suite {
protected:
	std::string tap;

	// The whole suite on the simulator, every program faked: a few fail
	// in their own ways, some skip, one is not built, the rest pass.
	run_result whole_suite()
	{
		// Drops everything up to and including "--" and execs the rest, so a program meant for the
		// simulator runs directly and its exit status comes through unchanged.
		add("vfio-sim", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
		for (const auto &name : split_lines(run({"--list"}).out)) {
			// A listed name can carry a variant or trailing text: "dma_engine_check@ioat" becomes
			// dma_engine_check, the file that is run. Without either, find_first_of gives npos and
			// the whole name stays.
			std::string program = name.substr(0, name.find_first_of("@ "));
			add(program, passing);
		}
		// From here on the passing scripts are overwritten, so these must come after the loop.
		add("inq_cmsg_check", failing);
		add("huge_map_check", skipping);
		add("write_hint_check", "printf '1..2\\nok 1 a\\n'\n");
		// The same failure under another name, s.x for f.a, so that a nested failure filed under
		// the wrong program shows.
		std::string other = failing;
		for (size_t at; (at = other.find("f.a")) != std::string::npos;)
			other.replace(at, 3, "s.x");
		add("sb_stat_check", other);
		// The loop above created this one; removing it makes the runner report it as not built.
		unlink((bin + "/tmpfile_owner_check").c_str());
		// Prints no TAP at all and is still expected to pass: the five failures counted below do
		// not include it.
		add("exec_identity_probe", "echo '[payload] native identity checks out'\n");
		run_result r = run({"--sim"});
		tap = dir + "/run.tap";
		spit(tap, r.out);
		return r;
	}
};

// The results of the whole run, in the words of each parser: every nested
// failure is filed under the program whose result line closes its block,
// and the failure's summary is read from its YAML block.
TEST_F(consumers, prove_python_tap_and_node_tap_parser_read_the_whole_run)
{
	run_result r = whole_suite();
	EXPECT_EQ(1, r.exit_code);
	// The count comes from the runner's own stream, so a longer suite needs no change here; the
	// lower bound catches a list that came back nearly empty, which would leave little to compare.
	size_t count = verdicts(r.out).size();
	ASSERT_GT(count, 20u);

	// --exec cat makes prove run "cat FILE" and parse the saved stream. Exit status 1 is expected
	// for the failures alone, so the missing "Parse errors" is what shows that the stream itself
	// was well formed.
	run_result prove = run_program({"/usr/bin/prove", "--exec", "cat", tap});
	EXPECT_EQ(1, prove.exit_code);
	EXPECT_NE(std::string::npos,
		  prove.out.find("Failed 5/" + std::to_string(count) + " subtests"))
		<< prove.out;
	EXPECT_NE(std::string::npos, prove.out.find("(less 1 skipped subtest: ")) << prove.out;
	EXPECT_EQ(std::string::npos, prove.out.find("Parse errors")) << prove.out;

	run_options in;
	in.input = r.out;
	run_result py = run_program({"/usr/bin/python3", consumer("tap_consumer.py")}, in);
	EXPECT_EQ(0, py.exit_code) << py.err;
	in.env = {"NODE_PATH=/usr/share/nodejs"};
	run_result node = run_program({"/usr/bin/node", consumer("tap_consumer.js")}, in);
	EXPECT_EQ(0, node.exit_code) << node.err;

	// Both scripts print in one format, so a single set of expectations holds for both. A line
	// with nested failures goes into two lists: failed without the nested part, nested without the
	// "test N not ok " in front.
	for (const auto *out : {&py.out, &node.out}) {
		std::vector<std::string> failed, nested, skipped;
		for (const auto &l : split_lines(*out)) {
			if (l.find(" not ok ") != std::string::npos)
				failed.push_back(l.substr(0, l.find(" | nested")));
			if (l.find("nested failures") != std::string::npos)
				nested.push_back(l.substr(l.find(" not ok ") + 8));
			// The prefix keeps out node's closing totals, which also contain " skip ".
			if (l.starts_with("test ") && l.find(" skip ") != std::string::npos)
				skipped.push_back(l);
		}
		// Looks up a program's test number in the runner's stream, since it depends on the suite's
		// order: "not ok 7 inq_cmsg_check" gives "7". An unknown name gives "?", which makes the
		// comparison below fail visibly.
		auto num = [&](const char *name) {
			for (const auto &v : verdicts(r.out))
				if (v.find(std::string(" ") + name) != std::string::npos)
					return v.substr(v.find("ok ") + 3,
							v.find(' ', v.find("ok ") + 3) -
								v.find("ok ") - 3);
			return std::string("?");
		};
		EXPECT_EQ(
			(std::vector<std::string> {
				"test " + num("inq_cmsg_check") +
					" not ok inq_cmsg_check | 1 of 2 failed: f.a",
				"test " + num("tmpfile_owner_check") +
					" not ok tmpfile_owner_check | not built: " + bin +
					"/tmpfile_owner_check is missing",
				"test " + num("write_hint_check") +
					" not ok write_hint_check | malformed TAP: planned 2 test(s) but ran 1",
				"test " + num("sb_stat_check") +
					" not ok sb_stat_check | 1 of 2 failed: s.x",
				// A script has no PT_INTERP to check.
				"test " + num("interp_redirect_stub") +
					" not ok interp_redirect_stub | PT_INTERP is \"(not a 64-bit ELF file)\", "
					"expected \"$ORIGIN/redirect_interp\""}),
			failed)
			<< *out;
		EXPECT_EQ((std::vector<std::string> {
				  "inq_cmsg_check | 1 of 2 failed: f.a | nested failures: f.a",
				  "sb_stat_check | 1 of 2 failed: s.x | nested failures: s.x"}),
			  nested)
			<< *out;
		ASSERT_EQ(1u, skipped.size()) << *out;
		EXPECT_NE(std::string::npos,
			  skipped[0].find(" skip huge_map_check # SKIP no huge pages here"));
	}
	// A skipped program counts as passed here: of 30 results with 5 failures, 25 pass and the 1
	// skip is among them.
	EXPECT_NE(std::string::npos, node.out.find("plan " + std::to_string(count) + " count " +
						   std::to_string(count) + " pass " +
						   std::to_string(count - 5) + " fail 5 skip 1\n"))
		<< node.out;
}

// A block that follows its result line files its failures under the
// wrong program; the parsers' reading shows it, which is what the test
// above relies on.
TEST_F(consumers, a_block_after_its_result_line_is_misfiled)
{
	std::string late = "TAP version 13\n1..2\nok 1 first\n# not ok 1 f.a\nnot ok 2 second\n";
	run_options in;
	in.input = late;
	run_result py = run_program({"/usr/bin/python3", consumer("tap_consumer.py")}, in);
	EXPECT_NE(std::string::npos, py.out.find("test 2 not ok second | nested failures: f.a"))
		<< py.out;
	in.env = {"NODE_PATH=/usr/share/nodejs"};
	in.input =
		"TAP version 13\n1..2\nok 1 first\n# TAP version 13\n# 1..1\n# not ok 1 f.a\nnot ok 2 second\n";
	run_result node = run_program({"/usr/bin/node", consumer("tap_consumer.js")}, in);
	EXPECT_NE(std::string::npos, node.out.find("test 2 not ok second | nested failures: f.a"))
		<< node.out;
	// The line ends right after the name, so nothing was filed under the first result.
	EXPECT_NE(std::string::npos, node.out.find("test 1 ok first\n")) << node.out;
}

TEST_F(consumers, everything_passing_or_skipped_is_a_success_for_prove)
{
	add("peek_cursor_check", passing);
	// Ends with exit status 4 after a plan of 1..0, which the runner is to count as a skip and not
	// as a failure.
	add("huge_map_check", skipping);
	run_result r = run({"peek_cursor_check", "huge_map_check"});
	EXPECT_EQ(0, r.exit_code);
	tap = dir + "/run.tap";
	spit(tap, r.out);
	run_result prove = run_program({"/usr/bin/prove", "--exec", "cat", tap});
	EXPECT_EQ(0, prove.exit_code) << prove.out;
	EXPECT_NE(std::string::npos, prove.out.find("All tests successful.")) << prove.out;
}

std::string schema()
{
	return std::string(PLEX_SOURCE_DIR) + "/runner/tests/data/jenkins-junit.xsd";
}

TEST_F(consumers, junit_is_schema_valid_and_read_by_junitparser)
{
	add("peek_cursor_check", passing);
	add("inq_cmsg_check", failing);
	add("huge_map_check", "printf '1..2\\nok 1 map # SKIP no 1G pages\\nok 2 remap\\n'\n");
	add("write_hint_check", "printf '1..2\\nok 1 a\\n\\001\\n'\n");
	add("splice_csum_check", "printf '1..3\\nok 1 a\\n'\nkill -ABRT $$\n");
	add("reset_on_close_check",
	    "printf '1..2\\nok 1 a\\n#  RUN b ...\\n'\nwhile :; do sleep 0.1; done\n");
	add("sb_stat_check", "printf '1..4\\nok 1 a # XFAIL known bug\\nok 2 b # XPASS fixed\\n"
			     "not ok 3 c # TODO later\\nok 4 d\\n'\n");
	add("tmpfile_owner_check",
	    "printf '1..1\\n# caf\\303\\251 \\377\\376 & <tag>\\nnot ok 1 \\303\\251t\\303\\251\\n'\nexit 1\n");
	std::string xml = dir + "/run.xml";
	run_result r = run({"--timeout", "1", "--junit", xml, "peek_cursor_check", "inq_cmsg_check",
			    "reset_on_close_check", "splice_csum_check", "huge_map_check",
			    "huge_sysv_check", "tmpfile_owner_check", "write_hint_check",
			    "sb_stat_check"});
	EXPECT_EQ(1, r.exit_code);

	run_result lint = run_program({"/usr/bin/xmllint", "--noout", "--schema", schema(), xml});
	EXPECT_EQ(0, lint.exit_code) << lint.err << slurp(xml);

	run_result py = run_program({"/usr/bin/python3", consumer("junit_consumer.py"), xml});
	EXPECT_EQ(0, py.exit_code) << py.err << slurp(xml);
	EXPECT_EQ(
		"suite peek_cursor_check tests=2 failures=0 errors=0 skipped=0\n"
		"peek_cursor_check | f.a | pass | \n"
		"peek_cursor_check | f.b | pass | \n"
		"suite inq_cmsg_check tests=2 failures=1 errors=0 skipped=0\n"
		"inq_cmsg_check | f.a | fail | fake:12:a:Expected 0 (0) == r (1)\n"
		"inq_cmsg_check | f.b | pass | \n"
		"suite reset_on_close_check tests=3 failures=0 errors=2 skipped=0\n"
		"reset_on_close_check | a | pass | \n"
		"reset_on_close_check | test 2 | error | not run: program ended early\n"
		"reset_on_close_check | reset_on_close_check | error | timed out after 1 s; process group killed\n"
		"suite splice_csum_check tests=4 failures=0 errors=3 skipped=0\n"
		"splice_csum_check | a | pass | \n"
		"splice_csum_check | test 2 | error | not run: program ended early\n"
		"splice_csum_check | test 3 | error | not run: program ended early\n"
		"splice_csum_check | splice_csum_check | error | killed by signal 6 (SIGABRT)\n"
		"suite huge_map_check tests=2 failures=0 errors=0 skipped=1\n"
		"huge_map_check | map | skip | no 1G pages\n"
		"huge_map_check | remap | pass | \n"
		"suite huge_sysv_check tests=1 failures=1 errors=0 skipped=0\n"
		"huge_sysv_check | huge_sysv_check | fail | not built: " +
			bin +
			"/huge_sysv_check is missing\n"
			"suite tmpfile_owner_check tests=1 failures=1 errors=0 skipped=0\n"
			"tmpfile_owner_check | \u00e9t\u00e9 | fail | not ok\n"
			"suite write_hint_check tests=1 failures=1 errors=0 skipped=0\n"
			"write_hint_check | write_hint_check | fail | malformed TAP: line 3: garbage (control characters)\n"
			"suite sb_stat_check tests=4 failures=0 errors=0 skipped=2\n"
			"sb_stat_check | a | skip | expected failure: known bug\n"
			"sb_stat_check | b | pass | \n"
			"sb_stat_check | c | skip | TODO: later\n"
			"sb_stat_check | d | pass | \n",
		py.out);
	std::string text = slurp(xml);
	// The failure carries the check report that explains it; what is not
	// UTF-8 or could act on a terminal is shown as \xNN.
	EXPECT_NE(
		std::string::npos,
		text.find(
			"<failure message=\"fake:12:a:Expected 0 (0) == r (1)\">#  RUN f.a ...\n# "
			"fake:12:a:Expected 0 (0) == r (1)\n</failure>"))
		<< text;
	EXPECT_NE(std::string::npos, text.find("# caf\u00e9 \\xff\\xfe &amp; &lt;tag&gt;\n"))
		<< text;
	EXPECT_NE(std::string::npos, text.find("XPASS: unexpected pass: fixed")) << text;
	for (const char *p :
	     {"suite_version", "kernel_release", "kernel_version", "kernel_cmdline", "architecture",
	      "cpu_model", "cpus", "memory", "distribution", "vfio"})
		EXPECT_NE(std::string::npos,
			  text.find(std::string("<property name=\"") + p + "\" value=\""))
			<< p;
	EXPECT_NE(std::string::npos, text.find(" timestamp=\"20")) << text;
	EXPECT_NE(std::string::npos, text.find(" hostname=\"")) << text;
}

// The schema is strict where Jenkins is: it refuses what Jenkins refuses.
TEST_F(consumers, the_schema_refuses_skipped_on_testsuites)
{
	std::string xml = dir + "/bad.xml";
	spit(xml,
	     "<?xml version=\"1.0\"?>\n<testsuites tests=\"1\" skipped=\"1\">\n"
	     "<testsuite name=\"a\" tests=\"1\"><testcase name=\"b\"/></testsuite>\n</testsuites>\n");
	// An unreadable schema would also give a nonzero status; the test above, which needs 0 from
	// the same schema, rules that out.
	run_result lint = run_program({"/usr/bin/xmllint", "--noout", "--schema", schema(), xml});
	EXPECT_NE(0, lint.exit_code) << lint.err;
}

// Each test's time runs from its RUN line (or the result before it) to its
// result line; together they make up about the program's wall time.
TEST_F(consumers, junit_times_each_test)
{
	// Planned times: RUN f.a at 0 and its result at 0.5, RUN f.b at 0.7 and its result at 1.6, f.c
	// at 2.3 without a RUN line and so measured from 1.6. That gives 0.5, 0.9 and 0.7 seconds.
	add("peek_cursor_check", "printf '1..3\\n#  RUN f.a ...\\n'; sleep 0.5\n"
				 "printf 'ok 1 f.a\\n'; sleep 0.2\n"
				 "printf '#  RUN f.b ...\\n'; sleep 0.9\n"
				 "printf 'ok 2 f.b\\n'; sleep 0.7\n"
				 "printf 'ok 3 f.c\\n'\n");
	std::string xml = dir + "/run.xml";
	run_result r = run({"--junit", xml, "peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code);
	run_result py = run_program(
		{"/usr/bin/python3", consumer("junit_consumer.py"), "--times", xml});
	ASSERT_EQ(0, py.exit_code) << py.err;
	std::vector<std::string> lines = split_lines(py.out);
	ASSERT_EQ(4u, lines.size()) << py.out;
	auto seconds = [](const std::string &l) {
		return atof(l.substr(l.find_last_of("= ") + 1).c_str());
	};
	double suite = seconds(lines[0]), a = seconds(lines[1]), b = seconds(lines[2]),
	       c = seconds(lines[3]);
	// Wide margins: a loaded machine delays the runner's reads.
	EXPECT_NEAR(0.5, a, 0.25) << py.out;
	EXPECT_NEAR(0.9, b, 0.25) << py.out;
	EXPECT_NEAR(0.7, c, 0.25) << py.out;
	EXPECT_LE(a + b + c, suite + 0.01) << py.out;
	// The tests add up to 2.1 of about 2.3 seconds, so the margin of 1 leaves 0.8 for starting,
	// ending and delays.
	EXPECT_GE(a + b + c, suite - 1) << py.out; // the gap after f.a belongs to no test
}

// Jenkins splits a classname at its last dot into package and class: a
// run on a device keeps its whole name.
TEST_F(consumers, junit_classnames_keep_the_device_whole)
{
	add("ioas_bind_check", passing);
	std::string xml = dir + "/run.xml";
	run_result r = run({"--junit", xml, "--device", "0000:3b:00.0", "--device", "0000:3b:00.1",
			    "ioas_bind_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	std::string text = slurp(xml);
	EXPECT_NE(std::string::npos,
		  text.find("<testcase classname=\"ioas_bind_check@0000:3b:00_1\" name=\"f.a\""))
		<< text;
	EXPECT_NE(std::string::npos, text.find("<testsuite name=\"ioas_bind_check@0000:3b:00.1\""))
		<< text;
	run_result lint = run_program({"/usr/bin/xmllint", "--noout", "--schema", schema(), xml});
	EXPECT_EQ(0, lint.exit_code) << lint.err;
}

} // namespace
