// Failures of processes that a fixture test's run leaves behind, found
// after the run has been reported: the runner is driven one run at a time,
// so that the leftover can be made to fail exactly between the report and
// the runner's next look, as it does at the program's end.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace {

// The leftover's pid, from the body to the test; then the test's word:
// 'f' fails an expectation twice, 'a' an assertion, 's' skips, 'p' passes.
int handover[2], word[2];

} // namespace

FIXTURE(late) {};
FIXTURE_SETUP(late) {}
FIXTURE_TEARDOWN(late) {}

TEST_F(late, leaves)
{
	pid_t pid = fork();
	if (pid == 0) {
		char c = 0;
		if (read(word[0], &c, 1) != 1)
			_exit(0);
		if (c == 'f') {
			EXPECT_EQ(0, 1);
			EXPECT_EQ(0, 2);
		} else if (c == 'a') {
			ASSERT_EQ(0, 3);
		} else if (c == 's') {
			SKIP(_exit(0), "later");
		}
		_exit(0);
	}
	ASSERT_LT(0, pid);
	ASSERT_EQ((ssize_t)sizeof(pid), write(handover[1], &pid, sizeof(pid)));
}

#undef TEST
#undef TEST_F
#include <gtest/gtest.h>

namespace {

struct late_case {
	char word;
	plex_harness::harness_late_count added;
	const char *err; // the runner's (the leftover reports on its own stderr)
};

class LateFailure : public testing::TestWithParam<late_case> {};

TEST_P(LateFailure, IsToldOnceAfterItsRunWasReported)
{
	const late_case &c = GetParam();
	ASSERT_EQ(0, pipe(handover));
	ASSERT_EQ(0, pipe(word));
	harness_results results {};
	_test_late_leaves->results = &results;
	plex_harness::run_test(&_fixture_late, &plex_harness::default_variant, _test_late_leaves);
	_test_late_leaves->results = nullptr;
	ASSERT_EQ(PASS, _test_late_leaves->result);
	pid_t leftover;
	ASSERT_EQ((ssize_t)sizeof(leftover), read(handover[0], &leftover, sizeof(leftover)));

	plex_harness::harness_late_count before = plex_harness::harness_late_failures();
	testing::internal::CaptureStderr();
	ASSERT_EQ(1, write(word[1], &c.word, 1));
	// The runner adopted the leftover when the grandchild ended.
	int status;
	EXPECT_EQ(leftover, waitpid(leftover, &status, 0));
	plex_harness::harness_late_count after = plex_harness::harness_late_failures();
	plex_harness::harness_late_count again = plex_harness::harness_late_failures();
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_EQ(c.added.runs, after.runs - before.runs);
	EXPECT_EQ(c.added.passed, after.passed - before.passed);
	EXPECT_EQ(after.runs, again.runs);
	EXPECT_EQ(c.err, err);
	for (int fd : {handover[0], handover[1], word[0], word[1]})
		close(fd);
}

constexpr char told[] = "# A process of an earlier run of late.leaves failed\n";

INSTANTIATE_TEST_SUITE_P(Harness, LateFailure,
			 testing::Values(late_case {'f', {1, 1}, told},
					 late_case {'a', {1, 1}, told}, late_case {'s', {0, 0}, ""},
					 late_case {'p', {0, 0}, ""}));

} // namespace
