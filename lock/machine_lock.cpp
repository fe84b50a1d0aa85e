#include "lock/machine_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

// Long enough for another run's programs to finish, short of the runner's
// time limit for one of ours.
constexpr unsigned default_wait_s = 300;

// How often a busy lock is tried again.
constexpr long retry_ns = 100'000'000;

double now_s(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

unsigned major_of(dev_t dev)
{
	return major(dev);
}

unsigned minor_of(dev_t dev)
{
	return minor(dev);
}

bool same_file(int fd, const char *path)
{
	struct stat a, b;
	return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
	       a.st_ino == b.st_ino;
}

// The descriptor a parent passed down, when it is an open file of the
// lock that holds it: flock on the same open file succeeds at once.
int inherited_fd(const char *path)
{
	const char *text = getenv(MACHINE_LOCK_FD_ENV);
	if (!text || !*text)
		return -1;
	char *end;
	errno = 0;
	long fd = strtol(text, &end, 10);
	if (errno || *end || fd < 0 || fd > INT_MAX)
		return -1;
	if (fcntl((int)fd, F_GETFD) < 0 || !same_file((int)fd, path))
		return -1;
	return flock((int)fd, LOCK_EX | LOCK_NB) == 0 ? (int)fd : -1;
}

// The lock file lies in a directory everyone may write: it is never
// opened through a link, and must be a regular file. One made by another
// user may be opened for reading only (protected_regular), which is all
// flock needs: nothing is ever written to it.
int open_lock_file(const char *path, int *err)
{
	constexpr int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	int fd = open(path, O_RDWR | O_CREAT | common, 0644);
	if (fd < 0)
		fd = open(path, O_RDONLY | common);
	if (fd < 0) {
		*err = errno;
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
		*err = EINVAL;
		close(fd);
		return -1;
	}
	return fd;
}

// Who holds the lock, as the kernel lists it: the process that took it
// (a file of ours could be stale, and a holder need not be ours).
long read_holder(int fd)
{
	struct stat st;
	FILE *f = fstat(fd, &st) == 0 ? fopen("/proc/locks", "re") : nullptr;
	if (!f)
		return 0;
	char line[256];
	long holder = 0;
	while (!holder && fgets(line, sizeof(line), f)) {
		char kind[16];
		long pid;
		unsigned major, minor;
		unsigned long inode;
		if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major, &minor,
			   &inode) == 5 &&
		    strcmp(kind, "FLOCK") == 0 && major == major_of(st.st_dev) &&
		    minor == minor_of(st.st_dev) && inode == st.st_ino)
			holder = pid;
	}
	fclose(f);
	return holder;
}

void pass_down(int fd)
{
	int flags = fcntl(fd, F_GETFD);
	if (flags >= 0)
		fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
	char text[16];
	snprintf(text, sizeof(text), "%d", fd);
	setenv(MACHINE_LOCK_FD_ENV, text, 1);
}

} // namespace

const char *machine_lock_path(void)
{
	const char *path = getenv(MACHINE_LOCK_PATH_ENV);
	return path && *path ? path : MACHINE_LOCK_PATH;
}

machine_lock_result machine_lock_take(machine_lock *lock, unsigned wait_s, bool for_children,
				      machine_lock_waiting_fn waiting, void *ctx)
{
	if (lock->fd >= 0)
		return lock->inherited ? MACHINE_LOCK_INHERITED : MACHINE_LOCK_TAKEN;
	const char *path = machine_lock_path();
	int fd = inherited_fd(path);
	if (fd >= 0) {
		lock->fd = fd;
		lock->inherited = true;
		return MACHINE_LOCK_INHERITED;
	}
	fd = open_lock_file(path, &lock->err);
	if (fd < 0)
		return MACHINE_LOCK_FAILED;
	double deadline = now_s() + wait_s;
	bool noted = false;
	while (flock(fd, LOCK_EX | LOCK_NB)) {
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK) {
			lock->err = errno;
			close(fd);
			return MACHINE_LOCK_FAILED;
		}
		lock->holder = read_holder(fd);
		if (!noted && waiting)
			waiting(ctx, path, lock->holder);
		noted = true;
		if (now_s() >= deadline) {
			close(fd);
			return MACHINE_LOCK_TIMED_OUT;
		}
		timespec pause = {0, retry_ns};
		nanosleep(&pause, nullptr);
	}
	if (for_children)
		pass_down(fd);
	lock->fd = fd;
	lock->inherited = false;
	return MACHINE_LOCK_TAKEN;
}

void machine_lock_release(machine_lock *lock)
{
	if (lock->fd < 0)
		return;
	if (!lock->inherited) {
		const char *passed = getenv(MACHINE_LOCK_FD_ENV);
		if (passed && atoi(passed) == lock->fd)
			unsetenv(MACHINE_LOCK_FD_ENV);
		flock(lock->fd, LOCK_UN);
		close(lock->fd);
	}
	lock->fd = -1;
	lock->inherited = false;
}

unsigned machine_lock_wait_s(void)
{
	const char *text = getenv(MACHINE_LOCK_WAIT_ENV);
	if (!text || !*text)
		return default_wait_s;
	char *end;
	unsigned long s = strtoul(text, &end, 10);
	return *end || s > default_wait_s * 100 ? default_wait_s : (unsigned)s;
}
