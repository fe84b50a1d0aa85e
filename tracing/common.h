// What ruleset_trace's tests share: the landlock calls, the capability
// switch, the sandboxed child, the very deep path, and the checks each test
// makes on a trace snapshot. The checks take the snapshot as text, so the
// same checks can be run on captured traces.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "trace.h"

// ---- landlock ---------------------------------------------------------------

constexpr uint64_t LANDLOCK_ACCESS_FS_WRITE_FILE = 2;
constexpr uint64_t LANDLOCK_ACCESS_FS_READ_FILE = 4;
constexpr uint64_t LANDLOCK_ACCESS_FS_READ_DIR = 8;
constexpr uint64_t LANDLOCK_ACCESS_FS_REFER = 8192;
constexpr int LANDLOCK_RULE_PATH_BENEATH = 1;

// Word 0 holds the handled filesystem accesses; the kernel under test gives
// the other words their meaning.
struct ruleset_attr {
	uint64_t word[6];
};
static_assert(sizeof(ruleset_attr) == 48);

struct __attribute__((packed)) path_beneath_attr {
	uint64_t allowed_access;
	int32_t parent_fd;
};
static_assert(sizeof(path_beneath_attr) == 12);

inline int landlock_create_ruleset(const ruleset_attr *attr, size_t size, uint32_t flags)
{
	return (int)syscall(__NR_landlock_create_ruleset, attr, size, flags);
}

inline int landlock_add_rule(int ruleset_fd, int rule_type, const void *attr, uint32_t flags)
{
	return (int)syscall(__NR_landlock_add_rule, ruleset_fd, rule_type, attr, flags);
}

inline int landlock_restrict_self(int ruleset_fd, uint32_t flags)
{
	return (int)syscall(__NR_landlock_restrict_self, ruleset_fd, flags);
}

inline int create_ruleset(uint64_t handled)
{
	ruleset_attr attr = {{handled, 0, 0, 0, 0, 0}};
	return landlock_create_ruleset(&attr, sizeof(attr), 0);
}

inline int add_path_beneath(int ruleset_fd, uint64_t allowed, int dir_fd, uint32_t flags)
{
	path_beneath_attr attr = {allowed, dir_fd};
	return landlock_add_rule(ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &attr, flags);
}

inline int open_path_dir(const char *path)
{
	return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether the open works does not matter; the trace tells what happened.
inline void open_dir(const char *path)
{
	int fd = open(path, O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0)
		close(fd);
}

// Restricts the calling process to a domain handling `handled` with one
// rule allowing `allowed` beneath `rule_dir`; false when any step fails.
inline bool restrict_to(uint64_t handled, uint64_t allowed, const char *rule_dir,
			bool set_no_new_privs)
{
	int ruleset = create_ruleset(handled);
	if (ruleset < 0)
		return false;
	int dir = open_path_dir(rule_dir);
	if (dir < 0) {
		close(ruleset);
		return false;
	}
	if (add_path_beneath(ruleset, allowed, dir, 0) < 0) {
		close(dir);
		close(ruleset);
		return false;
	}
	close(dir);
	if (set_no_new_privs)
		prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	if (landlock_restrict_self(ruleset, 0) < 0) {
		close(ruleset);
		return false;
	}
	close(ruleset);
	return true;
}

// ---- capabilities -----------------------------------------------------------

// Raises or lowers CAP_SYS_ADMIN in the effective set; failures mark the
// test failed and let it go on.
inline void set_cap_effective(harness_test *_test, bool enable)
{
	const cap_value_t cap = CAP_SYS_ADMIN;
	cap_t caps = cap_get_proc();

	EXPECT_NOT_NULL(caps);
	EXPECT_NE(-1, cap_set_flag(caps, CAP_EFFECTIVE, 1, &cap, enable ? CAP_SET : CAP_CLEAR));
	EXPECT_NE(-1, cap_set_proc(caps),
		  TEST_LOG("Failed to set capability %d: %s", cap, strerror(errno)));
	EXPECT_NE(-1, cap_free(caps));
}

// ---- processes and paths ----------------------------------------------------

// Waits for a child of the test, which must exit normally with status 0.
inline void expect_child_exit(harness_test *_test, pid_t child)
{
	int wstatus;

	ASSERT_EQ(child, waitpid(child, &wstatus, 0));
	ASSERT_TRUE(WIFEXITED(wstatus));
	EXPECT_EQ(0, WEXITSTATUS(wstatus));
}

// A child sandboxed to `allowed` beneath /usr (of `handled`) opens path as a
// directory.
inline void sandbox_and_open(harness_test *_test, uint64_t handled, uint64_t allowed,
			     const char *path)
{
	pid_t child = fork();

	ASSERT_LE(0, child);
	if (child == 0) {
		if (!restrict_to(handled, allowed, "/usr", true))
			_exit(1);
		open_dir(path);
		_exit(0);
	}
	expect_child_exit(_test, child);
}

constexpr size_t DEEP_PATH_COMPONENTS = 11;
constexpr size_t DEEP_PATH_COMPONENT_LEN = 240;
// "/tmp" and eleven "/" + 240 spaces.
constexpr size_t DEEP_PATH_LEN = 4 + DEEP_PATH_COMPONENTS * (1 + DEEP_PATH_COMPONENT_LEN);
static_assert(DEEP_PATH_LEN == 2655);

// Builds a path too long for the kernel's trace record under a private
// tmpfs on /tmp; path holds at least DEEP_PATH_LEN + 1 bytes.
inline void create_deep_path(harness_test *_test, char *path)
{
	size_t len = 4;

	memcpy(path, "/tmp", 5);
	set_cap_effective(_test, true);
	ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", 0, NULL));
	set_cap_effective(_test, false);
	for (size_t i = 0; i < DEEP_PATH_COMPONENTS; i++) {
		path[len++] = '/';
		memset(path + len, ' ', DEEP_PATH_COMPONENT_LEN);
		len += DEEP_PATH_COMPONENT_LEN;
		path[len] = '\0';
		ASSERT_EQ(0, mkdir(path, 0700));
	}
}

// The kernel writes spaces as "\040" and marks a cut path with an ellipsis.
inline void check_path_overflow(harness_test *_test, const char *trace, const char *pattern)
{
	char *path = (char *)malloc(TRACE_SEQUENCE_SIZE);

	ASSERT_NOT_NULL(path);
	ASSERT_EQ(0, tracefs_extract_field(trace, pattern, "path", path, TRACE_SEQUENCE_SIZE));
	EXPECT_EQ(path, strstr(path, "/tmp/"));
	EXPECT_NOT_NULL(strstr(path, "\\040"));
	size_t len = strlen(path);
	ASSERT_LE(3, len);
	EXPECT_STREQ("\xe2\x80\xa6", path + len - 3);
	free(path);
}

// ---- the tests' checks on a snapshot ----------------------------------------

#define ADD_RULE_RE REGEX_ADD_RULE_PATH_BENEATH(TRACE_TASK)
#define DENY_ANY_RE REGEX_DENY_ACCESS_FS_ANY(TRACE_TASK)
#define CHECK_RULE_RE REGEX_CHECK_RULE_FS(TRACE_TASK)
#define DENY_QUIET_RE REGEX_DENY_ACCESS_FS_LOGGED(TRACE_TASK, "0")
#define DENY_LOGGED_RE REGEX_DENY_ACCESS_FS_LOGGED(TRACE_TASK, "1")

inline void trace_check_unsandboxed(harness_test *_test, const char *trace)
{
	EXPECT_EQ(0, tracefs_count_matches(trace, CHECK_RULE_RE));
	EXPECT_EQ(0, tracefs_count_matches(trace, DENY_ANY_RE));
}

inline void expect_one_add_rule(harness_test *_test, const char *trace)
{
	int count = tracefs_count_matches(trace, ADD_RULE_RE);

	EXPECT_EQ(1, count,
		  TEST_LOG("Expected 1 add_rule_path_beneath event, got %d\n%s\n", count, trace));
}

inline void trace_check_add_rule_path_beneath(harness_test *_test, const char *trace)
{
	char field[64];

	expect_one_add_rule(_test, trace);
	ASSERT_EQ(0, tracefs_extract_field(trace, ADD_RULE_RE, "ruleset", field, sizeof(field)));
	EXPECT_STRNE("0", field);
	ASSERT_EQ(0,
		  tracefs_extract_field(trace, ADD_RULE_RE, "access_rights", field, sizeof(field)));
	EXPECT_STRNE("", field);
	ASSERT_EQ(0, tracefs_extract_field(trace, ADD_RULE_RE, "path", field, sizeof(field)));
	EXPECT_STREQ("/usr", field);
}

inline void trace_check_add_rule_path_beneath_escaped_path_overflow(harness_test *_test,
								    const char *trace)
{
	char rights[256];
	char head[30];

	expect_one_add_rule(_test, trace);
	ASSERT_EQ(0, tracefs_extract_field(trace, ADD_RULE_RE, "access_rights", rights,
					   sizeof(rights)));
	snprintf(head, sizeof(head), "%.29s", rights);
	EXPECT_STREQ("execute|write_file|read_file|", head);
	EXPECT_NULL(strstr(rights, "|refer|"));
	size_t len = strlen(rights);
	ASSERT_LE(23, len);
	EXPECT_STREQ("|ioctl_dev|resolve_unix", rights + len - 23);
	check_path_overflow(_test, trace, ADD_RULE_RE);
}

inline void trace_check_deny_access_fs_escaped_path_overflow(harness_test *_test, const char *trace)
{
	char field[64];
	int count = tracefs_count_matches(trace, DENY_ANY_RE);

	EXPECT_EQ(1, count,
		  TEST_LOG("Expected 1 deny_access_fs event, got %d\n%s\n", count, trace));
	ASSERT_EQ(0, tracefs_extract_field(trace, DENY_ANY_RE, "blockers", field, sizeof(field)));
	EXPECT_STREQ("read_dir", field);
	check_path_overflow(_test, trace, DENY_ANY_RE);
}

inline void trace_check_allowed_access(harness_test *_test, const char *trace)
{
	char field[64];

	EXPECT_LE(1, tracefs_count_matches(trace, CHECK_RULE_RE));
	ASSERT_EQ(0, tracefs_extract_field(trace, CHECK_RULE_RE, "grants", field, sizeof(field)));
	EXPECT_STREQ("{read_dir}", field);
	EXPECT_EQ(0, tracefs_count_matches(trace, DENY_ANY_RE));
}

inline void trace_check_check_rule_unhandled(harness_test *_test, const char *trace)
{
	EXPECT_EQ(0, tracefs_count_matches(trace, CHECK_RULE_RE));
}

// Both layers of the nested domain grant the same rights, so the grants
// list holds two equal entries.
inline void trace_check_check_rule_nested(harness_test *_test, const char *trace)
{
	char grants[64];

	EXPECT_LE(1, tracefs_count_matches(trace, CHECK_RULE_RE));
	ASSERT_EQ(0, tracefs_extract_field(trace, CHECK_RULE_RE, "grants", grants, sizeof(grants)));
	const char *comma = strchr(grants, ',');
	EXPECT_NOT_NULL(comma);
	if (comma) {
		const char *first = grants + 1;
		const char *second = comma + 1;
		size_t first_len = (size_t)(comma - first);
		size_t second_len = strcspn(second, "}");
		EXPECT_EQ(first_len, second_len);
		EXPECT_EQ(0, strncmp(first, second, first_len));
	}
	EXPECT_LE(1, tracefs_count_matches(trace, DENY_ANY_RE));
}

inline void trace_check_deny_access_fs_denied(harness_test *_test, const char *trace)
{
	char field[64];
	int count = tracefs_count_matches(trace, DENY_ANY_RE);

	EXPECT_EQ(1, count, TEST_LOG("Expected 1 access denial, got %d\n%s\n", count, trace));
	ASSERT_EQ(0, tracefs_extract_field(trace, DENY_ANY_RE, "blockers", field, sizeof(field)));
	EXPECT_STREQ("read_dir", field);
}

inline void trace_check_deny_change_topology(harness_test *_test, const char *trace)
{
	char field[64];
	int count = tracefs_count_matches(trace, DENY_ANY_RE);

	EXPECT_EQ(1, count, TEST_LOG("Expected 1 topology denial, got %d\n%s\n", count, trace));
	ASSERT_EQ(0, tracefs_extract_field(trace, DENY_ANY_RE, "blockers", field, sizeof(field)));
	EXPECT_STREQ("change_topology", field);
}

inline void trace_check_deny_access_fs_quiet(harness_test *_test, const char *trace)
{
	char field[64];

	EXPECT_LE(1, tracefs_count_matches(trace, DENY_QUIET_RE));
	EXPECT_EQ(0, tracefs_count_matches(trace, DENY_LOGGED_RE));
	ASSERT_EQ(0, tracefs_extract_field(trace, DENY_QUIET_RE, "domain", field, sizeof(field)));
	EXPECT_STRNE("0", field);
	ASSERT_EQ(0, tracefs_extract_field(trace, DENY_QUIET_RE, "blockers", field, sizeof(field)));
	EXPECT_STRNE("", field);
}
