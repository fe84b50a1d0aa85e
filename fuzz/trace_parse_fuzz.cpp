// Trace buffer text as tracefs hands it over, against ruleset_trace's own
// line patterns. The first byte picks the pattern and the field, the
// second the size of the output buffer; the rest is the trace.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "exit_guard.h"
#include "trace.h"

namespace {

const char *const patterns[] = {
	REGEX_ADD_RULE_PATH_BENEATH(TRACE_TASK),
	REGEX_DENY_ACCESS_FS_ANY(TRACE_TASK),
	REGEX_DENY_ACCESS_FS_LOGGED(TRACE_TASK, "1"),
	REGEX_CHECK_RULE_FS(TRACE_TASK),
};
const char *const fields[] = {"path",    "ino",    "dev",      "domain",
			      "ruleset", "grants", "blockers", "access_request"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const char *pattern = patterns[data[0] % 4];
	const char *field = fields[(data[0] >> 2) % 8];
	size_t out_size = data[1] % 64;
	// The parsers take the snapshot as a terminated text, as the
	// program's read buffer holds it.
	std::string trace((const char *)data + 2, size - 2);

	int count = tracefs_count_matches(trace.c_str(), pattern);
	if (count < 0)
		abort();

	char *out = (char *)malloc(out_size ? out_size : 1);
	int ret = tracefs_extract_field(trace.c_str(), pattern, field, out, out_size);
	if (out_size == 0 ? ret != -EINVAL : ret != 0 && ret != -ENOENT)
		abort();
	if (ret == 0 && (count == 0 || strnlen(out, out_size) >= out_size))
		abort();
	free(out);
	return 0;
}
