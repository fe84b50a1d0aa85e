// The failure report every library check ends in.
#include "libvfio/assert.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Threads that open devices together may fail together: the first report
// is printed whole and ends the process; any later one waits here for
// that exit instead of interleaving its lines or racing it in exit().
// Recursive, because an exit handler of the failing thread may report.
pthread_mutex_t report_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

} // namespace

void vfio_report_compare(const char *file, unsigned line, const char *expression, uint64_t left,
			 const char *op, uint64_t right)
{
	int saved = errno;
	pthread_mutex_lock(&report_lock);
	fprintf(stderr, "%s:%u: Assertion Failure\n\n", file, line);
	fprintf(stderr, "  Expression: %s\n", expression);
	fprintf(stderr, "  Observed: %#lx %s %#lx\n", left, op, right);
	fprintf(stderr, "  [errno: %d - %s]\n", saved, strerror(saved));
	fputs("  ", stderr);
	errno = saved;
}

void vfio_report_message(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
}

void vfio_report_end(void)
{
	fputc('\n', stderr);
	// Exit handlers run: programs restore what they changed through them.
	exit(1);
}

void vfio_report_fail(const char *file, unsigned line, const char *fmt, ...)
{
	int saved = errno;
	pthread_mutex_lock(&report_lock);
	fprintf(stderr, "%s:%u: FAIL\n\n  ", file, line);
	errno = saved;
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	vfio_report_end();
}

void *vfio_calloc_checked(const char *file, unsigned line, size_t n, size_t size)
{
	void *__ptr = calloc(n, size);
	if (!__ptr) {
		vfio_report_compare(file, line, "((void *)0) != __ptr", 0, "!=", 0);
		vfio_report_message("calloc(%zu, %zu) failed", n, size);
		vfio_report_end();
	}
	return __ptr;
}

void *vfio_malloc_checked(const char *file, unsigned line, size_t size)
{
	void *__ptr = malloc(size);
	if (!__ptr) {
		vfio_report_compare(file, line, "((void *)0) != __ptr", 0, "!=", 0);
		vfio_report_message("malloc(%zu) failed", size);
		vfio_report_end();
	}
	return __ptr;
}

int vfio_snprintf_checked(const char *file, unsigned line, const char *expression, char *buf,
			  size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int __ret = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	// A formatting error (negative) is as fatal as a cut-off text.
	if (__ret < 0 || (size_t)__ret >= size) {
		vfio_report_compare(file, line, expression, (uint64_t)(int64_t)__ret, "<", size);
		vfio_report_end();
	}
	return __ret;
}
