// A test that outlives its timeout and leaves a sleeper that ignores
// SIGTERM behind in its process group. The sleeper holds a lock and much
// memory, so its death takes a moment; the test after it must find the
// lock free.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "harness.h"

static int lock_file(void)
{
	const char *path = getenv("HARNESS_DEMO_LOCK");
	return path ? open(path, O_RDWR | O_CLOEXEC) : -1;
}

FIXTURE(slow) {};
FIXTURE_SETUP(slow) {}
FIXTURE_TEARDOWN(slow)
{
	tap_note("teardown ran\n");
}

TEST_F_TIMEOUT(slow, sleeps, 2)
{
	pid_t sleeper = fork();
	if (sleeper == 0) {
		signal(SIGTERM, SIG_IGN);
		int fd = lock_file();
		if (fd >= 0)
			flock(fd, LOCK_EX);
		tap_note("sleeper %d in group %d\n", getpid(), getpgrp());
		size_t size = 256ul << 20;
		void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
				 -1, 0);
		if (mem != MAP_FAILED)
			memset(mem, 1, size);
		for (;;)
			pause();
	}
	sleep(30);
}

TEST_F(slow, finds_the_lock_free)
{
	int fd = lock_file();
	ASSERT_LE(0, fd);
	EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
}

TEST(after_timeout) {}

HARNESS_MAIN
