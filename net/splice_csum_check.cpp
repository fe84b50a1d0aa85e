// UDP datagrams over loopback whose payload is spliced into the socket from
// a pipe, the pipe holding it in fragments of odd and even lengths, behind
// an optional corked prefix. The sender computes the checksum over those
// fragments; if it gets it wrong the receiver drops the datagram, so every
// combination must deliver exactly one intact datagram.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "tap.h"

namespace {

struct splice_case {
	const char *name;
	const char *payload;
	const char *prefix;    // sent first with MSG_MORE; may be empty
	// Outside the page_tail row the lengths must add up to the payload, since send_spliced asks
	// for strlen(payload) bytes at once: {3, 4, 5} covers the 12 bytes of "abcDEFGhijkl". A row
	// with two lengths leaves the third at 0.
	unsigned fragments[3]; // one pipe buffer each; 0 ends the list
	bool ordinary;         // one plain sendto, no splice: the control
	bool page_tail;        // payload straddles a page boundary instead
};

constexpr splice_case splice_cases[] = {
	{"ordinary-control", "abcDEFGH", "", {3, 5}, true, false},
	{"uniform-odd-fragments", "BBBBBBBB", "", {3, 5}, false, false},
	{"even-fragments", "abcdEFGH", "", {4, 4}, false, false},
	{"odd-fragments", "abcDEFGH", "", {3, 5}, false, false},
	{"odd-prefix-odd-fragments", "abcDEFGH", "P", {3, 5}, false, false},
	{"even-prefix-odd-fragments", "abcDEFGH", "PQ", {3, 5}, false, false},
	{"page-tail-odd-fragments", "abcDEFGH", "", {3, 5}, false, true},
	{"three-fragments", "abcDEFGhijkl", "", {3, 4, 5}, false, false},
	{"odd-prefix-three-fragments", "abcDEFGhijkl", "P", {3, 4, 5}, false, false},
};

enum family_kind { FAMILY_IPV4, FAMILY_IPV6, FAMILY_MAPPED };

// For the mapped kind the two socket families differ, so the kind, not the receiver's family,
// decides which destination address is built.
struct address_family {
	const char *name;
	family_kind kind;
	int receiver; // socket family of the receiver
	int sender;   // and of the sender
};

constexpr address_family families[] = {
	{"IPv4", FAMILY_IPV4, AF_INET, AF_INET},
	{"IPv6", FAMILY_IPV6, AF_INET6, AF_INET6},
	{"IPv4-mapped", FAMILY_MAPPED, AF_INET, AF_INET6},
};

constexpr const char *modes[] = {"unconnected", "connected"};

constexpr unsigned result_count = std::size(families) * std::size(modes) * std::size(splice_cases);
// 3 families, 2 modes and 9 cases give 54. A new row in one of the tables has to be matched here.
static_assert(result_count == 54);

constexpr int receive_window_ms = 200;
// Bounds both the expected bytes and the receive buffer; the longest datagram in the table is 13
// bytes, "P" plus a payload of 12.
constexpr size_t datagram_max = 64;

const char *const family_unavailable = "address family unavailable";

// EADDRNOTAVAIL covers a host that knows the family but has no such loopback address to bind.
bool is_family_unavailable(int err)
{
	return err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EADDRNOTAVAIL;
}

// Every descriptor of one combination, closed however it ends.
struct descriptors {
	int receiver = -1;
	int sender = -1;
	int assembled[2] = {-1, -1};
	int source[2] = {-1, -1};

	// Writing -1 back lets close_source run after each fragment and again from the destructor
	// without closing a number twice, by then perhaps reused.
	static void close_fd(int &fd)
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	void close_source()
	{
		close_fd(source[0]);
		close_fd(source[1]);
	}
	~descriptors()
	{
		close_source();
		close_fd(assembled[0]);
		close_fd(assembled[1]);
		close_fd(sender);
		close_fd(receiver);
	}
};

// Frees the buffer on every return path of fill_page_tail. It must not be copied, or two owners
// would free the same bytes.
struct heap_buffer {
	char *bytes = nullptr;
	~heap_buffer() { free(bytes); }
};

struct outcome {
	test_result result;
	const char *reason; // for a skip
};

constexpr outcome passed = {PASS, nullptr};
// Carries no reason, so whoever returns it has already printed a note; main adds just the
// combination's name.
constexpr outcome failed = {FAIL, nullptr};

outcome skipped(const char *reason)
{
	return {SKIP, reason};
}

outcome fail_errno(const char *what)
{
	tap_note_errno(what);
	return failed;
}

// Returns 0, 1 (failure, noted) or 4 (capacity unavailable, *reason set).
int reserve_pipe_slots(int fd, unsigned slots, const char **reason)
{
	long page = sysconf(_SC_PAGESIZE);
	// Capacity is counted in bytes but consumed in page-sized slots, even by a 3-byte fragment.
	// With 4096-byte pages, three slots need 12288 bytes, so a pipe of 8192 serves two fragments
	// but must grow for three.
	long want = (long)slots * page;
	int capacity = fcntl(fd, F_GETPIPE_SZ);

	if (capacity < 0) {
		tap_note_errno("query pipe capacity");
		return FAIL;
	}
	if (capacity >= want)
		return PASS;
	// Returns the capacity actually set, which may be rounded up, or -1. Failing to grow is a
	// limit of the host and says nothing about checksums, hence a skip.
	capacity = fcntl(fd, F_SETPIPE_SZ, (int)want);
	if (capacity >= want)
		return PASS;
	tap_note("cannot reserve %u pipe slots: %s\n", slots, strerror(errno));
	*reason = "required pipe capacity unavailable";
	return SKIP;
}

struct socket_address {
	sockaddr_storage storage;
	socklen_t length;

	const sockaddr *get() const { return (const sockaddr *)&storage; }
};

socket_address loopback(int family)
{
	// The port stays zero, so bind picks a free one and open_receiver asks for it afterwards.
	socket_address addr = {};

	if (family == AF_INET) {
		auto *in = (sockaddr_in *)&addr.storage;
		in->sin_family = AF_INET;
		inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
		addr.length = sizeof(*in);
	} else {
		auto *in6 = (sockaddr_in6 *)&addr.storage;
		in6->sin6_family = AF_INET6;
		inet_pton(AF_INET6, "::1", &in6->sin6_addr);
		addr.length = sizeof(*in6);
	}
	return addr;
}

// The receiver's IPv4 address as an IPv6 sender must name it.
socket_address mapped(const socket_address &receiver)
{
	socket_address addr = {};
	auto *in6 = (sockaddr_in6 *)&addr.storage;

	in6->sin6_family = AF_INET6;
	// Both fields are in network byte order, so the port is copied without conversion.
	in6->sin6_port = ((const sockaddr_in *)&receiver.storage)->sin_port;
	inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
	addr.length = sizeof(*in6);
	return addr;
}

outcome open_receiver(const address_family &family, descriptors &fds, socket_address &bound)
{
	socket_address addr = loopback(family.receiver);

	fds.receiver = socket(family.receiver, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fds.receiver < 0)
		return is_family_unavailable(errno) ? skipped(family_unavailable)
						    : fail_errno("receive socket");
	if (bind(fds.receiver, addr.get(), addr.length) < 0)
		return is_family_unavailable(errno) ? skipped(family_unavailable)
						    : fail_errno("bind loopback");
	// The length is read as well as written: it must hold the room available before the call, and
	// afterwards holds the address's real size, which connect and sendto use.
	bound.length = sizeof(bound.storage);
	if (getsockname(fds.receiver, (sockaddr *)&bound.storage, &bound.length) < 0)
		return fail_errno("getsockname");
	return passed;
}

outcome open_sender(const address_family &family, bool connected, descriptors &fds,
		    const socket_address &receiver, socket_address &destination)
{
	destination = family.kind == FAMILY_MAPPED ? mapped(receiver) : receiver;

	fds.sender = socket(family.sender, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fds.sender < 0)
		return is_family_unavailable(errno) ? skipped(family_unavailable)
						    : fail_errno("send socket");
	// With IPV6_V6ONLY on, the socket could not reach a mapped IPv4 address, and the default is a
	// system setting. It has to be cleared before connect.
	if (family.kind == FAMILY_MAPPED) {
		const int off = 0;
		if (setsockopt(fds.sender, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0)
			return fail_errno("disable IPV6_V6ONLY");
	}
	if (connected && connect(fds.sender, destination.get(), destination.length) < 0)
		return fail_errno("connect");
	return passed;
}

// Each fragment goes through a pipe of its own first, so that it arrives
// in the assembled pipe as a buffer of its own.
outcome fill_fragments(const splice_case &c, descriptors &fds)
{
	const char *next = c.payload;

	// With {3, 5}, "abcDEFGH" becomes a buffer "abc" and a buffer "DEFGH". Writing both straight
	// into one pipe could merge them into a single page.
	for (unsigned n : c.fragments) {
		if (n == 0)
			break;
		if (pipe2(fds.source, O_CLOEXEC | O_NONBLOCK) < 0)
			return fail_errno("source pipe");
		if (write(fds.source[1], next, n) != (ssize_t)n)
			return fail_errno("source write");
		if (splice(fds.source[0], NULL, fds.assembled[1], NULL, n, SPLICE_F_NONBLOCK) !=
		    (ssize_t)n)
			return fail_errno("pipe-to-pipe splice");
		// The next round's pipe2 overwrites both descriptors, so they have to be closed first. The
		// spliced bytes stay alive in the assembled pipe.
		fds.close_source();
		next += n;
	}
	return passed;
}

// The payload starts 3 bytes before the end of a page: a page-sized pipe
// buffer is consumed up to its last 3 bytes, the rest follows in the next.
outcome fill_page_tail(const splice_case &c, descriptors &fds)
{
	constexpr long head = 3;
	const size_t length = strlen(c.payload);
	long page = sysconf(_SC_PAGESIZE);
	heap_buffer buffer;
	const char *reason = nullptr;

	if (page < 8) {
		tap_note("invalid page size %ld\n", page);
		return failed;
	}
	// The size is page - 3 bytes of filler plus an 8-byte payload, so a page_tail row needs a
	// payload of exactly 8 bytes.
	buffer.bytes = (char *)malloc(page + 5);
	if (!buffer.bytes)
		return fail_errno("malloc");
	memset(buffer.bytes, 'x', page - head);
	memcpy(buffer.bytes + page - head, c.payload, length);

	if (pipe2(fds.source, O_CLOEXEC | O_NONBLOCK) < 0)
		return fail_errno("page-tail source pipe");
	// The write below fills one page and 5 bytes of a second; on a non-blocking pipe with a single
	// slot it would come up short.
	switch (reserve_pipe_slots(fds.source[1], 2, &reason)) {
	case PASS:
		break;
	case SKIP:
		return skipped(reason);
	default:
		return failed;
	}
	if (write(fds.source[1], buffer.bytes, page + 5) != page + 5)
		return fail_errno("page-tail write");
	// Discards the filler. With a 4096-byte page 4093 bytes go, leaving "abc" at the end of the
	// first pipe buffer and "DEFGH" at the start of the second. Reusing the buffer is fine, as the
	// pipe has its own copy.
	if (read(fds.source[0], buffer.bytes, page - head) != page - head)
		return fail_errno("page-tail discard");
	if (splice(fds.source[0], NULL, fds.assembled[1], NULL, length, SPLICE_F_NONBLOCK) !=
	    (ssize_t)length)
		return fail_errno("page-tail pipe-to-pipe splice");
	fds.close_source();
	return passed;
}

outcome send_spliced(const splice_case &c, descriptors &fds, const socket_address &to)
{
	const size_t length = strlen(c.payload);
	const size_t prefix = strlen(c.prefix);
	const char *reason = nullptr;
	outcome filled;
	ssize_t moved;

	if (pipe2(fds.assembled, O_CLOEXEC | O_NONBLOCK) < 0)
		return fail_errno("assembled pipe");
	// Checked before filling, because the fragments are spliced in without waiting and nothing
	// drains this pipe until all are there.
	switch (reserve_pipe_slots(fds.assembled[1], c.fragments[2] ? 3 : 2, &reason)) {
	case PASS:
		break;
	case SKIP:
		return skipped(reason);
	default:
		return failed;
	}
	filled = c.page_tail ? fill_page_tail(c, fds) : fill_fragments(c, fds);
	if (filled.result != PASS)
		return filled;

	// Runs even with an empty prefix: splice has no address argument, so on an unconnected socket
	// the destination must come from this corked send.
	if (sendto(fds.sender, c.prefix, prefix, MSG_MORE, to.get(), to.length) != (ssize_t)prefix)
		return fail_errno("prime sendto(MSG_MORE)");
	// SPLICE_F_MORE keeps the datagram open after the payload, leaving the final sendto to release
	// prefix and fragments as one.
	moved = splice(fds.assembled[0], NULL, fds.sender, NULL, length,
		       SPLICE_F_MORE | SPLICE_F_NONBLOCK);
	if (moved != (ssize_t)length) {
		tap_note("socket splice: %zd, expected %zu: %s\n", moved, length,
			 moved < 0 ? strerror(errno) : "short transfer");
		return failed;
	}
	// An empty part without MSG_MORE ends the corked datagram.
	if (sendto(fds.sender, "", 0, 0, to.get(), to.length) != 0)
		return fail_errno("commit sendto");
	return passed;
}

int64_t monotonic_ns()
{
	timespec now;

	if (clock_gettime(CLOCK_MONOTONIC, &now) < 0)
		tap_bail_out_errno("clock_gettime");
	// The cast comes before the multiplication, so the product is computed in 64 bits even where
	// time_t is narrower.
	return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

outcome receive_one(int fd, std::string_view expected)
{
	// Fixed once, so interrupted polls and vanished datagrams share one 200 ms window instead of
	// restarting it.
	const int64_t deadline = monotonic_ns() + receive_window_ms * 1000000LL;
	char buffer[datagram_max];
	ssize_t n;

	for (;;) {
		int64_t left_ns = deadline - monotonic_ns();
		// Rounds up: 1 ns left becomes 1 ms, where plain division would give 0 and end the wait
		// early. Past the deadline poll just looks once.
		int left_ms = left_ns > 0 ? (int)((left_ns + 999999) / 1000000) : 0;
		pollfd pfd = {fd, POLLIN, 0};
		int ready = poll(&pfd, 1, left_ms);

		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return fail_errno("poll");
		}
		if (ready == 0) {
			tap_note("no datagram within %d ms after send\n", receive_window_ms);
			return failed;
		}
		// MSG_TRUNC returns the datagram's full length, so one over 64 bytes still shows as a
		// mismatch. MSG_DONTWAIT matters because a datagram that poll announced can be dropped for
		// a bad checksum on reading; EAGAIN then leads back to poll.
		n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC);
		if (n >= 0)
			break;
		if (errno != EINTR && errno != EAGAIN)
			return fail_errno("recv");
	}
	// The length is compared first, so the contents are compared only when that many bytes were
	// really received.
	if (n != (ssize_t)expected.size() ||
	    std::string_view(buffer, expected.size()) != expected) {
		tap_note("received %zd bytes; expected %zu matching\n", n, expected.size());
		return failed;
	}

	// Here EAGAIN is the good result. A second datagram would mean the prefix, payload or closing
	// empty send had gone out separately.
	n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC);
	if (n >= 0) {
		tap_note("unexpected extra datagram (%zd bytes)\n", n);
		return failed;
	}
	if (errno != EAGAIN)
		return fail_errno("extra-datagram check");
	return passed;
}

outcome run_combination(const address_family &family, bool connected, const splice_case &c)
{
	char expected[datagram_max];
	// For "P" and "abcDEFGH" this gives the 9 bytes the receiver must see. The ordinary case sends
	// this same buffer.
	const int length = snprintf(expected, sizeof(expected), "%s%s", c.prefix, c.payload);
	socket_address receiver, destination;
	// Fresh sockets for each combination, closed on every return, keep a stray datagram or
	// half-built send from reaching the next one.
	descriptors fds;
	outcome step;

	// The receiver comes first because the sender's destination needs the port that bind chose.
	step = open_receiver(family, fds, receiver);
	if (step.result != PASS)
		return step;
	step = open_sender(family, connected, fds, receiver, destination);
	if (step.result != PASS)
		return step;

	if (c.ordinary) {
		if (sendto(fds.sender, expected, length, 0, destination.get(),
			   destination.length) != length)
			return fail_errno("ordinary sendto");
	} else {
		step = send_spliced(c, fds, destination);
		if (step.result != PASS)
			return step;
	}
	return receive_one(fds.receiver, std::string_view(expected, length));
}

} // namespace

int main()
{
	tap_header();
	tap_plan(result_count);

	for (const address_family &family : families) {
		for (const char *mode : modes) {
			// Compares pointers, not text: mode is a copy of the array's element, so "connected"
			// has to stay at index 1.
			const bool connected = mode == modes[1];

			for (const splice_case &c : splice_cases) {
				outcome o = run_combination(family, connected, c);

				if (o.result == PASS)
					tap_pass("%s %s %s\n", family.name, mode, c.name);
				else if (o.result == SKIP)
					tap_skip("%s %s %s: %s\n", family.name, mode, c.name,
						 o.reason);
				else
					tap_fail("%s %s %s\n", family.name, mode, c.name);
			}
		}
	}

	// When everything was skipped nothing has been verified, so the exit status says skip instead
	// of success.
	if (tap_counters.pass == 0 && tap_counters.fail == 0) {
		tap_totals();
		return SKIP;
	}
	tap_finish();
}
