// vf_token_check against the simulated platform.
#include <gtest/gtest.h>

#include "expect.h"
#include "report.h"
#include "sim.h"

namespace {

// each_test nests these three lists in the order the program declares its variants and tests:
// token outermost, then mode, then test. Reordering one of them breaks the comparison with the
// output.
const char *const modes[] = {"vfio_type1_iommu", "vfio_type1v2_iommu", "iommufd_compat_type1",
			     "iommufd_compat_type1v2", "iommufd"};
const char *const tokens[] = {"_same_uuid", "_diff_uuid", "_null_uuid"};
const char *const tests[] = {"init_token_match", "pf_early_close", "override_token"};

// totalvfs has to be above 0, or the program skips. It creates one VF whatever the limit.
const std::string pf = "0000:00:04.0=plain,totalvfs=2";
const std::string created = "Created 1 VF (0000:00:14.0) under the PF: 0000:00:04.0";

// Builds the full table of 3 tokens x 5 modes x 3 tests = 45 expected passes, in 15 variants.
// adjust gets each entry by reference and may change it before it is stored.
template <typename F> std::vector<expected_test> each_test(F adjust)
{
	std::vector<expected_test> out;
	for (const char *token : tokens)
		for (const char *m : modes)
			for (const char *t : tests) {
				expected_test e {std::string("vf_token_check.") + m + token + "." +
						 t};
				adjust(token, t, e);
				out.push_back(e);
			}
	return out;
}

// All 45 pass because the program itself asserts the refusals: a VF that is rightly turned away is
// a passed test. In override_token the roles swap, so the _diff_uuid variants open the VF and the
// _same_uuid ones are refused.
TEST(vf_token_check, every_outcome_follows_the_token_rules)
{
	run_result r = run_sim({pf}, "vf_token_check", {"0000:00:04.0"});
	EXPECT_EQ("", match_lines(r.out, harness_stream({created},
							each_test([](auto, auto, auto &) {}), 15)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(vf_token_check, tokens_are_settings)
{
	run_options opt;
	// The program insists that both values are UUIDs and differ when case is ignored. These two
	// differ in the last digit alone, and the outcomes must be those of the built-in pair.
	opt.env = {"VF_TOKEN_CHECK_PF_TOKEN=0b2e7c7c-4a52-4e0d-9c11-6f3bb4a3d001",
		   "VF_TOKEN_CHECK_OVERRIDE_TOKEN=0b2e7c7c-4a52-4e0d-9c11-6f3bb4a3d002"};
	run_result r = run_sim({pf}, "vf_token_check", {"0000:00:04.0"}, opt);
	EXPECT_EQ("", match_lines(r.out, harness_stream({created},
							each_test([](auto, auto, auto &) {}), 15)));
	EXPECT_EQ(0, r.exit_code);
}

TEST(vf_token_check, token_setting_that_is_no_uuid_fails)
{
	run_options opt;
	opt.env = {"VF_TOKEN_CHECK_OVERRIDE_TOKEN=not-a-uuid"};
	run_result r = run_sim({pf}, "vf_token_check", {"0000:00:04.0"}, opt);
	// The statement spans two source lines, so only its first line is searched for.
	int line = source_line("vfio/vf_token_check.cpp",
			       "VFIO_CHECK_EQ(uuid_parse(setting->value, uuid), 0");
	// The settings are loaded before the VF is created and before the results start, so stdout
	// stays empty.
	EXPECT_EQ("", r.out);
	EXPECT_EQ(check_report("vf_token_check.cpp", line, "uuid_parse(setting->value, uuid) == 0",
			       "0xffffffffffffffff == 0", 0,
			       "VF_TOKEN_CHECK_OVERRIDE_TOKEN is not a UUID: not-a-uuid\n"),
		  r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(vf_token_check, vf_opened_against_the_rules_fails)
{
	// The shim binds every cdev, token or not, as a kernel that ignored
	// VF tokens would.
	std::vector<std::string> args;
	// override_token is not among the filters: there the _diff_uuid variant presents the PF's
	// current token, and opening the VF would be correct.
	for (const char *v : {"iommufd_diff_uuid", "iommufd_null_uuid"})
		for (const char *t : {"init_token_match", "pf_early_close"})
			args.insert(args.end(),
				    {"-r", std::string("vf_token_check.") + v + "." + t});
	args.push_back("0000:00:04.0");
	// The same answer serves the PF's bind in the fixture's setup, so each test gets as far as the
	// VF.
	run_result r = run_sim_answering("0x3b76=0", {pf}, "vf_token_check", args);
	std::vector<expected_test> expected;
	std::string err;
	// All four tests fail in the shared helper open_vf_and_check, so one line number serves them
	// all, while the name in the report is that of the running test.
	int line = source_line("vfio/vf_token_check.cpp", "ASSERT_NE((ret), 0);");
	for (const char *v : {"iommufd_diff_uuid", "iommufd_null_uuid"})
		for (const char *t : {"init_token_match", "pf_early_close"}) {
			expected.push_back({std::string("vf_token_check.") + v + "." + t,
					    expected_test::fail});
			err += "# vf_token_check:" + std::to_string(line) + ":" + t +
			       ":Expected (ret) (0) != 0 (0)\n# " + t +
			       ": Test terminated by assertion\n";
		}
	EXPECT_EQ("", match_lines(r.out, harness_stream({created}, expected, 2)));
	EXPECT_EQ(err, r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(vf_token_check, vf_handed_out_by_its_group_against_the_rules_fails)
{
	// The shim hands out a device descriptor for every name, as a group
	// that ignored the vf_token= option would.
	run_result r = run_sim_answering(
		"0x3b6a=0", {pf}, "vf_token_check",
		{"-r", "vf_token_check.vfio_type1_iommu_null_uuid.init_token_match", "-r",
		 "vf_token_check.iommufd_compat_type1v2_diff_uuid.pf_early_close", "0000:00:04.0"});
	// device_init treats only a negative descriptor as a refusal, so the answered 0 counts as an
	// opened device and ret is 0.
	int line = source_line("vfio/vf_token_check.cpp", "ASSERT_NE((ret), 0);");
	// Results follow the order of declaration, not that of the -r options, which name the null
	// variant first.
	EXPECT_EQ(
		"",
		match_lines(
			r.out,
			harness_stream(
				{created},
				{{"vf_token_check.iommufd_compat_type1v2_diff_uuid.pf_early_close",
				  expected_test::fail},
				 {"vf_token_check.vfio_type1_iommu_null_uuid.init_token_match",
				  expected_test::fail}},
				2)));
	// Diff variants run before the null ones.
	EXPECT_EQ("# vf_token_check:" + std::to_string(line) +
			  ":pf_early_close:Expected (ret) (0) != 0 (0)\n"
			  "# pf_early_close: Test terminated by assertion\n"
			  "# vf_token_check:" +
			  std::to_string(line) +
			  ":init_token_match:Expected (ret) (0) != 0 (0)\n"
			  "# init_token_match: Test terminated by assertion\n",
		  r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(vf_token_check, vf_survives_a_test_that_ends_in_a_library_failure)
{
	// Setting the PF's token fails in every override_token test; each
	// such test process runs the exit handlers, and the next variant
	// still finds its VF.
	run_result r = run_sim_answering("0x3b75=-22", {pf}, "vf_token_check",
					 {"-v", "vfio_type1_iommu_same_uuid", "-v",
					  "vfio_type1v2_iommu_same_uuid", "0000:00:04.0"});
	std::vector<expected_test> expected;
	std::string err;
	int line = source_line("vfio/lib/vfio_pci_device.cpp", "\"Failed to set feature %u\\n\"");
	for (const char *v : {"vfio_type1_iommu_same_uuid", "vfio_type1v2_iommu_same_uuid"})
		for (const char *t : tests) {
			// Only override_token changes the PF's token after setup. The other two tests never
			// send the failing request and pass with the matching token.
			bool fails = std::string(t) == "override_token";
			expected.push_back({std::string("vf_token_check.") + v + "." + t,
					    fails ? expected_test::fail : expected_test::ok});
			// The shim's -22 reaches the library as a return of -1 with errno set to EINVAL,
			// unlike the bind helper, which returns the negated errno.
			if (fails)
				err += check_report("vfio_pci_device.cpp", line, "ret == 0",
						    "0xffffffffffffffff == 0", EINVAL,
						    "Failed to set feature 0\n") +
				       "# override_token: Test failed\n";
		}
	// The second variant's passes show that the VF is still there: vf_teardown returns at once in
	// a process whose pid is not main_pid.
	EXPECT_EQ("", match_lines(r.out, harness_stream({created}, expected, 2)));
	EXPECT_EQ(err, r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(vf_token_check, pf_without_sriov_skips_the_program)
{
	// With no totalvfs option the program finds no VF support and leaves with the skip status 4
	// before it writes to sriov_numvfs.
	run_result r = run_sim({"0000:00:04.0=plain"}, "vf_token_check", {"0000:00:04.0"});
	EXPECT_EQ("1..0 # SKIP SR-IOV may not be supported by the PF: 0000:00:04.0\n", r.out);
	EXPECT_EQ("", r.err);
	EXPECT_EQ(4, r.exit_code);
}

// The shell around the program reads the VF count the program leaves.
const char *const numvfs = "/sys/bus/pci/devices/0000:00:04.0/sriov_numvfs";

TEST(vf_token_check, pf_with_vfs_already_skips_and_keeps_them)
{
	// $0 is the program's path, the first word after the script. The program skips before it
	// registers vf_teardown, so the VF made by the first echo is still counted by cat.
	std::string script = std::string("echo 1 > ") + numvfs +
			     "; \"$0\" 0000:00:04.0; echo \"status $?\"; cat " + numvfs;
	run_result r = run_sim_command({pf}, {"/bin/sh", "-c", script, plex_bin("vf_token_check")});
	EXPECT_EQ("1..0 # SKIP SR-IOV already configured for the PF: 0000:00:04.0\n"
		  "status 4\n"
		  "1\n",
		  r.out);
	EXPECT_EQ("", r.err);
}

TEST(vf_token_check, vf_is_removed_when_the_program_ends)
{
	// Even after test processes ended in library failures.
	std::string script =
		std::string("PLEX_IOCTL_ANSWER=0x3b75=-22 LD_PRELOAD=\"$PLEX_SHIM:$LD_PRELOAD\" ") +
		"\"$0\" -r vf_token_check.iommufd_same_uuid.override_token 0000:00:04.0 >/dev/null 2>&1; "
		"echo \"status $?\"; cat " +
		numvfs;
	// The script sets LD_PRELOAD for the program alone, so the shell and cat run without the shim.
	// That is why run_sim_answering, which preloads it for the whole command, is not used.
	run_options opt;
	opt.env = {std::string("PLEX_SHIM=") + PLEX_BIN + "/../lib/answer_shim.so"};
	run_result r = run_sim_command({pf}, {"/bin/sh", "-c", script, plex_bin("vf_token_check")},
				       opt);
	// Status 1 proves that the test did fail, and the 0 that the main process still removed the VF
	// on its way out.
	EXPECT_EQ("status 1\n0\n", r.out);
	EXPECT_EQ("", r.err);
}

} // namespace
