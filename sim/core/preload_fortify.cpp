// The entry points that reach a file by a way other than the plain
// call: the fortified forms a _FORTIFY_SOURCE build calls instead of
// read, pread, readlink and realpath (they check the buffer, then call
// libc's own insides, past any interposed plain call), vectored reads and
// writes, lseek on a file the platform serves, and the old stat forms.
// Each checks what libc would check, then takes the plain entry point of
// ours; copies between descriptors (sendfile, copy_file_range) of a file
// of ours go through the platform.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "core.h"
#include "preload.h"

using namespace preload;

extern "C" [[noreturn]] void __chk_fail(void);

EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	return read(fd, buf, count);
}

EXPORT ssize_t __pread_chk(int fd, void *buf, size_t count, off_t pos, size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	return pread(fd, buf, count, pos);
}

EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t count, off_t pos, size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	return pread(fd, buf, count, pos);
}

EXPORT ssize_t __readlink_chk(const char *path, char *buf, size_t len, size_t buflen)
{
	if (len > buflen)
		__chk_fail();
	return readlink(path, buf, len);
}

EXPORT ssize_t __readlinkat_chk(int dirfd, const char *path, char *buf, size_t len, size_t buflen)
{
	if (len > buflen)
		__chk_fail();
	return readlinkat(dirfd, path, buf, len);
}

EXPORT char *__realpath_chk(const char *path, char *resolved, size_t resolvedlen)
{
	if (resolvedlen < PATH_MAX)
		__chk_fail();
	return realpath(path, resolved);
}

// ---- vectored reads and writes ----

namespace {

// pos -1: at the file's position, as readv and writev do.
ssize_t vector_rw(int fd, const struct iovec *iov, int iovcnt, off_t pos, bool write)
{
	if (iovcnt < 0 || iovcnt > IOV_MAX)
		return fail(EINVAL);
	ssize_t done = 0;
	for (int i = 0; i < iovcnt; i++) {
		if (!iov[i].iov_len)
			continue;
		ssize_t n;
		if (pos < 0)
			n = write ? ::write(fd, iov[i].iov_base, iov[i].iov_len)
				  : read(fd, iov[i].iov_base, iov[i].iov_len);
		else
			n = write ? pwrite(fd, iov[i].iov_base, iov[i].iov_len, pos + done)
				  : pread(fd, iov[i].iov_base, iov[i].iov_len, pos + done);
		if (n < 0)
			return done ? done : -1;
		done += n;
		if ((size_t)n < iov[i].iov_len)
			break;
	}
	return done;
}

bool ours(int fd)
{
	return active() && sim_fd_file(fd);
}

} // namespace

EXPORT ssize_t readv(int fd, const struct iovec *iov, int iovcnt)
{
	REAL(readv, ssize_t(*)(int, const struct iovec *, int));
	return ours(fd) ? vector_rw(fd, iov, iovcnt, -1, false) : real_readv(fd, iov, iovcnt);
}

EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
	REAL(writev, ssize_t(*)(int, const struct iovec *, int));
	return ours(fd) ? vector_rw(fd, iov, iovcnt, -1, true) : real_writev(fd, iov, iovcnt);
}

EXPORT ssize_t preadv(int fd, const struct iovec *iov, int iovcnt, off_t pos)
{
	REAL(preadv, ssize_t(*)(int, const struct iovec *, int, off_t));
	if (!ours(fd))
		return real_preadv(fd, iov, iovcnt, pos);
	return pos < 0 ? fail(EINVAL) : vector_rw(fd, iov, iovcnt, pos, false);
}

EXPORT ssize_t preadv64(int fd, const struct iovec *iov, int iovcnt, off_t pos)
{
	return preadv(fd, iov, iovcnt, pos);
}

EXPORT ssize_t pwritev(int fd, const struct iovec *iov, int iovcnt, off_t pos)
{
	REAL(pwritev, ssize_t(*)(int, const struct iovec *, int, off_t));
	if (!ours(fd))
		return real_pwritev(fd, iov, iovcnt, pos);
	return pos < 0 ? fail(EINVAL) : vector_rw(fd, iov, iovcnt, pos, true);
}

EXPORT ssize_t pwritev64(int fd, const struct iovec *iov, int iovcnt, off_t pos)
{
	return pwritev(fd, iov, iovcnt, pos);
}

// preadv2 and pwritev2 with an offset of -1 use the file's position; no
// flag changes what the simulated files do, so a flag the kernel knows is
// accepted and any other refused as the kernel refuses it.
constexpr int rwf_known = RWF_HIPRI | RWF_DSYNC | RWF_SYNC | RWF_NOWAIT | RWF_APPEND;

EXPORT ssize_t preadv2(int fd, const struct iovec *iov, int iovcnt, off_t pos, int flags)
{
	REAL(preadv2, ssize_t(*)(int, const struct iovec *, int, off_t, int));
	if (!ours(fd))
		return real_preadv2(fd, iov, iovcnt, pos, flags);
	if (flags & ~rwf_known || pos < -1)
		return fail(flags & ~rwf_known ? EOPNOTSUPP : EINVAL);
	return vector_rw(fd, iov, iovcnt, pos, false);
}

EXPORT ssize_t preadv64v2(int fd, const struct iovec *iov, int iovcnt, off_t pos, int flags)
{
	return preadv2(fd, iov, iovcnt, pos, flags);
}

EXPORT ssize_t pwritev2(int fd, const struct iovec *iov, int iovcnt, off_t pos, int flags)
{
	REAL(pwritev2, ssize_t(*)(int, const struct iovec *, int, off_t, int));
	if (!ours(fd))
		return real_pwritev2(fd, iov, iovcnt, pos, flags);
	if (flags & ~rwf_known || pos < -1)
		return fail(flags & ~rwf_known ? EOPNOTSUPP : EINVAL);
	return vector_rw(fd, iov, iovcnt, pos, true);
}

EXPORT ssize_t pwritev64v2(int fd, const struct iovec *iov, int iovcnt, off_t pos, int flags)
{
	return pwritev2(fd, iov, iovcnt, pos, flags);
}

// ---- copies between descriptors ----

namespace {

// The kernel would copy a file of ours from its backing file: the copy
// goes through a buffer and the platform instead. A null position is the
// descriptor's own.
ssize_t bounce_copy(int in, off64_t *in_pos, int out, off64_t *out_pos, size_t len)
{
	char buf[16384];
	ssize_t done = 0;
	while ((size_t)done < len) {
		size_t want = std::min(sizeof(buf), len - done);
		ssize_t n = in_pos ? pread(in, buf, want, *in_pos) : read(in, buf, want);
		if (n <= 0) {
			if (n < 0 && !done)
				return -1;
			break;
		}
		ssize_t w = out_pos ? pwrite(out, buf, n, *out_pos) : ::write(out, buf, n);
		if (w <= 0) {
			if (!done)
				return -1;
			break;
		}
		if (in_pos)
			*in_pos += w;
		if (out_pos)
			*out_pos += w;
		done += w;
		if (w < n)
			break;
	}
	return done;
}

} // namespace

EXPORT ssize_t sendfile(int out, int in, off_t *pos, size_t count)
{
	REAL(sendfile, ssize_t(*)(int, int, off_t *, size_t));
	if (!ours(in) && !ours(out))
		return real_sendfile(out, in, pos, count);
	off64_t at = pos ? *pos : 0;
	ssize_t n = bounce_copy(in, pos ? &at : nullptr, out, nullptr, count);
	if (pos && n >= 0)
		*pos = at;
	return n;
}

EXPORT ssize_t sendfile64(int out, int in, off64_t *pos, size_t count)
{
	return sendfile(out, in, pos, count);
}

EXPORT ssize_t copy_file_range(int in, off64_t *in_pos, int out, off64_t *out_pos, size_t len,
			       unsigned flags)
{
	REAL(copy_file_range, ssize_t(*)(int, off64_t *, int, off64_t *, size_t, unsigned));
	if (!ours(in) && !ours(out))
		return real_copy_file_range(in, in_pos, out, out_pos, len, flags);
	if (flags)
		return fail(EINVAL);
	return bounce_copy(in, in_pos, out, out_pos, len);
}

// ---- lseek ----

// A served sysfs file keeps its position in the platform (reads advance
// it there); the descriptor's own offset follows it, so that SEEK_END
// finds the file's size.
EXPORT off_t lseek(int fd, off_t offset, int whence)
{
	REAL(lseek, off_t(*)(int, off_t, int));
	sim_file *f = active() ? sim_fd_file(fd) : nullptr;
	if (!f || !f->seekable)
		return real_lseek(fd, offset, whence);
	sim_guard g;
	if (whence == SEEK_CUR) {
		if (__builtin_add_overflow(f->pos, offset, &offset))
			return fail(EOVERFLOW);
		whence = SEEK_SET;
	}
	// The backing file is a hole throughout; the file it stands for is
	// data throughout, as sysfs has it.
	if (whence == SEEK_DATA || whence == SEEK_HOLE) {
		off_t size = real_lseek(fd, 0, SEEK_END);
		if (size < 0)
			return size;
		if (offset < 0 || offset >= size)
			return fail(ENXIO);
		offset = whence == SEEK_HOLE ? size : offset;
		whence = SEEK_SET;
	}
	off_t r = real_lseek(fd, offset, whence);
	if (r >= 0)
		f->pos = r;
	return r;
}

EXPORT off64_t lseek64(int fd, off64_t offset, int whence)
{
	return lseek(fd, offset, whence);
}

// ---- the stat forms of binaries built against older libcs ----

EXPORT int __xstat64(int ver, const char *path, struct stat64 *st)
{
	(void)ver;
	return stat64(path, st);
}

EXPORT int __lxstat64(int ver, const char *path, struct stat64 *st)
{
	(void)ver;
	return lstat64(path, st);
}

EXPORT int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *st, int flags)
{
	(void)ver;
	return fstatat64(dirfd, path, st, flags);
}

EXPORT int eaccess(const char *path, int mode)
{
	return euidaccess(path, mode);
}

EXPORT FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
	return freopen(path, mode, stream);
}
