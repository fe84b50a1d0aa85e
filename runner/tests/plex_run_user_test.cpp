// Programs that are not the suite's: a third party's harness program and
// a TAP script of the user's, run with the suite's time limits, isolation
// and reports, named by path or in a catalogue file.
#include "plex_run_fixture.h"

#include <regex>

namespace {

std::string source(const char *file)
{
	return std::string(PLEX_SOURCE_DIR) + "/runner/tests/" + file;
}

class user_programs : public fake_suite {
protected:
	std::string catalogue(const std::string &lines)
	{
		std::string path = dir + "/mine.catalogue";
		spit(path, lines);
		return path;
	}

	// A script of the user's, outside the suite's directory.
	std::string script(const std::string &name, const std::string &body)
	{
		std::string path = dir + "/" + name;
		spit(path, "#!/bin/sh\n" + body);
		EXPECT_EQ(0, chmod(path.c_str(), 0755));
		return path;
	}
};

// The third party's program hangs in its third test and is killed at the
// time limit its catalogue line gives (long enough for its first two tests
// on a loaded machine); the script crashes after its first result. Both
// are failures, in TAP and in JUnit, which the consumers read.
TEST_F(user_programs, a_hang_and_a_crash_are_failures_in_tap_and_junit)
{
	std::string cat = catalogue("# the tests of another project\n"
				    "name=theirs path=" THIRD_PARTY_TESTS
				    " group=theirs timeout=8 tap=harness\n");
	std::string crash = script("crashing.sh", "printf 'TAP version 13\\n1..2\\nok 1 a\\n'\n"
						  "kill -SEGV $$\n");
	std::string xml = dir + "/run.xml";
	run_result r = run({"--catalogue-file", cat, "--junit", xml, "theirs", crash}, 120);
	EXPECT_EQ(1, r.exit_code) << r.err;
	EXPECT_EQ((std::vector<std::string> {
			  "not ok 1 theirs # timed out after 8 s; process group killed",
			  "not ok 2 crashing.sh # killed by signal 11 (SIGSEGV)",
		  }),
		  verdicts(r.out))
		<< r.out;
	// The harness's own verdict on the crashing test is passed on.
	EXPECT_NE(std::string::npos, r.out.find("\n# ok 1 global.passes\n")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("\n# not ok 2 global.crashes\n")) << r.out;

	run_result lint = run_program(
		{"/usr/bin/xmllint", "--noout", "--schema", source("data/jenkins-junit.xsd"), xml});
	EXPECT_EQ(0, lint.exit_code) << lint.err << slurp(xml);
	run_result py = run_program({"/usr/bin/python3", source("junit_consumer.py"), xml});
	EXPECT_EQ(0, py.exit_code) << py.err;
	EXPECT_EQ("suite theirs tests=4 failures=1 errors=2 skipped=0\n"
		  "theirs | global.passes | pass | \n"
		  "theirs | global.crashes | fail | not ok\n"
		  "theirs | test 3 | error | not run: program ended early\n"
		  "theirs | theirs | error | timed out after 8 s; process group killed\n"
		  "suite crashing.sh tests=3 failures=0 errors=2 skipped=0\n"
		  "crashing.sh | a | pass | \n"
		  "crashing.sh | test 2 | error | not run: program ended early\n"
		  "crashing.sh | crashing.sh | error | killed by signal 11 (SIGSEGV)\n",
		  py.out)
		<< slurp(xml);
}

// A path runs as plain TAP in group "user", with the default time limit;
// a catalogue line names what the program touches, which --list and
// --catalogue show as for the suite's own.
TEST_F(user_programs, are_listed_with_their_group_and_what_they_touch)
{
	std::string mine = script("mine.sh", passing);
	std::string cat = catalogue("name=pools path=mine.sh touches=hugetlb,/tmp/pools.sock\n"
				    "\n"
				    "name=tracer path=./mine.sh group=net touches=tracefs,sysv\n");
	run_result r = run({"--catalogue-file", cat, "--list", mine, "pools", "net"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("peek_cursor_check net -\n"
		  "inq_cmsg_check net -\n"
		  "reset_on_close_check net /tmp/af_reset_on_close_check.sock\n"
		  "splice_csum_check net -\n"
		  "pools user hugetlb,/tmp/pools.sock\n"
		  "tracer net sysv,tracefs\n"
		  "mine.sh user -\n",
		  r.out);
	r = run({"--catalogue-file", cat, "--catalogue", "pools"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ(2u, split_lines(r.out).size()) << r.out;
	EXPECT_NE(std::string::npos,
		  r.out.find("\npools\tuser\t" + mine +
			     "\thugetlb,/tmp/pools.sock\t1\t768\t-\t0\t0\t-\ttap\n"))
		<< r.out;

	// Left out by its name as the suite's are.
	r = run({"--catalogue-file", cat, "--list", "--exclude", "mine.sh", "--exclude", "net",
		 mine, "pools", "net"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("pools user hugetlb,/tmp/pools.sock\n", r.out);

	r = run({mine});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ(std::vector<std::string> {"ok 1 mine.sh"}, verdicts(r.out)) << r.out;
}

// Two programs touching the same pools never run at the same time, the
// user's as the suite's.
TEST_F(user_programs, share_state_with_the_suites_programs_one_at_a_time)
{
	add_timed("huge_map_check");
	std::string cat = catalogue("name=pools path=" + dir +
				    "/bin/huge_map_check touches=hugetlb\n");
	run_result r = run({"--catalogue-file", cat, "-j", "4", "huge_map_check", "pools"});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	std::vector<std::string> log = split_lines(slurp(dir + "/log"));
	ASSERT_EQ(4u, log.size());
	for (size_t i = 0; i < log.size(); i++)
		EXPECT_NE(std::string::npos, log[i].find(i % 2 ? " end " : " start ")) << log[i];
}

// What it leaves running is killed and named, and a taint while it ran
// fails it; one that touches a device gets the run's, here the
// simulator's.
TEST_F(user_programs, are_held_to_what_the_suites_are)
{
	std::string taint = dir + "/taint";
	spit(taint, "0\n");
	health_sources = {"--kernel-log", "/dev/null", "--kernel-taint", taint};
	std::string messy = script("messy.sh", "echo 512 >" + taint + "\nsleep 30 &\n" + passing);
	run_result r = run({messy});
	EXPECT_EQ(1, r.exit_code);
	std::vector<std::string> v = verdicts(r.out);
	ASSERT_EQ(1u, v.size()) << r.out;
	EXPECT_TRUE(
		std::regex_search(v[0], std::regex("^not ok 1 messy.sh # left 1 process\\(es\\) "
						   "running after it ended: sleep\\[[0-9]+\\]; "
						   "killed; kernel tainted: 0x0 before, 0x200 "
						   "\\(W\\) after$")))
		<< v[0];

	add("vfio-sim", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
	script("dev.sh", "echo \"# given: $*\"\n" + std::string(passing));
	std::string cat = catalogue("name=dev path=dev.sh touches=device\n");
	health_sources = {"--kernel-log", "/dev/null", "--kernel-taint", "/dev/null"};
	r = run({"--catalogue-file", cat, "--sim", "dev"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("\n# # given: 0000:00:04.0\n")) << r.out;
	EXPECT_EQ(std::vector<std::string> {"ok 1 dev"}, verdicts(r.out)) << r.out;
}

struct refusal {
	const char *catalogue; // nullptr: the path is given on the command line
	const char *message;   // after "plex-run: "
};

// What cannot be taken is refused before anything runs, named.
TEST_F(user_programs, names_that_clash_and_bad_lines_are_usage_errors)
{
	std::string ok = script("ok.sh", passing);
	mkdir((dir + "/x").c_str(), 0755);
	script("x/inq_cmsg_check", passing);
	script("x/net", passing);
	spit(dir + "/plain.txt", "");
	const refusal cases[] = {
		{nullptr, "DIR/x/inq_cmsg_check: \"inq_cmsg_check\" is a program of the suite's; "
			  "name it otherwise"},
		{nullptr, "DIR/x/net: \"net\" is a group of the suite's; name it otherwise"},
		{nullptr, "DIR/plain.txt is not executable"},
		{nullptr, "DIR/none: No such file or directory"},
		{"name=a@b path=ok.sh\n",
		 "--catalogue-file DIR/mine.catalogue:1: \"a@b\" is no name for a program "
		 "(letters, digits, _ - . + only)"},
		{"# mine\nname=mine path=ok.sh\nname=mine path=ok.sh\n",
		 "--catalogue-file DIR/mine.catalogue:3: \"mine\" is named twice"},
		{"name=peek_cursor_check path=ok.sh\n",
		 "--catalogue-file DIR/mine.catalogue:1: \"peek_cursor_check\" is a program of the "
		 "suite's; name it otherwise"},
		{"name=a path=ok.sh group=huge_map_check\n",
		 "--catalogue-file DIR/mine.catalogue:1: group \"huge_map_check\" is the name of a "
		 "program"},
		{"name=a path=ok.sh timeout=0\n",
		 "--catalogue-file DIR/mine.catalogue:1: timeout wants a positive number of seconds, "
		 "not \"0\""},
		{"name=a path=ok.sh touches=pci\n",
		 "--catalogue-file DIR/mine.catalogue:1: touches: \"pci\" is none of hugetlb, sysv, "
		 "tracefs, device, /tmp/PATH"},
		{"name=a path=ok.sh tap=json\n",
		 "--catalogue-file DIR/mine.catalogue:1: tap is plain or harness, not \"json\""},
		{"name=a path=ok.sh colour=red\n",
		 "--catalogue-file DIR/mine.catalogue:1: unknown key \"colour\" (name, path, group, "
		 "timeout, touches, tap)"},
		{"name=a\n", "--catalogue-file DIR/mine.catalogue:1: name= and path= are needed"},
		{"name=a path=plain.txt\n",
		 "--catalogue-file DIR/mine.catalogue:1: DIR/plain.txt is not executable"},
		{"name=a path=ok.sh bare\n",
		 "--catalogue-file DIR/mine.catalogue:1: \"bare\" is no KEY=VALUE"},
	};
	for (const auto &c : cases) {
		std::string expected = "plex-run: " + std::string(c.message) + "\n";
		for (size_t at; (at = expected.find("DIR")) != std::string::npos;)
			expected.replace(at, 3, dir);
		run_result r;
		if (c.catalogue) {
			r = run({"--catalogue-file", catalogue(c.catalogue), "--list"});
		} else {
			std::string path = expected.substr(10,
							   expected.find_first_of(": ", 10) - 10);
			r = run({"--list", path});
		}
		EXPECT_EQ(2, r.exit_code) << c.message;
		EXPECT_EQ(expected, r.err);
		EXPECT_EQ("", r.out);
	}
	run_result r = run({"--vm", ok});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_EQ("plex-run: --vm runs the suite's own programs only\n", r.err);
}

} // namespace
