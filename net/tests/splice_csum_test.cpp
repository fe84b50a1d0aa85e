// splice_csum_check in a network namespace of its own, so that the kernel's
// UDP checksum-error counters move only because of it. The preload shim
// prints the counters before every socket() and at exit; between two
// results only the earlier result's datagram was sent, so each result gets
// its own counter delta, and a datagram the program reports missing must
// be exactly one the kernel dropped for a bad checksum.
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net_support.h"

namespace {

constexpr int nr_socket = 41, nr_sendto = 44; // x86-64
constexpr int af_inet6 = 10, msg_more = 0x8000;
constexpr int eperm = 1, eacces = 13, eafnosupport = 97;

struct family_row {
	const char *name;
	bool ipv6_receiver; // whose counter a dropped datagram moves
	bool needs_ipv6;    // some socket of it is AF_INET6
};
constexpr family_row families[] = {{"IPv4", false, false},
				   {"IPv6", true, true},
				   {"IPv4-mapped", false, true}};
constexpr const char *modes[] = {"unconnected", "connected"};

struct case_row {
	const char *name;
	bool ordinary;
	bool three_fragments;
};
constexpr case_row cases[] = {
	{"ordinary-control", true, false},
	{"uniform-odd-fragments", false, false},
	{"even-fragments", false, false},
	{"odd-fragments", false, false},
	{"odd-prefix-odd-fragments", false, false},
	{"even-prefix-odd-fragments", false, false},
	{"page-tail-odd-fragments", false, false},
	{"three-fragments", false, true},
	{"odd-prefix-three-fragments", false, true},
};

const char *const missing_note = "# no datagram within 200 ms after send\n";

// One result as the program printed it, with the counters' movement
// while it ran.
struct observed {
	std::string name;  // "family mode case"
	std::string kind;  // "ok", "not ok", "skip"
	std::string notes; // the "# " lines printed before it
	std::string reason;
	long long udp = 0, udp6 = 0;
};

struct parsed_run {
	std::string out; // standard output without the probes
	std::vector<observed> results;
	bool probes_complete = true;
};

parsed_run parse(const std::string &out)
{
	static const std::regex probe("# csum-probe udp=([0-9]+) udp6=([0-9]+)");
	static const std::regex result("(not ok|ok) ([0-9]+) (# SKIP )?(.*)");
	parsed_run run;
	std::string notes;
	long long last[2] = {-1, -1};
	bool in_plan = false, waiting = false;

	for (const auto &line : split_lines(out)) {
		std::smatch m;
		if (std::regex_match(line, m, probe)) {
			long long now[2] = {std::stoll(m[1]), std::stoll(m[2])};
			if (waiting && last[0] >= 0) {
				run.results.back().udp = now[0] - last[0];
				run.results.back().udp6 = now[1] - last[1];
			}
			// The first probe after a result (or after the plan)
			// starts the next result's account.
			if (waiting || (in_plan && last[0] < 0)) {
				last[0] = now[0];
				last[1] = now[1];
			}
			waiting = false;
			continue;
		}
		run.out += line + "\n";
		if (line.rfind("1..", 0) == 0)
			in_plan = true;
		if (std::regex_match(line, m, result)) {
			if (waiting)
				run.probes_complete = false;
			observed o;
			o.kind = m[3].matched ? "skip" : std::string(m[1]);
			o.name = m[4];
			if (m[3].matched) {
				size_t colon = o.name.rfind(": ");
				o.reason = o.name.substr(colon + 2);
				o.name = o.name.substr(0, colon);
			}
			o.notes = notes;
			notes.clear();
			run.results.push_back(o);
			waiting = true;
		} else if (line.rfind("# ", 0) == 0 && in_plan) {
			notes += line + "\n";
		}
	}
	if (waiting)
		run.probes_complete = false;
	return run;
}

// What a row of the table below predicts for one result.
struct prediction {
	enum { PASS, FAIL, SKIP, KERNEL } kind; // KERNEL: as the counters say
	std::string note;                       // before a FAIL or SKIP
	std::string reason;                     // of a SKIP
};

using predictor = prediction (*)(const family_row &, const case_row &);

struct splice_run {
	const char *title;
	net_run how;
	predictor predict;
};

// The control sends a plain buffer and must arrive; the spliced cases are
// up to the kernel.
prediction kernel_decides(const family_row &, const case_row &c)
{
	return c.ordinary ? prediction {prediction::PASS} : prediction {prediction::KERNEL};
}

prediction all_pass(const family_row &, const case_row &)
{
	return {prediction::PASS};
}

prediction without_ipv6(const family_row &f, const case_row &c)
{
	if (f.needs_ipv6)
		return {prediction::SKIP, "", "address family unavailable"};
	return kernel_decides(f, c);
}

prediction without_ipv6_sound_kernel(const family_row &f, const case_row &)
{
	if (f.needs_ipv6)
		return {prediction::SKIP, "", "address family unavailable"};
	return {prediction::PASS};
}

// With IPv6 switched off, ::1 cannot be bound, but an IPv6 socket can
// still reach 127.0.0.1 through its mapped address.
prediction ipv6_disabled(const family_row &f, const case_row &c)
{
	if (f.ipv6_receiver)
		return {prediction::SKIP, "", "address family unavailable"};
	return kernel_decides(f, c);
}

prediction nothing_available(const family_row &, const case_row &)
{
	return {prediction::SKIP, "", "address family unavailable"};
}

prediction sockets_denied(const family_row &, const case_row &)
{
	return {prediction::FAIL, "# receive socket: Permission denied (13)\n"};
}

prediction small_pipes(const family_row &, const case_row &c)
{
	if (c.three_fragments)
		return {prediction::SKIP,
			"# cannot reserve 3 pipe slots: Operation not permitted\n",
			"required pipe capacity unavailable"};
	return {prediction::PASS};
}

prediction prefix_refused(const family_row &, const case_row &c)
{
	if (c.ordinary)
		return {prediction::PASS};
	return {prediction::FAIL, "# prime sendto(MSG_MORE): Operation not permitted (1)\n"};
}

std::string rule(int nr, int err)
{
	return std::to_string(nr) + "=" + std::to_string(err);
}

std::string rule(int nr, int arg, int value, int err)
{
	return std::to_string(nr) + ":" + std::to_string(arg) + "=" + std::to_string(value) + "=" +
	       std::to_string(err);
}

const std::vector<std::string> own_net = {"--net"};

const splice_run splice_runs[] = {
	{"OnThisKernel", {.sandbox = own_net, .shim = "csum-probe"}, kernel_decides},
	// splice into the socket done as a copy: the kernel checksums a plain
	// buffer, as a sound kernel would checksum the pipe's.
	{"SoundKernel", {.sandbox = own_net, .shim = "csum-probe,splice-copy"}, all_pass},
	// socket(AF_INET6) refused as on a kernel built without IPv6
	{"WithoutIPv6",
	 {.sandbox = own_net,
	  .faults = {rule(nr_socket, 0, af_inet6, eafnosupport)},
	  .shim = "csum-probe"},
	 without_ipv6},
	{"WithoutIPv6SoundKernel",
	 {.sandbox = own_net,
	  .faults = {rule(nr_socket, 0, af_inet6, eafnosupport)},
	  .shim = "csum-probe,splice-copy"},
	 without_ipv6_sound_kernel},
	{"IPv6Disabled", {.sandbox = {"--ipv6-disabled"}, .shim = "csum-probe"}, ipv6_disabled},
	{"NoFamilyAvailable",
	 {.sandbox = own_net, .faults = {rule(nr_socket, eafnosupport)}, .shim = "csum-probe"},
	 nothing_available},
	{"SocketsDenied",
	 {.sandbox = own_net, .faults = {rule(nr_socket, eacces)}, .shim = "csum-probe"},
	 sockets_denied},
	{"PipesCannotGrow",
	 {.sandbox = own_net, .shim = "csum-probe,splice-copy,pipe-small"},
	 small_pipes},
	{"CorkedPrefixRefused",
	 {.sandbox = own_net,
	  .faults = {rule(nr_sendto, 3, msg_more, eperm)},
	  .shim = "csum-probe"},
	 prefix_refused},
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const splice_run &row, std::ostream *os)
{
	*os << row.title;
}

class SpliceCsumCheck : public testing::TestWithParam<splice_run> {};

// Every result in family, mode, case order; each verdict as predicted, or,
// where the kernel decides, a missing datagram exactly when the kernel
// counted one checksum error for it. The output is then the one those
// verdicts make, byte for byte.
TEST_P(SpliceCsumCheck, VerdictsMatchTheKernel)
{
	const splice_run &row = GetParam();
	run_result r = net_run_program("splice_csum_check", row.how);
	if (r.exit_code == sandbox_unavailable)
		GTEST_SKIP() << "no network namespace here: " << r.err;
	parsed_run run = parse(r.out);
	ASSERT_TRUE(run.probes_complete) << r.out;
	ASSERT_EQ(54u, run.results.size()) << r.out;

	std::string expected = "TAP version 13\n1..54\n";
	unsigned n = 0, pass = 0, fail = 0, skip = 0;
	std::string failing;
	for (const auto &f : families) {
		for (const char *mode : modes) {
			for (const auto &c : cases) {
				const observed &o = run.results[n++];
				const std::string name = std::string(f.name) + " " + mode + " " +
							 c.name;
				const long long &dropped = f.ipv6_receiver ? o.udp6 : o.udp;
				const long long &other = f.ipv6_receiver ? o.udp : o.udp6;
				prediction p = row.predict(f, c);
				std::string num = std::to_string(n);

				EXPECT_EQ(name, o.name);
				EXPECT_EQ(0, other) << name;
				if (p.kind == prediction::KERNEL) {
					// The kernel's own account decides.
					p.kind = dropped ? prediction::FAIL : prediction::PASS;
					p.note = missing_note;
				}
				if (p.kind == prediction::FAIL && p.note == missing_note) {
					EXPECT_EQ(1, dropped) << name << ": reported missing";
					failing += "  " + name + "\n";
				} else {
					EXPECT_EQ(0, dropped) << name << ": " << o.kind;
				}
				switch (p.kind) {
				case prediction::PASS:
					expected += "ok " + num + " " + name + "\n";
					pass++;
					break;
				case prediction::FAIL:
					expected += p.note + "not ok " + num + " " + name + "\n";
					fail++;
					break;
				default:
					expected += p.note + "ok " + num + " # SKIP " + name +
						    ": " + p.reason + "\n";
					skip++;
					break;
				}
			}
		}
	}
	if (skip)
		expected += "# " + std::to_string(skip) +
			    " skipped test(s) detected. Consider enabling relevant "
			    "config options to improve coverage.\n";
	expected += "# Totals: pass:" + std::to_string(pass) + " fail:" + std::to_string(fail) +
		    " xfail:0 xpass:0 skip:" + std::to_string(skip) + " error:0\n";

	EXPECT_EQ(expected, run.out);
	EXPECT_EQ("", r.err);
	EXPECT_EQ(pass == 0 && fail == 0 ? 4 : fail ? 1 : 0, r.exit_code);
	if (!failing.empty())
		RecordProperty("missing_datagrams", failing);
	if (!failing.empty())
		printf("datagrams this kernel dropped for bad checksums:\n%s", failing.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kernel, SpliceCsumCheck, testing::ValuesIn(splice_runs),
			 [](const auto &info) { return std::string(info.param.title); });

} // namespace
