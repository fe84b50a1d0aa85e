// plex-run --vm against a fake vm-run of the test's own, which records its
// arguments and ends as vm-run would: with the guest's run, or without a
// guest at all (status 125, the reason its last line on stderr).
#include "plex_run_fixture.h"

namespace {

constexpr const char no_guest_reason[] =
	"vm-run: the kernel 6.12.57+deb13-amd64 has no VFIO (CONFIG_VFIO is not set)";

class fake_guest : public fake_suite {
protected:
	void SetUp() override
	{
		fake_suite::SetUp();
		add("vm-run", "printf '%s\\n' \"$@\" >" + dir +
				      "/vm-args\n"
				      "case $FAKE_VM in\n"
				      "none) echo 'vm-run: kernel 6.12.57+deb13-amd64' >&2\n"
				      "      echo '" +
				      no_guest_reason +
				      "' >&2; exit 125 ;;\n"
				      "untested) printf 'TAP version 13\\n1..1\\nok 1 "
				      "huge_map_check # SKIP no pools\\n'; exit 4 ;;\n"
				      "bad) printf 'TAP version 13\\n1..1\\nnot ok 1 "
				      "splice_csum_check\\n'; exit 1 ;;\n"
				      "esac\n");
	}

	run_result in_guest(const std::string &how, std::vector<std::string> args)
	{
		env = {"FAKE_VM=" + how};
		args.insert(args.begin(), "--vm");
		return run(args);
	}

	std::vector<std::string> vm_args() { return split_lines(slurp(dir + "/vm-args")); }

	// vm-run's own options, before the guest's command.
	std::vector<std::string> vm_options()
	{
		std::vector<std::string> a = vm_args();
		a.erase(std::find(a.begin(), a.end(), "--"), a.end());
		return a;
	}
};

// The guest's kernel is chosen on plex-run's command line and given to
// vm-run, not to the runner in the guest.
TEST_F(fake_guest, the_kernel_options_go_to_vm_run)
{
	spit(dir + "/bzImage", "");
	ASSERT_EQ(0, mkdir((dir + "/modules").c_str(), 0755));
	run_result r = in_guest("bad", {"--kernel", dir + "/bzImage", "--modules", dir + "/modules",
					"splice_csum_check"});
	EXPECT_EQ(1, r.exit_code) << r.err;
	std::vector<std::string> o = vm_options();
	auto after = [&](const char *opt) {
		auto at = std::find(o.begin(), o.end(), opt);
		return at == o.end() || at + 1 == o.end() ? std::string("(none)") : *(at + 1);
	};
	EXPECT_EQ(dir + "/bzImage", after("--kernel"));
	EXPECT_EQ(dir + "/modules", after("--modules"));
	EXPECT_EQ("(none)", after("--kernel-release"));
	// The guest's runner sees none of them.
	std::vector<std::string> all = vm_args();
	EXPECT_EQ(1, std::count(all.begin(), all.end(), "--kernel"));

	in_guest("bad", {"--kernel-release", "6.12.95", "splice_csum_check"});
	o = vm_options();
	EXPECT_EQ("6.12.95", after("--kernel-release"));
	EXPECT_EQ("(none)", after("--kernel"));
	// A relative path is the host's, as vm-run is started elsewhere.
	cwd = dir;
	in_guest("bad", {"--kernel", "bzImage", "splice_csum_check"});
	o = vm_options();
	EXPECT_EQ(dir + "/bzImage", after("--kernel"));
}

// For git bisect run: "nothing tested" becomes the status asked for, in a
// guest as on the host; failures stay failures.
TEST_F(fake_guest, nothing_tested_maps_to_the_status_asked_for)
{
	EXPECT_EQ(4, in_guest("untested", {"huge_map_check"}).exit_code);
	run_result r = in_guest("untested", {"--untested-status", "125", "huge_map_check"});
	EXPECT_EQ(125, r.exit_code) << r.err;
	// The guest's stream as it printed it.
	EXPECT_EQ("TAP version 13\n1..1\nok 1 huge_map_check # SKIP no pools\n", r.out);
	std::vector<std::string> all = vm_args();
	EXPECT_EQ(all.end(), std::find(all.begin(), all.end(), "--untested-status"));
	EXPECT_EQ(1, in_guest("bad", {"--untested-status", "125", "splice_csum_check"}).exit_code);

	add("huge_map_check", skipping);
	env.clear();
	EXPECT_EQ(125, run({"--untested-status", "125", "huge_map_check"}).exit_code);
	EXPECT_EQ(0, run({"--untested-status", "0", "huge_map_check"}).exit_code);
	add("peek_cursor_check", failing);
	EXPECT_EQ(1, run({"--untested-status", "0", "peek_cursor_check"}).exit_code);
}

// A guest that never starts: the TAP stream bails out with vm-run's
// reason, JUnit has the one error, and the status stays vm-run's.
TEST_F(fake_guest, a_guest_that_cannot_start_bails_out)
{
	std::string xml = dir + "/run.xml";
	run_result r = in_guest("none", {"--junit", xml, "net"});
	EXPECT_EQ(125, r.exit_code);
	EXPECT_EQ(std::string("TAP version 13\nBail out! ") + no_guest_reason + "\n", r.out);
	// What vm-run said stays on standard error.
	EXPECT_NE(std::string::npos, r.err.find(no_guest_reason)) << r.err;
	std::string text = slurp(xml);
	EXPECT_NE(std::string::npos,
		  text.find(std::string("<error message=\"") + no_guest_reason + "\">"))
		<< text;
	EXPECT_NE(std::string::npos, text.find("<testsuites name=\"plex\" tests=\"1\" "
					       "failures=\"0\" errors=\"1\""))
		<< text;
	// Jenkins' schema takes it.
	if (access("/usr/bin/xmllint", X_OK) == 0) {
		run_result lint = run_program(
			{"/usr/bin/xmllint", "--noout", "--schema",
			 std::string(PLEX_SOURCE_DIR) + "/runner/tests/data/jenkins-junit.xsd",
			 xml});
		EXPECT_EQ(0, lint.exit_code) << lint.err;
	}
	// --untested-status leaves it alone: the guest tested nothing, but
	// it never ran.
	EXPECT_EQ(125, in_guest("none", {"--untested-status", "0", "net"}).exit_code);
	// A vm-run that says nothing still gets a reason.
	add("vm-run", "exit 125\n");
	r = in_guest("none", {"net"});
	EXPECT_EQ(125, r.exit_code);
	EXPECT_EQ("TAP version 13\nBail out! vm-run could not start the guest\n", r.out);
}

} // namespace
