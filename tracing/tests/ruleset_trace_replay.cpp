// ruleset_trace's checks run on a captured trace instead of a live one:
// each test reads the snapshot from the file named by RULESET_TRACE_REPLAY
// and hands it to the same check as the test of that name in ruleset_trace.
#include <stdlib.h>

#include "common.h"
#include "harness.h"

static char *load_trace(void)
{
	const char *path = getenv("RULESET_TRACE_REPLAY");
	return path ? trace_detail::read_snapshot(path) : nullptr;
}

#define REPLAY(test)                              \
	TEST(test)                                \
	{                                         \
		char *trace = load_trace();       \
		ASSERT_NOT_NULL(trace);           \
		trace_check_##test(_test, trace); \
		free(trace);                      \
	}

REPLAY(unsandboxed)
REPLAY(add_rule_path_beneath)
REPLAY(add_rule_path_beneath_escaped_path_overflow)
REPLAY(deny_access_fs_escaped_path_overflow)
REPLAY(allowed_access)
REPLAY(check_rule_unhandled)
REPLAY(check_rule_nested)
REPLAY(deny_access_fs_denied)
REPLAY(deny_change_topology)
REPLAY(deny_access_fs_quiet)

HARNESS_MAIN
