// run_program: a program that writes without end is stopped once a stream
// passes what a run keeps, its group killed, instead of taking the
// machine's memory into the test.
#include <signal.h>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

TEST(run_program, a_runaway_writer_is_stopped_at_the_cap)
{
	for (const char *to : {"", " >&2"}) {
		run_result r = run_program({"/bin/sh", "-c", std::string("exec yes") + to},
					   {.timeout_s = 120});
		EXPECT_TRUE(r.output_overflowed) << to;
		EXPECT_FALSE(r.timed_out) << to;
		EXPECT_EQ(SIGKILL, r.signal) << to;
		EXPECT_LE(r.out.size() + r.err.size(), (256u << 20) + 4096) << to;
		EXPECT_NE(std::string::npos, r.err.find("run_program: output over 256 MiB")) << to;
	}
	run_result plain = run_program({"/bin/sh", "-c", "head -c 1000000 /dev/zero"});
	EXPECT_FALSE(plain.output_overflowed);
	EXPECT_EQ(1000000u, plain.out.size());
}

} // namespace
