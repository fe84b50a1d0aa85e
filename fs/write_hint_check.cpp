// Who may set a file's write-lifetime hint: nobody on an immutable file, on
// a namespace file of /proc, or on the root of an empty mount namespace.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>

#include "fs_env.h"
#include "harness.h"

#ifndef F_SET_RW_HINT
#define F_GET_RW_HINT 1035
#define F_SET_RW_HINT 1036
#endif
#ifndef RWH_WRITE_LIFE_SHORT
#define RWH_WRITE_LIFE_SHORT 2
#endif

// Newer than the kernel headers of the build machine.
constexpr int UNSHARE_EMPTY_MNTNS = 0x100000;

// The kernel reads the hint through a pointer to 64 bits, hence the uint64_t parameter. On refusal
// this returns -1 and leaves errno for the caller to check.
static int set_hint(int fd, uint64_t hint)
{
	return fcntl(fd, F_SET_RW_HINT, &hint);
}

// Signed, so that -1 can report a failed fcntl beside the small hint values.
static int64_t get_hint(int fd)
{
	uint64_t hint;
	if (fcntl(fd, F_GET_RW_HINT, &hint) < 0)
		return -1;
	return (int64_t)hint;
}

// A macro because the return handed to SKIP has to leave the test body itself.
#define REQUIRE_ROOT()                                      \
	do {                                                \
		if (geteuid() != 0)                         \
			SKIP(return, "test requires root"); \
	} while (0)

TEST(immutable_file)
{
	char path[] = "/tmp/rw_hint.XXXXXX";
	int flags;

	REQUIRE_ROOT();
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	unlink(path);

	ASSERT_EQ(set_hint(fd, RWH_WRITE_LIFE_SHORT), 0);
	EXPECT_EQ(get_hint(fd), RWH_WRITE_LIFE_SHORT);

	if (ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0) {
		close(fd);
		SKIP(return, "no file attributes on this filesystem");
	}
	flags |= FS_IMMUTABLE_FL;
	// Root of a user namespace passes the root check but cannot make a
	// file immutable: that is the environment, not the hint's verdict.
	int ret = ioctl(fd, FS_IOC_SETFLAGS, &flags);
	if (const char *why = ret != 0 ? fs_immutable_refused(errno) : nullptr) {
		close(fd);
		SKIP(return, "%s", why);
	}
	HARNESS_CHECK(true, HOP_EQ, ret, "ioctl(fd, FS_IOC_SETFLAGS, &flags)", 0, "0");
	EXPECT_EQ(set_hint(fd, RWH_WRITE_LIFE_SHORT), -1);
	EXPECT_EQ(errno, EPERM);

	flags &= ~FS_IMMUTABLE_FL;
	ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
	EXPECT_EQ(set_hint(fd, RWH_WRITE_LIFE_SHORT), 0);
	close(fd);
}

TEST(namespace_file)
{
	REQUIRE_ROOT();
	int fd = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(set_hint(fd, RWH_WRITE_LIFE_SHORT), -1);
	EXPECT_EQ(errno, EPERM);
	close(fd);
}

TEST(empty_mntns_root)
{
	int status;

	REQUIRE_ROOT();
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	// The child does the unshare, so the test process keeps its mounts. Its exit status carries
	// the result: 0 for EPERM, 100 for a kernel that rejects the flag with EINVAL, 1 to 4 for the
	// step that went wrong.
	if (pid == 0) {
		if (unshare(UNSHARE_EMPTY_MNTNS) < 0)
			_exit(errno == EINVAL ? 100 : 1);
		int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			_exit(2);
		if (set_hint(fd, RWH_WRITE_LIFE_SHORT) == 0)
			_exit(3);
		_exit(errno == EPERM ? 0 : 4);
	}
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 100)
		SKIP(return, "UNSHARE_EMPTY_MNTNS not supported");
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

HARNESS_MAIN
