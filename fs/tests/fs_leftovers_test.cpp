// Nothing is left behind by the fs and tracing programs: no mount, no
// namespace file, no process, nothing in /tmp, no tracefs event enabled
// and an empty set_event_pid. fs-leak-probe watches each run; its own
// tests show that it sees each kind of leftover.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

struct probed_run {
	run_result run;
	std::string report;
};

probed_run run_probed(const std::vector<std::string> &argv,
		      const std::vector<std::string> &env = {})
{
	char report[] = "/var/tmp/fs-leak-report.XXXXXX";
	int fd = mkstemp(report);
	if (fd >= 0)
		close(fd);
	std::vector<std::string> args = {plex_bin("fs-leak-probe"), report, "--"};
	args.insert(args.end(), argv.begin(), argv.end());
	probed_run out {run_program(args, {.env = env}), ""};
	std::ifstream in(report);
	std::stringstream ss;
	ss << in.rdbuf();
	out.report = ss.str();
	unlink(report);
	return out;
}

class Leftovers : public testing::TestWithParam<const char *> {};

TEST_P(Leftovers, NothingLeftBehind)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	if (access(plex_bin(GetParam()).c_str(), X_OK) != 0)
		GTEST_SKIP() << GetParam() << " is not part of this build";
	auto r = run_probed({plex_bin(GetParam())});
	ASSERT_TRUE(r.run.exit_code == 0 || r.run.exit_code == 1) << r.run.exit_code << "\n"
								  << r.run.out << r.run.err;
	EXPECT_NE(std::string::npos, r.run.out.find("# Totals: ")) << r.run.out;
	EXPECT_EQ("", r.report);
}

INSTANTIATE_TEST_SUITE_P(Programs, Leftovers,
			 testing::Values("procfs_ns_option_check", "tmpfile_owner_check",
					 "write_hint_check", "ruleset_trace"));

// The probe itself: each kind of leftover shows in its report.
struct leak_case {
	const char *what;
	const char *script;
	const char *report_holds; // "" for an empty report
};

class LeakProbe : public testing::TestWithParam<leak_case> {};

TEST_P(LeakProbe, SeesTheLeftover)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	const auto &c = GetParam();
	// tracefs is global: the probe watches a stand-in of our own here, so
	// no other test sees the pid filter this one sets.
	char stand_in[] = "/var/tmp/fs-leak-tracefs.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(stand_in));
	std::string root = stand_in;
	mkdir((root + "/events").c_str(), 0755);
	std::ofstream(root + "/events/enable") << "0\n";
	std::ofstream(root + "/set_event_pid");
	auto r = run_probed({"/bin/sh", "-c", c.script}, {"LEAK_PROBE_TRACEFS=" + root});
	run_program({"/bin/rm", "-rf", root});
	EXPECT_EQ(0, r.run.exit_code) << r.run.err;
	if (*c.report_holds)
		EXPECT_NE(std::string::npos, r.report.find(c.report_holds)) << r.report;
	else
		EXPECT_EQ("", r.report);
}

INSTANTIATE_TEST_SUITE_P(
	Kinds, LeakProbe,
	testing::Values(leak_case {"file", "touch /tmp/left", "left in /tmp: left\n"},
			leak_case {"mount", "mount -t tmpfs leak-probe-test /mnt",
				   "mount left: /mnt tmpfs leak-probe-test /\n"},
			leak_case {"namespace file",
				   "touch /tmp/ns && mount --bind /proc/self/ns/pid /tmp/ns",
				   "mount left: /tmp/ns nsfs nsfs pid:"},
			leak_case {"process", "sleep 60 & exit 0", "process left: "},
			leak_case {"event pid filter",
				   "echo $$ > \"$LEAK_PROBE_TRACEFS\"/set_event_pid",
				   "set_event_pid not empty: set_event_pid="},
			leak_case {"event enabled",
				   "echo 1 > \"$LEAK_PROBE_TRACEFS\"/events/enable",
				   "tracefs changed:\nset_event_pid=\nevents/enable=0\n->\n"
				   "set_event_pid=\nevents/enable=1\n"},
			leak_case {"nothing", "true", ""}),
	[](const auto &info) {
		std::string name = info.param.what;
		for (auto &c : name)
			if (c == ' ')
				c = '_';
		return name;
	});

} // namespace
