// Raw system calls that bypass the interposed libc entry points, and
// copies from and to the program's memory that fail as the kernel's do.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "core.h"

int raw_open(const char *path, int flags, mode_t mode)
{
	return syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}
int raw_close(int fd)
{
	return syscall(SYS_close, fd);
}
ssize_t raw_read(int fd, void *buf, size_t count)
{
	return syscall(SYS_read, fd, buf, count);
}
ssize_t raw_write(int fd, const void *buf, size_t count)
{
	return syscall(SYS_write, fd, buf, count);
}
ssize_t raw_pread(int fd, void *buf, size_t count, off_t pos)
{
	return syscall(SYS_pread64, fd, buf, count, pos);
}
int raw_fcntl(int fd, int cmd, long arg)
{
	return syscall(SYS_fcntl, fd, cmd, arg);
}
int raw_flock(int fd, int op)
{
	return syscall(SYS_flock, fd, op);
}
ssize_t raw_readlink(const char *path, char *buf, size_t size)
{
	return syscall(SYS_readlinkat, AT_FDCWD, path, buf, size);
}

namespace {

// Copies that fail with EFAULT instead of crashing, as the kernel's user
// copies do. Where the system refuses the call (a seccomp filter), plain
// copies stand in.
bool user_copy(void *dst, const void *src, size_t n, bool to_user)
{
	if (!n)
		return true;
	struct iovec local = {to_user ? const_cast<void *>(src) : dst, n};
	struct iovec remote = {to_user ? dst : const_cast<void *>(src), n};
	// The C library's wrappers pass the counts and flags as the full
	// unsigned longs the kernel reads.
	ssize_t rc = to_user ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
			     : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
	if (rc == (ssize_t)n)
		return true;
	if (rc < 0 && (errno == ENOSYS || errno == EPERM)) {
		memcpy(dst, src, n);
		return true;
	}
	return false;
}

} // namespace

bool sim_user_read(void *dst, const void *user, size_t n)
{
	return user_copy(dst, user, n, false);
}
bool sim_user_write(void *user, const void *src, size_t n)
{
	return user_copy(user, src, n, true);
}

size_t sim_user_strlen(const char *user, size_t max, bool *fault)
{
	char buf[256];
	*fault = false;
	for (size_t at = 0; at < max; at += sizeof(buf)) {
		size_t n = std::min(sizeof(buf), max - at);
		// A page boundary may end the readable part: go byte by byte there.
		if (!sim_user_read(buf, user + at, n)) {
			for (size_t i = 0; i < n; i++) {
				if (!sim_user_read(buf, user + at + i, 1)) {
					*fault = true;
					return at + i;
				}
				if (!buf[0])
					return at + i;
			}
			continue;
		}
		if (const void *z = memchr(buf, 0, n))
			return at + ((const char *)z - buf);
	}
	return max;
}
