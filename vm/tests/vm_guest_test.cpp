// The suite's programs inside the guest: a second kernel (6.12) with a real
// VFIO stack, an emulated Intel IOMMU and QEMU's 82576. Each verdict is
// judged by what the guest's kernel answers when asked directly
// (guest-probe), never by "everything passes": where the guest lacks
// iommufd the iommufd-based modes must fail with the library's report, and
// the day a guest kernel offers it the same tests expect them to pass.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

constexpr int guest_timeout_s = 1200;

struct guest_result {
	int exit_code;
	std::string out, err; // the command's streams, the probe's lines taken out
	std::map<std::string, std::string> probe;
	bool ran; // the command ran to its end: the probe's facts came back
};

// A fact the guest reported, or "?" when it reported none (a guest that
// ended early): the checks on it then fail with the guest's own account.
std::string fact(const guest_result &g, const std::string &name)
{
	auto it = g.probe.find(name);
	return it == g.probe.end() ? "?" : it->second;
}

// Runs a shell script in a guest after guest-probe has looked at the first
// controller; the probe's facts travel back on standard error.
guest_result run_in_guest(std::vector<std::string> vm_opts, const std::string &script)
{
	std::vector<std::string> argv = {plex_bin("vm-run")};
	argv.insert(argv.end(), vm_opts.begin(), vm_opts.end());
	std::string body = "probe=$(" + plex_bin("guest-probe") +
			   " $VFIO_SELFTESTS_BDF)\n"
			   "cd " PLEX_BIN "\n" +
			   script +
			   "\n"
			   "rc=$?\n"
			   "echo \"$probe\" | sed 's/^/#probe /' >&2\n"
			   "exit $rc\n";
	argv.insert(argv.end(), {"--", "sh", "-c", body});
	run_options opt;
	opt.timeout_s = guest_timeout_s;
	opt.env.push_back("PLEX_VM_QUIET=1");
	opt.unset.push_back("PLEX_TAP_LEVEL");
	auto r = run_program(argv, opt);

	guest_result g {r.exit_code, r.out, "", {}, false};
	for (const auto &line : split_lines(r.err)) {
		if (line.rfind("#probe ", 0) == 0) {
			auto eq = line.find('=');
			g.probe[line.substr(7, eq - 7)] = line.substr(eq + 1);
		} else {
			g.err += line + "\n";
		}
	}
	g.ran = g.probe.count("iommufd") != 0;
	EXPECT_TRUE(g.ran) << "the guest did not run the command (vm-run exited " << r.exit_code
			   << "):\n"
			   << r.err;
	return g;
}

// Test name to verdict: "ok", "not ok", "skip" or "xfail".
std::map<std::string, std::string> verdicts(const std::string &tap)
{
	static const std::regex line(R"(^(not ok|ok) [0-9]+ (\S+)( # (SKIP|XFAIL)\b.*)?$)");
	std::map<std::string, std::string> v;
	std::smatch m;
	for (const auto &l : split_lines(tap))
		if (std::regex_match(l, m, line))
			v[m[2]] = m[4].matched ? (m[4] == "SKIP" ? "skip" : "xfail") : m[1].str();
	return v;
}

// The IOMMU mode a test runs in, from its variant's name.
std::string mode_of(const std::string &test)
{
	auto dot = test.find('.');
	std::string_view variant = std::string_view(test).substr(dot + 1);
	for (const char *mode : {"vfio_type1v2_iommu", "vfio_type1_iommu", "iommufd_compat_type1v2",
				 "iommufd_compat_type1", "iommufd"})
		if (variant.rfind(mode, 0) == 0)
			return mode;
	return "";
}

bool container_mode(const std::string &mode)
{
	return mode == "vfio_type1_iommu" || mode == "vfio_type1v2_iommu";
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

const std::string no_iommufd_compat = "  Expression: iommu->container_fd >= 0\n"
				      "  Observed: 0xffffffffffffffff >= 0\n"
				      "  [errno: 2 - No such file or directory]\n"
				      "  open(/dev/iommu) failed\n";
const std::string no_iommufd_native = "  Expression: iommu->iommufd > 0\n"
				      "  Observed: 0xffffffffffffffff > 0\n"
				      "  [errno: 2 - No such file or directory]\n";

// Checks the verdict of every test of a program that runs in all five
// modes: ok in the container modes (or as `special` says), and in the
// iommufd-based ones ok only where the guest has iommufd, else not ok with
// one library report per test. Returns the number of tests seen.
template <typename Special> size_t expect_mode_verdicts(const guest_result &g, Special special)
{
	auto v = verdicts(g.out);
	bool iommufd = fact(g, "iommufd") == "yes";
	size_t compat = 0, native = 0;
	for (const auto &[test, verdict] : v) {
		std::string mode = mode_of(test);
		std::string want = special(test);
		if (want.empty())
			want = container_mode(mode) || iommufd ? "ok" : "not ok";
		EXPECT_EQ(want, verdict) << test;
		if (!container_mode(mode) && !iommufd)
			(mode == "iommufd" ? native : compat)++;
	}
	EXPECT_EQ(compat, count(g.err, no_iommufd_compat)) << g.err;
	EXPECT_EQ(native, count(g.err, no_iommufd_native)) << g.err;
	return v.size();
}

size_t expect_mode_verdicts(const guest_result &g)
{
	return expect_mode_verdicts(g, [](const std::string &) { return std::string(); });
}

TEST(GuestVfio, IovaMapCheckMapsEveryKindOfMemoryInTheContainerModes)
{
	// One 1 GiB and a few 2 MiB pages so that no huge-page variant skips.
	auto g = run_in_guest({"--hugepages", "2M:4,1G:1"}, "./iova_map_check");
	if (!g.ran)
		return;
	ASSERT_EQ("no", fact(g, "cdev") == "yes" ? "yes" : "no") << "unexpected guest";
	// A range that wraps past 2^64 is refused with EOVERFLOW only by
	// kernels that check for the wrap before the range's size; 6.12
	// answers EINVAL, and the program must say so.
	std::string overflow = fact(g, "overflow");
	auto n = expect_mode_verdicts(g, [&](const std::string &test) -> std::string {
		if (test.find(".overflow") == std::string::npos || !container_mode(mode_of(test)))
			return "";
		return overflow == "EOVERFLOW,EOVERFLOW" ? "ok" : "not ok";
	});
	EXPECT_EQ(30u, n) << g.out;
	if (overflow.rfind("EINVAL,", 0) == 0) {
		EXPECT_EQ(
			2u,
			count(g.err,
			      "Expected -EOVERFLOW (-75) == __iommu_map(self->iommu, region) (-22)\n"))
			<< g.err;
	}
	EXPECT_EQ(0u, count(g.out, "# SKIP")) << g.out;
	// The 1 GiB buffer really was mapped in both container modes.
	EXPECT_EQ(2u, count(g.out, "(size 0x40000000) at IOVA")) << g.out;
	EXPECT_EQ(1, g.exit_code);
}

TEST(GuestVfio, BarDmaMapCheckMapsTheBarInTheContainerModes)
{
	auto g = run_in_guest({}, "./bar_dma_map_check");
	if (!g.ran)
		return;
	EXPECT_EQ(15u, expect_mode_verdicts(g)) << g.out;
	EXPECT_EQ(fact(g, "iommufd") == "yes" ? 0 : 1, g.exit_code);
}

TEST(GuestVfio, VfTokenCheckFollowsTheTokenRulesAndRemovesItsVf)
{
	auto g = run_in_guest(
		{},
		"./vf_token_check\n"
		"rc=$?\n"
		"echo \"#probe numvfs_after=$(cat /sys/bus/pci/devices/$VFIO_SELFTESTS_BDF/sriov_numvfs)\" >&2\n"
		"(exit $rc)");
	if (!g.ran)
		return;
	EXPECT_EQ(45u, expect_mode_verdicts(g)) << g.out;
	EXPECT_NE(std::string::npos, g.out.find("Created 1 VF (")) << g.out;
	EXPECT_EQ("0", fact(g, "numvfs_after")) << "the VF outlived the program";
}

TEST(GuestVfio, ParallelOpenTimingOpensTwoControllersAtOnce)
{
	auto g = run_in_guest({"--igb", "2"}, "./parallel_open_timing $VM_BDFS");
	if (!g.ran)
		return;
	EXPECT_EQ(5u, expect_mode_verdicts(g)) << g.out;
	std::istringstream out(g.out);
	std::string l1, l2, l3;
	std::getline(out, l1);
	std::getline(out, l2);
	std::getline(out, l3);
	EXPECT_EQ("Testing parallel initialization of 2 devices:", l1);
	EXPECT_TRUE(std::regex_match(l2, std::regex("    0000:[0-9a-f]{2}:00\\.0"))) << l2;
	EXPECT_TRUE(std::regex_match(l3, std::regex("    0000:[0-9a-f]{2}:00\\.0"))) << l3;
	EXPECT_NE(l2, l3);
	// One timing block per test that opened both devices.
	size_t opened = 0;
	for (const auto &[test, verdict] : verdicts(g.out))
		opened += verdict == "ok";
	EXPECT_EQ(opened, count(g.out, "\nWall time: ")) << g.out;
	EXPECT_EQ(opened, count(g.out, "\nAvg init time (per device): ")) << g.out;
}

// Without iommufd the device has no cdev node although sysfs lists its
// vfio-dev entry, so every test ends in setup at the open; with a cdev
// all six must pass.
TEST(GuestVfio, IoasBindCheckNeedsTheCdevTheGuestLacks)
{
	auto g = run_in_guest({}, "./ioas_bind_check");
	if (!g.ran)
		return;
	auto v = verdicts(g.out);
	EXPECT_EQ(6u, v.size()) << g.out;
	bool cdev = fact(g, "cdev") == "yes";
	for (const auto &[test, verdict] : v)
		EXPECT_EQ(cdev ? "ok" : "not ok", verdict) << test;
	EXPECT_TRUE(
		std::regex_search(g.out,
				  std::regex("^Using cdev device /dev/vfio/devices/vfio[0-9]+\n")))
		<< g.out;
	if (!cdev) {
		EXPECT_EQ(
			6u,
			count(g.err,
			      ":Expected 0 (0) <= (self->cdev_fd = open(cdev_path, O_RDWR, 0)) (-1)\n"))
			<< g.err;
		EXPECT_EQ(1, g.exit_code);
	}
}

// device_region_check and dma_engine_check open their device in the
// library's default mode, iommufd, unless told another mode; a guest
// without iommufd can only run them in a container mode.
const std::string container_default = "VFIO_SELFTESTS_IOMMU_MODE=vfio_type1v2_iommu";


TEST(GuestVfio, DeviceRegionCheckOnTheGuestsController)
{
	// What the device offers, read from the guest's sysfs: MSI and
	// MSI-X capabilities in config space and a reset method.
	auto g = run_in_guest({"--env", container_default},
			      "d=/sys/bus/pci/devices/$VFIO_SELFTESTS_BDF\n"
			      "echo \"#probe reset_method=$(cat $d/reset_method)\" >&2\n"
			      "./device_region_check");
	if (!g.ran)
		return;
	auto v = verdicts(g.out);
	ASSERT_EQ(5u, v.size()) << g.out;
	if (fact(g, "iommufd") == "no" && count(g.err, no_iommufd_native) == 5) {
		// The mode setting is not honoured: every test ends in setup.
		for (const auto &[test, verdict] : v)
			EXPECT_EQ("not ok", verdict) << test;
		EXPECT_EQ(5u, count(g.err, no_iommufd_native)) << g.err;
		EXPECT_EQ(1, g.exit_code);
		return;
	}
	// QEMU's 82576 has one MSI vector, ten MSI-X vectors and a
	// function-level reset, so nothing may skip.
	EXPECT_NE("", fact(g, "reset_method"));
	for (const auto &[test, verdict] : v)
		EXPECT_EQ("ok", verdict) << test << "\n" << g.err;
	EXPECT_NE(std::string::npos, g.out.find("Vendor: 8086, Device: 10c9\n")) << g.out;
	EXPECT_NE(std::string::npos, g.out.find("MSI: enabled 1 interrupts\n")) << g.out;
	EXPECT_NE(std::string::npos, g.out.find("MSI-x: enabled 10 interrupts\n")) << g.out;
	EXPECT_EQ(0, g.exit_code);
}

// The igb driver copies through MAC loopback on QEMU's 82576. Its gigabyte
// of shared test memory comes in huge pages (--thp): faulted in and pinned
// 4 KiB at a time under TCG, the first test's setup outlasts its timeout.
TEST(GuestVfio, DmaEngineCheckCopiesThroughTheControllerInTheContainerModes)
{
	auto g = run_in_guest({"--mem", "3072", "--thp", "--env", container_default},
			      "./dma_engine_check");
	if (!g.ran)
		return;
	if (fact(g, "iommufd") == "no" && g.out.empty()) {
		// The driver probe in main opened the device in iommufd mode.
		EXPECT_EQ("", g.out);
		EXPECT_EQ(1u, count(g.err, no_iommufd_native)) << g.err;
		EXPECT_EQ(1, g.exit_code);
		return;
	}
	EXPECT_EQ(35u, expect_mode_verdicts(g)) << g.out << g.err;
}

} // namespace

namespace {

// The rest of the suite on the guest's kernel: each program must run to
// its end there and report consistently (a plan, as many results as it
// announced, and the exit status its results call for). Which verdicts
// differ from this machine's kernel is shown by vm/verdicts.
TEST(GuestPrograms, EveryOtherProgramRunsToItsEndOnTheSecondKernel)
{
	const std::vector<std::string> programs = {"peek_cursor_check",    "inq_cmsg_check",
						   "reset_on_close_check", "splice_csum_check",
						   "huge_map_check",       "huge_remap_check",
						   "huge_sysv_check",      "procfs_ns_option_check",
						   "tmpfile_owner_check",  "write_hint_check",
						   "sb_stat_check",        "ruleset_trace"};
	char dir_template[] = PLEX_BIN "/../vm-guest-programs.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir_template));
	std::string dir = dir_template;
	std::string script;
	for (const auto &p : programs)
		script += "(cd " + dir + " && " PLEX_BIN "/" + p + " >" + p + ".out 2>" + p +
			  ".err; echo $? >" + p + ".rc)\n";
	auto g = run_in_guest({"--mem", "2048"}, script + "true");
	EXPECT_EQ(0, g.exit_code) << g.err;

	static const std::regex plan(R"(^1\.\.([0-9]+)( # SKIP.*)?$)");
	for (const auto &p : programs) {
		auto slurp = [&](const char *ext) {
			std::ifstream in(dir + "/" + p + ext);
			std::stringstream s;
			s << in.rdbuf();
			return s.str();
		};
		std::string out = slurp(".out"), rc_text = slurp(".rc");
		ASSERT_FALSE(rc_text.empty()) << p << " did not finish";
		int rc = std::stoi(rc_text);
		size_t planned = 0, results = 0, failed = 0, passed = 0;
		bool have_plan = false;
		for (const auto &line : split_lines(out)) {
			std::smatch m;
			if (std::regex_match(line, m, plan)) {
				planned = std::stoul(m[1]);
				have_plan = true;
			} else if (line.rfind("ok ", 0) == 0) {
				results++;
				passed += line.find(" # SKIP") == std::string::npos;
			} else if (line.rfind("not ok ", 0) == 0) {
				results++;
				failed++;
			}
		}
		EXPECT_TRUE(have_plan) << p << ":\n" << out;
		EXPECT_EQ(planned, results) << p << ":\n" << out;
		if (failed)
			EXPECT_EQ(1, rc) << p;
		else if (passed)
			EXPECT_EQ(0, rc) << p;
		else
			EXPECT_TRUE(rc == 0 || rc == 4) << p << " exited " << rc;
		for (const char *ext : {".out", ".err", ".rc"})
			unlink((dir + "/" + p + ext).c_str());
	}
	rmdir(dir.c_str());
}

} // namespace
