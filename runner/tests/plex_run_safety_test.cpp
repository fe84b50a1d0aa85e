// The runner against programs that misbehave: ones that outlive it, leave
// processes behind, flood it, cannot be killed or print garbage.
#include "plex_run_fixture.h"

#include <sys/resource.h>
#include <sys/syscall.h>

namespace {

// A program that sees its runner die by SIGKILL gets SIGTERM, so that its
// own restoration runs: nothing of the run is left running.
TEST_F(fake_suite, programs_end_with_a_killed_runner)
{
	add("peek_cursor_check", "trap 'echo term >" + dir +
					 "/got; kill $! 2>/dev/null; exit 0' TERM\n"
					 "sleep 30 &\n"
					 "echo $! >" +
					 dir +
					 "/sleeper\n"
					 "kill -KILL $PPID\n"
					 "wait\n");
	run_result r = run({"peek_cursor_check"}, 30);
	EXPECT_EQ(SIGKILL, r.signal);
	for (int i = 0; i < 100 && access((dir + "/got").c_str(), F_OK); i++)
		usleep(20000);
	EXPECT_EQ("term\n", slurp(dir + "/got")) << "the program never got SIGTERM";
	pid_t sleeper = atoi(slurp(dir + "/sleeper").c_str());
	ASSERT_GT(sleeper, 0);
	EXPECT_TRUE(dead(sleeper));
}

// SIGQUIT (Ctrl-\) stops the run as SIGINT does: the running program gets
// SIGTERM, nothing else starts, the stream says why it ends.
TEST_F(fake_suite, sigquit_stops_the_run_like_sigint)
{
	for (int sig : {SIGINT, SIGQUIT}) {
		SCOPED_TRACE(sig);
		unlink((dir + "/got").c_str());
		unlink((dir + "/second").c_str());
		add("peek_cursor_check", "trap 'echo term >" + dir +
						 "/got; exit 1' TERM\n"
						 "printf '1..1\\n'\n"
						 "kill -" +
						 std::to_string(sig) +
						 " $PPID\n"
						 "while :; do sleep 0.1; done\n");
		add("inq_cmsg_check", "touch " + dir + "/second\n" + passing);
		run_result r = run({"--jobs", "1", "peek_cursor_check", "inq_cmsg_check"}, 30);
		EXPECT_EQ(1, r.exit_code);
		EXPECT_EQ("term\n", slurp(dir + "/got"));
		EXPECT_NE(0, access((dir + "/second").c_str(), F_OK))
			<< "a program started after the signal";
		EXPECT_NE(std::string::npos, r.out.find("\nBail out! interrupted by signal " +
							std::to_string(sig) + "\n"))
			<< r.out;
		EXPECT_EQ((std::vector<std::string> {
				  "not ok 1 peek_cursor_check # stopped: the run was interrupted"}),
			  verdicts(r.out));
	}
}

// A process that made a session of its own is still the program's: it is
// killed and the program's result says so.
TEST_F(fake_suite, an_escapee_is_killed_and_reported)
{
	add("peek_cursor_check", "setsid -f sh -c 'echo $$ >" + dir +
					 "/escapee; exec sleep 60' </dev/null >/dev/null 2>&1\n"
					 "while [ ! -s " +
					 dir + "/escapee ]; do sleep 0.05; done\n" + passing);
	add("inq_cmsg_check", passing);
	run_result r = run({"peek_cursor_check", "inq_cmsg_check"}, 30);
	EXPECT_EQ(1, r.exit_code);
	pid_t escapee = atoi(slurp(dir + "/escapee").c_str());
	ASSERT_GT(escapee, 0);
	EXPECT_TRUE(dead(escapee));
	EXPECT_EQ((std::vector<std::string> {
			  "not ok 1 peek_cursor_check # left 1 process(es) running "
			  "after it ended: sleep[" +
				  std::to_string(escapee) + "]; killed",
			  "ok 2 inq_cmsg_check"}),
		  verdicts(r.out));
}

// However much comes first, a result line is kept and judged; the output
// kept stays within its bound, and so does the runner's memory.
TEST_F(fake_suite, floods_keep_every_result_line_within_bounded_memory)
{
	struct {
		const char *program;
		const char *flood;
	} cases[] = {
		// 100 MB on one line, then the TAP.
		{"peek_cursor_check", "head -c 100000000 /dev/zero | tr '\\0' x; echo"},
		// 16 MiB of empty lines.
		{"inq_cmsg_check", "head -c 16777216 /dev/zero | tr '\\0' '\\n'"},
		// 100 MB of ordinary lines.
		{"splice_csum_check",
		 "yes '# chatter chatter chatter chatter chatter' | head -c 100000000"},
	};
	std::vector<std::string> names;
	for (const auto &c : cases) {
		add(c.program, std::string(c.flood) + "\n" + passing);
		names.push_back(c.program);
	}
	run_result r = run(names, 120);
	EXPECT_EQ(0, r.exit_code) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
	EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check", "ok 2 inq_cmsg_check",
					     "ok 3 splice_csum_check"}),
		  verdicts(r.out));
	EXPECT_LT(r.out.size(), 3 * 9u << 20) << "more output relayed than kept";
	EXPECT_NE(std::string::npos, r.out.find("# plex-run: 1 line(s) cut at 65536 bytes\n"));
	struct rusage ru;
	ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &ru));
	// About 16 MiB kept per program, held twice while it is judged.
	EXPECT_LT(ru.ru_maxrss, 128 * 1024) << "plex-run's peak memory in KiB";
}

// A program that SIGKILL cannot reach (here: the runner's kill() is made
// to fail for SIGKILL) is given up on after a bounded time, and the run
// ends with a clear verdict.
TEST_F(fake_suite, an_unkillable_program_is_given_up_on)
{
	add("peek_cursor_check", "trap '' TERM\n"
				 "echo $$ >" +
					 dir +
					 "/pid\n"
					 "printf '1..1\\n'\n"
					 "while :; do sleep 0.1; done\n");
	add("inq_cmsg_check", passing);
	std::vector<std::string> argv = {plex_bin("syscall-fault"),
					 "--fail",
					 std::to_string(SYS_kill) +
						 ":1=" + std::to_string(SIGKILL) + "=1",
					 "--",
					 plex_bin("plex-run"),
					 "--bin",
					 bin,
					 "--no-progress",
					 "--kernel-log",
					 "/dev/null",
					 "--kernel-taint",
					 "/dev/null",
					 "--timeout",
					 "1",
					 "peek_cursor_check",
					 "inq_cmsg_check"};
	run_options opt;
	opt.timeout_s = 60;
	opt.unset = {"VFIO_SELFTESTS_BDF"};
	run_result r = run_program(argv, opt);
	pid_t pid = atoi(slurp(dir + "/pid").c_str());
	if (pid > 0)
		kill(pid, SIGKILL);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(1, r.exit_code);
	std::vector<std::string> v = verdicts(r.out);
	ASSERT_EQ(2u, v.size()) << r.out;
	EXPECT_TRUE(v[0].starts_with("not ok 1 peek_cursor_check # still alive ")) << v[0];
	EXPECT_NE(std::string::npos,
		  v[0].find(" s after SIGKILL (stuck in the kernel?); given up on"))
		<< v[0];
	EXPECT_EQ("ok 2 inq_cmsg_check", v[1]);
}

// What a program prints cannot act on the terminal or the consumer of the
// runner's output: control characters and broken UTF-8 are shown as \xNN.
TEST_F(fake_suite, control_characters_are_neutralised_in_what_is_relayed)
{
	add("peek_cursor_check",
	    "printf 'TAP version 13\\n1..1\\n# \\033[2J\\033]0;owned\\007 \\302\\233 \\377 tab\\there\\r\\nok 1 a\\n'\n");
	add("inq_cmsg_check", "printf '\\033[31mno device\\n'\nexit 4\n");
	run_result r = run({"peek_cursor_check", "inq_cmsg_check"});
	EXPECT_NE(std::string::npos,
		  r.out.find("\n# # \\x1b[2J\\x1b]0;owned\\x07 \\xc2\\x9b \\xff tab\there\\x0d\n"))
		<< r.out;
	EXPECT_NE(std::string::npos, r.out.find("ok 2 inq_cmsg_check # SKIP \\x1b[31mno device\n"))
		<< r.out;
	for (unsigned char c : r.out)
		EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "byte " << (int)c << " relayed";
}

} // namespace
