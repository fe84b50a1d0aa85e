// Where setup, body and teardown run, and how often teardown runs.
#include <string.h>
#include <unistd.h>

#include "harness.h"

// The test child leads its process group; the grandchild does not.
static const char *where(void)
{
	return getpid() == getpgrp() ? "child" : "grandchild";
}

FIXTURE(life)
{
	// Records how far a run got: setup sets 1 and three of the bodies set 2, 3 or 4, which the
	// teardown note can then print.
	int step;
};
FIXTURE_VARIANT(life)
{
	bool setup_skips, setup_fails, setup_asserts, teardown_asserts;
};
FIXTURE_VARIANT_ADD(life, plain) {};
FIXTURE_VARIANT_ADD(life, setup_skips) {.setup_skips = true};
FIXTURE_VARIANT_ADD(life, setup_fails) {.setup_fails = true};
FIXTURE_VARIANT_ADD(life, setup_asserts) {.setup_asserts = true};
FIXTURE_VARIANT_ADD(life, teardown_asserts) {.teardown_asserts = true};

FIXTURE_SETUP(life)
{
	tap_note("setup in %s, step %d\n", where(), self->step);
	// Set before the variant's early exits, so a teardown that follows a skipped or failed setup
	// prints 1.
	self->step = 1;
	if (variant->setup_skips)
		SKIP(return, "not today");
	// step is 1 here, so 1 is compared with 2 and the check fails.
	if (variant->setup_fails)
		EXPECT_EQ(1, self->step + 1);
	if (variant->setup_asserts)
		ASSERT_EQ(1, self->step + 1);
}

FIXTURE_TEARDOWN(life)
{
	tap_note("teardown in %s, step %d\n", where(), self->step);
	// step is at least 1 once setup has run, so this assertion fails before the closing note.
	if (variant->teardown_asserts)
		ASSERT_EQ(0, self->step);
	tap_note("teardown done\n");
}

TEST_F(life, returns)
{
	tap_note("body in %s\n", where());
	self->step = 2;
}

TEST_F(life, asserts)
{
	self->step = 3;
	ASSERT_EQ(0, self->step);
	tap_note("not reached\n");
}

TEST_F(life, expectation_fails)
{
	self->step = 4;
	EXPECT_EQ(0, self->step);
	tap_note("body goes on\n");
}

TEST_F(life, skips_in_body)
{
	SKIP(return, "body skipped");
}

TEST_F(life, leaves_with_xfail)
{
	// The reason goes in before _exit, which ends the process without returning from the body.
	strcpy(_test->results->reason, "grandchild chose XFAIL");
	_exit(XFAIL);
}

// Expected failures: a failing and a passing test, without and with reason.
FIXTURE(expected) {};
FIXTURE_VARIANT(expected)
{
	int unused;
};
FIXTURE_VARIANT_ADD(expected, listed) {};
FIXTURE_VARIANT_ADD(expected, unlisted) {};
FIXTURE_SETUP(expected) {}
FIXTURE_TEARDOWN(expected) {}
TEST_F(expected, fails)
{
	EXPECT_EQ(1, 0);
}
TEST_F(expected, passes) {}
TEST_F(expected, skips)
{
	SKIP(return, "skip reason");
}
TEST_F(expected, fails_for_a_reason)
{
	EXPECT_EQ(1, 0);
}
TEST_F(expected, passes_for_a_reason) {}
TEST_F(expected, skips_for_a_reason)
{
	SKIP(return, "its own reason");
}
XFAIL_ADD(expected, listed, fails);
XFAIL_ADD(expected, listed, passes);
XFAIL_ADD(expected, listed, skips);
// A declared reason replaces "unknown"; an empty one reads "unknown".
XFAIL_ADD(expected, listed, fails_for_a_reason, "bug 1234 in the kernel");
XFAIL_ADD(expected, listed, passes_for_a_reason, "");
XFAIL_ADD(expected, listed, skips_for_a_reason, "not shown");

HARNESS_MAIN
