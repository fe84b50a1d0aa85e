// ustat(2) against a freshly mounted tmpfs and against device numbers
// that name no filesystem.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "harness.h"

namespace {

constexpr long ustat_nr = 136; // x86-64; the libc wrapper is long gone

// Larger than the kernel's struct ustat, so an overrun would show.
struct ustat_buffer {
	unsigned char bytes[96];
};

int sys_ustat(uint32_t dev, ustat_buffer *ub)
{
	return (int)syscall(ustat_nr, (unsigned long)dev, ub);
}

int write_file(const char *path, std::string_view text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text.data(), text.size());
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)text.size() ? 0 : -1;
}

// Root gets a private mount namespace; anybody else first becomes root
// of a user namespace of their own.
int enter_namespaces(uid_t uid, gid_t gid)
{
	if (uid != 0) {
		char map[64];
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
			return -1;
		if (write_file("/proc/self/setgroups", "deny") < 0)
			return -1;
		snprintf(map, sizeof(map), "0 %d 1", (int)uid);
		if (write_file("/proc/self/uid_map", map) < 0)
			return -1;
		snprintf(map, sizeof(map), "0 %d 1", (int)gid);
		if (write_file("/proc/self/gid_map", map) < 0)
			return -1;
	} else if (unshare(CLONE_NEWNS) < 0) {
		return -1;
	}
	return mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr);
}

} // namespace

// The mount and its namespaces live in a worker process, so that the
// temporary directory is removed however the checks end, a failed
// assertion included; the worker's end becomes the test's.
static void check_mounted_superblock(harness_test *_test, const char *dir)
{
	struct stat st;
	ustat_buffer ub;

	uid_t uid = getuid();
	gid_t gid = getgid();
	if (enter_namespaces(uid, gid) < 0)
		SKIP(return, "cannot set up namespaces: %s", strerror(errno));

	ASSERT_EQ(0, mount("sb_stat_check", dir, "tmpfs", 0, NULL));
	ASSERT_EQ(0, stat(dir, &st));
	memset(&ub, 0xff, sizeof(ub));
	ASSERT_EQ(0, sys_ustat(st.st_dev, &ub),
		  TEST_LOG("ustat(%u): %s", (unsigned)st.st_dev, strerror(errno)));
	ASSERT_EQ(0, umount(dir));
	// The kernel may finish shutting the superblock down a moment after
	// umount returns (seen up to tens of milliseconds on a loaded
	// machine): give it up to two seconds before judging.
	for (int ms = 0; ms < 2000 && sys_ustat(st.st_dev, &ub) == 0; ms += 10)
		usleep(10 * 1000);
	ASSERT_EQ(-1, sys_ustat(st.st_dev, &ub));
	ASSERT_EQ(EINVAL, errno);
}

TEST(resolves_mounted_superblock)
{
	char dir[] = "/tmp/sb_stat_check.XXXXXX";

	ASSERT_NOT_NULL(mkdtemp(dir));
	fflush(stdout);
	pid_t worker = fork();
	if (worker == 0) {
		check_mounted_superblock(_test, dir);
		fflush(stdout);
		_exit(_test->result);
	}
	int status = 0;
	if (worker > 0)
		while (waitpid(worker, &status, 0) < 0 && errno == EINTR)
			;
	rmdir(dir);
	ASSERT_LT(0, worker);
	if (WIFSIGNALED(status)) {
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
	}
	_test->result = WEXITSTATUS(status);
}

TEST(bogus_device_numbers)
{
	ustat_buffer ub;

	memset(&ub, 0xff, sizeof(ub));
	ASSERT_EQ(-1, sys_ustat(0, &ub));
	ASSERT_EQ(EINVAL, errno);
	// major 0xfff, minor 0xfffff in the kernel's 32-bit layout: every bit set
	ASSERT_EQ(-1, sys_ustat((0xfffu << 8) | 0xffu | (0xfff00u << 12), &ub));
	ASSERT_EQ(EINVAL, errno);
}

HARNESS_MAIN
