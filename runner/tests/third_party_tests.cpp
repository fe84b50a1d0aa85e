// Another project's tests on our harness, as its users write them: one
// passes, one crashes, one hangs until whoever runs it gives up.
#include <signal.h>
#include <unistd.h>

#include "harness.h"

TEST(passes)
{
	EXPECT_EQ(2, 1 + 1);
}

TEST(crashes)
{
	raise(SIGSEGV);
}

// Longer than any runner waits for it.
TEST_TIMEOUT(hangs, 3600)
{
	for (;;)
		pause();
}

HARNESS_MAIN
