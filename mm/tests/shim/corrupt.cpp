// Memory corruption on cue, for tests of the programs' mismatch paths:
// the programs name their mapping in a note and announce the steps of
// their fill and check in notes, so the note that follows the fill is the
// moment to change one byte behind the program's back.
//
//	MM_CORRUPT_ADDR_NOTE   format of the note whose first argument is the
//	                       mapping (e.g. "Returned address is %p")
//	MM_CORRUPT_AFTER_NOTE  format of the note that triggers the change
//	MM_CORRUPT_NTH         which occurrence of it (1 = the first)
//	MM_CORRUPT_OFFSET      the byte of the mapping to invert
//	MM_STOP_AFTER_NOTE     format of a note after whose first printing the
//	                       process stops itself (SIGSTOP), so that a test
//	                       acts at a known point and continues it
//
// Formats match by prefix.
#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

unsigned char *mapping;
long seen;
bool stopped;

bool starts_with_env(const char *fmt, const char *var)
{
	const char *want = getenv(var);
	return want && *want && strncmp(fmt, want, strlen(want)) == 0;
}

} // namespace

// vprintf reaches the library as vfprintf on stdout (an inline of stdio.h).
extern "C" int vfprintf(FILE *stream, const char *fmt, va_list ap)
{
	static auto real = reinterpret_cast<int (*)(FILE *, const char *, va_list)>(
		dlsym(RTLD_NEXT, "vfprintf"));
	if (stream != stdout)
		return real(stream, fmt, ap);
	if (starts_with_env(fmt, "MM_CORRUPT_ADDR_NOTE")) {
		va_list copy;
		va_copy(copy, ap);
		mapping = static_cast<unsigned char *>(va_arg(copy, void *));
		va_end(copy);
	}
	if (mapping && starts_with_env(fmt, "MM_CORRUPT_AFTER_NOTE") &&
	    ++seen == atol(getenv("MM_CORRUPT_NTH") ?: "1"))
		mapping[atol(getenv("MM_CORRUPT_OFFSET") ?: "0")] ^= 0xff;
	int n = real(stream, fmt, ap);
	if (!stopped && starts_with_env(fmt, "MM_STOP_AFTER_NOTE")) {
		stopped = true;
		fflush(stream);
		raise(SIGSTOP);
	}
	return n;
}
