// The "pidns" mount option of procfs: a new proc instance can be bound to a
// chosen PID namespace, named by a path or by a descriptor, through mount(2)
// and through the new mount API; an existing instance keeps its namespace.
//
// An instance shows which namespace it belongs to by "1/" (the namespace's
// init) and "self/" (the caller): the host's has both, the dummy namespace,
// whose only process has exited, has neither.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs_env.h"
#include "harness.h"

// A call's value is its result, or minus errno when it failed.
static int value_of(long ret)
{
	return ret < 0 ? -errno : (int)ret;
}

// The texts name the calls as a C compiler would see them, macros expanded.
#define ASSERT_OK(text, call) HARNESS_CHECK(true, HOP_LE, 0, "0", value_of(call), text)
#define ASSERT_ERR(err, text, call) HARNESS_CHECK(true, HOP_EQ, err, #err, value_of(call), text)
// The same on a value taken before, so that a check whose text is long
// still fits one line: the line a check reports is the first line of a
// macro call for g++, its last for clang.
#define ASSERT_ERR_VALUE(err, text, value) HARNESS_CHECK(true, HOP_EQ, err, #err, value, text)
// A setup step's value: a skip with the reason where the environment
// refuses it, refused(err) naming the reason for the call's errno (nullptr
// leaves the failure to the success check).
#define ASSERT_OK_OR_SKIP(refused, text, value)                             \
	do {                                                                \
		int value_ = (value);                                       \
		const char *why_ = value_ < 0 ? refused(-value_) : nullptr; \
		if (why_)                                                   \
			SKIP(return, "%s", why_);                           \
		HARNESS_CHECK(true, HOP_LE, 0, "0", value_, text);          \
	} while (0)

static const char *root_propagation_refused(int err)
{
	return fs_private_mntns_refused(err, true);
}

// Root of a user namespace made here has CAP_SYS_ADMIN over its own
// namespaces only, not over the host's PID namespace.
static const char *host_pidns_refused(int err)
{
	int saved = errno;
	bool nested = err == EPERM && !fs_in_initial_userns();
	errno = saved;
	return nested ? FS_REASON_HOST_PIDNS : nullptr;
}

static int touch(const char *path)
{
	int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	return close(fd);
}

FIXTURE(ns)
{
	int host_mntns;
	int host_pidns;
	int dummy_pidns;
};

FIXTURE_SETUP(ns)
{
	int wstatus;

	self->host_mntns = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	ASSERT_OK("self->host_mntns", self->host_mntns);
	ASSERT_OK("unshare(0x00020000)", unshare(CLONE_NEWNS));
	// Without the privileges for the namespaces every test fails here, as
	// the kernel's answer; a chroot's "/" is no mount to make private.
	static const char private_root_text[] =
		"mount(((void *)0), \"/\", ((void *)0), MS_PRIVATE | MS_REC, ((void *)0))";
	int private_root = value_of(mount(NULL, "/", NULL, MS_PRIVATE | MS_REC, NULL));
	ASSERT_OK_OR_SKIP(root_propagation_refused, private_root_text, private_root);
	ASSERT_OK("mount(\"tmpfs\", \"/tmp\", \"tmpfs\", 0, ((void *)0))",
		  mount("tmpfs", "/tmp", "tmpfs", 0, NULL));
	ASSERT_OK("mkdir(\"/tmp/dummy\", 0755)", mkdir("/tmp/dummy", 0755));
	ASSERT_OK("touch(\"/tmp/dummy/pidns\")", touch("/tmp/dummy/pidns"));
	ASSERT_OK("mkdir(\"/tmp/dummy/proc\", 0755)", mkdir("/tmp/dummy/proc", 0755));

	self->host_pidns = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
	ASSERT_OK("self->host_pidns", self->host_pidns);
	ASSERT_OK("unshare(0x20000000)", unshare(CLONE_NEWPID));

	// The first child is init of the dummy namespace; the bind mount of
	// its namespace file keeps the namespace alive after it exits.
	pid_t pid = fork();
	ASSERT_OK("pid", pid);
	if (pid == 0) {
		ASSERT_OK("prctl(1, 9)", prctl(PR_SET_PDEATHSIG, SIGKILL));
		ASSERT_OK(
			"mount(\"/proc/self/ns/pid\", \"/tmp/dummy/pidns\", ((void *)0), MS_BIND, ((void *)0))",
			mount("/proc/self/ns/pid", "/tmp/dummy/pidns", NULL, MS_BIND, NULL));
		ASSERT_OK("mount(\"proc\", \"/tmp/dummy/proc\", \"proc\", 0, ((void *)0))",
			  mount("proc", "/tmp/dummy/proc", "proc", 0, NULL));
		_exit(0);
	}
	ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
	ASSERT_TRUE(WIFEXITED(wstatus));
	ASSERT_EQ(0, WEXITSTATUS(wstatus));

	int host_pidns = value_of(setns(self->host_pidns, CLONE_NEWPID));
	ASSERT_OK_OR_SKIP(host_pidns_refused, "setns(self->host_pidns, 0x20000000)", host_pidns);
	self->dummy_pidns = open("/tmp/dummy/pidns", O_RDONLY | O_CLOEXEC);
	ASSERT_OK("self->dummy_pidns", self->dummy_pidns);
}

FIXTURE_TEARDOWN(ns)
{
	ASSERT_OK("setns(self->host_mntns, 0x00020000)", setns(self->host_mntns, CLONE_NEWNS));
	ASSERT_OK("close(self->host_mntns)", close(self->host_mntns));
	ASSERT_OK("close(self->host_pidns)", close(self->host_pidns));
	ASSERT_OK("close(self->dummy_pidns)", close(self->dummy_pidns));
}

TEST_F(ns, pidns_mount_string_path)
{
	ASSERT_OK("mkdir(\"/tmp/proc-host\", 0755)", mkdir("/tmp/proc-host", 0755));
	ASSERT_OK("mount(\"proc\", \"/tmp/proc-host\", \"proc\", 0, \"pidns=/proc/self/ns/pid\")",
		  mount("proc", "/tmp/proc-host", "proc", 0, "pidns=/proc/self/ns/pid"));
	ASSERT_OK("access(\"/tmp/proc-host/self/\", 1)", access("/tmp/proc-host/self/", X_OK));

	ASSERT_OK("mkdir(\"/tmp/proc-dummy\", 0755)", mkdir("/tmp/proc-dummy", 0755));
	ASSERT_OK("mount(\"proc\", \"/tmp/proc-dummy\", \"proc\", 0, \"pidns=/tmp/dummy/pidns\")",
		  mount("proc", "/tmp/proc-dummy", "proc", 0, "pidns=/tmp/dummy/pidns"));
	ASSERT_ERR(-2, "access(\"/tmp/proc-dummy/1/\", 1)", access("/tmp/proc-dummy/1/", X_OK));
	ASSERT_ERR(-2, "access(\"/tmp/proc-dummy/self/\", 1)",
		   access("/tmp/proc-dummy/self/", X_OK));
}

// A new instance, configured by `configure`, must show the dummy namespace.
template <typename Configure>
static void new_instance_in_dummy_ns(harness_test *_test, const char *configure_text,
				     Configure configure)
{
	int fsfd = fsopen("proc", FSOPEN_CLOEXEC);
	ASSERT_OK("fsfd", fsfd);
	ASSERT_OK(configure_text, configure(fsfd));
	ASSERT_OK("fsconfig(fsfd, FSCONFIG_CMD_CREATE, ((void *)0), ((void *)0), 0)",
		  fsconfig(fsfd, FSCONFIG_CMD_CREATE, NULL, NULL, 0));
	int mountfd = fsmount(fsfd, FSMOUNT_CLOEXEC, 0);
	ASSERT_OK("mountfd", mountfd);
	ASSERT_ERR(-2, "faccessat(mountfd, \"1/\", 1, 0)", faccessat(mountfd, "1/", X_OK, 0));
	ASSERT_ERR(-2, "faccessat(mountfd, \"self/\", 1, 0)", faccessat(mountfd, "self/", X_OK, 0));
	ASSERT_OK("close(fsfd)", close(fsfd));
	ASSERT_OK("close(mountfd)", close(mountfd));
}

TEST_F(ns, pidns_fsconfig_string_path)
{
	new_instance_in_dummy_ns(
		_test, "fsconfig(fsfd, FSCONFIG_SET_STRING, \"pidns\", \"/tmp/dummy/pidns\", 0)",
		[](int fsfd) {
			return fsconfig(fsfd, FSCONFIG_SET_STRING, "pidns", "/tmp/dummy/pidns", 0);
		});
}

TEST_F(ns, pidns_fsconfig_fd)
{
	new_instance_in_dummy_ns(
		_test, "fsconfig(fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), self->dummy_pidns)",
		[self](int fsfd) {
			return fsconfig(fsfd, FSCONFIG_SET_FD, "pidns", NULL, self->dummy_pidns);
		});
}

TEST_F(ns, pidns_reconfigure_remount)
{
	ASSERT_OK("mkdir(\"/tmp/proc\", 0755)", mkdir("/tmp/proc", 0755));
	ASSERT_OK("mount(\"proc\", \"/tmp/proc\", \"proc\", 0, \"\")",
		  mount("proc", "/tmp/proc", "proc", 0, ""));
	ASSERT_OK("access(\"/tmp/proc/1/\", 1)", access("/tmp/proc/1/", X_OK));
	ASSERT_OK("access(\"/tmp/proc/self/\", 1)", access("/tmp/proc/self/", X_OK));

	static const char remount_text[] =
		"mount(((void *)0), \"/tmp/proc\", ((void *)0), MS_REMOUNT, \"pidns=/tmp/dummy/pidns\")";
	int remounted = value_of(
		mount(NULL, "/tmp/proc", NULL, MS_REMOUNT, "pidns=/tmp/dummy/pidns"));
	ASSERT_ERR_VALUE(-16, remount_text, remounted);

	ASSERT_OK("access(\"/tmp/proc/1/\", 1)", access("/tmp/proc/1/", X_OK));
	ASSERT_OK("access(\"/tmp/proc/self/\", 1)", access("/tmp/proc/self/", X_OK));
}

static void expect_host_ns(harness_test *_test, int mountfd)
{
	ASSERT_OK("faccessat(mountfd, \"1/\", 1, 0)", faccessat(mountfd, "1/", X_OK, 0));
	ASSERT_OK("faccessat(mountfd, \"self/\", 1, 0)", faccessat(mountfd, "self/", X_OK, 0));
}

// An existing instance refuses `configure` with EBUSY and keeps the host's
// namespace.
template <typename Configure>
static void reconfigure_keeps_host_ns(harness_test *_test, const char *configure_text,
				      Configure configure)
{
	int fsfd = fsopen("proc", FSOPEN_CLOEXEC);
	ASSERT_OK("fsfd", fsfd);
	ASSERT_OK("fsconfig(fsfd, FSCONFIG_CMD_CREATE, ((void *)0), ((void *)0), 0)",
		  fsconfig(fsfd, FSCONFIG_CMD_CREATE, NULL, NULL, 0));
	int mountfd = fsmount(fsfd, FSMOUNT_CLOEXEC, 0);
	ASSERT_OK("mountfd", mountfd);
	expect_host_ns(_test, mountfd);
	ASSERT_ERR(-16, configure_text, configure(fsfd));
	ASSERT_OK("fsconfig(fsfd, FSCONFIG_CMD_RECONFIGURE, ((void *)0), ((void *)0), 0)",
		  fsconfig(fsfd, FSCONFIG_CMD_RECONFIGURE, NULL, NULL, 0));
	expect_host_ns(_test, mountfd);
	ASSERT_OK("close(fsfd)", close(fsfd));
	ASSERT_OK("close(mountfd)", close(mountfd));
}

TEST_F(ns, pidns_reconfigure_fsconfig_string_path)
{
	reconfigure_keeps_host_ns(
		_test, "fsconfig(fsfd, FSCONFIG_SET_STRING, \"pidns\", \"/tmp/dummy/pidns\", 0)",
		[](int fsfd) {
			return fsconfig(fsfd, FSCONFIG_SET_STRING, "pidns", "/tmp/dummy/pidns", 0);
		});
}

TEST_F(ns, pidns_reconfigure_fsconfig_fd)
{
	reconfigure_keeps_host_ns(
		_test, "fsconfig(fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), self->dummy_pidns)",
		[self](int fsfd) {
			return fsconfig(fsfd, FSCONFIG_SET_FD, "pidns", NULL, self->dummy_pidns);
		});
}

HARNESS_MAIN
