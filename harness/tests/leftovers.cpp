// A process that a test leaves behind belongs to the run that started it:
// when it fails an assertion during a later run of the same test (here,
// of the next variant), it neither claims that run's teardown nor marks
// that run failed; the runner says, once that run has ended, that a
// process of the earlier run failed, and the program fails.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"

// The leftover's pid, from the first run to the second; and the second
// run's word that the leftover may go on.
static int handover[2], go_on[2];

FIXTURE(left) {};
FIXTURE_VARIANT(left)
{
	bool leaves;
};
FIXTURE_VARIANT_ADD(left, first) {.leaves = true};
FIXTURE_VARIANT_ADD(left, second) {};
FIXTURE_SETUP(left) {}
FIXTURE_TEARDOWN(left)
{
	tap_note("teardown of the %s run\n", variant->leaves ? "first" : "second");
}

TEST_F(left, behind)
{
	if (variant->leaves) {
		pid_t pid = fork();
		if (pid == 0) {
			close(go_on[1]);
			char c;
			// Without a second run the end of the program ends the wait.
			if (read(go_on[0], &c, 1) != 1)
				_exit(0);
			ASSERT_EQ(0, 1);
		}
		ASSERT_LT(0, pid);
		ASSERT_EQ((ssize_t)sizeof(pid), write(handover[1], &pid, sizeof(pid)));
		return;
	}
	pid_t pid;
	ASSERT_EQ((ssize_t)sizeof(pid), read(handover[0], &pid, sizeof(pid)));
	int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
	ASSERT_LE(0, pidfd);
	ASSERT_EQ(1, write(go_on[1], "x", 1));
	struct pollfd ended = {pidfd, POLLIN, 0};
	ASSERT_EQ(1, poll(&ended, 1, 10000));
	tap_note("the leftover has ended\n");
}

int main(int argc, char **argv)
{
	if (pipe(handover) || pipe(go_on))
		return FAIL;
	return harness_main(argc, argv);
}
