// A preload shim that answers chosen requests itself, so that a
// test can show what a program concludes when the kernel (or the
// simulated platform beneath this shim) answers differently:
//
//	PLEX_IOCTL_ANSWER="0x3b85=-22,0x3b6b=0"
//
// makes request 0x3b85 fail with errno 22 and request 0x3b6b succeed
// without reaching the next ioctl. Every other request passes through.
//
// With PLEX_IOMMU_DUMP=FILE it also stands in for the Intel IOMMU's
// debug view: the directory exists, and every domain_translation_struct
// reads as FILE, so that a test can show page tables of its choosing.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct answer {
	unsigned long request;
	int result; // 0, or minus the errno to fail with
};

answer answers[16];
int nr_answers;

__attribute__((constructor)) void load_answers()
{
	const char *list = getenv("PLEX_IOCTL_ANSWER");
	while (list && *list && nr_answers < 16) {
		char *end;
		unsigned long request = strtoul(list, &end, 0);
		if (*end != '=')
			return;
		long result = strtol(end + 1, &end, 0);
		answers[nr_answers++] = {request, (int)result};
		list = *end == ',' ? end + 1 : end;
	}
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);

	for (int i = 0; i < nr_answers; i++) {
		if (answers[i].request != request)
			continue;
		if (answers[i].result == 0)
			return 0;
		errno = -answers[i].result;
		return -1;
	}

	using ioctl_fn = int (*)(int, unsigned long, ...);
	static auto next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
	return next(fd, request, arg);
}

namespace {

const char intel_dir[] = "/sys/kernel/debug/iommu/intel";

bool is_dump(const char *path)
{
	const char suffix[] = "/domain_translation_struct";
	size_t n = strlen(path), k = sizeof(suffix) - 1;
	return !strncmp(path, intel_dir, sizeof(intel_dir) - 1) && n > k &&
	       !strcmp(path + n - k, suffix);
}

} // namespace

extern "C" int access(const char *path, int mode)
{
	if (getenv("PLEX_IOMMU_DUMP") && !strcmp(path, intel_dir))
		return 0;
	using access_fn = int (*)(const char *, int);
	static auto next = (access_fn)dlsym(RTLD_NEXT, "access");
	return next(path, mode);
}

extern "C" FILE *fopen(const char *path, const char *mode)
{
	const char *dump = getenv("PLEX_IOMMU_DUMP");
	using fopen_fn = FILE *(*)(const char *, const char *);
	static auto next = (fopen_fn)dlsym(RTLD_NEXT, "fopen");
	return next(dump && is_dump(path) ? dump : path, mode);
}
