// The entry points that name a path: the device nodes open into the
// simulated kernel, sysfs and debugfs paths of ours go to the state
// directory, and every other path goes to libc untouched.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "core.h"
#include "preload.h"

using namespace preload;

namespace {

// "/sys//bus/./pci" and friends reduce to one spelling before matching.
std::string normalize(const char *path)
{
	// Each round copies one component with a single slash before it, so a trailing slash is lost:
	// "/sys/bus/pci/" becomes "/sys/bus/pci". A ".." component is kept as it is. The callers pass
	// absolute paths only, as a relative one would gain a leading slash.
	std::string out;
	out.reserve(strlen(path));
	for (const char *p = path; *p;) {
		while (*p == '/')
			p++;
		if (!*p)
			break;
		const char *e = strchr(p, '/');
		size_t n = e ? (size_t)(e - p) : strlen(p);
		if (!(n == 1 && p[0] == '.')) {
			out += '/';
			out.append(p, n);
		}
		p += n;
	}
	// Nothing is left of "/" or "/./", which both stand for the root.
	return out.empty() ? "/" : out;
}

// Asks the kernel directly, so the check does not pass through the stat entry points below. Links
// are not followed, so a symbolic link counts as present even if its target is missing.
bool exists(const std::string &p)
{
	struct stat st;
	return syscall(SYS_newfstatat, AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The state-directory path that stands for an absolute path, if any.
bool redirect(const char *path, std::string *out)
{
	if (!path || path[0] != '/' || !active())
		return false;
	const std::string &root = sim_state_root();
	if (!strncmp(path, root.c_str(), root.size()))
		return false;
	std::string n = normalize(path);
	auto under = [&](std::string_view prefix) {
		return n.compare(0, prefix.size(), prefix) == 0 &&
		       (n.size() == prefix.size() || n[prefix.size()] == '/');
	};
	auto entry_under = [&](std::string_view dir) {
		if (n.compare(0, dir.size(), dir) || n.size() <= dir.size())
			return false;
		size_t end = n.find('/', dir.size());
		return exists(root + n.substr(0, end));
	};
	// The bus's listing is ours (the machine's devices and the simulated
	// ones); below it, a machine's device is the kernel's own.
	auto simulated_device = [&](std::string_view dir) {
		if (!entry_under(dir))
			return false;
		char target[8];
		std::string entry = root + n.substr(0, n.find('/', dir.size()));
		ssize_t len = raw_readlink(entry.c_str(), target, sizeof(target));
		return len > 0 && target[0] != '/';
	};
	if (n.size() > 1 && path[strlen(path) - 1] == '/')
		n += '/';
	if (under("/dev/vfio") || under("/dev/iommu") || under("/sys/kernel/debug/iommu/intel") ||
	    under("/sys/bus/pci/drivers/vfio-pci") || under("/sys/module/vfio") ||
	    under("/sys/module/vfio_pci") || under("/sys/module/vfio_iommu_type1") ||
	    n == "/sys/bus/pci/devices" || n == "/sys/bus/pci/devices/" ||
	    simulated_device("/sys/bus/pci/devices/") || entry_under("/sys/devices/pci0000:00/") ||
	    entry_under("/sys/kernel/iommu_groups/")) {
		*out = root + n;
		return true;
	}
	return false;
}

// The result may point into buf, so the caller's string must live until the libc call has
// returned. A path that is not ours, null included, comes back unchanged.
const char *mapped(const char *path, std::string *buf)
{
	return redirect(path, buf) ? buf->c_str() : path;
}

// Rewrites the translation dump of one device just before it is opened, so that the reader gets
// the present state. Does nothing for other paths or when the state directory has no such file.
void refresh_debugfs(const std::string &norm, const std::string &target)
{
	constexpr std::string_view dir = "/sys/kernel/debug/iommu/intel/";
	constexpr std::string_view file = "/domain_translation_struct";
	// The size test demands at least one character between the two fixed parts, which keeps the
	// substr() below from being handed a length that wrapped around.
	if (norm.compare(0, dir.size(), dir) || norm.size() <= dir.size() + file.size() ||
	    norm.compare(norm.size() - file.size(), file.size(), file) || !exists(target))
		return;
	// What remains between the two parts is the device name:
	// "/sys/kernel/debug/iommu/intel/0000:00:01.0/domain_translation_struct" gives "0000:00:01.0".
	std::string bdf = norm.substr(dir.size(), norm.size() - dir.size() - file.size());
	std::string text;
	{
		// The lock covers only the dump; the file is written without it.
		sim_guard g;
		text = sim_debugfs_dump(bdf);
	}
	// The process and thread numbers keep two simultaneous readers from writing the same temporary
	// file. The rename then swaps the dump in whole, so nobody reads half of one.
	std::string tmp = target + "." + std::to_string(getpid()) + "." + std::to_string(gettid());
	if (sim_write_file(tmp, text))
		rename(tmp.c_str(), target.c_str());
}

// The path a state-directory path stands for, links resolved.
std::string resolved(const std::string &target)
{
	using realpath_t = char *(*)(const char *, char *);
	static constinit realpath_t real_realpath_slot = nullptr;
	realpath_t real_realpath = next_definition(&real_realpath_slot, "realpath");
	char buf[PATH_MAX];
	const std::string &root = sim_state_root();
	if (!real_realpath || !real_realpath(target.c_str(), buf) ||
	    strncmp(buf, root.c_str(), root.size()))
		return "";
	return buf + root.size();
}

// open() of a sysfs file whose contents the platform serves; -2 for any
// other file.
int served_open(const std::string &target, int flags, mode_t mode,
		int (*real_openat)(int, const char *, int, ...))
{
	std::string canonical = resolved(target);
	if (canonical.empty())
		return -2;
	sim_file *f;
	{
		sim_guard g;
		f = sim_sysfs_file_open(canonical);
	}
	if (!f)
		return -2;
	int fd = real_openat(AT_FDCWD, target.c_str(), flags & ~(O_CREAT | O_TRUNC | O_APPEND),
			     mode);
	sim_guard g;
	if (fd < 0 || fd >= sim_max_fds) {
		sim_file_put(f);
		if (fd >= 0) {
			raw_close(fd);
			return fail(EMFILE);
		}
		return fd;
	}
	sim_fd_set(fd, f);
	return fd;
}

// open() of a path of ours; returns -2 when the path is not ours.
int sim_open(const char *path, int flags, mode_t mode,
	     int (*real_openat)(int, const char *, int, ...))
{
	if (!path || path[0] != '/' || !active())
		return -2;
	std::string norm = normalize(path);
	std::string backing = sim_node_backing(norm);
	if (!backing.empty()) {
		if (!exists(backing))
			return fail(ENOENT);
		int fd = raw_open(backing.c_str(), O_RDWR | (flags & O_CLOEXEC));
		if (fd < 0)
			return -1;
		if (fd >= sim_max_fds) {
			raw_close(fd);
			return fail(EMFILE);
		}
		sim_guard g;
		int err = 0;
		sim_file *f = sim_node_open(norm, fd, &err);
		if (!f) {
			raw_close(fd);
			return fail(-err);
		}
		sim_fd_set(fd, f);
		return fd;
	}
	std::string target;
	if (!redirect(path, &target))
		return -2;
	if (norm.compare(0, 5, "/sys/") == 0) {
		int fd = served_open(target, flags, mode, real_openat);
		if (fd != -2)
			return fd;
	}
	if ((flags & O_ACCMODE) != O_RDONLY && norm.compare(0, 5, "/sys/") == 0) {
		sim_file *attr;
		{
			sim_guard g;
			attr = sim_sysfs_attr_open(norm);
		}
		// sysfs refuses to open a read-only attribute for writing,
		// even for root.
		if (!attr || !exists(target))
			return fail(attr ? ENOENT : EACCES);
		int fd = real_openat(AT_FDCWD, target.c_str(),
				     (flags & ~(O_CREAT | O_TRUNC | O_APPEND)), mode);
		if (fd >= 0) {
			sim_guard g;
			sim_fd_set(fd, attr);
		} else {
			sim_guard g;
			sim_file_put(attr);
		}
		return fd;
	}
	refresh_debugfs(norm, target);
	return real_openat(AT_FDCWD, target.c_str(), flags, mode);
}

int open_common(int dirfd, const char *path, int flags, mode_t mode)
{
	REAL(openat, int (*)(int, const char *, int, ...));
	// An absolute path makes dirfd irrelevant, so it is checked like a plain open(). A path
	// relative to some other directory goes straight to libc.
	if (dirfd == AT_FDCWD || (path && path[0] == '/')) {
		int fd = sim_open(path, flags, mode, real_openat);
		// -1 is a real failure with errno set and must be returned. Only -2 lets the call go on to
		// the host's file.
		if (fd != -2)
			return fd;
	}
	return real_openat(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap)
{
	// The caller passes a mode only with these flags, and fetching an argument that is not there
	// is undefined. __O_TMPFILE is the bare bit: O_TMPFILE also contains O_DIRECTORY, so testing
	// for it would match every open of a directory.
	return (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

} // namespace

// ---- path entry points ----

EXPORT int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(AT_FDCWD, path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(dirfd, path, flags | O_LARGEFILE, mode);
}

EXPORT int __open_2(const char *path, int flags)
{
	// Programs built with glibc's fortified headers call this name in place of open() when they
	// give no mode, so it has to be caught as well.
	return open_common(AT_FDCWD, path, flags, 0);
}
EXPORT int __open64_2(const char *path, int flags)
{
	return open_common(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}
EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
	return open_common(dirfd, path, flags, 0);
}
EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
	return open_common(dirfd, path, flags | O_LARGEFILE, 0);
}
EXPORT int creat(const char *path, mode_t mode)
{
	// creat() is by definition open() with these three flags, so it follows the same rules for
	// paths of ours.
	return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
EXPORT int creat64(const char *path, mode_t mode)
{
	return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}

namespace {

// stdio calls this when it flushes, so the attribute sees the text at fflush() or fclose(), not at
// each fprintf(). Every flush is written at position 0.
ssize_t cookie_write(void *cookie, const char *buf, size_t size)
{
	sim_guard g;
	auto *f = (sim_file *)cookie;
	ssize_t rc = f->ops->pwrite(f, buf, size, 0);
	if (rc < 0) {
		errno = -rc;
		return -1;
	}
	return rc;
}

// Runs on fclose() and gives back the reference that fopen_common() got from
// sim_sysfs_attr_open().
int cookie_close(void *cookie)
{
	sim_guard g;
	sim_file_put((sim_file *)cookie);
	return 0;
}

// A stream over a descriptor of ours: libc's own streams read and write
// with system calls of their own, past the platform.
ssize_t stream_read(void *cookie, char *buf, size_t size)
{
	return read((int)(intptr_t)cookie, buf, size);
}

ssize_t stream_write(void *cookie, const char *buf, size_t size)
{
	return write((int)(intptr_t)cookie, buf, size);
}

int stream_seek(void *cookie, off64_t *pos, int whence)
{
	off_t r = lseek((int)(intptr_t)cookie, *pos, whence);
	if (r < 0)
		return -1;
	*pos = r;
	return 0;
}

int stream_close(void *cookie)
{
	return close((int)(intptr_t)cookie);
}

int stream_flags(const char *mode)
{
	bool plus = strchr(mode, '+');
	switch (mode[0]) {
	case 'r':
		return plus ? O_RDWR : O_RDONLY;
	case 'w':
		return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
	case 'a':
		return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
	}
	return -1;
}

// A stream on a served file; *served false for any other file.
FILE *served_stream(const std::string &target, const char *mode, bool *served)
{
	*served = false;
	int flags = stream_flags(mode);
	if (flags < 0)
		return nullptr;
	using openat_t = int (*)(int, const char *, int, ...);
	static constinit openat_t real_openat_slot = nullptr;
	openat_t real_openat = next_definition(&real_openat_slot, "openat");
	if (!real_openat)
		return nullptr;
	int fd = served_open(target, flags | (strchr(mode, 'e') ? O_CLOEXEC : 0), 0666,
			     real_openat);
	if (fd == -2)
		return nullptr;
	*served = true;
	if (fd < 0)
		return nullptr;
	cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
	FILE *fp = fopencookie((void *)(intptr_t)fd, mode, io);
	if (!fp)
		close(fd);
	return fp;
}

FILE *fopen_common(const char *path, const char *mode,
		   FILE *(*real_fopen)(const char *, const char *))
{
	std::string target;
	if (!redirect(path, &target))
		return real_fopen(path, mode);
	std::string norm = normalize(path);
	if (norm.compare(0, 5, "/sys/") == 0) {
		bool served;
		FILE *fp = served_stream(target, mode, &served);
		if (served)
			return fp;
	}
	bool writes = strpbrk(mode, "wa+");
	if (writes && norm.compare(0, 5, "/sys/") == 0) {
		sim_file *attr;
		{
			sim_guard g;
			attr = sim_sysfs_attr_open(norm);
		}
		if (!attr) {
			errno = EACCES;
			return nullptr;
		}
		cookie_io_functions_t io = {nullptr, cookie_write, nullptr, cookie_close};
		FILE *fp = fopencookie(attr, "w", io);
		if (!fp) {
			sim_guard g;
			sim_file_put(attr);
		}
		return fp;
	}
	refresh_debugfs(norm, target);
	return real_fopen(target.c_str(), mode);
}

} // namespace

EXPORT FILE *fopen(const char *path, const char *mode)
{
	REAL(fopen, FILE * (*)(const char *, const char *));
	// The libc function to fall back on is passed in, so fopen() and fopen64() share the rules but
	// each ends in its own counterpart.
	return fopen_common(path, mode, real_fopen);
}

EXPORT FILE *fopen64(const char *path, const char *mode)
{
	REAL(fopen64, FILE * (*)(const char *, const char *));
	return fopen_common(path, mode, real_fopen64);
}

EXPORT FILE *freopen(const char *path, const char *mode, FILE *stream)
{
	REAL(freopen, FILE * (*)(const char *, const char *, FILE *));
	std::string buf;
	// A null path asks libc to change the mode of the stream that is already open, so it is passed
	// through.
	return real_freopen(path ? mapped(path, &buf) : path, mode, stream);
}

EXPORT DIR *opendir(const char *path)
{
	REAL(opendir, DIR * (*)(const char *));
	std::string buf;
	return real_opendir(mapped(path, &buf));
}

EXPORT int scandir(const char *path, struct dirent ***list, int (*sel)(const struct dirent *),
		   int (*cmp)(const struct dirent **, const struct dirent **))
{
	REAL(scandir, int (*)(const char *, struct dirent ***, int (*)(const struct dirent *),
			      int (*)(const struct dirent **, const struct dirent **)));
	std::string buf;
	// libc opens the directory internally without coming back through opendir() above, so the path
	// must be mapped here too.
	return real_scandir(mapped(path, &buf), list, sel, cmp);
}

EXPORT int scandir64(const char *path, struct dirent64 ***list, int (*sel)(const struct dirent64 *),
		     int (*cmp)(const struct dirent64 **, const struct dirent64 **))
{
	REAL(scandir64, int (*)(const char *, struct dirent64 ***, int (*)(const struct dirent64 *),
				int (*)(const struct dirent64 **, const struct dirent64 **)));
	std::string buf;
	return real_scandir64(mapped(path, &buf), list, sel, cmp);
}

EXPORT ssize_t readlink(const char *path, char *out, size_t size)
{
	REAL(readlink, ssize_t(*)(const char *, char *, size_t));
	std::string buf;
	// The link text is returned as it is stored; only realpath() and canonicalize_file_name()
	// translate their results back.
	return real_readlink(mapped(path, &buf), out, size);
}

EXPORT ssize_t readlinkat(int dirfd, const char *path, char *out, size_t size)
{
	REAL(readlinkat, ssize_t(*)(int, const char *, char *, size_t));
	std::string buf;
	// A mapped path is absolute, so the kernel ignores dirfd for it; a relative path is left alone
	// and keeps its meaning.
	return real_readlinkat(dirfd, mapped(path, &buf), out, size);
}

namespace {

// A resolved path inside the state directory reads as the path it stands
// for.
char *unmap_result(char *resolved)
{
	// A null result is libc's failure, with errno already set, and is handed on.
	if (!resolved || !active())
		return resolved;
	const std::string &root = sim_state_root();
	// The character after the root must end a component: with the root "/run/sim", "/run/sim2/x"
	// stays whole, while "/run/sim/dev/vfio" becomes "/dev/vfio". The text is shifted within its
	// own buffer, terminator included, so a pointer that libc allocated can still be freed by the
	// caller.
	if (!strncmp(resolved, root.c_str(), root.size()) &&
	    (resolved[root.size()] == '/' || !resolved[root.size()]))
		memmove(resolved, resolved + root.size(), strlen(resolved + root.size()) + 1);
	return resolved;
}

} // namespace

EXPORT char *realpath(const char *path, char *resolved)
{
	REAL(realpath, char *(*)(const char *, char *));
	std::string buf;
	// The path is mapped on the way in and the result on the way out, so the program never learns
	// of the state directory from it.
	return unmap_result(real_realpath(mapped(path, &buf), resolved));
}

EXPORT char *canonicalize_file_name(const char *path)
{
	REAL(canonicalize_file_name, char *(*)(const char *));
	std::string buf;
	return unmap_result(real_canonicalize_file_name(mapped(path, &buf)));
}

EXPORT int stat(const char *path, struct stat *st)
{
	REAL(stat, int (*)(const char *, struct stat *));
	std::string buf;
	return real_stat(mapped(path, &buf), st);
}

EXPORT int stat64(const char *path, struct stat64 *st)
{
	REAL(stat64, int (*)(const char *, struct stat64 *));
	std::string buf;
	return real_stat64(mapped(path, &buf), st);
}

EXPORT int lstat(const char *path, struct stat *st)
{
	REAL(lstat, int (*)(const char *, struct stat *));
	std::string buf;
	return real_lstat(mapped(path, &buf), st);
}

EXPORT int lstat64(const char *path, struct stat64 *st)
{
	REAL(lstat64, int (*)(const char *, struct stat64 *));
	std::string buf;
	return real_lstat64(mapped(path, &buf), st);
}

EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
	REAL(fstatat, int (*)(int, const char *, struct stat *, int));
	std::string buf;
	return real_fstatat(dirfd, mapped(path, &buf), st, flags);
}

EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
	REAL(fstatat64, int (*)(int, const char *, struct stat64 *, int));
	std::string buf;
	return real_fstatat64(dirfd, mapped(path, &buf), st, flags);
}

EXPORT int __xstat(int ver, const char *path, struct stat *st)
{
	REAL(__xstat, int (*)(int, const char *, struct stat *));
	std::string buf;
	// Programs built against an older glibc reach stat() through these versioned names. The
	// version number is passed on untouched.
	return real___xstat(ver, mapped(path, &buf), st);
}

EXPORT int __lxstat(int ver, const char *path, struct stat *st)
{
	REAL(__lxstat, int (*)(int, const char *, struct stat *));
	std::string buf;
	return real___lxstat(ver, mapped(path, &buf), st);
}

EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags)
{
	REAL(__fxstatat, int (*)(int, int, const char *, struct stat *, int));
	std::string buf;
	return real___fxstatat(ver, dirfd, mapped(path, &buf), st, flags);
}

EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st)
{
	REAL(statx, int (*)(int, const char *, int, unsigned, struct statx *));
	std::string buf;
	return real_statx(dirfd, mapped(path, &buf), flags, mask, st);
}

EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
	REAL(getxattr, ssize_t(*)(const char *, const char *, void *, size_t));
	std::string buf;
	// The attribute calls must look at the same file as stat() does, or a program that combines
	// them would mix the host's answers with ours.
	return real_getxattr(mapped(path, &buf), name, value, size);
}

EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size)
{
	REAL(lgetxattr, ssize_t(*)(const char *, const char *, void *, size_t));
	std::string buf;
	return real_lgetxattr(mapped(path, &buf), name, value, size);
}

EXPORT ssize_t listxattr(const char *path, char *list, size_t size)
{
	REAL(listxattr, ssize_t(*)(const char *, char *, size_t));
	std::string buf;
	return real_listxattr(mapped(path, &buf), list, size);
}

EXPORT ssize_t llistxattr(const char *path, char *list, size_t size)
{
	REAL(llistxattr, ssize_t(*)(const char *, char *, size_t));
	std::string buf;
	return real_llistxattr(mapped(path, &buf), list, size);
}

EXPORT int access(const char *path, int mode)
{
	REAL(access, int (*)(const char *, int));
	std::string buf;
	// The answer comes from the permissions of the file in the state directory, not from the rule
	// for attributes in sim_open().
	return real_access(mapped(path, &buf), mode);
}

EXPORT int faccessat(int dirfd, const char *path, int mode, int flags)
{
	REAL(faccessat, int (*)(int, const char *, int, int));
	std::string buf;
	return real_faccessat(dirfd, mapped(path, &buf), mode, flags);
}

EXPORT int euidaccess(const char *path, int mode)
{
	REAL(euidaccess, int (*)(const char *, int));
	std::string buf;
	return real_euidaccess(mapped(path, &buf), mode);
}
