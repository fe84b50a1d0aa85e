// The test harness: fixtures, variants and tests that register themselves
// before main, a runner that isolates every test in its own process group,
// and the checks a test body calls. This header is what a test writer
// needs; the machinery behind it is in harness_internal.h.
//
//	FIXTURE(pair) { int fd[2]; };            // fixture data, zero-filled per run
//	FIXTURE_VARIANT(pair) { int type; };     // read-only parameter record
//	FIXTURE_VARIANT_ADD(pair, stream) { .type = SOCK_STREAM };
//	FIXTURE_SETUP(pair) { ASSERT_EQ(0, socketpair(..., self->fd)); }
//	FIXTURE_TEARDOWN(pair) { close(self->fd[0]); close(self->fd[1]); }
//	TEST_F(pair, sends) { EXPECT_EQ(1, write(self->fd[0], "x", 1)); }
//	TEST_F_TIMEOUT(pair, slow, 60) { ... }
//	TEST(plain) { EXPECT_TRUE(getpid() > 0); }
//	XFAIL_ADD(pair, stream, sends);
//	XFAIL_ADD(pair, stream, sends, "peer not yet fixed");
//	HARNESS_MAIN                             // or call harness_main yourself
//
// Inside setup, bodies and teardown the running test record is `_test`,
// the fixture data `self` and the variant's parameters `variant`.
#pragma once

#include "harness_internal.h"

// ---- declarations ---------------------------------------------------------

// A fixture: its data record follows, as the body of a struct. A field
// named as its type is declared with the type's struct keyword:
// `struct iommu *iommu;` (g++ refuses `iommu *iommu;`, whose field would
// change what `iommu` means inside the record, as in any C++ struct).
#define FIXTURE(f) HARNESS_FIXTURE(f)
// The fixture's data record type, for helpers that take `self`.
#define FIXTURE_DATA(f) HARNESS_FIXTURE_DATA(f)
// The variants' parameter record, as the body of a struct. A fixture
// without variants may leave this out; its tests get an empty record.
#define FIXTURE_VARIANT(f) HARNESS_FIXTURE_VARIANT(f)
// One variant: its parameter values follow, as an initialiser.
#define FIXTURE_VARIANT_ADD(f, v) HARNESS_FIXTURE_VARIANT_ADD(f, v)
// Setup and teardown, each followed by its body; every fixture has both.
#define FIXTURE_SETUP(f) HARNESS_FIXTURE_SETUP(f)
#define FIXTURE_TEARDOWN(f) HARNESS_FIXTURE_TEARDOWN(f)

// A fixture test, run once per variant; optionally ended by a signal it
// must die of, or given another timeout than 30 seconds.
#define TEST_F(f, name) HARNESS_TEST_F(f, name, -1, 30)
#define TEST_F_SIGNAL(f, name, sig) HARNESS_TEST_F(f, name, sig, 30)
#define TEST_F_TIMEOUT(f, name, seconds) HARNESS_TEST_F(f, name, -1, seconds)

// A plain test, of the built-in fixture "global".
#define TEST(name) HARNESS_TEST(name, -1, 30)
#define TEST_SIGNAL(name, sig) HARNESS_TEST(name, sig, 30)
#define TEST_TIMEOUT(name, seconds) HARNESS_TEST(name, -1, seconds)

// An expected failure of one test in one variant; declared after the test.
// An optional last argument, a text, says why: the result line shows it
// after " # XFAIL " (or " # XPASS ") where it would otherwise read
// "unknown"; a reason the test itself gave (a skip's) still comes first.
#define XFAIL_ADD(f, v, name, ...) HARNESS_XFAIL_ADD(f, v, name __VA_OPT__(, ) __VA_ARGS__)

// Parses the command line, runs the selected tests and ends the process.
int harness_main(int argc, char **argv);
#define HARNESS_MAIN                             \
	int main(int argc, char **argv)          \
	{                                        \
		return harness_main(argc, argv); \
	}

// ---- checks ---------------------------------------------------------------
//
// An expectation that fails reports and lets the test go on; an assertion
// that fails reports, runs the teardown once and ends the test. Both
// operands are evaluated once, expected first. Every check takes an
// optional last argument, an action run only when the check fails
// (typically TEST_LOG(...)):
//
//	ASSERT_EQ(0, stat(path, &st), TEST_LOG("stat(%s): %m", path));

#define EXPECT_EQ(e, s, ...) HARNESS_CHECK(false, HOP_EQ, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_NE(e, s, ...) HARNESS_CHECK(false, HOP_NE, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_LT(e, s, ...) HARNESS_CHECK(false, HOP_LT, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_LE(e, s, ...) HARNESS_CHECK(false, HOP_LE, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_GT(e, s, ...) HARNESS_CHECK(false, HOP_GT, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_GE(e, s, ...) HARNESS_CHECK(false, HOP_GE, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_EQ(e, s, ...) HARNESS_CHECK(true, HOP_EQ, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_NE(e, s, ...) HARNESS_CHECK(true, HOP_NE, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_LT(e, s, ...) HARNESS_CHECK(true, HOP_LT, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_LE(e, s, ...) HARNESS_CHECK(true, HOP_LE, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_GT(e, s, ...) HARNESS_CHECK(true, HOP_GT, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_GE(e, s, ...) HARNESS_CHECK(true, HOP_GE, e, #e, s, #s, __VA_ARGS__)

// Truth and null checks; the fixed operand reads "0" or "NULL".
#define EXPECT_TRUE(x, ...) HARNESS_ZERO_CHECK(false, HOP_NE, "0", x, #x, __VA_ARGS__)
#define EXPECT_FALSE(x, ...) HARNESS_ZERO_CHECK(false, HOP_EQ, "0", x, #x, __VA_ARGS__)
#define ASSERT_TRUE(x, ...) HARNESS_ZERO_CHECK(true, HOP_NE, "0", x, #x, __VA_ARGS__)
#define ASSERT_FALSE(x, ...) HARNESS_ZERO_CHECK(true, HOP_EQ, "0", x, #x, __VA_ARGS__)
#define EXPECT_NULL(x, ...) HARNESS_ZERO_CHECK(false, HOP_EQ, "NULL", x, #x, __VA_ARGS__)
#define EXPECT_NOT_NULL(x, ...) HARNESS_ZERO_CHECK(false, HOP_NE, "NULL", x, #x, __VA_ARGS__)
#define ASSERT_NULL(x, ...) HARNESS_ZERO_CHECK(true, HOP_EQ, "NULL", x, #x, __VA_ARGS__)
#define ASSERT_NOT_NULL(x, ...) HARNESS_ZERO_CHECK(true, HOP_NE, "NULL", x, #x, __VA_ARGS__)

// Text checks, byte by byte.
#define EXPECT_STREQ(e, s, ...) HARNESS_CHECK_STR(false, true, e, s, __VA_ARGS__)
#define EXPECT_STRNE(e, s, ...) HARNESS_CHECK_STR(false, false, e, s, __VA_ARGS__)
#define ASSERT_STREQ(e, s, ...) HARNESS_CHECK_STR(true, true, e, s, __VA_ARGS__)
#define ASSERT_STRNE(e, s, ...) HARNESS_CHECK_STR(true, false, e, s, __VA_ARGS__)

// The general form, for checks whose operand texts the caller composes:
// HARNESS_CHECK(is_assert, HOP_EQ, expected, "text", seen, "text", ...).

// ---- checks at a caller's site ----------------------------------------------
//
// A helper that checks on behalf of its caller takes the caller's site and
// reports at the caller's line, which names the step that went wrong:
//
//	static void send_all(const harness_site &at, int fd, const char *text)
//	{
//		ASSERT_EQ_AT(at, (ssize_t)strlen(text), write(fd, text, strlen(text)));
//	}
//	TEST(greets) { send_all(TEST_SITE, 1, "hello\n"); }
//
// harness_site holds the file, the line and the running test.
#define TEST_SITE HARNESS_SITE

#define EXPECT_EQ_AT(at, e, s, ...) HARNESS_CHECK_AT(at, false, HOP_EQ, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_NE_AT(at, e, s, ...) HARNESS_CHECK_AT(at, false, HOP_NE, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_LT_AT(at, e, s, ...) HARNESS_CHECK_AT(at, false, HOP_LT, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_LE_AT(at, e, s, ...) HARNESS_CHECK_AT(at, false, HOP_LE, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_GT_AT(at, e, s, ...) HARNESS_CHECK_AT(at, false, HOP_GT, e, #e, s, #s, __VA_ARGS__)
#define EXPECT_GE_AT(at, e, s, ...) HARNESS_CHECK_AT(at, false, HOP_GE, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_EQ_AT(at, e, s, ...) HARNESS_CHECK_AT(at, true, HOP_EQ, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_NE_AT(at, e, s, ...) HARNESS_CHECK_AT(at, true, HOP_NE, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_LT_AT(at, e, s, ...) HARNESS_CHECK_AT(at, true, HOP_LT, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_LE_AT(at, e, s, ...) HARNESS_CHECK_AT(at, true, HOP_LE, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_GT_AT(at, e, s, ...) HARNESS_CHECK_AT(at, true, HOP_GT, e, #e, s, #s, __VA_ARGS__)
#define ASSERT_GE_AT(at, e, s, ...) HARNESS_CHECK_AT(at, true, HOP_GE, e, #e, s, #s, __VA_ARGS__)

#define EXPECT_TRUE_AT(at, x, ...) HARNESS_ZERO_CHECK_AT(at, false, HOP_NE, "0", x, #x, __VA_ARGS__)
#define EXPECT_FALSE_AT(at, x, ...) \
	HARNESS_ZERO_CHECK_AT(at, false, HOP_EQ, "0", x, #x, __VA_ARGS__)
#define ASSERT_TRUE_AT(at, x, ...) HARNESS_ZERO_CHECK_AT(at, true, HOP_NE, "0", x, #x, __VA_ARGS__)
#define ASSERT_FALSE_AT(at, x, ...) HARNESS_ZERO_CHECK_AT(at, true, HOP_EQ, "0", x, #x, __VA_ARGS__)
#define EXPECT_NULL_AT(at, x, ...) \
	HARNESS_ZERO_CHECK_AT(at, false, HOP_EQ, "NULL", x, #x, __VA_ARGS__)
#define EXPECT_NOT_NULL_AT(at, x, ...) \
	HARNESS_ZERO_CHECK_AT(at, false, HOP_NE, "NULL", x, #x, __VA_ARGS__)
#define ASSERT_NULL_AT(at, x, ...) \
	HARNESS_ZERO_CHECK_AT(at, true, HOP_EQ, "NULL", x, #x, __VA_ARGS__)
#define ASSERT_NOT_NULL_AT(at, x, ...) \
	HARNESS_ZERO_CHECK_AT(at, true, HOP_NE, "NULL", x, #x, __VA_ARGS__)

#define EXPECT_STREQ_AT(at, e, s, ...) HARNESS_CHECK_STR_AT(at, false, true, e, s, __VA_ARGS__)
#define EXPECT_STRNE_AT(at, e, s, ...) HARNESS_CHECK_STR_AT(at, false, false, e, s, __VA_ARGS__)
#define ASSERT_STREQ_AT(at, e, s, ...) HARNESS_CHECK_STR_AT(at, true, true, e, s, __VA_ARGS__)
#define ASSERT_STRNE_AT(at, e, s, ...) HARNESS_CHECK_STR_AT(at, true, false, e, s, __VA_ARGS__)

// The general form with the caller's texts:
// HARNESS_CHECK_AT(at, is_assert, HOP_EQ, expected, "text", seen, "text", ...).

// A failure no comparison describes: logs the message at the site, marks
// the test failed and ends it as a failed assertion does.
#define TEST_FAIL_AT(at, fmt, ...) \
	::plex_harness::harness_fail_at(at, fmt __VA_OPT__(, ) __VA_ARGS__)

// ---- skips ------------------------------------------------------------------

// Records the reason and the skip result, then runs the action (usually
// `return`). A skip in setup skips the body; in a body, teardown still runs.
#define SKIP(action, fmt, ...)                                                       \
	do {                                                                         \
		::plex_harness::harness_skip(_test, fmt __VA_OPT__(, ) __VA_ARGS__); \
		action;                                                              \
	} while (0)

// ---- logs -------------------------------------------------------------------

// A line on standard error that names the file, the line and the test.
#define TEST_LOG(fmt, ...) \
	::plex_harness::harness_test_log(HARNESS_SITE, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEST_LOG_AT(at, fmt, ...) \
	::plex_harness::harness_test_log(at, fmt __VA_OPT__(, ) __VA_ARGS__)
// Notes on standard output: tap_note(fmt, ...) and tap_note_errno(what),
// from tap.h.
