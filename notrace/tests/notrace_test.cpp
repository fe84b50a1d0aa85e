// The no-trace check must see each kind of trace, and only traces: shown on
// a stand-in tree of system files and on commands that leave something.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue.h"
#include "snapshot.h"
#include "testsupport/run.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// Tests at two levels: the snapshot functions called directly, and the notrace-check program run
// as a command. The first kind compares hand-made records, or photographs a private directory tree
// before and after one change and checks the lines snapshot_diff gives. The second kind starts the
// program through run_program and judges its exit code and output. The fixture's tree must be
// built before a snapshot is taken, because its setup also points the roots at that tree.
snapshot make(std::map<std::string, std::string> items)
{
	return snapshot {std::move(items)};
}

TEST(snapshot_diff, names_every_difference_once)
{
	snapshot before = make({{"kernel.shmmax", "100"}, {"file /tmp/a", "file"}, {"same", "1"}});
	snapshot after = make(
		{{"kernel.shmmax", "200"}, {"file /tmp/b", "directory"}, {"same", "1"}});
	// ElementsAre pins the order too: items of the first record come first, by name, as gone or
	// changed, and new ones follow. One merged walk by name would put /tmp/b before kernel.shmmax
	// and fail here.
	EXPECT_THAT(snapshot_diff(before, after),
		    ElementsAre("gone: file /tmp/a: file", "changed: kernel.shmmax: 100 -> 200",
				"left behind: file /tmp/b: directory"));
	EXPECT_THAT(snapshot_diff(before, before), IsEmpty());
}

// A stand-in for the system files the snapshot reads.
struct fake_system : ::testing::Test {
	std::string root;
	snapshot_roots roots;
	void SetUp() override
	{
		// mkdtemp writes the chosen name over the X's, so this must be a writable array.
		char templ[] = "/tmp/notrace-test.XXXXXX";
		ASSERT_NE(mkdtemp(templ), nullptr);
		root = templ;
		// mkdir makes one level at a time, so each parent stands before its children.
		for (const char *d :
		     {"/hp", "/hp/hugepages-2048kB", "/nodes", "/nodes/node0",
		      "/nodes/node0/hugepages", "/nodes/node0/hugepages/hugepages-2048kB", "/proc",
		      "/proc/sys", "/proc/sys/kernel", "/proc/sysvipc", "/proc/self", "/trace",
		      "/trace/options", "/trace/instances", "/tmp", "/sim", "/sim/sys",
		      "/sim/sys/devices", "/sim/sys/devices/0000:00:04.0"})
			mkdir((root + d).c_str(), 0755);
		put("/hp/hugepages-2048kB/nr_hugepages", "0\n");
		put("/nodes/node0/hugepages/hugepages-2048kB/nr_hugepages", "0\n");
		put("/proc/sys/kernel/shmmax", "18446744073692774399\n");
		// Too large for a signed 64-bit integer; the shmall case below expects these digits back
		// unchanged.
		put("/proc/sys/kernel/shmall", "18446744073692774399\n");
		put("/proc/sys/kernel/shmmni", "4096\n");
		put("/proc/sysvipc/shm", "       key      shmid perms size cpid lpid nattch\n");
		put("/proc/self/mountinfo", "22 1 0:5 / / rw - ext4 /dev/root rw\n");
		put("/trace/set_event", "");
		// An empty file still counts as an item with an empty value. That is why the event pid
		// case expects "changed" with two spaces before the arrow, not "left behind".
		put("/trace/set_event_pid", "");
		put("/trace/options/event-fork", "0\n");
		put("/sim/sys/devices/0000:00:04.0/sriov_numvfs", "0\n");
		roots.hugepages = root + "/hp";
		roots.nodes = root + "/nodes";
		roots.proc = root + "/proc";
		roots.tracefs = root + "/trace";
		// The real /tmp, where this tree itself lives, is not watched, so other processes' files
		// there cannot add lines.
		roots.tmp_dirs = {root + "/tmp"};
		roots.sim_states = {root + "/sim"};
	}
	void TearDown() override { run_program({"/bin/rm", "-rf", root}); }
	void put(const std::string &path, const std::string &text)
	{
		// Replaces the whole file, and the temporary stream closes at the end of the statement, so
		// the text is in place before the next snapshot reads it.
		std::ofstream(root + path) << text;
	}
	std::vector<std::string> after(const std::function<void()> &change)
	{
		// Taken after SetUp, so the tree's initial contents are not reported.
		snapshot before = snapshot_take(roots);
		change();
		return snapshot_diff(before, snapshot_take(roots));
	}
};

TEST_F(fake_system, sees_each_kind_of_trace)
{
	struct trace_case {
		const char *what;
		std::function<void(fake_system *)> change;
		// ROOT stands for the tree's path, which differs for each case and is filled in by the
		// loop.
		std::string line;
	};
	const trace_case cases[] = {
		{"pool",
		 [](fake_system *f) { f->put("/hp/hugepages-2048kB/nr_hugepages", "128\n"); },
		 "changed: hugepages/hugepages-2048kB/nr_hugepages: 0 -> 128"},
		{"node pool",
		 [](fake_system *f) {
			 // The item name leaves out the middle "hugepages" directory:
			 // node0/hugepages-2048kB/nr_hugepages.
			 f->put("/nodes/node0/hugepages/hugepages-2048kB/nr_hugepages", "3\n");
		 },
		 "changed: node0/hugepages-2048kB/nr_hugepages: 0 -> 3"},
		{"shmall", [](fake_system *f) { f->put("/proc/sys/kernel/shmall", "65536\n"); },
		 "changed: kernel.shmall: 18446744073692774399 -> 65536"},
		{"segment",
		 [](fake_system *f) {
			 // The header is repeated because put overwrites the file. Of the row, key 2, id
			 // 32769, size 268435456 and the last column, 0 attached, reach the expected line.
			 f->put("/proc/sysvipc/shm",
				"       key      shmid perms size cpid lpid nattch\n"
				"         2      32769   600  268435456  77  77  0\n");
		 },
		 "left behind: SysV segment key 0x2 id 32769: size 268435456 attached 0"},
		{"event",
		 [](fake_system *f) {
			 f->put("/trace/set_event", "landlock:landlock_deny_access_fs\n");
		 },
		 "left behind: tracefs event landlock:landlock_deny_access_fs: enabled"},
		{"event pid", [](fake_system *f) { f->put("/trace/set_event_pid", "4242\n"); },
		 "changed: tracefs set_event_pid:  -> 4242"},
		{"event-fork", [](fake_system *f) { f->put("/trace/options/event-fork", "1\n"); },
		 "changed: tracefs options/event-fork: 0 -> 1"},
		{"mount",
		 [](fake_system *f) {
			 // The new row's first two fields, 40 and 22, are absent from the expected name, which
			 // starts at 0:40.
			 f->put("/proc/self/mountinfo",
				"22 1 0:5 / / rw - ext4 /dev/root rw\n"
				"40 22 0:40 / /tmp/x rw - tmpfs tmpfs rw\n");
		 },
		 "left behind: mount 0:40 / /tmp/x rw - tmpfs tmpfs rw: mounted"},
		{"simulated VFs",
		 [](fake_system *f) {
			 f->put("/sim/sys/devices/0000:00:04.0/sriov_numvfs", "2\n");
		 },
		 "changed: simulated ROOT/sim/sys/devices/0000:00:04.0/sriov_numvfs: 0 -> 2"},
		{"file", [](fake_system *f) { f->put("/tmp/leftover", "x"); },
		 "left behind: file ROOT/tmp/leftover: file"},
	};
	for (const trace_case &c : cases) {
		TearDown(); // every case from the same clean system
		SetUp();
		std::string line = c.line;
		// Must follow SetUp, which sets the new root; 4 is the length of "ROOT".
		if (size_t at = line.find("ROOT"); at != std::string::npos)
			line.replace(at, 4, root);
		// Exactly one line may come out, so a change reported twice or under a second name fails
		// as well.
		EXPECT_THAT(after([&] { c.change(this); }), ElementsAre(line)) << c.what;
	}
}

TEST_F(fake_system, a_mount_renumbered_is_no_trace)
{
	EXPECT_THAT(after([&] {
			    // Only the mount's number moves, from 22 to 23.
			    put("/proc/self/mountinfo", "23 1 0:5 / / rw - ext4 /dev/root rw\n");
		    }),
		    IsEmpty());
}

// Commands run by the check itself: it reports what they leave, inside
// its own namespaces, so none of it reaches the system.
struct command_case {
	const char *script;
	int exit_code;
	// The pattern must match the entire line, hence the escaped parentheses and the trailing .* in
	// the cases.
	std::string line; // a line of the output, as a pattern
};

TEST(notrace_check, reports_what_a_command_leaves)
{
	// The scripts themselves succeed, so an exit code of 1 comes from the trace found, even for
	// the shell that exits 0 while its sleep runs on.
	const command_case cases[] = {
		{"exit 0", 0, "ok 1 /bin/sh"},
		{"touch /tmp/left", 1, "# left behind: file /tmp/left: file"},
		{"mkdir /dev/shm/d", 1, "# left behind: file /dev/shm/d: directory"},
		{"echo 4096 > /proc/sys/kernel/shmmax", 1,
		 "# changed: kernel.shmmax: [0-9]+ -> 4096"},
		{"mkdir /tmp/m && mount -t tmpfs left /tmp/m", 1,
		 "# left behind: mount [0-9:]+ / /tmp/m rw,relatime - tmpfs left rw.*"},
		{"sleep 30 & exit 0", 1, "# left behind: process [0-9]+ \\(sleep\\)"},
	};
	for (const command_case &c : cases) {
		run_result r = run_program(
			{plex_bin("notrace-check"), "--", "/bin/sh", "-c", c.script});
		EXPECT_EQ(r.exit_code, c.exit_code) << c.script << "\n" << r.out << r.err;
		bool found = false;
		std::string rest = r.out;
		for (size_t at = 0; at < rest.size();) {
			size_t nl = rest.find('\n', at);
			// Without a final newline nl is npos; the huge length is then cut to the end of the
			// string.
			std::string line = rest.substr(at, nl - at);
			found |= ::testing::Matches(MatchesRegex(c.line))(line);
			at = nl == std::string::npos ? rest.size() : nl + 1;
		}
		EXPECT_TRUE(found) << c.script << ": no line matching " << c.line << " in\n"
				   << r.out;
	}
}

TEST(notrace_check, a_program_under_tmp_stays_reachable_and_is_not_a_trace)
{
	// The runs get a fresh /tmp; a build that lives in /tmp is mounted
	// back into it.
	char templ[] = "/tmp/notrace-build.XXXXXX";
	ASSERT_NE(mkdtemp(templ), nullptr);
	std::string dir = templ;
	ASSERT_EQ(0, run_program({"/bin/cp", "/bin/true", dir + "/prog"}).exit_code);
	run_result r = run_program({plex_bin("notrace-check"), "--", dir + "/prog"});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	// The newline pins the end of the name: the program is reported under its own path with
	// nothing after it.
	EXPECT_THAT(r.out, HasSubstr("ok 1 " + dir + "/prog\n"));
	run_program({"/bin/rm", "-rf", dir});
}

TEST(notrace_check, lists_the_ways_each_program_ends)
{
	run_result r = run_program({plex_bin("notrace-check"), "-l"});
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_THAT(r.out, HasSubstr("huge_sysv_check.sigterm\n"));
	EXPECT_THAT(r.out, HasSubstr("plex-run.sigkill\n"));
	EXPECT_THAT(r.out, HasSubstr("huge_remap_check.sigint\n"));
	EXPECT_THAT(r.out, HasSubstr("vf_token_check.bail_out\n"));
	EXPECT_THAT(r.out, HasSubstr("huge_map_check.sigpipe\n"));
	EXPECT_THAT(r.out, HasSubstr("huge_map_check.sigalrm\n"));
	EXPECT_THAT(r.out, HasSubstr("huge_sysv_check.foreign_segment\n"));
}

// Every program of the runner's catalogue ends at least one way here, but
// for the payload that only its loader can start.
TEST(notrace_check, covers_every_program_of_the_catalogue)
{
	run_result r = run_program({plex_bin("notrace-check"), "-l"});
	ASSERT_EQ(r.exit_code, 0);
	for (const auto &p : catalogue_programs()) {
		if (p.kind == KIND_LOADER_STUB)
			continue;
		EXPECT_THAT("\n" + r.out, HasSubstr("\n" + std::string(p.name) + ".")) << p.name;
	}
}

// A name that selects nothing must not pass as an empty run ("1..0").
TEST(notrace_check, an_unknown_scenario_is_a_usage_error)
{
	struct row {
		// Needs at least two entries, since the second labels a failure.
		std::vector<std::string> args;
		int exit_code;
		const char *err;
	} rows[] = {
		{{"-r", "no_such_program"},
		 2,
		 "notrace-check: no scenario no_such_program (-l lists them)\n"},
		{{"-r", "huge_map_check", "-r", "huge_map_check.sigfoo"},
		 2,
		 "notrace-check: no scenario huge_map_check.sigfoo (-l lists them)\n"},
		// A program's name selects all of its scenarios.
		{{"-r", "huge_map_check", "-l"}, 0, ""},
	};
	for (const row &r : rows) {
		// With a program directory that does not exist, the errors and the listing have to come
		// without starting any program from it.
		std::vector<std::string> argv = {plex_bin("notrace-check"), "--bin",
						 "/nonexistent"};
		argv.insert(argv.end(), r.args.begin(), r.args.end());
		run_result res = run_program(argv);
		EXPECT_EQ(r.exit_code, res.exit_code) << r.args[1];
		EXPECT_EQ(r.err, res.err) << r.args[1];
		if (r.exit_code)
			EXPECT_EQ("", res.out) << r.args[1];
		else
			EXPECT_THAT(res.out, HasSubstr("huge_map_check.sigalrm\n"));
	}
}

} // namespace

// The skip run must skip on any kernel: with the landlock events there (as
// on this machine's) the program runs its tests unless the fault stops it,
// so the fault, not the kernel, has to make the fixture skip.
TEST(notrace_check, the_tracing_skip_run_skips_whatever_the_kernel_has)
{
	std::string bin = plex_bin("notrace-check");
	bin.erase(bin.rfind('/'));
	run_result r = run_program(
		{plex_bin("notrace-check"), "--bin", bin, "-r", "ruleset_trace.skip"});
	EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
	EXPECT_THAT(r.out, HasSubstr("ok 1 ruleset_trace.skip\n"));
	EXPECT_THAT(r.out, ::testing::Not(HasSubstr("not ok")));
}
