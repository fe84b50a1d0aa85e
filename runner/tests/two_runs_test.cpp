// Two whole runs of the groups that change machine-wide settings, started
// together as two CI jobs on one runner would be, on two cores: each run's
// verdicts are those of a run alone, and the machine ends with every
// setting (huge-page pools, SysV limits, THP settings, tracefs state) as
// it was before either started.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "testsupport/run.h"

namespace {

// The groups whose programs change machine-wide settings.
const std::vector<std::string> setting_groups = {"mm", "tracing"};

std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		closedir(d);
	}
	return names;
}

// Every machine-wide setting the groups' programs change, by file.
std::map<std::string, std::string> settings()
{
	std::vector<std::string> files = {
		"/proc/sys/kernel/shmmax",
		"/proc/sys/kernel/shmall",
		"/proc/sys/kernel/shmmni",
		"/sys/kernel/mm/transparent_hugepage/enabled",
		"/sys/kernel/mm/transparent_hugepage/defrag",
		"/sys/kernel/mm/transparent_hugepage/shmem_enabled",
		"/sys/kernel/tracing/set_event_pid",
		"/sys/kernel/tracing/options/event-fork",
		"/sys/kernel/tracing/tracing_on",
		"/sys/kernel/tracing/current_tracer",
	};
	const std::string pools = "/sys/kernel/mm/hugepages";
	for (const auto &pool : entries(pools))
		for (const char *attr : {"nr_hugepages", "nr_overcommit_hugepages"})
			files.push_back(pools + "/" + pool + "/" + attr);
	const std::string events = "/sys/kernel/tracing/events/landlock";
	for (const auto &event : entries(events))
		files.push_back(events + "/" + event + "/enable");
	std::map<std::string, std::string> found;
	for (const auto &f : files)
		found[f] = read_file(f);
	return found;
}

// A run's verdicts: its own TAP lines, not those of its programs, but for
// ruleset_trace's. Its checks find their events by the task name the
// trace shows, which the kernel takes from a small cache of recent pids:
// on a machine forking as busily as three runs beside a whole test
// suite, a reused pid can show another program's name there (seen once
// under AddressSanitizer: "tr-30482" for ruleset_trace's own event). Its
// tracefs settings are compared all the same, and its tests of the lock
// are its own (tracing/tests).
std::vector<std::string> verdicts(const std::string &out)
{
	std::vector<std::string> lines;
	for (const auto &line : split_lines(out))
		if ((line.starts_with("ok ") || line.starts_with("not ok ") ||
		     line.starts_with("1..")) &&
		    line.find(" ruleset_trace") == std::string::npos)
			lines.push_back(line);
	return lines;
}

run_result whole_run(const std::string &state)
{
	std::vector<std::string> argv = {"/usr/bin/taskset", "-c",      "0,1", plex_bin("plex-run"),
					 "--no-progress",    "--state", state};
	argv.insert(argv.end(), setting_groups.begin(), setting_groups.end());
	return run_program(argv);
}

TEST(two_runs, started_together_leave_every_setting_as_it_was)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	char tmpl[] = "/tmp/two-runs.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	const std::string dir = tmpl;

	auto before = settings();
	run_result alone = whole_run(dir + "/alone");
	ASSERT_EQ(before, settings()) << "a run alone changed the machine";
	ASSERT_FALSE(verdicts(alone.out).empty()) << alone.out << alone.err;

	run_result first, second;
	std::thread a([&] { first = whole_run(dir + "/first"); });
	std::thread b([&] { second = whole_run(dir + "/second"); });
	a.join();
	b.join();

	EXPECT_EQ(before, settings());
	EXPECT_EQ(verdicts(alone.out), verdicts(first.out)) << first.out;
	EXPECT_EQ(verdicts(alone.out), verdicts(second.out)) << second.out;
	EXPECT_EQ(std::string::npos, first.out.find("Cannot allocate memory")) << first.out;
	EXPECT_EQ(std::string::npos, second.out.find("Cannot allocate memory")) << second.out;
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

} // namespace
