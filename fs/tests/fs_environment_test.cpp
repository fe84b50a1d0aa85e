// The fs programs and ruleset_trace where the environment, not the kernel,
// stands in their way: in a chroot (/ no mount point), in a user namespace
// made by an unprivileged user's tools (unshare -U -r) and as another user
// (setpriv to nobody). Where a program can tell, each test is a skip that
// names what is missing; where a program's verdict there is a failure by
// design (it needs the privileges, or "/" made private), the failure is
// pinned here too, since the runner reports those from its own probes.
// The same programs run as root here must still run their tests.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace fs = std::filesystem;

namespace {

// The reasons, byte for byte as the programs print them.
constexpr const char *chroot_reason =
	"/ is not a mount point (a chroot?): cannot make a private mount namespace";
constexpr const char *no_sys_admin_reason =
	"no CAP_SYS_ADMIN (not root?): cannot make a private mount namespace";
constexpr const char *host_pidns_reason =
	"in a user namespace: no CAP_SYS_ADMIN over the host's PID namespace to return to";
constexpr const char *unmapped_owner_reason =
	"this user namespace maps no uid or gid 10000: cannot give /tmp/d to them";
constexpr const char *no_immutable_reason = "no CAP_LINUX_IMMUTABLE over this file system (a "
					    "user namespace?): cannot make a file immutable";
constexpr const char *not_root_reason = "test requires root";
constexpr const char *no_tracefs_reason = "tracefs not available";

// userns_unmounted: a user namespace whose mounts have no tracefs, as on a
// machine that has not mounted it (a user namespace cannot mount it); the
// machine's own tracefs would be the mapped root's to use, whoever
// mounted it there.
enum class where { chroot, userns, userns_unmounted, other_user };

const char *where_name(where w)
{
	switch (w) {
	case where::chroot:
		return "chroot";
	case where::userns:
		return "user namespace";
	case where::userns_unmounted:
		return "user namespace without tracefs";
	case where::other_user:
		return "other user";
	}
	return "?";
}

// What a test shows in an environment: a skip with its reason, a failure,
// or whatever it shows run as root outside.
struct outcome {
	enum { skip, fail, as_outside } kind;
	const char *reason = nullptr;
};

outcome skips(const char *reason)
{
	return {outcome::skip, reason};
}
constexpr outcome fails = {outcome::fail};
constexpr outcome as_outside = {outcome::as_outside};

struct program_case {
	const char *program;
	where env;
	outcome all;                                // every test's, unless ...
	std::map<std::string, outcome> per_test {}; // ... named here
};

// Each program's tests, in their order.
const std::map<std::string, std::vector<std::string>> tests_of = {
	{"procfs_ns_option_check",
	 {"ns.pidns_mount_string_path", "ns.pidns_fsconfig_string_path", "ns.pidns_fsconfig_fd",
	  "ns.pidns_reconfigure_remount", "ns.pidns_reconfigure_fsconfig_string_path",
	  "ns.pidns_reconfigure_fsconfig_fd"}},
	{"tmpfile_owner_check",
	 {"tmpfile_owner_check.unmapped_caller_is_refused",
	  "tmpfile_owner_check.mapped_caller_creates_and_links"}},
	{"write_hint_check",
	 {"global.immutable_file", "global.namespace_file", "global.empty_mntns_root"}},
	{"ruleset_trace",
	 {"trace_fs.unsandboxed", "trace_fs.add_rule_path_beneath",
	  "trace_fs.add_rule_path_beneath_escaped_path_overflow",
	  "trace_fs.deny_access_fs_escaped_path_overflow", "trace_fs.allowed_access",
	  "trace_fs.check_rule_unhandled", "trace_fs.check_rule_nested",
	  "trace_fs.deny_access_fs_denied", "trace_fs.deny_change_topology",
	  "trace_fs.deny_access_fs_quiet"}},
};

// The result lines of a TAP stream ("ok ..." and "not ok ...").
std::vector<std::string> results(const std::string &out)
{
	std::vector<std::string> lines;
	for (const auto &l : split_lines(out))
		if (l.starts_with("ok ") || l.starts_with("not ok "))
			lines.push_back(l);
	return lines;
}

std::string short_name(const std::string &name)
{
	size_t dot = name.rfind('.');
	return dot == std::string::npos ? name : name.substr(dot + 1);
}

// A tiny root with the programs and what their loader needs, in the build
// tree (so on no mount point of its own), made once.
class fs_environment : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (geteuid() != 0)
			return;
		std::string templ = std::string(PLEX_TEST_DIR) + "/fs_environment_test.XXXXXX";
		if (!mkdtemp(templ.data()))
			return;
		root = templ;
		for (const char *d : {"bin", "proc", "usr", "sys", "dev"})
			fs::create_directory(root + "/" + d);
		fs::create_directory(root + "/tmp");
		fs::permissions(root + "/tmp", fs::perms::all | fs::perms::sticky_bit);
		for (const char *p : {"procfs_ns_option_check", "tmpfile_owner_check",
				      "write_hint_check", "ruleset_trace"}) {
			if (!fs::exists(plex_bin(p)))
				continue;
			fs::copy_file(plex_bin(p), root + "/bin/" + p);
			copy_libraries(plex_bin(p));
		}
	}

	static void TearDownTestSuite()
	{
		if (!root.empty())
			fs::remove_all(root);
	}

	// Each "/..." path ldd names, copied to the same place in the root.
	static void copy_libraries(const std::string &program)
	{
		auto r = run_program({"/usr/bin/ldd", program});
		for (const auto &line : split_lines(r.out)) {
			for (size_t at = line.find('/'); at != std::string::npos;) {
				size_t end = line.find(' ', at);
				std::string lib = line.substr(at, end - at);
				if (fs::exists(lib) && !fs::exists(root + lib)) {
					fs::create_directories(fs::path(root + lib).parent_path());
					fs::copy_file(lib, root + lib);
				}
				at = end == std::string::npos ? end : line.find('/', end);
			}
		}
	}

	static run_result run_in(where env, const std::string &program)
	{
		switch (env) {
		case where::chroot:
			return run_program(
				{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
				 "mount --make-rprivate / && mount -t proc proc \"$1/proc\" "
				 "&& exec chroot \"$1\" \"/bin/$2\"",
				 "sh", root, program});
		case where::userns:
			return run_program({"/usr/bin/unshare", "-U", "-r", plex_bin(program)});
		case where::userns_unmounted:
			return run_program(
				{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
				 "mount --make-rprivate / && "
				 "{ umount -l /sys/kernel/tracing 2>/dev/null; true; } && "
				 "exec /usr/bin/unshare -U -r \"$1\"",
				 "sh", plex_bin(program)});
		case where::other_user:
			return run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
					    "--clear-groups", plex_bin(program)});
		}
		return {};
	}

	static std::string root;
};

std::string fs_environment::root;

const program_case cases[] = {
	{"procfs_ns_option_check", where::chroot, skips(chroot_reason)},
	{"procfs_ns_option_check", where::userns, skips(host_pidns_reason)},
	// Without the privileges for unshare every test fails in setup.
	{"procfs_ns_option_check", where::other_user, fails},
	{"tmpfile_owner_check", where::chroot, skips(chroot_reason)},
	{"tmpfile_owner_check", where::userns, skips(unmapped_owner_reason)},
	{"tmpfile_owner_check", where::other_user, skips(no_sys_admin_reason)},
	{"write_hint_check", where::chroot, as_outside},
	{"write_hint_check",
	 where::userns,
	 as_outside,
	 {{"immutable_file", skips(no_immutable_reason)}}},
	{"write_hint_check", where::other_user, skips(not_root_reason)},
	// ruleset_trace's setup asserts the private namespace and its root.
	{"ruleset_trace", where::chroot, fails},
	{"ruleset_trace", where::userns_unmounted, skips(no_tracefs_reason)},
	{"ruleset_trace", where::other_user, fails},
};

TEST_F(fs_environment, each_test_skips_with_the_reason_or_fails_as_designed)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to build the chroot and to run the programs as root";
	ASSERT_FALSE(root.empty()) << strerror(errno);
	// A machine that allows no user namespaces has no such environment.
	bool userns = run_program({"/usr/bin/unshare", "-U", "-r", "/bin/true"}).exit_code == 0;
	for (const program_case &c : cases) {
		if (!fs::exists(plex_bin(c.program)))
			continue; // not part of this build
		if ((c.env == where::userns || c.env == where::userns_unmounted) && !userns)
			continue;
		SCOPED_TRACE(std::string(c.program) + " in a " + where_name(c.env));
		// Only programs that touch nothing global run as root here:
		// ruleset_trace's own tests are run where tracefs is locked.
		std::vector<std::string> root_results;
		if (c.all.kind == outcome::as_outside)
			root_results = results(run_program({plex_bin(c.program)}).out);
		const auto &names = tests_of.at(c.program);
		std::vector<std::string> expected;
		bool any_fails = false;
		for (size_t i = 0; i < names.size(); i++) {
			auto own = c.per_test.find(short_name(names[i]));
			outcome o = own == c.per_test.end() ? c.all : own->second;
			std::string n = std::to_string(i + 1);
			if (o.kind == outcome::skip)
				expected.push_back("ok " + n + " " + names[i] + " # SKIP " +
						   o.reason);
			else if (o.kind == outcome::fail)
				expected.push_back("not ok " + n + " " + names[i]);
			else
				expected.push_back(i < root_results.size() ? root_results[i]
									   : "(none)");
			any_fails |= expected.back().starts_with("not ok");
		}
		run_result r = run_in(c.env, c.program);
		EXPECT_EQ(expected, results(r.out)) << r.err;
		EXPECT_EQ(any_fails ? 1 : 0, r.exit_code);
	}
}

// The normal path: as root outside, no test gives any of the reasons
// above, so the kernel is really asked.
TEST_F(fs_environment, as_root_the_tests_run)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	for (const char *program :
	     {"procfs_ns_option_check", "tmpfile_owner_check", "write_hint_check"}) {
		SCOPED_TRACE(program);
		auto lines = results(run_program({plex_bin(program)}).out);
		EXPECT_FALSE(lines.empty());
		for (const auto &l : lines)
			for (const char *reason :
			     {chroot_reason, no_sys_admin_reason, host_pidns_reason,
			      unmapped_owner_reason, no_immutable_reason, not_root_reason})
				EXPECT_EQ(std::string::npos, l.find(reason)) << l;
	}
}

} // namespace
