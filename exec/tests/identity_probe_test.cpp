// exec_identity_probe started natively: the kernel is a loader too, and a
// native execve is by definition what the probe must accept. Each failure
// line is then reached by changing only what the probe is given (its
// arguments, its environment, the path it was started under, what procfs
// shows), and compared byte for byte with its errno.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launch.h"
#include "user_loader.h"

namespace fs = std::filesystem;

namespace {

const std::string bin_dir = PLEX_BIN;
const std::string probe = bin_dir + "/exec_identity_probe";
const std::vector<std::string> native_args = {"payload-argv0", "argone", "argtwo"};
constexpr std::string_view success = "[payload] native identity checks out\n";

// The errno the lines carry is whatever the last failing call left:
// getauxval of the absent AT_EXECFD leaves ENOENT; realpath probes each
// path component with readlink, and a component that is no link leaves
// EINVAL; the refused open of the running binary leaves ETXTBSY. Before
// any of them, at the argument check, nothing has failed yet.
constexpr int errno_at_start = 0;
constexpr int errno_no_auxv_entry = ENOENT;
constexpr int errno_after_realpath = EINVAL;

// The one verdict the kernel decides here rather than the probe: whether
// a running executable refuses writers. Asked of this very test binary.
bool kernel_refuses_writers()
{
	int fd = open("/proc/self/exe", O_WRONLY);
	if (fd >= 0) {
		close(fd);
		return false;
	}
	return errno == ETXTBSY;
}

struct line {
	const char *message;
	int error;
};

// Where the binary named is the running one, the verdict on the write
// refusal is the kernel's: its line, at position `at`, is expected only
// where the kernel lets writers in.
std::vector<line> with_write_verdict(std::vector<line> lines, size_t at, int error)
{
	if (!kernel_refuses_writers())
		lines.insert(lines.begin() + at, {"no ETXTBSY on the binary", error});
	return lines;
}

std::string lines_text(const std::vector<line> &lines)
{
	std::string text;
	for (const line &l : lines) {
		char buf[256];
		snprintf(buf, sizeof(buf), "[payload] FAILED: %s (errno %d)\n", l.message, l.error);
		text += buf;
	}
	return text;
}

// Files the probe is started from or pointed at, made once.
struct payload_files {
	std::string dir;
	std::string link;          // a symbolic link to the probe
	std::string long_copy;     // a copy whose name exceeds the task-name limit
	std::string idle_copy;     // a copy that is never started
	std::string fifo;          // a FIFO nobody reads
	std::string boundary;      // a copy with a 21-character name ...
	std::string differs_at_15; // ... a link whose name differs in the 16th character
	std::string differs_at_14; // ... and one that differs in the 15th
};

payload_files *files;

void copy_probe(const std::string &to)
{
	fs::copy_file(probe, to, fs::copy_options::overwrite_existing);
	fs::permissions(to, fs::perms::owner_all);
}

class identity_probe : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		files = new payload_files;
		files->dir = launch_temp_dir("exec_identity_probe_test");
		ASSERT_NE(files->dir, "") << strerror(errno);
		files->link = files->dir + "/identity_link";
		fs::create_symlink(probe, files->link);
		files->long_copy = files->dir + "/exec_identity_probe_copy";
		copy_probe(files->long_copy);
		files->idle_copy = files->dir + "/idle_probe";
		copy_probe(files->idle_copy);
		files->fifo = files->dir + "/fifo_probe";
		ASSERT_EQ(mkfifo(files->fifo.c_str(), 0600), 0) << strerror(errno);
		files->boundary = files->dir + "/identity_probe_A_tail";
		copy_probe(files->boundary);
		files->differs_at_15 = files->dir + "/identity_probe_B_tail";
		fs::create_symlink(files->boundary, files->differs_at_15);
		files->differs_at_14 = files->dir + "/identity_probeXA_tail";
		fs::create_symlink(files->boundary, files->differs_at_14);
	}

	static void TearDownTestSuite()
	{
		if (!files->dir.empty())
			fs::remove_all(files->dir);
		delete files;
	}

	static launch_plan native(std::vector<std::string> env)
	{
		launch_plan plan;
		plan.path = probe;
		plan.argv = native_args;
		plan.env = std::move(env);
		return plan;
	}

	// Runs and compares everything the probe says; `lines` empty means
	// the success line and exit 0.
	static void expect_verdict(const char *what, const launch_plan &plan,
				   const std::vector<line> &lines)
	{
		launch_result res = launch_run(plan);
		ASSERT_EQ(res.failed_step, "") << what << ": " << strerror(res.error);
		ASSERT_FALSE(res.timed_out) << what;
		EXPECT_EQ(res.signal, 0) << what;
		EXPECT_EQ(res.err, lines_text(lines)) << what;
		EXPECT_EQ(res.out, lines.empty() ? success : "") << what;
		EXPECT_EQ(res.exit_code, lines.empty() ? 0 : 1) << what;
	}
};

TEST_F(identity_probe, native_start_checks_out)
{
	struct row {
		const char *what;
		std::function<launch_plan()> plan;
	};
	const row rows[] = {
		{"static", [] { return native({"BINFMT_TEST_STATIC=1"}); }},
		{"static, the binary as executed",
		 [] {
			 return native({"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + probe});
		 }},
		{"empty values count as present",
		 [] {
			 return native({"BINFMT_TEST_STATIC=", "BINFMT_TEST_BINARY=" + probe});
		 }},
		{"a relative path",
		 [] {
			 launch_plan s = native({"BINFMT_TEST_STATIC=1",
						 "BINFMT_TEST_BINARY=./exec_identity_probe"});
			 s.path = "./exec_identity_probe";
			 s.cwd = bin_dir;
			 return s;
		 }},
		{"a path through ..",
		 [] {
			 std::string path = bin_dir + "/../bin/exec_identity_probe";
			 launch_plan s = native(
				 {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + path});
			 s.path = path;
			 return s;
		 }},
		{"started through a symbolic link",
		 [] {
			 launch_plan s = native(
				 {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + files->link});
			 s.path = files->link;
			 return s;
		 }},
		{"a name longer than the task name",
		 [] {
			 launch_plan s = native({"BINFMT_TEST_STATIC=1",
						 "BINFMT_TEST_BINARY=" + files->long_copy});
			 s.path = files->long_copy;
			 return s;
		 }},
		{"static, and the loader not mapped",
		 [] {
			 return native({"BINFMT_TEST_STATIC=1",
					"BINFMT_TEST_INTERP=/lib64/ld-linux-x86-64.so.2"});
		 }},
	};
	for (const row &r : rows) {
		launch_plan s = r.plan();
		bool names_binary = std::any_of(s.env.begin(), s.env.end(),
						[](const std::string &e) {
							return e.starts_with("BINFMT_TEST_BINARY=");
						});
		expect_verdict(r.what, s,
			       names_binary ? with_write_verdict({}, 0, errno_after_realpath)
					    : std::vector<line> {});
	}
}

// The name the binary checks compare the task name with is cut to 15
// characters, no more and no less: both links lead to the running copy,
// so only the name differs.
TEST_F(identity_probe, task_name_is_compared_on_15_characters)
{
	launch_plan s = native(
		{"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + files->differs_at_15});
	s.path = files->boundary;
	expect_verdict("differs in the 16th character", s,
		       with_write_verdict({{"AT_EXECFN", errno_after_realpath}}, 1,
					  errno_after_realpath));

	s.env = {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + files->differs_at_14};
	expect_verdict("differs in the 15th character", s,
		       with_write_verdict({{"AT_EXECFN", errno_after_realpath},
					   {"comm", errno_after_realpath}},
					  2, errno_after_realpath));
}

TEST_F(identity_probe, rewritten_arguments_are_caught)
{
	const std::vector<std::string> argvs[] = {
		{"payload-argv0", "argone"},
		{"payload-argv0", "argone", "argtwo", "argthree"},
		{probe, "argone", "argtwo"},
		{"payload-argv0", "argtwo", "argone"},
		{"payload-argv0", "argone", "argtwo "},
	};
	for (const auto &argv : argvs) {
		launch_plan s = native({"BINFMT_TEST_STATIC=1"});
		s.argv = argv;
		expect_verdict(argv.back().c_str(), s, {{"argv was rewritten", errno_at_start}});
	}
}

TEST_F(identity_probe, failure_lines_follow_what_the_probe_is_given)
{
	const std::string idle = "BINFMT_TEST_BINARY=" + files->idle_copy;
	struct row {
		const char *what;
		std::vector<std::string> env;
		std::vector<line> lines;
	};
	const row rows[] = {
		// A native static start has AT_BASE 0, which is also outside
		// the window: one line, not two.
		{"not told it is static", {}, {{"AT_BASE missing", errno_no_auxv_entry}}},
		{"the binary named by a link to it",
		 {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + files->link},
		 with_write_verdict({{"AT_EXECFN", errno_after_realpath},
				     {"comm", errno_after_realpath}},
				    2, errno_after_realpath)},
		{"a binary that is not running",
		 {"BINFMT_TEST_STATIC=1", idle},
		 {{"/proc/self/exe", errno_after_realpath},
		  {"AT_EXECFN", errno_after_realpath},
		  {"comm", errno_after_realpath},
		  {"no ETXTBSY on the binary", errno_after_realpath}}},
		{"a binary that does not exist",
		 {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=/nonexistent/probe"},
		 {{"/proc/self/exe", ENOENT},
		  {"AT_EXECFN", ENOENT},
		  {"comm", ENOENT},
		  {"no ETXTBSY on the binary", ENOENT}}},
		// Opening a FIFO for writing would wait for a reader; the probe
		// must not hang on a path that is no regular file.
		{"a binary that is a FIFO",
		 {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + files->fifo},
		 {{"/proc/self/exe", errno_after_realpath},
		  {"AT_EXECFN", errno_after_realpath},
		  {"comm", errno_after_realpath},
		  {"no ETXTBSY on the binary", ENXIO}}},
		{"static, and the loader mapped",
		 {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_INTERP=" + probe},
		 {{"loader mapped for a static payload", errno_no_auxv_entry}}},
		// An empty loader path is a prefix of every path in the maps.
		{"static, and an empty loader path",
		 {"BINFMT_TEST_STATIC=1", "BINFMT_TEST_INTERP="},
		 {{"loader mapped for a static payload", errno_no_auxv_entry}}},
		{"not static, and the loader mapped",
		 {"BINFMT_TEST_INTERP=" + probe},
		 {{"AT_BASE missing", errno_no_auxv_entry}}},
		{"not static, and the loader not mapped",
		 {"BINFMT_TEST_INTERP=/lib64/ld-linux-x86-64.so.2"},
		 {{"AT_BASE missing", errno_no_auxv_entry},
		  {"loader path not in /proc/self/maps", errno_no_auxv_entry}}},
	};
	for (const row &r : rows)
		expect_verdict(r.what, native(r.env), r.lines);
}

// Every check that can fail here at once: one line each, in the order of
// the checks, and a single exit status.
TEST_F(identity_probe, several_failures_one_line_each_in_order)
{
	launch_plan s = native({"BINFMT_TEST_BINARY=" + files->idle_copy,
				"BINFMT_TEST_INTERP=/lib64/ld-linux-x86-64.so.2"});
	s.argv = {"payload-argv0", "argone"};
	expect_verdict("all at once", s,
		       {
			       {"argv was rewritten", errno_at_start},
			       {"AT_BASE missing", errno_no_auxv_entry},
			       {"/proc/self/exe", errno_after_realpath},
			       {"AT_EXECFN", errno_after_realpath},
			       {"comm", errno_after_realpath},
			       {"no ETXTBSY on the binary", errno_after_realpath},
			       {"loader path not in /proc/self/maps", errno_after_realpath},
		       });
}

// With procfs out of sight the stat, exe, comm and maps reads fail, each
// as its own check; AT_EXECFN and the write refusal do not need procfs.
TEST_F(identity_probe, procfs_out_of_sight)
{
	launch_plan s = native({"BINFMT_TEST_STATIC=1", "BINFMT_TEST_BINARY=" + probe,
				"BINFMT_TEST_INTERP=/lib64/ld-linux-x86-64.so.2"});
	s.hide_proc = true;
	launch_result res = launch_run(s);
	if (res.failed_step == "unshare" || res.failed_step.starts_with("mount"))
		GTEST_SKIP() << "no private mount namespace: " << res.failed_step << ": "
			     << strerror(res.error);
	expect_verdict("procfs hidden", s,
		       with_write_verdict(
			       {
				       {"cannot parse /proc/self/stat", ENOENT},
				       {"/proc/self/exe", ENOENT},
				       {"comm", ENOENT},
				       // The maps would not open.
				       {"loader mapped for a static payload", ENOENT},
			       },
			       3, ENOENT));
}

// Where the environment answers the probe's open for writing before the
// kernel's refusal of writers is reached (a read-only file system, as in
// the guest of an installed package; a caller that may not write the
// file), the check fails with that errno: the probe cannot tell, so
// whoever runs it must not start it there.
struct restricted_start {
	const char *source;        // the probe to copy, with read_only_dir
	const char *read_only_dir; // a tmpfs here, with the copy, made read-only
	const char *path;          // what is started
	char **argv;
	char **envp;
	uid_t uid; // the ids to start under, 0 to keep root's
};

bool copy_file(const char *from, const char *to)
{
	int in = open(from, O_RDONLY | O_CLOEXEC);
	int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
	bool ok = in >= 0 && out >= 0;
	ssize_t n;
	while (ok && (n = sendfile(out, in, nullptr, 1 << 20)) != 0)
		ok = n > 0;
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return ok;
}

// Only system calls: this runs between fork and exec. The remount makes
// the file system itself read-only, which the kernel checks before it
// looks for running executables (a read-only bind mount is checked after).
void start_restricted(const void *context)
{
	const auto *r = static_cast<const restricted_start *>(context);
	if (r->read_only_dir &&
	    (unshare(CLONE_NEWNS) < 0 ||
	     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
	     mount("tmpfs", r->read_only_dir, "tmpfs", 0, nullptr) < 0 ||
	     !copy_file(r->source, r->path) ||
	     mount(nullptr, r->read_only_dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) < 0))
		return;
	if (r->uid && (setgroups(0, nullptr) < 0 || setresgid(r->uid, r->uid, r->uid) < 0 ||
		       setresuid(r->uid, r->uid, r->uid) < 0))
		return;
	execve(r->path, r->argv, r->envp);
}

TEST_F(identity_probe, write_check_fails_where_the_environment_answers_first)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount and to change ids";
	constexpr uid_t nobody = 65534;
	const std::string ro_dir = files->dir + "/read-only";
	const std::string ro_probe = ro_dir + "/exec_identity_probe";
	ASSERT_TRUE(fs::create_directory(ro_dir));
	struct row {
		const char *what;
		const char *read_only_dir;
		const std::string &path;
		uid_t uid;
		int error;
	};
	const row rows[] = {
		{"on a read-only file system", ro_dir.c_str(), ro_probe, 0, EROFS},
		{"started by a user who may not write it", nullptr, probe, nobody, EACCES},
	};
	for (const row &r : rows) {
		std::vector<std::string> args = native_args;
		std::vector<std::string> env = {"BINFMT_TEST_STATIC=1",
						"BINFMT_TEST_BINARY=" + r.path};
		std::vector<char *> argv, envp;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		for (auto &e : env)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		restricted_start start = {probe.c_str(), r.read_only_dir, r.path.c_str(),
					  argv.data(),   envp.data(),     r.uid};
		launch_plan plan = native(env);
		plan.start_in_child = start_restricted;
		plan.context = &start;
		expect_verdict(r.what, plan, {{"no ETXTBSY on the binary", r.error}});
	}
}

class identity_probe_memfd : public identity_probe {
protected:
	void SetUp() override
	{
		fd = launch_memfd_copy(probe);
		if (fd < 0)
			GTEST_SKIP() << "no executable memfd: " << strerror(errno);
	}
	void TearDown() override
	{
		if (fd >= 0)
			close(fd);
	}

	launch_plan from_memfd(std::vector<std::string> env, bool use_fexecve)
	{
		launch_plan s = native(std::move(env));
		s.path.clear();
		s.exec_fd = fd;
		s.use_fexecve = use_fexecve;
		return s;
	}

	// vm.memfd_noexec may forbid what the test wants; that is a policy
	// of this machine, not a verdict on the probe.
	void skip_if_refused(const launch_plan &s)
	{
		launch_result res = launch_run(s);
		if (res.failed_step == "exec" && res.error == EACCES)
			GTEST_SKIP() << "executing a memfd is refused here (vm.memfd_noexec)";
	}

	int fd = -1;
};

TEST_F(identity_probe_memfd, checks_out_from_a_memory_file)
{
	skip_if_refused(from_memfd({"BINFMT_TEST_STATIC=1", "BINFMT_TEST_MEMFD=1"}, false));
	expect_verdict("execveat",
		       from_memfd({"BINFMT_TEST_STATIC=1", "BINFMT_TEST_MEMFD=1"}, false), {});
	expect_verdict("fexecve", from_memfd({"BINFMT_TEST_STATIC=1", "BINFMT_TEST_MEMFD="}, true),
		       {});
}

// From a memfd there is no path to compare with, so a binary path given
// as well is not looked at; without the memfd variable it would be. The
// path named is a copy that never runs, so every binary check fails.
TEST_F(identity_probe_memfd, binary_checks_are_skipped)
{
	std::vector<std::string> env = {"BINFMT_TEST_STATIC=1",
					"BINFMT_TEST_BINARY=" + files->idle_copy};
	skip_if_refused(from_memfd(env, false));
	std::vector<std::string> with_memfd = env;
	with_memfd.push_back("BINFMT_TEST_MEMFD=");
	expect_verdict("told it is a memfd", from_memfd(with_memfd, false), {});
	expect_verdict("not told", from_memfd(env, false),
		       {{"/proc/self/exe", errno_after_realpath},
			{"AT_EXECFN", errno_after_realpath},
			{"comm", errno_after_realpath},
			{"no ETXTBSY on the binary", errno_after_realpath}});
}

// A loader of our own that builds the auxiliary vector itself: each lie
// it tells is one more line, and because it maps the probe into a process
// the kernel started for another program, the code range in
// /proc/PID/stat is never the probe's.
class identity_probe_user_loader : public identity_probe {
protected:
	void TearDown() override { user_load_cleanup(&load); }

	// The two code-range lines close every run; by then errno is what
	// the absent AT_EXECFD left, unless the lie was an AT_EXECFD.
	void expect_lies(const char *what, std::vector<std::string> env, std::vector<line> lines,
			 int closing_errno = errno_no_auxv_entry)
	{
		std::string why = user_load_prepare(&load, probe, native_args, env);
		ASSERT_EQ(why, "") << what;
		launch_plan s;
		s.start_in_child = user_load_start;
		s.context = &load;
		lines.push_back({"stat start_code/end_code not our image", closing_errno});
		lines.push_back({"AT_ENTRY outside [start_code, end_code)", closing_errno});
		expect_verdict(what, s, lines);
		user_load_cleanup(&load);
		load = user_load();
	}

	user_load load;
};

TEST_F(identity_probe_user_loader, faithful_auxv_but_not_the_kernel_s_image)
{
	expect_lies("faithful", {"BINFMT_TEST_STATIC=1"}, {});
}

TEST_F(identity_probe_user_loader, each_auxv_lie_is_one_line)
{
	const int e = errno_no_auxv_entry;
	load.auxv_set = {{AT_EXECFD, 3}};
	expect_lies("AT_EXECFD", {"BINFMT_TEST_STATIC=1"}, {{"AT_EXECFD present", errno_at_start}},
		    errno_at_start);
	load.auxv_set = {{AT_FLAGS, 1}};
	expect_lies("AT_FLAGS", {"BINFMT_TEST_STATIC=1"}, {{"AT_FLAGS not native", e}});
	load.auxv_set = {{AT_BASE, 0x7f0000000000}};
	expect_lies("AT_BASE for a static payload", {"BINFMT_TEST_STATIC=1"},
		    {{"AT_BASE set for a static payload", e}});
	load.auxv_set = {{AT_BASE, 0x7f0000000000}};
	expect_lies("AT_BASE where a loader would be", {}, {});
	load.auxv_set = {{AT_BASE, 0x400000}};
	expect_lies("AT_BASE at the window's start", {}, {{"AT_BASE inside our own image", e}});
	load.auxv_set = {{AT_BASE, 0x13fffff}};
	expect_lies("AT_BASE at the window's last byte", {}, {{"AT_BASE inside our own image", e}});
	load.auxv_set = {{AT_BASE, 0x1400000}};
	expect_lies("AT_BASE right above the window", {}, {});
	load.auxv_set = {{AT_BASE, 0x3fffff}};
	expect_lies("AT_BASE right below the window", {}, {});
	load.phdr_copy_elsewhere = true;
	expect_lies("AT_PHDR", {"BINFMT_TEST_STATIC=1"}, {{"AT_PHDR outside our image", e}});
	load.auxv_set = {{AT_ENTRY, 0x1400000}};
	expect_lies("AT_ENTRY", {"BINFMT_TEST_STATIC=1"}, {{"AT_ENTRY outside our image", e}});
}

} // namespace
