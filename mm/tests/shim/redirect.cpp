// Path redirection for tests: MM_REDIRECT="FROM=TO;FROM=TO" makes every
// open of a path that starts with FROM open TO followed by the rest of the
// path instead. Preloaded into a program (mm_shim.so) or linked into a
// test binary, it lets the library read and write fixture files where it
// would use /proc and /sys.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace {

// The redirected path in buf, or path itself when no rule applies.
const char *redirect(const char *path, char *buf)
{
	const char *rules = getenv("MM_REDIRECT");
	if (!rules || !path)
		return path;
	std::string_view all(rules), p(path);
	while (!all.empty()) {
		size_t end = all.find(';');
		std::string_view rule = all.substr(0, end);
		size_t eq = rule.find('=');
		if (eq != std::string_view::npos) {
			std::string_view from = rule.substr(0, eq);
			std::string_view to = rule.substr(eq + 1);
			if (!from.empty() && p.starts_with(from)) {
				snprintf(buf, PATH_MAX, "%.*s%s", (int)to.size(), to.data(),
					 path + from.size());
				return buf;
			}
		}
		if (end == std::string_view::npos)
			break;
		all.remove_prefix(end + 1);
	}
	return path;
}

template <typename Fn> Fn next(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

mode_t mode_arg(int flags, va_list ap)
{
	return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

// A write to a sysfs or procfs file replaces its value; a fixture file
// behaves the same when opened for writing with O_TRUNC.
int as_kernel_file(const char *to, const char *from, int flags)
{
	if (to != from && (flags & O_ACCMODE) != O_RDONLY)
		flags |= O_TRUNC;
	return flags;
}

} // namespace

extern "C" {

#define OPEN_LIKE(name)                                                          \
	int name(const char *path, int flags, ...)                               \
	{                                                                        \
		va_list ap;                                                      \
		va_start(ap, flags);                                             \
		mode_t mode = mode_arg(flags, ap);                               \
		va_end(ap);                                                      \
		char buf[PATH_MAX];                                              \
		static auto real = next<int (*)(const char *, int, ...)>(#name); \
		const char *to = redirect(path, buf);                            \
		return real(to, as_kernel_file(to, path, flags), mode);          \
	}
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                             \
	int name(int dirfd, const char *path, int flags, ...)                         \
	{                                                                             \
		va_list ap;                                                           \
		va_start(ap, flags);                                                  \
		mode_t mode = mode_arg(flags, ap);                                    \
		va_end(ap);                                                           \
		char buf[PATH_MAX];                                                   \
		static auto real = next<int (*)(int, const char *, int, ...)>(#name); \
		const char *to = redirect(path, buf);                                 \
		return real(dirfd, to, as_kernel_file(to, path, flags), mode);        \
	}
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

FILE *fopen(const char *path, const char *mode)
{
	char buf[PATH_MAX];
	static auto real = next<FILE *(*)(const char *, const char *)>("fopen");
	return real(redirect(path, buf), mode);
}

FILE *fopen64(const char *path, const char *mode)
{
	char buf[PATH_MAX];
	static auto real = next<FILE *(*)(const char *, const char *)>("fopen64");
	return real(redirect(path, buf), mode);
}

DIR *opendir(const char *path)
{
	char buf[PATH_MAX];
	static auto real = next<DIR *(*)(const char *)>("opendir");
	return real(redirect(path, buf));
}

int access(const char *path, int mode)
{
	char buf[PATH_MAX];
	static auto real = next<int (*)(const char *, int)>("access");
	return real(redirect(path, buf), mode);
}

} // extern "C"
