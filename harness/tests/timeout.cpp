// A test that outlives its timeout and leaves a sleeper that ignores
// SIGTERM behind in its process group.
#include <signal.h>
#include <unistd.h>

#include "harness.h"

FIXTURE(slow) {};
FIXTURE_SETUP(slow) {}
FIXTURE_TEARDOWN(slow) { tap_note("teardown ran\n"); }

TEST_F_TIMEOUT(slow, sleeps, 1)
{
	pid_t sleeper = fork();
	if (sleeper == 0) {
		signal(SIGTERM, SIG_IGN);
		for (;;)
			pause();
	}
	tap_note("sleeper %d in group %d\n", sleeper, getpgrp());
	sleep(30);
}

TEST(after_timeout) {}

HARNESS_MAIN
