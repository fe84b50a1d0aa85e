// sb_stat_check against the kernel, and against a kernel without ustat.
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

std::string tmp_listing()
{
	auto r = run_program({"/bin/sh", "-c", "ls -d /tmp/sb_stat_check.* 2>/dev/null"});
	return r.out;
}

TEST(SbStatCheck, PassesWhereTheKernelHasUstat)
{
	// Independent evidence: the raw call answers EINVAL for device 0 on a
	// kernel that implements it, ENOSYS on one that does not.
	errno = 0;
	ASSERT_EQ(-1, syscall(136, 0UL, nullptr));
	ASSERT_NE(ENOSYS, errno) << "this kernel has no ustat";
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount";

	std::string before = tmp_listing();
	auto r = run_program({plex_bin("sb_stat_check")}, {.unset = {"PLEX_TAP_LEVEL"}});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_EQ("TAP version 13\n"
		  "1..2\n"
		  "# Starting 2 tests from 1 test cases.\n"
		  "#  RUN           global.resolves_mounted_superblock ...\n"
		  "#            OK  global.resolves_mounted_superblock\n"
		  "ok 1 global.resolves_mounted_superblock\n"
		  "#  RUN           global.bogus_device_numbers ...\n"
		  "#            OK  global.bogus_device_numbers\n"
		  "ok 2 global.bogus_device_numbers\n"
		  "# PASSED: 2 / 2 tests passed.\n"
		  "# Totals: pass:2 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
		  r.out);
	EXPECT_EQ("", r.err);
	EXPECT_EQ(before, tmp_listing()) << "temporary directory left behind";
}

TEST(SbStatCheck, FailsWhereUstatIsMissing)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount";
	std::string before = tmp_listing();
	auto r = run_program(
		{plex_bin("syscall-fault"), "--fail", "136=38", "--", plex_bin("sb_stat_check")});
	EXPECT_EQ(before, tmp_listing()) << "a failed assertion left its directory";
	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos, r.out.find("not ok 1 global.resolves_mounted_superblock\n"));
	EXPECT_NE(std::string::npos, r.out.find("not ok 2 global.bogus_device_numbers\n"));
	EXPECT_NE(std::string::npos, r.out.find("# FAILED: 0 / 2 tests passed.\n"));

	// The device number in the log line is the one stat reported for the
	// fresh tmpfs, so it varies; the rest is fixed.
	auto lines = split_lines(r.err);
	ASSERT_EQ(5u, lines.size()) << r.err;
	EXPECT_TRUE(lines[0].starts_with("# sb_stat_check:"));
	EXPECT_TRUE(lines[0].ends_with(":resolves_mounted_superblock:Expected 0 (0) == "
				       "sys_ustat(st.st_dev, &ub) (-1)"))
		<< lines[0];
	EXPECT_TRUE(lines[1].find(":resolves_mounted_superblock:ustat(") != std::string::npos &&
		    lines[1].ends_with("): Function not implemented"))
		<< lines[1];
	EXPECT_EQ("# resolves_mounted_superblock: Test terminated by assertion", lines[2]);
	EXPECT_TRUE(lines[3].ends_with(":bogus_device_numbers:Expected EINVAL (22) == errno (38)"))
		<< lines[3];
	EXPECT_EQ("# bogus_device_numbers: Test terminated by assertion", lines[4]);
}

// A superblock that is still found a moment after umount (a shutdown that
// lags, as this kernel shows under load) is waited for; one that stays
// fails the check with its text.
TEST(SbStatCheck, UnmountedSuperblockMayLingerButNotStay)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount";
	struct Case {
		const char *kernel;
		int exit_code;
		const char *line;
	};
	const Case cases[] = {
		{"FS_SHIM=ustat_lingers", 0, "ok 1 global.resolves_mounted_superblock\n"},
		{"FS_SHIM=ustat_stays", 1, "not ok 1 global.resolves_mounted_superblock\n"},
	};
	for (const Case &c : cases) {
		std::string before = tmp_listing();
		auto r = run_program({plex_bin("sb_stat_check")},
				     {.env = {c.kernel}, .preload = PLEX_FS_SHIM});
		EXPECT_EQ(c.exit_code, r.exit_code) << c.kernel << r.out << r.err;
		EXPECT_NE(std::string::npos, r.out.find(c.line)) << c.kernel << r.out;
		EXPECT_NE(std::string::npos, r.out.find("ok 2 global.bogus_device_numbers\n"));
		EXPECT_EQ(before, tmp_listing()) << c.kernel;
		if (c.exit_code == 0) {
			EXPECT_EQ("", r.err) << c.kernel;
		} else {
			auto lines = split_lines(r.err);
			ASSERT_EQ(2u, lines.size()) << r.err;
			EXPECT_TRUE(lines[0].ends_with(
				":resolves_mounted_superblock:Expected -1 (-1) == "
				"sys_ustat(st.st_dev, &ub) (0)"))
				<< lines[0];
			EXPECT_EQ("# resolves_mounted_superblock: Test terminated by assertion",
				  lines[1]);
		}
	}
}

} // namespace
