// peek_cursor_check, inq_cmsg_check and reset_on_close_check run as
// separate processes: their whole output and exit status on this kernel,
// judged against a direct probe of it, and under faults injected with
// seccomp or our preload shim that make the kernel wrong in one known way.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net_support.h"

namespace {

constexpr int nr_recvfrom = 45, nr_sendto = 44, nr_setsockopt = 54; // x86-64
constexpr int so_peek_off = 42, so_inq = 84;

const std::vector<std::string> types = {"stream", "dgram", "seqpacket"};
constexpr int type_values[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};

struct program_shape {
	const char *program;
	const char *fixture;
	std::vector<std::string> tests;
};

const program_shape peek_cursor = {"peek_cursor_check",
				   "peek_cursor_check",
				   {"single_chunk", "two_chunks", "two_chunks_blocking",
				    "two_chunks_overlap", "two_chunks_overlap_blocking"}};
const program_shape inq_cmsg = {"inq_cmsg_check", "inq_cmsg_check", {"basic", "partial_read"}};
const program_shape reset_on_close = {"reset_on_close_check",
				      "unix_sock",
				      {"eof", "reset_unread_behavior", "reset_closed_embryo"}};

const char *const embryo_xfail = " # XFAIL Test only applies to SOCK_STREAM and SOCK_SEQPACKET";

// What stderr shows for a test whose assertion failed.
std::string assertion(const program_shape &p, const std::string &test, const std::string &report)
{
	return std::string("# ") + p.program + ":L:" + test + ":" + report + "\n# " + test +
	       ": Test terminated by assertion\n";
}

// A run's expectations: the reports of the tests that fail, by display
// name; every other selected test passes.
using failures = std::map<std::string, std::string>;

void expect_run(const program_shape &p, const net_run &how,
		const std::vector<std::string> &variants, const std::vector<std::string> &tests,
		const failures &failed)
{
	std::vector<harness_verdict> verdicts;
	std::string err;

	for (const auto &name : display_names(p.fixture, variants, tests)) {
		harness_verdict v {name};
		auto f = failed.find(name);
		if (f != failed.end()) {
			v.ok = false;
			err += f->second;
		} else if (name == "unix_sock.dgram.reset_closed_embryo") {
			v.directive = embryo_xfail;
		}
		verdicts.push_back(v);
	}

	run_result r = net_run_program(p.program, how);
	if (r.exit_code == sandbox_unavailable)
		GTEST_SKIP() << "no namespaces here: " << r.err;
	EXPECT_EQ(harness_stdout(verdicts, variants.size()), r.out);
	EXPECT_EQ(err, without_line_numbers(r.err));
	EXPECT_EQ(failed.empty() ? 0 : 1, r.exit_code);
}

// Whether this kernel takes a socket option on an AF_UNIX socket pair.
int option_errno(int type, int option)
{
	int sk[2], value = 0, err = 0;

	if (socketpair(AF_UNIX, type, 0, sk) < 0)
		return errno;
	if (setsockopt(sk[1], SOL_SOCKET, option, &value, sizeof(value)) < 0)
		err = errno;
	close(sk[0]);
	close(sk[1]);
	return err;
}

// Every test of the given variants failing with the same report.
failures all_failing(const program_shape &p, const std::vector<std::string> &variants,
		     const std::string &report)
{
	failures f;

	for (const auto &v : variants)
		for (const auto &t : p.tests)
			f[std::string(p.fixture) + "." + v + "." + t] = assertion(p, t, report);
	return f;
}

TEST(PeekCursorCheck, OnThisKernel)
{
	// A type whose sockets refuse SO_PEEK_OFF fails its setup; the
	// program must say so rather than pass.
	failures expected;
	for (size_t i = 0; i < types.size(); i++)
		if (option_errno(type_values[i], so_peek_off) != 0)
			expected.merge(
				all_failing(peek_cursor, {types[i]}, "Expected 0 (0) == ret (-1)"));

	expect_run(peek_cursor, {}, types, peek_cursor.tests, expected);
}

std::string peek_name(const std::string &type, const std::string &test)
{
	return "peek_cursor_check." + type + "." + test;
}

// The offset reported one ahead: each test stops at its first offset check.
TEST(PeekCursorCheck, WrongOffsetFails)
{
	failures f;
	for (const auto &type : types)
		for (const auto &test : peek_cursor.tests) {
			bool overlap = test.find("overlap") != std::string::npos;
			f[peek_name(type, test)] = assertion(peek_cursor, test,
							     overlap ? "Expected 2 (2) == off (3)"
								     : "Expected 4 (4) == off (5)");
		}
	expect_run(peek_cursor, {.shim = "peek-off-skew"}, types, peek_cursor.tests, f);
}

// A peek that ignores the offset (but still moves it) shows the wrong bytes.
TEST(PeekCursorCheck, PeekFromStartFails)
{
	const std::vector<std::string> tests = {"single_chunk", "two_chunks", "two_chunks_overlap"};
	failures f;
	for (const auto &type : types) {
		bool stream = type == "stream";
		f[peek_name(type, "single_chunk")] = assertion(peek_cursor, "single_chunk",
							       "Expected 'bbbb' == 'aaaabbbb'.");
		f[peek_name(type, "two_chunks")] = assertion(
			peek_cursor, "two_chunks",
			stream ? "Expected 'bbbb' == 'aaaabbbb'." : "Expected 'bbbb' == 'aaaa'.");
		f[peek_name(type, "two_chunks_overlap")] = assertion(
			peek_cursor, "two_chunks_overlap",
			stream ? "Expected 'aabb' == 'aaaa'." : "Expected 'aa' == 'aaaa'.");
	}
	expect_run(peek_cursor,
		   {.shim = "peek-from-start",
		    .args = {"-t", "single_chunk", "-t", "two_chunks", "-t", "two_chunks_overlap"}},
		   types, tests, f);
}

// A kernel without SO_PEEK_OFF fails setup (not a skip).
TEST(PeekCursorCheck, OptionRefusedFailsSetup)
{
	expect_run(peek_cursor,
		   {.faults = {std::to_string(nr_setsockopt) + ":2=" + std::to_string(so_peek_off) +
			       "=95"}},
		   types, peek_cursor.tests,
		   all_failing(peek_cursor, types, "Expected 0 (0) == ret (-1)"));
}

TEST(PeekCursorCheck, FailedReceiveFails)
{
	expect_run(peek_cursor,
		   {.faults = {std::to_string(nr_recvfrom) + "=11"},
		    .args = {"-r", "peek_cursor_check.stream.single_chunk"}},
		   {"stream"}, {"single_chunk"},
		   {{peek_name("stream", "single_chunk"),
		     assertion(peek_cursor, "single_chunk", "Expected -1 (-1) != bytes (-1)")}});
}

// The sender process fails its check and tears down; the blocked peek gives
// up after its 5 seconds and fails too.
TEST(PeekCursorCheck, FailedAsyncSendFails)
{
	expect_run(peek_cursor,
		   {.faults = {std::to_string(nr_sendto) + "=32"},
		    .args = {"-r", "peek_cursor_check.dgram.two_chunks_blocking"}},
		   {"dgram"}, {"two_chunks_blocking"},
		   {{peek_name("dgram", "two_chunks_blocking"),
		     "# peek_cursor_check:L:two_chunks_blocking:Expected len (4) == bytes (-1)\n" +
			     assertion(peek_cursor, "two_chunks_blocking",
				       "Expected -1 (-1) != bytes (-1)")}});
}

std::string inq_name(const std::string &type, const std::string &test)
{
	return "inq_cmsg_check." + type + "." + test;
}

TEST(InqCmsgCheck, OnThisKernel)
{
	failures expected;
	int stream = option_errno(SOCK_STREAM, so_inq);
	if (stream != 0)
		expected.merge(all_failing(inq_cmsg, {"stream"}, "Expected 0 (0) == err (-1)"));
	for (int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
		int err = option_errno(type, so_inq);
		if (err != ENOPROTOOPT)
			expected.merge(all_failing(inq_cmsg,
						   {type == SOCK_DGRAM ? "dgram" : "seqpacket"},
						   "Expected -ENOPROTOOPT (-92) == -errno (" +
							   std::to_string(-err) + ")"));
	}
	expect_run(inq_cmsg, {}, types, inq_cmsg.tests, expected);
}

struct inq_fault {
	const char *title;
	net_run how;
	failures failed;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const inq_fault &row, std::ostream *os)
{
	*os << row.title;
}

class InqCmsgFault : public testing::TestWithParam<inq_fault> {};

TEST_P(InqCmsgFault, Fails)
{
	expect_run(inq_cmsg, GetParam().how, types, inq_cmsg.tests, GetParam().failed);
}

const inq_fault inq_faults[] = {
	{"CountOffByOne",
	 {.shim = "inq-skew"},
	 {{inq_name("stream", "basic"),
	   assertion(inq_cmsg, "basic", "Expected *(int *)CMSG_DATA(cmsg) (25345) == inq (25344)")},
	  {inq_name("stream", "partial_read"),
	   assertion(inq_cmsg, "partial_read",
		     "Expected remain (512) == *(int *)CMSG_DATA(cmsg) (513)")}}},
	{"NoControlMessage",
	 {.shim = "inq-strip"},
	 {{inq_name("stream", "basic"),
	   assertion(inq_cmsg, "basic", "Expected NULL (0) != cmsg (0)")},
	  {inq_name("stream", "partial_read"),
	   assertion(inq_cmsg, "partial_read", "Expected NULL (0) != cmsg (0)")}}},
	{"AcceptedOnEverySocket",
	 {.shim = "inq-any-socket"},
	 {{inq_name("dgram", "basic"),
	   assertion(inq_cmsg, "basic", "Expected -ENOPROTOOPT (-92) == -errno (0)")},
	  {inq_name("dgram", "partial_read"),
	   assertion(inq_cmsg, "partial_read", "Expected -ENOPROTOOPT (-92) == -errno (0)")},
	  {inq_name("seqpacket", "basic"),
	   assertion(inq_cmsg, "basic", "Expected -ENOPROTOOPT (-92) == -errno (0)")},
	  {inq_name("seqpacket", "partial_read"),
	   assertion(inq_cmsg, "partial_read", "Expected -ENOPROTOOPT (-92) == -errno (0)")}}},
	// A kernel without SO_INQ for AF_UNIX refuses it on streams too.
	{"RefusedOnStreams",
	 {.faults = {std::to_string(nr_setsockopt) + ":2=" + std::to_string(so_inq) + "=92"}},
	 {{inq_name("stream", "basic"), assertion(inq_cmsg, "basic", "Expected 0 (0) == err (-1)")},
	  {inq_name("stream", "partial_read"),
	   assertion(inq_cmsg, "partial_read", "Expected 0 (0) == err (-1)")}}},
};

INSTANTIATE_TEST_SUITE_P(Kernel, InqCmsgFault, testing::ValuesIn(inq_faults),
			 [](const auto &info) { return std::string(info.param.title); });

std::string reset_name(const std::string &type, const std::string &test)
{
	return "unix_sock." + type + "." + test;
}

// The socket path is fixed, so every run gets a /tmp of its own.
const std::vector<std::string> private_tmp = {"--tmp"};

enum peer_end { PEER_IDLE, PEER_UNREAD, PEER_EMBRYO };

struct client_read {
	ssize_t n;
	int err;
};

// What a non-blocking client reads once its peer is gone, asked of the
// kernel directly (on an abstract address, so no file is involved).
client_read probe_client_read(int type, peer_end how)
{
	static unsigned serial;
	const bool connection = type != SOCK_DGRAM;
	sockaddr_un addr = {};
	char buf[16];
	int server, client, child = -1;

	addr.sun_family = AF_UNIX;
	int len = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "net_test.%d.%u", getpid(),
			   serial++);
	socklen_t size = offsetof(sockaddr_un, sun_path) + 1 + len;

	server = socket(AF_UNIX, type, 0);
	client = socket(AF_UNIX, type | SOCK_NONBLOCK, 0);
	if (bind(server, (sockaddr *)&addr, size) < 0 || (connection && listen(server, 1) < 0) ||
	    connect(client, (sockaddr *)&addr, size) < 0)
		ADD_FAILURE() << "probe sockets: " << strerror(errno);
	if (how == PEER_UNREAD)
		send(client, "hello", 5, 0);
	if (connection && how != PEER_EMBRYO) {
		child = accept(server, NULL, NULL);
		close(child);
	} else {
		close(server);
		server = -1;
	}
	client_read got = {recv(client, buf, sizeof(buf), 0), errno};
	close(client);
	if (server >= 0)
		close(server);
	return got;
}

// The first report of a test whose expectation (n, then errno) the kernel
// does not meet; empty when it does.
std::string reset_report(const client_read &got, ssize_t n, int err, const char *err_text)
{
	if (got.n != n)
		return "Expected " + std::to_string(n) + " (" + std::to_string(n) + ") == n (" +
		       std::to_string(got.n) + ")";
	if (n == -1 && got.err != err)
		return std::string("Expected ") + err_text + " (" + std::to_string(err) +
		       ") == errno (" + std::to_string(got.err) + ")";
	return "";
}

TEST(ResetOnCloseCheck, OnThisKernel)
{
	failures expected;
	for (size_t i = 0; i < types.size(); i++) {
		const int type = type_values[i];
		const bool dgram = type == SOCK_DGRAM;
		const std::pair<const char *, std::string> reports[] = {
			{"eof", dgram ? reset_report(probe_client_read(type, PEER_IDLE), -1, EAGAIN,
						     "EAGAIN")
				      : reset_report(probe_client_read(type, PEER_IDLE), 0, 0, "")},
			{"reset_unread_behavior",
			 dgram ? reset_report(probe_client_read(type, PEER_UNREAD), -1, EAGAIN,
					      "EAGAIN")
			       : reset_report(probe_client_read(type, PEER_UNREAD), -1, ECONNRESET,
					      "ECONNRESET")},
			{"reset_closed_embryo",
			 dgram ? "" // does not apply
			       : reset_report(probe_client_read(type, PEER_EMBRYO), -1, ECONNRESET,
					      "ECONNRESET")},
		};
		for (const auto &[test, report] : reports)
			if (!report.empty())
				expected[reset_name(types[i], test)] = assertion(reset_on_close,
										 test, report);
	}
	expect_run(reset_on_close, {.sandbox = private_tmp}, types, reset_on_close.tests, expected);
}

TEST(ResetOnCloseCheck, StaleSocketFileIsRemoved)
{
	const std::string prog = plex_bin("reset_on_close_check");
	run_options opt;
	opt.unset = {"PLEX_TAP_LEVEL"};
	run_result r = run_program({plex_bin("net-sandbox"), "--tmp", "--", "/bin/sh", "-c",
				    "touch /tmp/af_reset_on_close_check.sock && \"$0\"; rc=$?; "
				    "test -e /tmp/af_reset_on_close_check.sock && rc=99; exit $rc",
				    prog},
				   opt);
	if (r.exit_code == sandbox_unavailable)
		GTEST_SKIP() << "no namespaces here: " << r.err;

	std::vector<harness_verdict> verdicts;
	for (const auto &name : display_names("unix_sock", types, reset_on_close.tests))
		verdicts.push_back(
			{name, true,
			 name == reset_name("dgram", "reset_closed_embryo") ? embryo_xfail : ""});
	EXPECT_EQ(harness_stdout(verdicts, 3), r.out);
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code) << "99: the socket file was left behind";
}

// Closing with unread data reads as a clean end of file.
TEST(ResetOnCloseCheck, ResetReadAsEndOfFileFails)
{
	failures f;
	for (const char *type : {"stream", "seqpacket"})
		for (const char *test : {"reset_unread_behavior", "reset_closed_embryo"})
			f[reset_name(type, test)] = assertion(reset_on_close, test,
							      "Expected -1 (-1) == n (0)");
	expect_run(reset_on_close, {.sandbox = private_tmp, .shim = "reset-as-eof"}, types,
		   reset_on_close.tests, f);
}

// Every receive failing with EAGAIN: right for datagrams only.
TEST(ResetOnCloseCheck, EveryReceiveWouldBlock)
{
	failures f;
	for (const char *type : {"stream", "seqpacket"}) {
		f[reset_name(type, "eof")] = assertion(reset_on_close, "eof",
						       "Expected 0 (0) == n (-1)");
		for (const char *test : {"reset_unread_behavior", "reset_closed_embryo"})
			f[reset_name(type, test)] = assertion(
				reset_on_close, test, "Expected ECONNRESET (104) == errno (11)");
	}
	expect_run(reset_on_close,
		   {.sandbox = private_tmp, .faults = {std::to_string(nr_recvfrom) + "=11"}}, types,
		   reset_on_close.tests, f);
}

} // namespace
