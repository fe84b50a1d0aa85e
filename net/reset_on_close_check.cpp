// What a connected AF_UNIX client reads once its peer is gone: end of file
// when nothing was pending, ECONNRESET when the peer went away with unread
// data or before accepting, and EAGAIN for datagram sockets.
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace {

constexpr char socket_path[] = "/tmp/af_reset_on_close_check.sock";

sockaddr_un socket_address()
{
	sockaddr_un addr = {};

	addr.sun_family = AF_UNIX;
	static_assert(sizeof(socket_path) <= sizeof(addr.sun_path));
	for (size_t i = 0; i < sizeof(socket_path); i++)
		addr.sun_path[i] = socket_path[i];
	return addr;
}

bool is_connection_oriented(int type)
{
	return type == SOCK_STREAM || type == SOCK_SEQPACKET;
}

} // namespace

FIXTURE(unix_sock)
{
	int server; // bound; listening for stream and seqpacket
	int client; // connected, non-blocking
	int child;  // accepted end, stream and seqpacket only
};

FIXTURE_VARIANT(unix_sock)
{
	int32_t type;
};

FIXTURE_VARIANT_ADD(unix_sock, stream) {.type = SOCK_STREAM};
FIXTURE_VARIANT_ADD(unix_sock, dgram) {.type = SOCK_DGRAM};
FIXTURE_VARIANT_ADD(unix_sock, seqpacket) {.type = SOCK_SEQPACKET};

FIXTURE_SETUP(unix_sock)
{
	const sockaddr_un addr = socket_address();
	int err;

	// A socket file left by an earlier run would make bind fail.
	unlink(socket_path);

	self->server = socket(AF_UNIX, variant->type, 0);
	ASSERT_LT(-1, self->server);
	err = bind(self->server, (const sockaddr *)&addr, sizeof(addr));
	ASSERT_EQ(0, err);
	if (is_connection_oriented(variant->type)) {
		err = listen(self->server, 1);
		ASSERT_EQ(0, err);
	}

	// Non-blocking, so a missing error shows as a failed check, not a hang.
	self->client = socket(AF_UNIX, variant->type | SOCK_NONBLOCK, 0);
	ASSERT_LT(-1, self->client);
	err = connect(self->client, (const sockaddr *)&addr, sizeof(addr));
	ASSERT_EQ(0, err);
}

FIXTURE_TEARDOWN(unix_sock)
{
	if (is_connection_oriented(variant->type))
		close(self->child);
	close(self->client);
	close(self->server);
	unlink(socket_path);
}

TEST_F(unix_sock, eof)
{
	char buf[16];
	ssize_t n;

	if (is_connection_oriented(variant->type)) {
		self->child = accept(self->server, NULL, NULL);
		ASSERT_LT(-1, self->child);
		close(self->child);
	} else {
		close(self->server);
	}

	n = recv(self->client, buf, sizeof(buf), 0);
	if (is_connection_oriented(variant->type)) {
		ASSERT_EQ(0, n);
	} else {
		ASSERT_EQ(-1, n);
		ASSERT_EQ(EAGAIN, errno);
	}
}

TEST_F(unix_sock, reset_unread_behavior)
{
	char buf[16];
	ssize_t n;

	send(self->client, "hello", 5, 0);

	if (variant->type != SOCK_DGRAM) {
		self->child = accept(self->server, NULL, NULL);
		ASSERT_LT(-1, self->child);
		close(self->child);
	} else {
		close(self->server);
	}

	n = recv(self->client, buf, sizeof(buf), 0);
	ASSERT_EQ(-1, n);
	if (is_connection_oriented(variant->type))
		ASSERT_EQ(ECONNRESET, errno);
	else
		ASSERT_EQ(EAGAIN, errno);
}

TEST_F(unix_sock, reset_closed_embryo)
{
	char buf[16];
	ssize_t n;

	if (variant->type == SOCK_DGRAM) {
		// Not a failure, and not a skip either: the runner reports the
		// reason as an expected failure that passes the run.
		snprintf(_test->results->reason, sizeof(_test->results->reason), "%s",
			 "Test only applies to SOCK_STREAM and SOCK_SEQPACKET");
		_exit(XFAIL);
	}

	close(self->server);

	n = recv(self->client, buf, sizeof(buf), 0);
	ASSERT_EQ(-1, n);
	ASSERT_EQ(ECONNRESET, errno);
}

HARNESS_MAIN
