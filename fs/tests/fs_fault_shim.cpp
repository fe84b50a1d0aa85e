// A preload shim that makes the kernel, as the fs programs see it, behave
// in ways this machine's kernel does not, so both paths of their verdicts
// can be shown. FS_SHIM holds a comma-separated list of behaviours:
//
//   rw_hint_eperm   F_SET_RW_HINT fails with EPERM on an immutable file, on
//                   a namespace file and on a directory of a faked empty
//                   mount namespace
//   rw_hint_taken   F_SET_RW_HINT succeeds on an immutable file and on a
//                   namespace file, as on kernels that let the hint through
//   empty_mntns     unshare(UNSHARE_EMPTY_MNTNS) succeeds (as a plain new
//                   mount namespace)
//   pidns_ignored   procfs ignores "pidns": mount(2) drops the option, a
//                   remount with it succeeds, fsconfig accepts it silently
//   tmpfile_chown_ignored  chown of "/tmp/d" succeeds and changes nothing,
//                   so the directory keeps an owner the idmapped mount of
//                   tmpfile_owner_check cannot show
//   ustat_lingers   after an umount, ustat still finds the superblock the
//                   next five times it is asked (a shutdown that lags)
//   ustat_stays     after an umount, ustat keeps finding the superblock
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr int unshare_empty_mntns = 0x100000;
bool in_faked_empty_mntns;
bool unmounted;
int lingering_answers = 5;

bool shim(std::string_view behaviour)
{
	const char *env = getenv("FS_SHIM");
	std::string_view list = env ? env : "";
	while (!list.empty()) {
		size_t comma = list.find(',');
		if (list.substr(0, comma) == behaviour)
			return true;
		if (comma == std::string_view::npos)
			break;
		list.remove_prefix(comma + 1);
	}
	return false;
}

template <typename Fn> Fn next(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// An immutable file or a namespace file: where a kernel may refuse the hint.
bool hint_disputed(int fd)
{
	int flags;
	struct statfs sfs;

	if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL))
		return true;
	return fstatfs(fd, &sfs) == 0 && sfs.f_type == NSFS_MAGIC;
}

bool hint_refused(int fd)
{
	struct stat st;

	if (hint_disputed(fd))
		return true;
	return in_faked_empty_mntns && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int shim_fcntl(int fd, int cmd, void *arg)
{
	if (cmd == F_SET_RW_HINT && shim("rw_hint_eperm") && hint_refused(fd)) {
		errno = EPERM;
		return -1;
	}
	if (cmd == F_SET_RW_HINT && shim("rw_hint_taken") && hint_disputed(fd))
		return 0;
	return (int)syscall(SYS_fcntl, fd, cmd, arg);
}

} // namespace

extern "C" {

int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return shim_fcntl(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return shim_fcntl(fd, cmd, arg);
}

int unshare(int flags) __THROW
{
	if ((flags & unshare_empty_mntns) && shim("empty_mntns")) {
		flags = (flags & ~unshare_empty_mntns) | CLONE_NEWNS;
		in_faked_empty_mntns = true;
	}
	return next<int (*)(int)>("unshare")(flags);
}

int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data) __THROW
{
	auto real = next<int (*)(const char *, const char *, const char *, unsigned long,
				 const void *)>("mount");
	if (data && strstr((const char *)data, "pidns=") && shim("pidns_ignored")) {
		if (flags & MS_REMOUNT)
			return 0;
		data = nullptr;
	}
	return real(source, target, type, flags, data);
}

int fsconfig(int fd, unsigned int cmd, const char *key, const void *value, int aux) __THROW
{
	if (key && strcmp(key, "pidns") == 0 && shim("pidns_ignored"))
		return 0;
	return next<int (*)(int, unsigned int, const char *, const void *, int)>(
		"fsconfig")(fd, cmd, key, value, aux);
}

int chown(const char *path, uid_t uid, gid_t gid) __THROW
{
	if (strcmp(path, "/tmp/d") == 0 && shim("tmpfile_chown_ignored"))
		return 0;
	return next<int (*)(const char *, uid_t, gid_t)>("chown")(path, uid, gid);
}

int umount(const char *target) __THROW
{
	int r = next<int (*)(const char *)>("umount")(target);
	if (r == 0)
		unmounted = true;
	return r;
}

long syscall(long number, ...)
{
	va_list ap;
	va_start(ap, number);
	long a[6];
	for (long &x : a)
		x = va_arg(ap, long);
	va_end(ap);
	if (number == SYS_ustat && unmounted &&
	    (shim("ustat_stays") || (shim("ustat_lingers") && lingering_answers-- > 0)))
		return 0;
	return next<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"
