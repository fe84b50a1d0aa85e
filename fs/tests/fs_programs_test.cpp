// procfs_ns_option_check, tmpfile_owner_check and write_hint_check, run as
// separate processes against this kernel, against a kernel with faults
// injected (seccomp or the preload shim), and judged by direct probes of
// the kernel's behaviour rather than by their own verdicts.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <regex>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <gtest/gtest.h>

#include "tap_expect.h"
#include "testsupport/run.h"

namespace {

// Runs fn in a child and returns its exit status (-1 if it did not exit),
// so probes that change namespaces or ids leave the test process alone.
template <typename Fn> int in_child(Fn fn)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_text(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
	close(fd);
	return ok;
}

// A private mount namespace with an empty tmpfs on /tmp.
bool private_tmp()
{
	return unshare(CLONE_NEWNS) == 0 &&
	       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
	       mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
}

std::string replace_all(std::string text, const std::string &re, const std::string &with)
{
	return std::regex_replace(text, std::regex(re), with);
}

#define REQUIRE_ROOT()                                \
	do {                                          \
		if (geteuid() != 0)                   \
			GTEST_SKIP() << "needs root"; \
	} while (0)

const std::string shim = PLEX_FS_SHIM;

// ---- procfs_ns_option_check --------------------------------------------------

// Whether a proc instance mounted with "pidns=" shows the named namespace:
// a fresh PID namespace whose only process is its init, and in which the
// caller has no "self".
int probe_proc_pidns()
{
	return in_child([] {
		if (!private_tmp() || mkdir("/tmp/p", 0755) < 0 || unshare(CLONE_NEWPID) < 0)
			return 2;
		pid_t init = fork();
		if (init == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			pause();
			_exit(0);
		}
		std::string opt = "pidns=/proc/" + std::to_string(init) + "/ns/pid";
		int ret = mount("proc", "/tmp/p", "proc", 0, opt.c_str());
		int pids = 0;
		bool has_init = false;
		if (ret == 0) {
			DIR *d = opendir("/tmp/p");
			while (dirent *e = d ? readdir(d) : nullptr) {
				if (strspn(e->d_name, "0123456789") == strlen(e->d_name)) {
					pids++;
					has_init |= strcmp(e->d_name, "1") == 0;
				}
			}
			if (d)
				closedir(d);
		}
		bool no_self = access("/tmp/p/self/", X_OK) < 0 && errno == ENOENT;
		kill(init, SIGKILL);
		waitpid(init, nullptr, 0);
		if (ret < 0)
			return 3;
		return pids == 1 && has_init && no_self ? 0 : 1;
	});
}

const std::vector<std::string> procfs_tests = {
	"pidns_mount_string_path",
	"pidns_fsconfig_string_path",
	"pidns_fsconfig_fd",
	"pidns_reconfigure_remount",
	"pidns_reconfigure_fsconfig_string_path",
	"pidns_reconfigure_fsconfig_fd",
};

std::vector<expected_case> procfs_cases(verdict v)
{
	std::vector<expected_case> cases;
	for (const auto &t : procfs_tests)
		cases.push_back({"ns." + t, v, ""});
	return cases;
}

TEST(ProcfsNsOption, PassesWhereTheKernelBindsTheNamespace)
{
	REQUIRE_ROOT();
	ASSERT_EQ(0, probe_proc_pidns()) << "this kernel does not bind proc to a pidns";

	auto r = run_program({plex_bin("procfs_ns_option_check")});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ(harness_stdout(procfs_cases(verdict::ok), 1), r.out);
	EXPECT_EQ("", r.err);
}

// A kernel that ignores the option: new instances show the host's
// namespace, and changing an existing one is not refused.
TEST(ProcfsNsOption, FailsWhereTheKernelIgnoresTheOption)
{
	REQUIRE_ROOT();
	auto r = run_program({plex_bin("procfs_ns_option_check")},
			     {.env = {"FS_SHIM=pidns_ignored"}, .preload = shim});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(harness_stdout(procfs_cases(verdict::not_ok), 1), r.out);

	const std::string src = "fs/procfs_ns_option_check.cpp";
	auto at = [&](const std::string &test, const std::string &needle,
		      const std::string &after = "") {
		return check_prefix("procfs_ns_option_check", src, test, needle, after);
	};
	const std::string set_string =
		"fsconfig(fsfd, FSCONFIG_SET_STRING, \"pidns\", \"/tmp/dummy/pidns\", 0)";
	const std::string set_fd =
		"fsconfig(fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), self->dummy_pidns)";
	std::string expected;
	expected += at(procfs_tests[0], "\"access(\\\"/tmp/proc-dummy/1/\\\", 1)\"") +
		    "Expected -2 (-2) == access(\"/tmp/proc-dummy/1/\", 1) (0)\n";
	expected += "# pidns_mount_string_path: Test terminated by assertion\n";
	for (int i : {1, 2}) {
		expected += at(procfs_tests[i], "faccessat(mountfd, \\\"1/\\\"",
			       "new_instance_in_dummy_ns") +
			    "Expected -2 (-2) == faccessat(mountfd, \"1/\", 1, 0) (0)\n";
		expected += "# " + procfs_tests[i] + ": Test terminated by assertion\n";
	}
	expected += at(procfs_tests[3], "ASSERT_ERR_VALUE(",
		       "TEST_F(ns, pidns_reconfigure_remount)") +
		    "Expected -16 (-16) == mount(((void *)0), \"/tmp/proc\", ((void *)0), "
		    "MS_REMOUNT, \"pidns=/tmp/dummy/pidns\") (0)\n";
	expected += "# pidns_reconfigure_remount: Test terminated by assertion\n";
	for (int i : {4, 5}) {
		expected += at(procfs_tests[i], "ASSERT_ERR(-16, configure_text") +
			    "Expected -16 (-16) == " + (i == 4 ? set_string : set_fd) + " (0)\n";
		expected += "# " + procfs_tests[i] + ": Test terminated by assertion\n";
	}
	EXPECT_EQ(expected, r.err);
}

TEST(ProcfsNsOption, SetupFailureNamesTheCall)
{
	REQUIRE_ROOT();
	// mount(2) refused: the first mount of the setup is the one reported.
	auto r = run_program({plex_bin("syscall-fault"), "--fail", "165=1", "--",
			      plex_bin("procfs_ns_option_check"), "-t", "pidns_fsconfig_fd"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(check_prefix("procfs_ns_option_check", "fs/procfs_ns_option_check.cpp",
			       "pidns_fsconfig_fd", "ASSERT_OK_OR_SKIP(root_propagation_refused") +
			  "Expected 0 (0) <= mount(((void *)0), \"/\", ((void *)0), "
			  "MS_PRIVATE | MS_REC, ((void *)0)) (-1)\n"
			  "# pidns_fsconfig_fd: Test terminated by assertion\n",
		  r.err);
}

// ---- tmpfile_owner_check -----------------------------------------------------

// What the kernel answers an O_TMPFILE through an idmapped clone of a
// fresh directory (mapping 10000 0 10000), as the errno, 0 on success.
// With dir_owner_mapped the directory belongs to host id 10000, which the
// mapping shows as 0.
int probe_idmapped_tmpfile(bool dir_owner_mapped)
{
	return in_child([dir_owner_mapped] {
		if (!private_tmp() || mkdir("/tmp/d", 0777) < 0 || chmod("/tmp/d", 0777) < 0)
			return 250;
		if (dir_owner_mapped && chown("/tmp/d", 10000, 10000) < 0)
			return 250;
		int tree = open_tree(AT_FDCWD, "/tmp/d", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
		int sync[2];
		if (tree < 0 || pipe(sync) < 0)
			return 251;
		pid_t holder = fork();
		if (holder == 0) {
			char c;
			if (unshare(CLONE_NEWUSER) < 0)
				_exit(1);
			close(sync[1]);
			if (read(sync[0], &c, 1) < 0)
				_exit(1);
			_exit(0);
		}
		close(sync[0]);
		// The holder has unshared once its user namespace file differs.
		std::string ns = "/proc/" + std::to_string(holder) + "/ns/user";
		struct stat mine, theirs;
		stat("/proc/self/ns/user", &mine);
		do
			stat(ns.c_str(), &theirs);
		while (theirs.st_ino == mine.st_ino);
		std::string base = "/proc/" + std::to_string(holder);
		bool mapped = write_text(base + "/uid_map", "10000 0 10000\n") &&
			      write_text(base + "/gid_map", "10000 0 10000\n");
		int userns = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
		close(sync[1]);
		waitpid(holder, nullptr, 0);
		if (!mapped || userns < 0)
			return 252;
		mount_attr attr = {};
		attr.attr_set = MOUNT_ATTR_IDMAP;
		attr.userns_fd = (uint64_t)userns;
		if (mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof(attr)) < 0)
			return 253;
		int fd = openat(tree, ".", O_TMPFILE | O_RDWR, 0600);
		return fd < 0 ? errno : 0;
	});
}

const std::string tmpfile_src = "fs/tmpfile_owner_check.cpp";

std::vector<expected_case> tmpfile_cases(verdict unmapped, verdict mapped,
					 const std::string &reason = "")
{
	return {{"tmpfile_owner_check.unmapped_caller_is_refused", unmapped, reason},
		{"tmpfile_owner_check.mapped_caller_creates_and_links", mapped, reason}};
}

// The kernel refuses to create anything in a directory whose owner the
// mount's idmapping cannot show (EACCES for writes to an inode with
// unmapped ids), and a directory made by root belongs to host id 0, which
// the mapping 10000 0 10000 does not cover. The probe shows both halves;
// the program's setup therefore gives its directory to MAP_HOST, and then
// the mapped caller's whole path runs: owned by 0:0 through the mount, by
// 10000:10000 on disk.
TEST(TmpfileOwner, PassesWhereIdmappedTmpfilesWork)
{
	REQUIRE_ROOT();
	int refused = probe_idmapped_tmpfile(false);
	ASSERT_LT(refused, 250) << "idmapped tmpfs mounts do not work here";
	EXPECT_EQ(EACCES, refused) << "a directory owned by an unmapped id took the file";
	ASSERT_EQ(0, probe_idmapped_tmpfile(true))
		<< "O_TMPFILE fails even in a directory the mapping shows";

	auto r = run_program({plex_bin("tmpfile_owner_check")});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ(harness_stdout(tmpfile_cases(verdict::ok, verdict::ok), 1), r.out);
	EXPECT_EQ("", r.err);
}

// A directory left with an owner the mapping cannot show: the mapped
// caller is refused, and the program says so.
TEST(TmpfileOwner, FailsWhereTheDirectoryOwnerIsUnmapped)
{
	REQUIRE_ROOT();
	ASSERT_EQ(EACCES, probe_idmapped_tmpfile(false));
	auto r = run_program({plex_bin("tmpfile_owner_check")},
			     {.env = {"FS_SHIM=tmpfile_chown_ignored"}, .preload = shim});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(harness_stdout(tmpfile_cases(verdict::ok, verdict::not_ok), 1), r.out);
	EXPECT_EQ(check_prefix("tmpfile_owner_check", tmpfile_src,
			       "mapped_caller_creates_and_links", "ASSERT_GE(fd, 0);") +
			  "Expected fd (-1) >= 0 (0)\n"
			  "# mapped_caller_creates_and_links: Test terminated by assertion\n",
		  r.err);
}

TEST(TmpfileOwner, FailsWhereFilesystemIdsCannotBeSwitched)
{
	REQUIRE_ROOT();
	auto r = run_program({plex_bin("syscall-fault"), "--fail", "122=1", "--fail", "123=1", "--",
			      plex_bin("tmpfile_owner_check"), "-t", "unmapped_caller_is_refused"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(check_prefix("tmpfile_owner_check", tmpfile_src, "unmapped_caller_is_refused",
			       "ASSERT_EQ(setfsuid(-1), UNMAPPED);") +
			  "Expected setfsuid(-1) (-1) == UNMAPPED (50000)\n"
			  "# unmapped_caller_is_refused: Test terminated by assertion\n",
		  r.err);
}

TEST(TmpfileOwner, SkipsWithoutIdmappedMounts)
{
	REQUIRE_ROOT();
	for (const char *nr : {"428=38", "442=22"}) { // open_tree, mount_setattr
		auto r = run_program({plex_bin("syscall-fault"), "--fail", nr, "--",
				      plex_bin("tmpfile_owner_check")});
		EXPECT_EQ(0, r.exit_code) << nr;
		EXPECT_EQ(harness_stdout(tmpfile_cases(verdict::skip, verdict::skip,
						       "idmapped mounts not supported"),
					 1),
			  r.out)
			<< nr;
		EXPECT_EQ("#      SKIP      idmapped mounts not supported\n"
			  "#      SKIP      idmapped mounts not supported\n",
			  r.err)
			<< nr;
	}
}

// ---- write_hint_check --------------------------------------------------------

constexpr int f_set_rw_hint = 1036;

// Whether the kernel lets the hint be set on an immutable file in /tmp.
bool kernel_sets_hint_on_immutable_file()
{
	char path[] = "/tmp/rw_hint_probe.XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return false;
	unlink(path);
	int flags = 0;
	uint64_t hint = 2;
	bool accepted = false;
	if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
		flags |= FS_IMMUTABLE_FL;
		if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
			accepted = fcntl(fd, f_set_rw_hint, &hint) == 0;
			flags &= ~FS_IMMUTABLE_FL;
			ioctl(fd, FS_IOC_SETFLAGS, &flags);
		}
	}
	close(fd);
	return accepted;
}

bool kernel_sets_hint_on_namespace_file()
{
	uint64_t hint = 2;
	int fd = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	bool accepted = fd >= 0 && fcntl(fd, f_set_rw_hint, &hint) == 0;
	if (fd >= 0)
		close(fd);
	return accepted;
}

// errno of unshare(UNSHARE_EMPTY_MNTNS), 0 when the kernel has the flag.
int probe_empty_mntns()
{
	return in_child([] { return unshare(0x100000) == 0 ? 0 : errno; });
}

const std::string hint_src = "fs/write_hint_check.cpp";

std::string hint_refused_report(const std::string &test)
{
	const std::string after = "TEST(" + test + ")";
	return check_prefix("write_hint_check", hint_src, test,
			    "EXPECT_EQ(set_hint(fd, RWH_WRITE_LIFE_SHORT), -1);", after) +
	       "Expected set_hint(fd, RWH_WRITE_LIFE_SHORT) (0) == -1 (-1)\n" +
	       check_prefix("write_hint_check", hint_src, test, "EXPECT_EQ(errno, EPERM);", after) +
	       "Expected errno (E) == EPERM (1)\n# " + test + ": Test failed\n";
}

// The errno a failed expectation shows is whatever the last call left.
std::string normalise_errno(const std::string &err)
{
	return replace_all(err, "Expected errno \\([0-9]+\\) ==", "Expected errno (E) ==");
}

TEST(WriteHint, VerdictsMatchTheKernel)
{
	REQUIRE_ROOT();
	bool immutable = kernel_sets_hint_on_immutable_file();
	bool nsfile = kernel_sets_hint_on_namespace_file();
	int empty_mntns = probe_empty_mntns();

	auto r = run_program({plex_bin("write_hint_check")});
	std::vector<expected_case> cases = {
		{"global.immutable_file", immutable ? verdict::not_ok : verdict::ok, ""},
		{"global.namespace_file", nsfile ? verdict::not_ok : verdict::ok, ""},
		{"global.empty_mntns_root", empty_mntns == EINVAL ? verdict::skip : verdict::ok,
		 "UNSHARE_EMPTY_MNTNS not supported"},
	};
	EXPECT_EQ(harness_stdout(cases, 1), r.out);
	std::string err;
	if (immutable)
		err += hint_refused_report("immutable_file");
	if (nsfile)
		err += hint_refused_report("namespace_file");
	if (empty_mntns == EINVAL)
		err += "#      SKIP      UNSHARE_EMPTY_MNTNS not supported\n";
	EXPECT_EQ(err, normalise_errno(r.err));
	EXPECT_EQ(immutable || nsfile ? 1 : 0, r.exit_code);
}

// A kernel that lets the hint through where it should not: both tests fail
// with the report of the refused expectation, whatever this kernel does.
TEST(WriteHint, FailsWhereTheKernelTakesTheHint)
{
	REQUIRE_ROOT();
	auto r = run_program({plex_bin("write_hint_check"), "-t", "immutable_file", "-t",
			      "namespace_file"},
			     {.env = {"FS_SHIM=rw_hint_taken"}, .preload = shim});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(harness_stdout({{"global.immutable_file", verdict::not_ok, ""},
				  {"global.namespace_file", verdict::not_ok, ""}},
				 1),
		  r.out);
	EXPECT_EQ(hint_refused_report("immutable_file") + hint_refused_report("namespace_file"),
		  normalise_errno(r.err));
}

// A kernel that refuses the hint where it should: every test passes.
TEST(WriteHint, PassesWhereTheKernelRefusesTheHint)
{
	REQUIRE_ROOT();
	auto r = run_program({plex_bin("write_hint_check")},
			     {.env = {"FS_SHIM=rw_hint_eperm,empty_mntns"}, .preload = shim});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ(harness_stdout({{"global.immutable_file", verdict::ok, ""},
				  {"global.namespace_file", verdict::ok, ""},
				  {"global.empty_mntns_root", verdict::ok, ""}},
				 1),
		  r.out);
	EXPECT_EQ("", r.err);
}

// The same through seccomp: F_SET_RW_HINT always answered EPERM. The
// namespace file passes; the immutable file then cannot even be given the
// hint before it is made immutable.
TEST(WriteHint, SeccompRefusal)
{
	REQUIRE_ROOT();
	auto faulted = [](const char *test) {
		return run_program({plex_bin("syscall-fault"), "--fail", "72:1=1036=1", "--",
				    plex_bin("write_hint_check"), "-t", test});
	};
	auto ns = faulted("namespace_file");
	EXPECT_EQ(0, ns.exit_code) << ns.err;
	EXPECT_EQ(harness_stdout({{"global.namespace_file", verdict::ok, ""}}, 1), ns.out);
	EXPECT_EQ("", ns.err);

	auto imm = faulted("immutable_file");
	EXPECT_EQ(1, imm.exit_code);
	EXPECT_EQ(check_prefix("write_hint_check", hint_src, "immutable_file",
			       "ASSERT_EQ(set_hint(fd, RWH_WRITE_LIFE_SHORT), 0);") +
			  "Expected set_hint(fd, RWH_WRITE_LIFE_SHORT) (-1) == 0 (0)\n"
			  "# immutable_file: Test terminated by assertion\n",
		  imm.err);
}

// An empty mount namespace whose root takes the hint: the child's status 3
// is the failure.
TEST(WriteHint, EmptyMntnsRootThatTakesTheHint)
{
	REQUIRE_ROOT();
	auto r = run_program({plex_bin("write_hint_check"), "-t", "empty_mntns_root"},
			     {.env = {"FS_SHIM=empty_mntns"}, .preload = shim});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(harness_stdout({{"global.empty_mntns_root", verdict::not_ok, ""}}, 1), r.out);
	EXPECT_EQ(check_prefix("write_hint_check", hint_src, "empty_mntns_root",
			       "EXPECT_EQ(WEXITSTATUS(status), 0);") +
			  "Expected WEXITSTATUS(status) (3) == 0 (0)\n"
			  "# empty_mntns_root: Test failed\n",
		  r.err);
}

TEST(WriteHint, SkipsForOtherUsers)
{
	REQUIRE_ROOT();
	auto r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
			      "--clear-groups", plex_bin("write_hint_check")});
	ASSERT_NE(127, r.exit_code) << r.err;
	EXPECT_EQ(0, r.exit_code);
	const std::string why = "test requires root";
	EXPECT_EQ(harness_stdout({{"global.immutable_file", verdict::skip, why},
				  {"global.namespace_file", verdict::skip, why},
				  {"global.empty_mntns_root", verdict::skip, why}},
				 1),
		  r.out);
}

} // namespace
