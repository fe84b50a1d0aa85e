#include "tap.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct tap_counters tap_counters;

namespace {

// Prints the fixed part, then the caller's message with the caller's errno.
void print_after(int saved_errno, const char *fmt, va_list ap)
{
	errno = saved_errno;
	vprintf(fmt, ap);
}

void result_line(uint32_t *counter, const char *word, const char *directive, const char *fmt,
		 va_list ap)
{
	int saved = errno;
	// Must come before the printf: with two passes counted, the next failure prints as "not ok 3".
	++*counter;
	printf("%s %u %s", word, tap_test_count(), directive);
	print_after(saved, fmt, ap);
}

} // namespace

uint32_t tap_test_count(void)
{
	const auto &c = tap_counters;
	return c.pass + c.fail + c.xfail + c.xpass + c.skip + c.error;
}

void tap_reset_counters(void)
{
	// Written only when something is set: in a process just forked, a
	// page left unwritten is a page the kernel need not copy.
	const auto &c = tap_counters;
	if (c.pass | c.fail | c.xfail | c.xpass | c.skip | c.error | c.plan)
		tap_counters = {};
}

void tap_header(void)
{
	// Line buffering sends each finished line out at once, even into a pipe; setvbuf must come
	// before any other use of the stream.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (!getenv("PLEX_TAP_LEVEL"))
		printf("TAP version 13\n");
}

void tap_plan(uint32_t n)
{
	tap_counters.plan = n;
	printf("1..%u\n", n);
}

void tap_note(const char *fmt, ...)
{
	int saved = errno;
	va_list ap;
	fputs("# ", stdout);
	va_start(ap, fmt);
	print_after(saved, fmt, ap);
	va_end(ap);
	errno = saved;
}

void tap_note_errno(const char *what)
{
	int saved = errno;
	tap_note("%s: %s (%d)\n", what, strerror(saved), saved);
	errno = saved;
}

#define TAP_RESULT(counter, word, directive)                                  \
	do {                                                                  \
		va_list ap;                                                   \
		va_start(ap, fmt);                                            \
		result_line(&tap_counters.counter, word, directive, fmt, ap); \
		va_end(ap);                                                   \
	} while (0)

void tap_pass(const char *fmt, ...)
{
	TAP_RESULT(pass, "ok", "");
}
void tap_fail(const char *fmt, ...)
{
	TAP_RESULT(fail, "not ok", "");
}
void tap_skip(const char *fmt, ...)
{
	TAP_RESULT(skip, "ok", "# SKIP ");
}

void tap_exit_skip(const char *fmt, ...)
{
	int saved = errno;
	// After a plan or an earlier result the skip is one numbered line: following one pass it
	// prints "ok 2 # SKIP". Otherwise "1..0 # SKIP" stands for the whole program.
	bool reported = tap_counters.plan != 0 || tap_test_count() != 0;
	if (reported) {
		tap_counters.skip++;
		printf("ok %u # SKIP ", tap_test_count());
	} else {
		printf("1..0 # SKIP ");
	}
	va_list ap;
	va_start(ap, fmt);
	print_after(saved, fmt, ap);
	va_end(ap);
	if (tap_test_count() != 0)
		tap_totals();
	exit(SKIP);
}

void tap_bail_out(const char *fmt, ...)
{
	int saved = errno;
	fputs("Bail out! ", stdout);
	va_list ap;
	va_start(ap, fmt);
	print_after(saved, fmt, ap);
	va_end(ap);
	tap_totals();
	exit(FAIL);
}

void tap_bail_out_errno(const char *what)
{
	int saved = errno;
	tap_bail_out("%s: %s (%d)\n", what, strerror(saved), saved);
}

void tap_totals(void)
{
	const auto &c = tap_counters;
	if (c.skip)
		printf("# %u skipped test(s) detected. Consider enabling relevant config options to improve coverage.\n",
		       c.skip);
	if (c.plan != tap_test_count())
		printf("# Planned tests != run tests (%u != %u)\n", c.plan, tap_test_count());
	printf("# Totals: pass:%u fail:%u xfail:%u xpass:%u skip:%u error:%u\n", c.pass, c.fail,
	       c.xfail, c.xpass, c.skip, c.error);
}

void tap_exit_pass(void)
{
	tap_totals();
	exit(PASS);
}

void tap_exit_fail(void)
{
	tap_totals();
	exit(FAIL);
}

void tap_finish(void)
{
	const auto &c = tap_counters;
	// With a plan of 3, two passes and a skip exit with PASS, while two passes alone exit with
	// FAIL.
	if (c.pass + c.xfail + c.xpass + c.skip == c.plan)
		tap_exit_pass();
	tap_exit_fail();
}
