// SO_PEEK_OFF on AF_UNIX socket pairs: a peek starts at the peek offset and
// moves it forward, an ordinary receive moves it back by what it consumed.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/time_types.h>

#include "harness.h"

FIXTURE(peek_cursor_check)
{
	int sk[2]; // [0] sends, [1] receives and carries the peek offset
};

FIXTURE_VARIANT(peek_cursor_check)
{
	int32_t type;
};

FIXTURE_VARIANT_ADD(peek_cursor_check, stream) {.type = SOCK_STREAM};
FIXTURE_VARIANT_ADD(peek_cursor_check, dgram) {.type = SOCK_DGRAM};
FIXTURE_VARIANT_ADD(peek_cursor_check, seqpacket) {.type = SOCK_SEQPACKET};

FIXTURE_SETUP(peek_cursor_check)
{
	// A blocking peek that never gets its data gives up instead of
	// running into the test's timeout.
	const __kernel_sock_timeval timeout = {.tv_sec = 5, .tv_usec = 0};
	const int peek_off = 0;
	int ret;

	ret = socketpair(AF_UNIX, variant->type, 0, self->sk);
	ASSERT_EQ(0, ret);
	ret = setsockopt(self->sk[1], SOL_SOCKET, SO_RCVTIMEO_NEW, &timeout, sizeof(timeout));
	ASSERT_EQ(0, ret);
	ret = setsockopt(self->sk[1], SOL_SOCKET, SO_PEEK_OFF, &peek_off, sizeof(peek_off));
	ASSERT_EQ(0, ret);
}

FIXTURE_TEARDOWN(peek_cursor_check)
{
	close_range(self->sk[0], self->sk[1], 0);
}

namespace {

using fixture_data = FIXTURE_DATA(peek_cursor_check);

// The routines below report the line of their caller, which names the
// step of the test that went wrong.
void send_check(const harness_site &at, fixture_data *self, const char *text)
{
	int len = (int)strlen(text);
	ssize_t bytes = send(self->sk[0], text, len, 0);

	ASSERT_EQ_AT(at, len, bytes);
}

void recv_check(const harness_site &at, fixture_data *self, size_t length, int flags,
		const char *expected)
{
	char buffer[128] = {};
	ssize_t bytes;

	if (length >= sizeof(buffer))
		length = sizeof(buffer) - 1;
	bytes = recv(self->sk[1], buffer, length, flags);
	ASSERT_NE_AT(at, -1, bytes);
	ASSERT_STREQ_AT(at, expected, buffer);
}

void peek(const harness_site &at, fixture_data *self, size_t length, const char *expected)
{
	recv_check(at, self, length, MSG_PEEK, expected);
}

void receive(const harness_site &at, fixture_data *self, size_t length, const char *expected)
{
	recv_check(at, self, length, 0, expected);
}

void peek_off_check(const harness_site &at, fixture_data *self, int expected)
{
	char expected_text[16];
	int off = -1;
	socklen_t optlen = sizeof(off);
	int ret;

	ret = getsockopt(self->sk[1], SOL_SOCKET, SO_PEEK_OFF, &off, &optlen);
	ASSERT_EQ_AT(at, 0, ret);
	ASSERT_EQ_AT(at, (socklen_t)sizeof(off), optlen);
	// The expected operand reads as the number it is.
	snprintf(expected_text, sizeof(expected_text), "%d", expected);
	HARNESS_CHECK_AT(at, true, HOP_EQ, expected, expected_text, off, "off");
}

// Runs the block in a process of its own that the test never waits for;
// the caller goes on at once, typically into a blocking peek.
template <typename Block> void run_async(const harness_site &at, Block &&block)
{
	pid_t pid = fork();

	if (pid == 0) {
		block();
		_exit(0);
	}
	if (pid < 0)
		TEST_FAIL_AT(at, "Failed to start async {}");
}

void send_later(const harness_site &at, fixture_data *self, const char *text)
{
	run_async(at, [=] {
		usleep(1000);
		send_check(at, self, text);
	});
}

} // namespace

#define AT TEST_SITE

TEST_F(peek_cursor_check, single_chunk)
{
	send_check(AT, self, "aaaabbbb");

	peek(AT, self, 4, "aaaa");
	peek_off_check(AT, self, 4);
	peek(AT, self, 100, "bbbb");
	peek_off_check(AT, self, 8);

	receive(AT, self, 8, "aaaabbbb");
	peek_off_check(AT, self, 0);
}

TEST_F(peek_cursor_check, two_chunks)
{
	send_check(AT, self, "aaaa");
	send_check(AT, self, "bbbb");

	peek(AT, self, 4, "aaaa");
	peek_off_check(AT, self, 4);
	peek(AT, self, 100, "bbbb");
	peek_off_check(AT, self, 8);

	receive(AT, self, 4, "aaaa");
	receive(AT, self, 4, "bbbb");
	peek_off_check(AT, self, 0);
}

TEST_F(peek_cursor_check, two_chunks_blocking)
{
	send_later(AT, self, "aaaa");
	peek(AT, self, 4, "aaaa");
	peek_off_check(AT, self, 4);

	send_later(AT, self, "bbbb");
	peek(AT, self, 100, "bbbb");
	peek_off_check(AT, self, 8);

	receive(AT, self, 4, "aaaa");
	receive(AT, self, 4, "bbbb");
	peek_off_check(AT, self, 0);
}

TEST_F(peek_cursor_check, two_chunks_overlap)
{
	send_check(AT, self, "aaaa");
	peek(AT, self, 2, "aa");
	peek_off_check(AT, self, 2);

	send_check(AT, self, "bbbb");
	if (variant->type == SOCK_STREAM) {
		// A byte stream runs the two chunks together.
		peek(AT, self, 4, "aabb");
		peek_off_check(AT, self, 6);
		peek(AT, self, 100, "bb");
		peek_off_check(AT, self, 8);
	} else {
		// Message boundaries hold: the peek ends with the first one.
		peek(AT, self, 100, "aa");
		peek_off_check(AT, self, 4);
		peek(AT, self, 100, "bbbb");
		peek_off_check(AT, self, 8);
	}

	receive(AT, self, 4, "aaaa");
	receive(AT, self, 4, "bbbb");
	peek_off_check(AT, self, 0);
}

TEST_F(peek_cursor_check, two_chunks_overlap_blocking)
{
	send_later(AT, self, "aaaa");
	peek(AT, self, 2, "aa");
	peek_off_check(AT, self, 2);

	send_later(AT, self, "bbbb");
	// Only the rest of the first chunk is there yet.
	peek(AT, self, 100, "aa");
	peek_off_check(AT, self, 4);
	// This one waits for the second chunk.
	peek(AT, self, 100, "bbbb");
	peek_off_check(AT, self, 8);

	receive(AT, self, 4, "aaaa");
	receive(AT, self, 4, "bbbb");
	peek_off_check(AT, self, 0);
}

HARNESS_MAIN
