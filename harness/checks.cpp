// What setup, bodies and teardown call: checks, logs, skips.
#include "harness.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace plex_harness {

namespace {

// The log line: the site, then the message, which sees the caller's errno.
void log_line(const harness_site &site, const char *fmt, va_list ap)
{
	int saved = errno;
	fprintf(stderr, "# %s:%d:%s:", site.file, site.line, site.test->name);
	errno = saved;
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	errno = saved;
}

} // namespace

void harness_report_compare(const harness_site &site, harness_op op, harness_value expected,
			    const char *expected_text, harness_value seen, const char *seen_text)
{
	// One format per signedness pair; the value arguments follow it.
	static constexpr const char *formats[2][2] = {
		// [expected signed][seen signed]
		{"# %s:%d:%s:Expected %s (%ju) %s %s (%ju)\n",
		 "# %s:%d:%s:Expected %s (%ju) %s %s (%jd)\n"},
		{"# %s:%d:%s:Expected %s (%jd) %s %s (%ju)\n",
		 "# %s:%d:%s:Expected %s (%jd) %s %s (%jd)\n"},
	};
	const char *fmt = formats[expected.is_signed][seen.is_signed];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	// intmax_t and uintmax_t share size and passing convention, so the
	// union member read matches whichever conversion the format chose.
	fprintf(stderr, fmt, site.file, site.line, site.test->name, expected_text, expected.u,
		harness_op_text[op], seen_text, seen.u);
#pragma GCC diagnostic pop
	harness_note_failure(site.test);
}

bool harness_compare_strings(const harness_site &site, bool want_equal, const char *expected,
			     const char *seen)
{
	if ((strcmp(expected, seen) == 0) == want_equal)
		return true;
	fprintf(stderr, "# %s:%d:%s:Expected '%s' %s '%s'.\n", site.file, site.line,
		site.test->name, expected, want_equal ? "==" : "!=", seen);
	harness_note_failure(site.test);
	return false;
}

void harness_check_done(harness_test *test, bool is_assert)
{
	if (is_assert)
		abort_test(test);
	test->failure_pending = 0;
}

void abort_test(harness_test *test)
{
	if (test->teardown_guard)
		test->teardown_guard(false, test, test->fixture_data, test->variant_data);
	fflush(stdout);
	abort();
}

void harness_test_log(const harness_site &site, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_line(site, fmt, ap);
	va_end(ap);
}

void harness_fail_at(const harness_site &site, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_line(site, fmt, ap);
	va_end(ap);
	harness_note_failure(site.test);
	abort_test(site.test);
}

void harness_skip(harness_test *test, const char *fmt, ...)
{
	// Without a runner there is no shared area; the reason still prints.
	char local[1024];
	char *reason = test->results ? test->results->reason : local;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(reason, sizeof(local), fmt, ap);
	va_end(ap);
	fprintf(stderr, "#      SKIP      %s\n", reason);
	test->result = SKIP;
	test->failure_pending = 0;
}

} // namespace plex_harness
