// SO_INQ on AF_UNIX sockets: with the option on, every recvmsg on a stream
// socket carries an SCM_INQ control message with the bytes still queued,
// which must agree with SIOCINQ. Datagram and seqpacket sockets refuse it.
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

// Not yet in every C library's headers; the value is the kernel's, the same
// on every architecture that uses the generic socket option numbers.
#ifndef SO_INQ
#define SO_INQ 84
#endif
#ifndef SCM_INQ
#define SCM_INQ SO_INQ
#endif
#ifndef SIOCINQ
#define SIOCINQ 0x541B
#endif

#define MSG_LEN 256

FIXTURE(inq_cmsg_check)
{
	int sk[2]; // [0] sends, [1] receives and carries SO_INQ
};

FIXTURE_VARIANT(inq_cmsg_check)
{
	int32_t type;
};

FIXTURE_VARIANT_ADD(inq_cmsg_check, stream) {.type = SOCK_STREAM};
FIXTURE_VARIANT_ADD(inq_cmsg_check, dgram) {.type = SOCK_DGRAM};
FIXTURE_VARIANT_ADD(inq_cmsg_check, seqpacket) {.type = SOCK_SEQPACKET};

FIXTURE_SETUP(inq_cmsg_check)
{
	// Non-blocking, so a missing message fails at once instead of hanging.
	int err = socketpair(AF_UNIX, variant->type | SOCK_NONBLOCK, 0, self->sk);

	ASSERT_EQ(0, err);
}

FIXTURE_TEARDOWN(inq_cmsg_check)
{
	close(self->sk[0]);
	close(self->sk[1]);
}

namespace {

// One receive: the data and room for exactly one SCM_INQ message.
struct inq_receive {
	char data[MSG_LEN];
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
	iovec iov;
	msghdr msg;

	void reset()
	{
		memset(data, 0, sizeof(data));
		memset(control, 0, sizeof(control));
		iov = {data, sizeof(data)};
		msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
	}
};

static_assert(CMSG_LEN(sizeof(int)) == 20 && CMSG_SPACE(sizeof(int)) == 24);

} // namespace

// Both tests begin alike: only a stream socket may take the option.
#define ENABLE_INQ_OR_RETURN()                                                            \
	do {                                                                              \
		const int one = 1;                                                        \
		int err = setsockopt(self->sk[1], SOL_SOCKET, SO_INQ, &one, sizeof(one)); \
		if (variant->type != SOCK_STREAM) {                                       \
			ASSERT_EQ(-ENOPROTOOPT, -errno);                                  \
			return;                                                           \
		}                                                                         \
		ASSERT_EQ(0, err);                                                        \
	} while (0)

// recvmsg and the shape of its control message; leaves `cmsg` pointing at it.
#define RECV_INQ_CHECK(rx)                                        \
	do {                                                      \
		(rx).reset();                                     \
		ret = recvmsg(self->sk[1], &(rx).msg, 0);         \
		ASSERT_EQ(MSG_LEN, ret);                          \
		cmsg = CMSG_FIRSTHDR(&(rx).msg);                  \
		ASSERT_NOT_NULL(cmsg);                            \
		ASSERT_EQ(CMSG_LEN(sizeof(int)), cmsg->cmsg_len); \
		ASSERT_EQ(SOL_SOCKET, cmsg->cmsg_level);          \
		ASSERT_EQ(SCM_INQ, cmsg->cmsg_type);              \
	} while (0)

TEST_F(inq_cmsg_check, basic)
{
	char buf[MSG_LEN] = {};
	inq_receive rx;
	cmsghdr *cmsg;
	ssize_t ret;
	int inq = -1;
	int err;

	ENABLE_INQ_OR_RETURN();

	err = ioctl(self->sk[1], SIOCINQ, &inq);
	ASSERT_EQ(0, err);
	ASSERT_EQ(0, inq);

	for (int i = 0; i < 100; i++) {
		ret = send(self->sk[0], buf, sizeof(buf), 0);
		ASSERT_EQ(sizeof(buf), ret);
	}

	for (int i = 0; i < 100; i++) {
		RECV_INQ_CHECK(rx);
		ret = ioctl(self->sk[1], SIOCINQ, &inq);
		ASSERT_EQ(0, ret);
		ASSERT_EQ(*(int *)CMSG_DATA(cmsg), inq);
	}
}

TEST_F(inq_cmsg_check, partial_read)
{
	char buf[MSG_LEN * 3] = {};
	inq_receive rx;
	cmsghdr *cmsg;
	ssize_t ret;
	int inq = -1;

	ENABLE_INQ_OR_RETURN();

	ret = send(self->sk[0], buf, sizeof(buf), 0);
	ASSERT_EQ(sizeof(buf), ret);

	for (int remain = sizeof(buf) - MSG_LEN; remain >= 0; remain -= MSG_LEN) {
		RECV_INQ_CHECK(rx);
		ASSERT_EQ(remain, *(int *)CMSG_DATA(cmsg));
		ret = ioctl(self->sk[1], SIOCINQ, &inq);
		ASSERT_EQ(0, ret);
		ASSERT_EQ(remain, inq);
	}
}

HARNESS_MAIN
