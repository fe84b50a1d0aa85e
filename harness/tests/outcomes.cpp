// Tests that end in every way the runner tells apart.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

// The bodies below end by returning, failing a check, raising a signal, skipping, or leaving
// through _exit with a chosen status. leave_with serves the status cases: it stores an optional
// reason in the results record, then exits at once. Many of these tests are written to fail or
// skip, so failures are normal here.
static int minus_one(void)
{
	return -1;
}

static void leave_with(harness_test *test, const char *reason, int status)
{
	// A null reason leaves the record untouched. The copy must come first, as nothing in this
	// process runs after _exit.
	if (reason)
		strcpy(test->results->reason, reason);
	_exit(status);
}

TEST(passes) {}
TEST(expectation_fails)
{
	EXPECT_EQ(0, minus_one());
	tap_note("went on\n");
}
TEST(assertion_fails)
{
	ASSERT_EQ(0, minus_one());
	tap_note("not reached\n");
}
TEST(segfaults)
{
	raise(SIGSEGV);
}
TEST_SIGNAL(raises_expected_signal, SIGUSR1)
{
	raise(SIGUSR1);
}
TEST_SIGNAL(aborts_expecting_abort, SIGABRT)
{
	abort();
}
TEST_SIGNAL(exits_instead_of_signal, SIGUSR1) {}
TEST_SIGNAL(fails_instead_of_signal, SIGUSR1)
{
	_exit(1);
}
TEST_SIGNAL(skips_expecting_signal, SIGUSR1)
{
	_exit(4);
}
TEST(exits_2_with_reason)
{
	leave_with(_test, "does not apply", 2);
}
TEST(exits_2)
{
	leave_with(_test, nullptr, 2);
}
TEST(exits_3_with_reason)
{
	leave_with(_test, "passed anyway", 3);
}
TEST(exits_3)
{
	leave_with(_test, nullptr, 3);
}
TEST(exits_4_with_reason)
{
	leave_with(_test, "nothing to do", 4);
}
TEST(exits_4)
{
	leave_with(_test, nullptr, 4);
}
TEST(exits_5)
{
	leave_with(_test, nullptr, 5);
}
TEST(passes_with_reason)
{
	leave_with(_test, "noted", 0);
}
TEST(fails_with_reason)
{
	leave_with(_test, "broken", 1);
}
TEST(skips_empty)
{
	SKIP(return, "%s", "");
}
TEST(skips_after_failure)
{
	EXPECT_EQ(1, 2);
	SKIP(return, "gave up");
}
TEST(skips_long)
{
	char text[1400];
	memset(text, 'a', sizeof(text) - 1);
	text[sizeof(text) - 1] = 0;
	// Index 1022 is the 1023rd character: a copy cut to 1023 characters ends in z, one cut shorter
	// loses it.
	text[1022] = 'z';
	SKIP(return, "%s", text);
}
// A process the body forks has a record of its own: its failed check is
// its own business, and the test passes.
TEST(helper_failure_stays_its_own)
{
	pid_t helper = fork();
	if (helper == 0) {
		EXPECT_EQ(1, 2);
		_exit(0);
	}
	int status;
	// Waiting first ensures that the helper's failed check has happened before this process looks
	// at its own result.
	ASSERT_EQ(helper, waitpid(helper, &status, 0));
	EXPECT_EQ(PASS, _test->result);
}
TEST(uses_plain_fail)
{
	tap_fail("from a harness test\n");
}
TEST(uses_plain_pass)
{
	tap_pass("from a harness test\n");
}

HARNESS_MAIN
