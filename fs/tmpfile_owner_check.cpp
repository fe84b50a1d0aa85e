// O_TMPFILE through an idmapped mount of tmpfs: a caller whose ids the
// mount maps creates the file, sees it as its own through the mount, links
// it, and finds it owned by the mapped host ids through the plain path; a
// caller whose ids are not mapped is refused with EOVERFLOW.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "fs_env.h"
#include "harness.h"

// Namespace ids 10000-19999 are host ids 0-9999: through the mount, host
// id 0 owns files that are 10000 on disk.
#define MAP_HOST 10000
#define UNMAPPED 50000

namespace {

struct id_mapping {
	char kind; // 'u' or 'g'
	unsigned inside, outside, count;
};

int sys_mount(const char *source, const char *target, const char *type, unsigned long flags,
	      const void *data)
{
	return (int)syscall(SYS_mount, source, target, type, flags, data);
}

int reap_pid(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ssize_t write_nointr(int fd, const char *buf, size_t len)
{
	ssize_t n;
	do
		n = write(fd, buf, len);
	while (n < 0 && errno == EINTR);
	return n;
}

int deny_setgroups(pid_t pid, const char *map_buf)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/setgroups", pid);
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		if (errno == ENOENT)
			return 0;
		fprintf(stderr, "%m - Failed to open \"%s\"\n", path);
	} else {
		ssize_t n = write_nointr(fd, "deny\n", 5);
		int err = errno;
		close(fd);
		if (n == 5)
			return 0;
		errno = err;
		fprintf(stderr, "%m - Failed to write \"deny\" to \"/proc/%d/setgroups\"\n", pid);
	}
	int err = errno;
	fprintf(stderr, "%m - Failed to write mapping: %s\n", map_buf);
	return -err;
}

int write_id_maps(const id_mapping *maps, size_t n, pid_t pid)
{
	char buf[4096];
	char path[64];

	for (char kind : {'u', 'g'}) {
		size_t len = 0;
		for (size_t i = 0; i < n; i++) {
			if (maps[i].kind != kind)
				continue;
			int w = snprintf(buf + len, sizeof(buf) - len, "%u %u %u\n", maps[i].inside,
					 maps[i].outside, maps[i].count);
			if (w < 0 || (size_t)w >= sizeof(buf) - len) {
				errno = E2BIG;
				fprintf(stderr, "%m - Too many %cid mappings defined\n", kind);
				return -E2BIG;
			}
			len += (size_t)w;
		}
		buf[len] = '\0';

		if (geteuid() != 0 && kind == 'g') {
			int ret = deny_setgroups(pid, buf);
			if (ret < 0)
				return ret;
		}

		snprintf(path, sizeof(path), "/proc/%d/%cid_map", pid, kind);
		int fd = open(path, O_WRONLY | O_CLOEXEC);
		if (fd < 0) {
			int err = errno;
			fprintf(stderr, "%m - Failed to open \"%s\"\n", path);
			errno = err;
			fprintf(stderr, "%m - Failed to write mapping: %s\n", buf);
			return -err;
		}
		ssize_t w = write_nointr(fd, buf, len);
		int err = errno;
		close(fd);
		if (w != (ssize_t)len) {
			if (w >= 0)
				err = EIO;
			errno = err;
			fprintf(stderr, "%m - Failed to write %cid mapping to \"%s\"\n", kind,
				path);
			errno = err;
			fprintf(stderr, "%m - Failed to write mapping: %s\n", buf);
			return -err;
		}
		memset(buf, 0, sizeof(buf));
	}
	return 0;
}

int pause_forever(void *)
{
	for (;;)
		pause();
}

// A user namespace that carries the mapping, held by a process only until
// its descriptor is open.
int make_userns_fd(unsigned inside, unsigned outside, unsigned count)
{
	const size_t stack_size = 8 << 20;
	const id_mapping maps[] = {{'u', inside, outside, count}, {'g', inside, outside, count}};

	void *stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (stack == MAP_FAILED)
		return -errno;
	pid_t pid = clone(pause_forever, (char *)stack + stack_size,
			  CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, nullptr);
	if (pid < 0) {
		int err = errno;
		munmap(stack, stack_size);
		return -err;
	}

	int ret = write_id_maps(maps, sizeof(maps) / sizeof(maps[0]), pid);
	if (ret == 0) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/%d/ns/user", pid);
		ret = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
		if (ret < 0)
			ret = -errno;
	}
	kill(pid, SIGKILL);
	reap_pid(pid);
	munmap(stack, stack_size);
	return ret;
}

// A detached copy of path, idmapped by the mapping above, or -1.
int open_idmapped_tree(const char *path)
{
	int tree = open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
	if (tree < 0)
		return -1;
	int userns = make_userns_fd(MAP_HOST, 0, MAP_HOST);
	if (userns < 0) {
		close(tree);
		return -1;
	}
	mount_attr attr = {};
	attr.attr_set = MOUNT_ATTR_IDMAP;
	attr.userns_fd = (uint64_t)userns;
	int ret = mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof(attr));
	close(userns);
	if (ret < 0) {
		close(tree);
		return -1;
	}
	return tree;
}

} // namespace

// A setup step asserted equal to 0, or a skip with the reason where the
// environment refuses it (not root, a chroot, a user namespace without the
// ids): refused(errno) names the reason, nullptr leaves it to the check.
#define ASSERT_SETUP_STEP(call, refused)                            \
	do {                                                        \
		int ret_ = (call);                                  \
		const char *why_ = ret_ != 0 ? (refused) : nullptr; \
		if (why_)                                           \
			SKIP(return, "%s", why_);                   \
		HARNESS_CHECK(true, HOP_EQ, ret_, #call, 0, "0");   \
	} while (0)

FIXTURE(tmpfile_owner_check)
{
	char dir[256];
};

FIXTURE_SETUP(tmpfile_owner_check)
{
	ASSERT_SETUP_STEP(unshare(CLONE_NEWNS), fs_private_mntns_refused(errno, false));
	ASSERT_SETUP_STEP(sys_mount(NULL, "/", NULL, MS_SLAVE | MS_REC, NULL),
			  fs_private_mntns_refused(errno, true));
	ASSERT_EQ(sys_mount("tmpfs", "/tmp", "tmpfs", 0, NULL), 0);
	snprintf(self->dir, sizeof(self->dir), "/tmp/d");
	ASSERT_EQ(mkdir(self->dir, 0777), 0);
	ASSERT_EQ(chmod(self->dir, 0777), 0);
	// The kernel refuses writes to an inode whose owner the mount's
	// idmapping cannot show; the mapping shows host ids 10000 and up, so
	// the directory goes to MAP_HOST, which shows as 0 through the mount.
	ASSERT_SETUP_STEP(chown(self->dir, MAP_HOST, MAP_HOST), fs_chown_refused(errno, MAP_HOST));
}

FIXTURE_TEARDOWN(tmpfile_owner_check) {}

TEST_F_TIMEOUT(tmpfile_owner_check, unmapped_caller_is_refused, 30)
{
	int mfd = open_idmapped_tree(self->dir);
	if (mfd == -1)
		SKIP(return, "idmapped mounts not supported");

	setfsgid(UNMAPPED);
	setfsuid(UNMAPPED);
	ASSERT_EQ(setfsuid(-1), UNMAPPED);

	int fd = openat(mfd, ".", O_TMPFILE | O_WRONLY, 0644);
	ASSERT_LT(fd, 0);
	EXPECT_EQ(errno, EOVERFLOW);
	EXPECT_EQ(close(mfd), 0);
}

TEST_F_TIMEOUT(tmpfile_owner_check, mapped_caller_creates_and_links, 30)
{
	struct stat st;
	char path[4096];

	int mfd = open_idmapped_tree(self->dir);
	if (mfd == -1)
		SKIP(return, "idmapped mounts not supported");

	int fd = openat(mfd, ".", O_TMPFILE | O_RDWR, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_uid, 0);
	EXPECT_EQ(st.st_gid, 0);

	ASSERT_EQ(linkat(fd, "", mfd, "linked", AT_EMPTY_PATH), 0);
	EXPECT_EQ(close(fd), 0);
	ASSERT_EQ(fstatat(mfd, "linked", &st, 0), 0);
	EXPECT_EQ(st.st_uid, 0);
	EXPECT_EQ(st.st_gid, 0);

	snprintf(path, sizeof(path), "%s/linked", self->dir);
	ASSERT_EQ(stat(path, &st), 0);
	EXPECT_EQ(st.st_uid, MAP_HOST);
	EXPECT_EQ(st.st_gid, MAP_HOST);
	EXPECT_EQ(close(mfd), 0);
}

HARNESS_MAIN
