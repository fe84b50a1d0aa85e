// The runner's own rules: what a program that cannot run is, what a run
// that tested nothing is, its exit statuses and its output files.
#include "plex_run_fixture.h"

#include <fcntl.h>

#include "plex/version.h"

namespace {

// Every way a program can fail to start is a failure named as such.
TEST_F(fake_suite, a_program_that_cannot_start_is_not_ok)
{
	// peek_cursor_check is deliberately not added, so its path does not exist. This one exists but
	// loses its execute bits on the next line, which must give a different reason.
	add("inq_cmsg_check", passing);
	ASSERT_EQ(0, chmod((bin + "/inq_cmsg_check").c_str(), 0644));
	// A directory with mode 0755 has execute bits too, so a check of permissions alone would let
	// it through; the verdict has to come from the file's type.
	ASSERT_EQ(0, mkdir((bin + "/splice_csum_check").c_str(), 0755));
	// The script is there and executable, but its interpreter is not. The system reports that as
	// ENOENT, hence "No such file or directory" about a file that exists.
	spit(bin + "/reset_on_close_check", "#!/nonexistent/interpreter\n");
	ASSERT_EQ(0, chmod((bin + "/reset_on_close_check").c_str(), 0755));
	// A good program in last place shows that the four failures before it do not end the run.
	add("huge_map_check", passing);
	run_result r = run({"peek_cursor_check", "inq_cmsg_check", "reset_on_close_check",
			    "splice_csum_check", "huge_map_check"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ((std::vector<std::string> {
			  "not ok 1 peek_cursor_check # not built: " + bin +
				  "/peek_cursor_check is missing",
			  "not ok 2 inq_cmsg_check # not executable: " + bin + "/inq_cmsg_check",
			  "not ok 3 reset_on_close_check # cannot start: " + bin +
				  "/reset_on_close_check: No such file or directory",
			  "not ok 4 splice_csum_check # cannot start: " + bin +
				  "/splice_csum_check is not a file",
			  "ok 5 huge_map_check"}),
		  verdicts(r.out));
}

// A run all of whose tests skipped tested nothing, whatever its status.
TEST_F(fake_suite, a_program_whose_every_test_skipped_is_a_skip)
{
	// All four cases share one run, so the number in each verdict is the program's place in the
	// runner's own order. The first case gives three skips but two distinct reasons, which are
	// listed once each; in the third, a single pass is enough for a plain ok; the fourth gives no
	// reason and gets a default one.
	struct {
		const char *program;
		const char *script;
		const char *verdict;
	} cases[] = {
		{"peek_cursor_check",
		 "printf '1..3\\nok 1 a # SKIP no tracefs\\nok 2 b # SKIP no tracefs\\nok 3 c # SKIP old kernel\\n'\n",
		 "ok 1 peek_cursor_check # SKIP no tracefs; old kernel"},
		{"inq_cmsg_check", "printf '1..0 # SKIP not on this kernel\\n'\n",
		 "ok 2 inq_cmsg_check # SKIP not on this kernel"},
		{"splice_csum_check", "printf '1..2\\nok 1 a # SKIP x\\nok 2 b\\n'\n",
		 "ok 3 splice_csum_check"},
		{"write_hint_check", "printf '1..1\\nok 1 a # SKIP\\n'\nexit 4\n",
		 "ok 4 write_hint_check # SKIP nothing tested"},
	};
	std::vector<std::string> names, expected;
	for (const auto &c : cases) {
		add(c.program, c.script);
		names.push_back(c.program);
		expected.push_back(c.verdict);
	}
	run_result r = run(names);
	// One of the four programs really passed, so the status is 0; a run made up of skips alone
	// ends with 4.
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_EQ(expected, verdicts(r.out));
}

TEST_F(fake_suite, usage_errors_exit_2_before_anything_runs)
{
	add("peek_cursor_check", "touch " + dir + "/ran\n" + passing);
	const std::vector<std::string> cases[] = {
		{"--jobs", "0", "peek_cursor_check"},
		{"--jobs", "x", "peek_cursor_check"},
		{"--timeout", "-1", "peek_cursor_check"},
		{"--device", "nonsense", "peek_cursor_check"},
		{"--sim", "--device", "0000:00:04.0", "peek_cursor_check"},
		{"--no-such-option", "peek_cursor_check"},
		{"no_such_program"},
		{"--junit", "/nonexistent/dir/run.xml", "peek_cursor_check"},
		{"--junit", "/", "peek_cursor_check"},
		{"--device", "0000:77:00.0", "peek_cursor_check"},
		{"--untested-status", "256", "peek_cursor_check"},
		{"--kernel", "/boot/vmlinuz", "peek_cursor_check"},
	};
	for (const auto &args : cases) {
		std::string line;
		for (const auto &a : args)
			line += a + " ";
		SCOPED_TRACE(line);
		run_result r = run(args);
		EXPECT_EQ(2, r.exit_code) << r.err;
		EXPECT_EQ("", r.out);
		EXPECT_TRUE(r.err.starts_with("plex-run: ") ||
			    r.err.starts_with("plex-run: unrecognized") ||
			    r.err.find("usage:") != std::string::npos)
			<< r.err;
	}
	EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK)) << "a program ran after a usage error";
}

// Each usage error names what is wrong, as plex-run and not as the path it
// was started by, and says nothing else but where to find the usage.
TEST_F(fake_suite, usage_errors_name_what_is_wrong)
{
	add("peek_cursor_check", "touch " + dir + "/ran\n" + passing);
	const std::string sysfs = dir + "/root/sys/bus/pci/devices/";
	const struct {
		std::vector<std::string> args;
		std::string message;
	} cases[] = {
		{{"--no-such-option"}, "plex-run: unknown option '--no-such-option'"},
		{{"--no-such=1"}, "plex-run: unknown option '--no-such'"},
		{{"-x"}, "plex-run: unknown option '-x'"},
		{{"--jobs"}, "plex-run: option '--jobs' needs a value"},
		{{"-j"}, "plex-run: option '-j' needs a value"},
		{{"--sim=yes"}, "plex-run: option '--sim' takes no value"},
		{{"--device", "0000:77:00.0"},
		 "plex-run: --device: no PCI device 0000:77:00.0 (no " + sysfs + "0000:77:00.0)"},
		// The address as plex-run writes it.
		{{"--device", "0:77:0.1"},
		 "plex-run: --device: no PCI device 0000:77:00.1 (no " + sysfs + "0000:77:00.1)"},
		{{"--untested-status", "x"},
		 "plex-run: --untested-status wants an exit status (0-255), not \"x\""},
		{{"--kernel-release", "6.1"},
		 "plex-run: --kernel-release chooses the guest's kernel: it needs --vm"},
		{{"--modules", dir},
		 "plex-run: --modules are those of the guest's kernel: it needs --vm"},
	};
	for (const auto &c : cases) {
		// The program first: an option's missing value is then the last.
		std::vector<std::string> args = {"peek_cursor_check"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		run_result r = run(args);
		EXPECT_EQ(2, r.exit_code) << c.message;
		std::vector<std::string> err = split_lines(r.err);
		ASSERT_FALSE(err.empty()) << c.message;
		EXPECT_EQ(c.message, err[0]);
		if (c.message.find("option '") != std::string::npos) {
			EXPECT_EQ((std::vector<std::string> {c.message, "Try 'plex-run --help'."}),
				  err);
		}
		// --check-options finds the same, and on a good command line
		// says nothing.
		args.insert(args.begin(), "--check-options");
		EXPECT_EQ(r.err, run(args).err);
	}
	run_result r = run({"--check-options", "--device", "0000:3b:00.0", "peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", r.out + r.err);
	EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK)) << "a program ran";
	// A device of the guest's is the guest's to check.
	add("vm-run", "exit 0\n");
	EXPECT_EQ(0, run({"--vm", "--device", "0000:77:00.0", "peek_cursor_check"}).exit_code);
}

TEST_F(fake_suite, prints_the_suite_version)
{
	run_result r = run({"--version"});
	EXPECT_EQ(0, r.exit_code);
	EXPECT_EQ(std::string("plex-run ") + PLEX_VERSION + "\n", r.out);
}

// In a guest, every path means what it meant on the host: the bin
// directory and the JUnit file are made absolute, and the file's directory
// is shared with the guest at its own path.
TEST_F(fake_suite, vm_runs_get_the_hosts_paths)
{
	add("vm-run", "for a in \"$@\"; do echo \"$a\"; done >" + dir + "/vm-args\n");
	std::string sub = dir + "/out";
	ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
	run_options opt;
	opt.cwd = sub;
	spit(sub + "/skips", "sb_stat_check:ustat old kernel\n");
	spit(sub + "/expected", "sb_stat_check:ustat old kernel\n");
	run_result r = run_program({plex_bin("plex-run"), "--bin", "../bin", "--vm", "--junit",
				    "run.xml", "--skip-file", "skips", "--jobs", "3", "--summary",
				    "--expect", "./expected", "--kernel-log", "/dev/null",
				    "sb_stat_check", "--", "-t", "x"},
				   opt);
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::vector<std::string> args = split_lines(slurp(dir + "/vm-args"));
	auto after = [&](const std::string &what) {
		auto it = std::find(args.begin(), args.end(), what);
		return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
	};
	EXPECT_EQ(sub, after("--share"));
	EXPECT_EQ(sub + "/run.xml", after("--junit"));
	EXPECT_EQ(sub + "/../bin", after("--bin"));
	EXPECT_EQ("3", after("--jobs"));
	EXPECT_EQ(sub + "/skips", after("--skip-file"));
	EXPECT_EQ(sub + "/expected", after("--expect"));
	EXPECT_EQ(1, std::count(args.begin(), args.end(), "--share"))
		<< "one directory shared twice";
	// The guest's plex-run prints the summary; the kernel log named is
	// the host's alone.
	EXPECT_EQ(1, std::count(args.begin(), args.end(), "--summary"));
	EXPECT_EQ(0, std::count(args.begin(), args.end(), "--kernel-log"));
	EXPECT_EQ((std::vector<std::string> {"sb_stat_check", "--", "-t", "x"}),
		  std::vector<std::string>(args.end() - 4, args.end()));
	EXPECT_EQ(0, access((sub + "/run.xml").c_str(), W_OK))
		<< "the file was not made on the host";

	r = run_program(
		{plex_bin("plex-run"), "--bin", bin, "--vm", "--junit", "/nonexistent/run.xml"});
	EXPECT_EQ(2, r.exit_code);
}

} // namespace

namespace {

// Every name --list prints selects exactly what it names.
TEST_F(fake_suite, every_listed_name_can_be_chosen)
{
	// Drops everything up to and including "--" and executes the rest: "--device X=dsa -- prog X"
	// runs "prog X".
	add("vfio-sim", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
	std::vector<std::string> names;
	for (const auto &l : split_lines(run({"--sim", "--list"}).out)) {
		names.push_back(l.substr(0, l.find(' ')));
		// Instances of one program share one file: dma_engine_check@ioat and dma_engine_check@igb
		// both need just dma_engine_check. A name without "@" is used whole.
		add(names.back().substr(0, names.back().find('@')), passing);
	}
	// Keeps an empty or cut-off list from passing unnoticed.
	ASSERT_GT(names.size(), 20u);
	EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "dma_engine_check@ioat"));
	for (const auto &name :
	     {std::string("dma_engine_check@ioat"), std::string("dma_engine_check@igb"),
	      std::string("sb_stat_check"), std::string("exec_identity_probe")}) {
		run_result r = run({"--sim", name});
		std::vector<std::string> v = verdicts(r.out);
		// Exactly one verdict shows that naming one instance does not bring in the program's other
		// devices.
		ASSERT_EQ(1u, v.size()) << name << "\n" << r.out << r.err;
		// Only the choice is tested here, so either outcome will do.
		EXPECT_TRUE(v[0].starts_with("ok 1 " + name) ||
			    v[0].starts_with("not ok 1 " + name))
			<< v[0];
	}
	// A device the plan does not have is refused like an unknown name.
	run_result r = run({"--sim", "dma_engine_check@nosuch"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_EQ("plex-run: no program or group \"dma_engine_check@nosuch\" (--list shows them)\n",
		  r.err);
}

// Arguments after "--" reach the one program chosen, before its devices;
// with two programs chosen they are refused.
TEST_F(fake_suite, arguments_pass_through_to_one_program)
{
	add("vfio-sim", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
	add("sb_stat_check", "echo \"$@\" >" + dir + "/args\n" + passing);
	// Appending matters: a second instance run by mistake would add a line and break the
	// comparison below.
	add("dma_engine_check", "echo \"$@\" >>" + dir + "/dma_args\n" + passing);
	run_result r = run({"sb_stat_check", "--", "-t", "ustat", "-r", "x.y"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("-t ustat -r x.y\n", slurp(dir + "/args"));
	r = run({"--sim", "dma_engine_check@dsa", "--", "-v", "iommufd"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("-v iommufd 0000:00:04.0\n", slurp(dir + "/dma_args"));
	// write_hint_check was never added, yet the status is 2 and not a "not built" failure: the
	// refusal comes first. The message names the programs in the runner's order, not the command
	// line's.
	r = run({"sb_stat_check", "write_hint_check", "--", "-t", "x"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_EQ(
		"plex-run: arguments after -- go to one program; write_hint_check and sb_stat_check "
		"are chosen\n",
		r.err);
}

// A skip list names programs, instances or groups to skip, or single tests
// of a program, each with its reason.
TEST_F(fake_suite, a_skip_list_skips_with_its_reasons)
{
	add("peek_cursor_check", "touch " + dir + "/ran\n" + passing);
	add("inq_cmsg_check",
	    listing({{"f", "", "a"}, {"", "", "b"}}) + "echo \"$@\" >" + dir + "/args\n" + passing);
	add("sb_stat_check", passing);
	std::string list = dir + "/skips";
	spit(list, "# known trouble on this lab's kernels\n"
		   "peek_cursor_check  hangs on 6.1 (bug 1234)\n"
		   "\n"
		   "inq_cmsg_check:f.b  flaky under load   # see the tracker\n"
		   "fs\n");
	run_result r = run({"--skip-file", list, "--junit", dir + "/run.xml", "peek_cursor_check",
			    "inq_cmsg_check", "sb_stat_check"});
	EXPECT_EQ(0, r.exit_code) << r.out;
	EXPECT_EQ((std::vector<std::string> {
			  "ok 1 peek_cursor_check # SKIP skip list: hangs on 6.1 (bug 1234)",
			  "ok 2 inq_cmsg_check",
			  "ok 3 sb_stat_check # SKIP skip list: in the skip list"}),
		  verdicts(r.out));
	EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK)) << "a skipped program ran";
	// Told which tests to run: every one but those left out.
	EXPECT_EQ("-r f.a\n", slurp(dir + "/args"));
	EXPECT_NE(
		std::string::npos,
		r.out.find(
			"# plex-run: f.b left out by the skip list: flaky under load\nok 2 inq_cmsg_check\n"))
		<< r.out;
	EXPECT_NE(std::string::npos,
		  slurp(dir + "/run.xml")
			  .find("name=\"f.b\" time=\"0.000\">\n"
				"      <skipped message=\"skip list: flaky under load\"/>"));

	// A program that no longer exists is a note: labs share one list
	// across versions.
	spit(list, "no_such_check because\n");
	r = run({"--skip-file", list, "peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos,
		  r.out.find("\nok 1 peek_cursor_check\n# plex-run: " + list +
			     ":1: \"no_such_check\" names no program or group, ignored\n"))
		<< r.out;
	r = run({"--skip-file", dir + "/none", "peek_cursor_check"});
	EXPECT_EQ(2, r.exit_code);
}

// For people: counts per group and the slowest programs.
TEST_F(fake_suite, a_summary_table_for_people)
{
	add("peek_cursor_check", passing);
	add("inq_cmsg_check", failing);
	add("sb_stat_check", skipping);
	run_result r = run({"--summary", "peek_cursor_check", "inq_cmsg_check", "sb_stat_check"});
	std::vector<std::string> lines = split_lines(r.err);
	ASSERT_GE(lines.size(), 5u) << r.err;
	EXPECT_EQ("group          ok not ok   skip", lines[0]);
	EXPECT_EQ("net             1      1      0", lines[1]);
	EXPECT_EQ("fs              0      0      1", lines[2]);
	EXPECT_EQ("total           1      1      1", lines[3]);
	EXPECT_EQ("slowest:", lines[4]);
	// The five lines above plus one for each of the three programs under "slowest:".
	EXPECT_EQ(8u, lines.size()) << r.err;
	// Not on standard output, and not by default when it is no terminal.
	EXPECT_EQ(std::string::npos, r.out.find("slowest")) << r.out;
	EXPECT_EQ("", run({"peek_cursor_check"}).err);
}

} // namespace
