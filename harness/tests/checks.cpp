// Every report format of the checks.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "harness.h"

static int calls;
static int counted(int value)
{
	calls++;
	return value;
}
static unsigned counted_u(unsigned value)
{
	calls++;
	return value;
}
static const char *no_text(void)
{
	return nullptr;
}
static int minus_one(void)
{
	return -1;
}

TEST(signed_signed)
{
	EXPECT_EQ(0, minus_one());
}
TEST(unsigned_unsigned)
{
	EXPECT_EQ(3u, (size_t)4);
}
TEST(signed_unsigned)
{
	// C++'s usual conversions turn -1 into the largest unsigned value, so a plain < would call it
	// greater than 1 and a plain == would call the next pair equal.
	EXPECT_LT(-1, 0u + 1);
	EXPECT_EQ(-1, (uint64_t)-1);
	EXPECT_GT(5, 7u);
}
TEST(unsigned_signed)
{
	// Both bytes are 0xC8, but they promote to the ints 200 and -56.
	EXPECT_EQ((uint8_t)200, (int8_t)-56);
	EXPECT_NE(7u, 7);
}
TEST(pointers)
{
	const void *somewhere = (const void *)0x1000;
	EXPECT_EQ(somewhere, (const void *)nullptr);
	EXPECT_NULL(somewhere);
	EXPECT_NOT_NULL(no_text());
}
TEST(operators)
{
	EXPECT_EQ(1, 2);
	EXPECT_NE(1, 1);
	EXPECT_LT(2, 1);
	EXPECT_LE(2, 1);
	EXPECT_GT(1, 2);
	EXPECT_GE(1, 2);
	EXPECT_EQ(2, 2);
	EXPECT_NE(1, 2);
	EXPECT_LT(1, 2);
	EXPECT_LE(2, 2);
	EXPECT_GT(2, 1);
	EXPECT_GE(2, 2);
}
TEST(evaluated_once)
{
	calls = 0;
	// Two checks with two operands each make four calls when each operand runs once, whether the
	// check fails, as here, or passes.
	EXPECT_EQ(counted(1), counted(2));
	EXPECT_EQ(counted_u(3), counted_u(3));
	tap_note("operands evaluated %d times\n", calls);
}
TEST(truth)
{
	EXPECT_TRUE(0 == 1);
	EXPECT_FALSE(1 == 1);
	EXPECT_TRUE(minus_one());
	EXPECT_FALSE(minus_one());
}
TEST(texts)
{
	// An array of its own, so its address differs from that of an equal literal and only the
	// characters can match.
	char buf[] = "aabb";
	EXPECT_STREQ("aaaa", buf);
	EXPECT_STRNE("aabb", buf);
	EXPECT_STREQ("aabb", buf);
}
TEST(on_failure_action)
{
	errno = ENOENT;
	EXPECT_EQ(0, minus_one(), TEST_LOG("lookup: %s", strerror(errno)));
	ASSERT_EQ(0, minus_one(), TEST_LOG("errno still %d", errno));
}
TEST(errno_in_notes)
{
	errno = EPERM;
	tap_note("note sees %m\n");
	tap_note_errno("open");
	errno = EACCES;
	TEST_LOG("log sees %m");
	errno = ENOENT;
	EXPECT_EQ(0, 1, TEST_LOG("after a report errno is still %m"));
}
// Each call returns the next number (a single digit), or that number as
// a text in a buffer of its own.
static int taken;
static int next_number(void)
{
	return ++taken;
}
static const char *next_text(void)
{
	static char texts[2][2];
	// Two buffers in turn keep the first text intact while the second is made: with taken at 2,
	// buffer 0 gets "3" and buffer 1 then gets "4". The second byte stays zero and ends the text.
	char *text = texts[taken % 2];
	text[0] = char('0' + next_number());
	return text;
}
TEST(expected_first)
{
	taken = 0;
	EXPECT_EQ(next_number(), next_number());
	EXPECT_STREQ(next_text(), next_text());
}

// A helper's checks report at its caller's line.
static void expect_digits(const harness_site &at, const char *text, int value)
{
	// Of the calls below, "12" with 3 fails on length and text but passes the last check; "x" with
	// 1 has the right length and fails the other two.
	EXPECT_EQ_AT(at, value, (int)strlen(text));
	EXPECT_STREQ_AT(at, "1234", text, TEST_LOG_AT(at, "for %d", value));
	ASSERT_TRUE_AT(at, text[0] == '1');
}
TEST(at_callers_line)
{
	expect_digits(TEST_SITE, "1234", 4);
	expect_digits(TEST_SITE, "12", 3);
	expect_digits(TEST_SITE, "x", 1);
	tap_note("not reached\n");
}
TEST(fails_at_callers_line)
{
	errno = ENOENT;
	TEST_FAIL_AT(TEST_SITE, "gave up: %m");
}

HARNESS_MAIN
