// Landlock's trace events, read back through tracefs: rule insertion, rule
// checks during path walks and access denials, including very long paths
// and quiet denials. Each test drives landlock, takes one snapshot of the
// trace buffer and hands it to its checks in common.h.
//
// The patterns match the task name, so this program must run as
// "ruleset_trace".
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "harness.h"
#include "lock/machine_lock.h"
#include "tap.h"
#include "trace.h"

FIXTURE(trace_fs)
{
	int tracefs_ready;
};

static bool exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

// Tracefs is the whole machine's: its events, pid filter and options are
// changed only under the machine-wide lock, held from before the first
// write until the restore is done (or the test process ends).
static machine_lock trace_lock = MACHINE_LOCK_INIT;

static void note_waiting(void *, const char *path, long holder)
{
	if (holder > 0)
		tap_note("Waiting for the machine-wide lock %s, held by pid %ld\n", path, holder);
	else
		tap_note("Waiting for the machine-wide lock %s\n", path);
}

// False when another holder kept the lock for the whole wait.
static bool trace_fs_lock(harness_test *_test)
{
	unsigned wait_s = machine_lock_wait_s();
	switch (machine_lock_take(&trace_lock, wait_s, false, note_waiting, nullptr)) {
	case MACHINE_LOCK_TAKEN:
	case MACHINE_LOCK_INHERITED:
		return true;
	case MACHINE_LOCK_TIMED_OUT:
		SKIP(return false, "Machine-wide lock %s held by pid %ld for over %u s",
			    machine_lock_path(), trace_lock.holder, wait_s);
	case MACHINE_LOCK_FAILED:
		tap_note("Machine-wide lock %s cannot be used: %s; going on without it\n",
			 machine_lock_path(), strerror(trace_lock.err));
		return true;
	}
	return true;
}

// Events and the pid filter are global state: turn them off again. The
// event-fork option stays as setup left it.
static void trace_fs_restore(harness_test *_test)
{
	set_cap_effective(_test, true);
	tracefs_enable_event(TRACEFS_ADD_RULE_PATH_BENEATH_ENABLE, false);
	tracefs_enable_event(TRACEFS_CHECK_RULE_FS_ENABLE, false);
	tracefs_enable_event(TRACEFS_DENY_ACCESS_FS_ENABLE, false);
	tracefs_write(TRACEFS_SET_EVENT_PID, "");
	set_cap_effective(_test, false);
	machine_lock_release(&trace_lock);
}

FIXTURE_SETUP(trace_fs)
{
	char pid[16];

	set_cap_effective(_test, true);
	ASSERT_EQ(0, unshare(CLONE_NEWNS));
	ASSERT_EQ(0, mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL));

	// The mount point exists whether tracefs is mounted or not; the trace
	// file tells.
	snprintf(pid, sizeof(pid), "%d", getpid());
	bool usable = (exists(TRACEFS_TRACE) ||
		       mount("tracefs", TRACEFS_ROOT, "tracefs", 0, NULL) == 0) &&
		      exists(TRACEFS_LANDLOCK_EVENTS);
	self->tracefs_ready = 0;
	if (usable && !trace_fs_lock(_test)) {
		set_cap_effective(_test, false);
		return;
	}
	if (!usable || tracefs_write(TRACEFS_EVENT_FORK, "1") != 0 ||
	    tracefs_write(TRACEFS_SET_EVENT_PID, pid) != 0) {
		set_cap_effective(_test, false);
		machine_lock_release(&trace_lock);
		SKIP(return, "tracefs not available");
	}
	self->tracefs_ready = 1;

	// A failed assertion in setup skips the teardown, so these undo the
	// global state themselves before they end the test.
	ASSERT_EQ(0, tracefs_enable_event(TRACEFS_ADD_RULE_PATH_BENEATH_ENABLE, true),
		  trace_fs_restore(_test));
	ASSERT_EQ(0, tracefs_enable_event(TRACEFS_CHECK_RULE_FS_ENABLE, true),
		  trace_fs_restore(_test));
	ASSERT_EQ(0, tracefs_enable_event(TRACEFS_DENY_ACCESS_FS_ENABLE, true),
		  trace_fs_restore(_test));
	ASSERT_EQ(0, tracefs_clear(), trace_fs_restore(_test));
	set_cap_effective(_test, false);
}

FIXTURE_TEARDOWN(trace_fs)
{
	if (self->tracefs_ready)
		trace_fs_restore(_test);
}

// Takes the snapshot the checks run on; asserted present, freed after.
#define WITH_TRACE(check)                           \
	do {                                        \
		char *trace = tracefs_read_trace(); \
		ASSERT_NOT_NULL(trace);             \
		check(_test, trace);                \
		free(trace);                        \
	} while (0)

TEST_F(trace_fs, unsandboxed)
{
	ASSERT_EQ(0, tracefs_clear_buf());
	pid_t child = fork();
	ASSERT_LE(0, child);
	if (child == 0) {
		open_dir("/usr");
		_exit(0);
	}
	expect_child_exit(_test, child);
	WITH_TRACE(trace_check_unsandboxed);
}

// Adds one rule allowing `allowed` beneath path to a ruleset handling
// `handled`; the ruleset is never enforced.
static void add_one_rule(harness_test *_test, uint64_t handled, uint64_t allowed, const char *path)
{
	int ruleset = create_ruleset(handled);
	ASSERT_LE(0, ruleset);
	int dir = open_path_dir(path);
	ASSERT_LE(0, dir);
	ASSERT_EQ(0, add_path_beneath(ruleset, allowed, dir, 0));
	ASSERT_EQ(0, close(dir));
	ASSERT_EQ(0, close(ruleset));
}

TEST_F(trace_fs, add_rule_path_beneath)
{
	add_one_rule(_test,
		     LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
			     LANDLOCK_ACCESS_FS_READ_DIR,
		     LANDLOCK_ACCESS_FS_READ_FILE, "/usr");
	WITH_TRACE(trace_check_add_rule_path_beneath);
}

TEST_F(trace_fs, add_rule_path_beneath_escaped_path_overflow)
{
	char path[DEEP_PATH_LEN + 1];

	create_deep_path(_test, path);
	add_one_rule(_test, LANDLOCK_ACCESS_FS_READ_FILE, LANDLOCK_ACCESS_FS_READ_FILE, path);
	WITH_TRACE(trace_check_add_rule_path_beneath_escaped_path_overflow);
}

TEST_F(trace_fs, deny_access_fs_escaped_path_overflow)
{
	char path[DEEP_PATH_LEN + 1];

	create_deep_path(_test, path);
	ASSERT_EQ(0, tracefs_clear_buf());
	sandbox_and_open(_test, LANDLOCK_ACCESS_FS_READ_DIR, LANDLOCK_ACCESS_FS_READ_DIR, path);
	WITH_TRACE(trace_check_deny_access_fs_escaped_path_overflow);
}

TEST_F(trace_fs, allowed_access)
{
	ASSERT_EQ(0, tracefs_clear_buf());
	sandbox_and_open(_test, LANDLOCK_ACCESS_FS_READ_DIR, LANDLOCK_ACCESS_FS_READ_DIR, "/usr");
	WITH_TRACE(trace_check_allowed_access);
}

TEST_F(trace_fs, check_rule_unhandled)
{
	ASSERT_EQ(0, tracefs_clear_buf());
	sandbox_and_open(_test, LANDLOCK_ACCESS_FS_READ_FILE, LANDLOCK_ACCESS_FS_READ_FILE, "/tmp");
	WITH_TRACE(trace_check_check_rule_unhandled);
}

TEST_F(trace_fs, check_rule_nested)
{
	ASSERT_EQ(0, tracefs_clear_buf());
	pid_t child = fork();
	ASSERT_LE(0, child);
	if (child == 0) {
		if (!restrict_to(LANDLOCK_ACCESS_FS_READ_DIR, LANDLOCK_ACCESS_FS_READ_DIR, "/usr",
				 true) ||
		    !restrict_to(LANDLOCK_ACCESS_FS_READ_DIR, LANDLOCK_ACCESS_FS_READ_DIR, "/usr",
				 false))
			_exit(1);
		open_dir("/usr");
		open_dir("/tmp");
		_exit(0);
	}
	expect_child_exit(_test, child);
	WITH_TRACE(trace_check_check_rule_nested);
}

TEST_F(trace_fs, deny_access_fs_denied)
{
	ASSERT_EQ(0, tracefs_clear_buf());
	sandbox_and_open(_test, LANDLOCK_ACCESS_FS_READ_DIR, LANDLOCK_ACCESS_FS_READ_DIR, "/tmp");
	WITH_TRACE(trace_check_deny_access_fs_denied);
}

TEST_F(trace_fs, deny_change_topology)
{
	int ruleset = create_ruleset(LANDLOCK_ACCESS_FS_REFER);
	ASSERT_LE(0, ruleset);
	ASSERT_EQ(0, tracefs_clear_buf());
	// The child needs CAP_SYS_ADMIN for the kernel to get as far as
	// landlock's own verdict on the mount.
	set_cap_effective(_test, true);
	pid_t child = fork();
	ASSERT_LE(0, child);
	if (child == 0) {
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
			_exit(1);
		if (landlock_restrict_self(ruleset, 0) != 0)
			_exit(2);
		close(ruleset);
		if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0)
			_exit(3);
		_exit(errno == EPERM ? 0 : 4);
	}
	close(ruleset);
	set_cap_effective(_test, false);
	expect_child_exit(_test, child);
	WITH_TRACE(trace_check_deny_change_topology);
}

TEST_F(trace_fs, deny_access_fs_quiet)
{
	ASSERT_EQ(0, tracefs_clear_buf());
	pid_t child = fork();
	ASSERT_LE(0, child);
	if (child == 0) {
		// Word 3 and rule flag 1 make the denial of reading /tmp a
		// quiet one, for a kernel that knows quiet denials.
		ruleset_attr attr = {
			{LANDLOCK_ACCESS_FS_READ_DIR, 0, 0, LANDLOCK_ACCESS_FS_READ_DIR, 0, 0}};
		int ruleset = landlock_create_ruleset(&attr, sizeof(attr), 0);
		if (ruleset < 0)
			_exit(1);
		int dir = open_path_dir("/tmp");
		if (dir < 0) {
			close(ruleset);
			_exit(1);
		}
		if (add_path_beneath(ruleset, 0, dir, 1) != 0) {
			close(dir);
			close(ruleset);
			_exit(1);
		}
		close(dir);
		prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
		if (landlock_restrict_self(ruleset, 0) != 0) {
			close(ruleset);
			_exit(1);
		}
		close(ruleset);
		open_dir("/tmp");
		_exit(0);
	}
	expect_child_exit(_test, child);
	WITH_TRACE(trace_check_deny_access_fs_quiet);
}

HARNESS_MAIN
