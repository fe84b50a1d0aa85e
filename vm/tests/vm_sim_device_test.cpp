// vm-run --sim-device: a device of the simulated platform assigned to the
// guest by QEMU's vfio-pci, driven there through the guest kernel's VFIO,
// type1 and the emulated Intel IOMMU. The guest's verdicts are judged by
// the simulator's own run of the same program (the same model without a
// real kernel in between) and by what the guest's kernel answers when
// asked directly (guest-probe); the device by the sysfs the simulator
// gives it on the host.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

constexpr int usage_status = 2;
constexpr int noboot_status = 125;
constexpr int guest_timeout_s = 1200;

// Where vm-run puts the N-th simulated device: on the host (only QEMU sees
// it) and in the guest, behind its root port at 00:18.0, the first bus
// after the host bridge's when no igb controller comes before it.
constexpr const char *first_host_bdf = "0000:00:10.0";
constexpr const char *first_guest_bdf = "0000:01:00.0";

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

bool contains(const std::string &text, const std::string &what)
{
	return text.find(what) != std::string::npos;
}

// Test name to verdict: "ok", "not ok" or "skip".
std::map<std::string, std::string> verdicts(const std::string &tap)
{
	static const std::regex line(R"(^(not ok|ok) [0-9]+ (\S+)( # (SKIP)\b.*)?$)");
	std::map<std::string, std::string> v;
	std::smatch m;
	for (const auto &l : split_lines(tap))
		if (std::regex_match(l, m, line))
			v[m[2]] = m[4].matched ? "skip" : m[1].str();
	return v;
}

std::string_view variant(const std::string &test)
{
	return std::string_view(test).substr(test.find('.') + 1);
}

bool container_mode(const std::string &test)
{
	return variant(test).rfind("vfio_type1_iommu", 0) == 0 ||
	       variant(test).rfind("vfio_type1v2_iommu", 0) == 0;
}

// A test of an iommufd-based mode; the others run in a container mode (a
// program of one mode runs in the guest's, as in the simulator's run).
bool iommufd_mode(const std::string &test)
{
	return variant(test).rfind("iommufd", 0) == 0;
}

struct guest_result {
	int exit_code;
	std::string out, err; // the command's streams, the facts taken out
	std::map<std::string, std::string> facts;
	bool ran;
};

std::string fact(const guest_result &g, const std::string &name)
{
	auto it = g.facts.find(name);
	return it == g.facts.end() ? "?" : it->second;
}

// Runs a script in a guest given the simulated devices; before it, the
// guest reports its facts (guest-probe's, the first device's sysfs) on
// standard error as "#fact NAME=VALUE".
guest_result run_in_guest(std::vector<std::string> vm_opts, const std::string &script)
{
	std::vector<std::string> argv = {plex_bin("vm-run")};
	argv.insert(argv.end(), vm_opts.begin(), vm_opts.end());
	std::string body =
		"d=/sys/bus/pci/devices/$VFIO_SELFTESTS_BDF\n"
		"{ " +
		plex_bin("guest-probe") +
		" $VFIO_SELFTESTS_BDF\n"
		"echo bdf=$VFIO_SELFTESTS_BDF\n"
		"echo bdfs=$VM_BDFS\n"
		"echo sim_bdfs=$VM_SIM_BDFS\n"
		"echo id=$(cat $d/vendor):$(cat $d/device)\n"
		"echo driver=$(basename $(readlink $d/driver))\n"
		"echo group_node=$(test -c /dev/vfio/$(basename $(readlink $d/iommu_group)) && echo yes)\n"
		"echo sriov=$(test -e $d/sriov_totalvfs && echo yes || echo no)\n"
		"echo movdir64b=$(grep -c -w movdir64b /proc/cpuinfo)\n"
		"} | sed 's/^/#fact /' >&2\n"
		"cd " PLEX_BIN "\n" +
		script +
		"\n"
		"rc=$?\n"
		"echo \"#fact dmar_faults=$(dmesg | grep -c 'DMAR: \\[DMA')\" >&2\n"
		"exit $rc\n";
	argv.insert(argv.end(), {"--", "sh", "-c", body});
	run_options opt;
	opt.timeout_s = guest_timeout_s;
	opt.env.push_back("PLEX_VM_QUIET=1");
	opt.unset.push_back("PLEX_TAP_LEVEL");
	auto r = run_program(argv, opt);
	guest_result g {r.exit_code, r.out, "", {}, false};
	for (const auto &line : split_lines(r.err)) {
		if (line.rfind("#fact ", 0) == 0) {
			auto eq = line.find('=');
			g.facts[line.substr(6, eq - 6)] = line.substr(eq + 1);
		} else {
			g.err += line + "\n";
		}
	}
	g.ran = g.facts.count("dmar_faults") != 0;
	EXPECT_TRUE(g.ran) << "the guest did not run the command (vm-run exited " << r.exit_code
			   << "):\n"
			   << r.err;
	return g;
}

// The simulator's own sysfs of a device of the kind, and its verdicts of
// a program in the container modes (a program of one mode in the one the
// guest's init picks): what the guest must show through QEMU.
std::string simulated_id(const std::string &kind)
{
	auto r = run_program(
		{plex_bin("vfio-sim"), "--device", std::string("0000:00:04.0=") + kind, "--", "sh",
		 "-c",
		 "d=/sys/bus/pci/devices/0000:00:04.0; echo $(cat $d/vendor):$(cat $d/device)"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	return r.out.substr(0, r.out.find('\n'));
}

std::map<std::string, std::string> simulated_verdicts(const std::string &kind,
						      const std::string &program)
{
	run_options opt;
	opt.timeout_s = 600;
	opt.unset.push_back("PLEX_TAP_LEVEL");
	opt.env.push_back("VFIO_SELFTESTS_IOMMU_MODE=vfio_type1v2_iommu");
	auto r = run_program({plex_bin("vfio-sim"), "--device", std::string("0000:00:04.0=") + kind,
			      "--", plex_bin(program), "0000:00:04.0"},
			     opt);
	std::map<std::string, std::string> v;
	for (const auto &[test, verdict] : verdicts(r.out))
		if (!iommufd_mode(test))
			v[test] = verdict;
	EXPECT_FALSE(v.empty()) << r.out << r.err;
	return v;
}

// The devices as the guest sees them: at their stable addresses, the only
// ones (no igb controller unless asked for); the first on vfio-pci with its
// group node, with the identity the simulator gives it.
void expect_assigned(const guest_result &g, const std::string &kind, const std::string &bdfs)
{
	EXPECT_EQ(first_guest_bdf, fact(g, "bdf"));
	EXPECT_EQ(bdfs, fact(g, "bdfs"));
	EXPECT_EQ(bdfs, fact(g, "sim_bdfs"));
	EXPECT_EQ("vfio-pci", fact(g, "driver"));
	EXPECT_EQ("yes", fact(g, "group_node"));
	EXPECT_EQ(simulated_id(kind), fact(g, "id")) << kind;
}

// In every mode the guest's kernel offers, the verdict the simulator gives;
// in the others (iommufd ones without /dev/iommu) not ok.
void expect_as_simulated(const guest_result &g, const std::map<std::string, std::string> &simulated,
			 size_t tests)
{
	auto v = verdicts(g.out);
	EXPECT_EQ(tests, v.size()) << g.out;
	bool iommufd = fact(g, "iommufd") == "yes";
	for (const auto &[test, verdict] : v) {
		if (!iommufd_mode(test)) {
			auto it = simulated.find(test);
			ASSERT_NE(simulated.end(), it)
				<< test << " is not among the simulator's tests";
			EXPECT_EQ(it->second, verdict) << test;
		} else if (!iommufd) {
			EXPECT_EQ("not ok", verdict) << test;
		}
	}
}

// dma_engine_check's copies, faults and storms on the simulated I/OAT and
// Falcon through the guest's kernel. Its fault tests copy from and to an
// IOVA the guest never mapped: the guest's IOMMU mappings are QEMU's
// (caching mode) in the host's, the simulated one, which refuses the DMA
// and says so; vm-run passes those lines on as the host's, where a real
// machine's host kernel would log its DMAR fault. The guest's own log
// shows none, as with a device assigned on hardware.
struct engine_case {
	const char *kind;
	const char *fault_line; // the model's line for each refused DMA
};

TEST(SimDevice, DmaEngineCheckCopiesOnTheSimulatedEnginesThroughTheGuestsVfio)
{
	const engine_case cases[] = {
		{"ioat", ": ioat: DMA read fault at IOVA 0x"},
		{"nv_falcon", ": nv_falcon: DMA read at IOVA 0x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.kind);
		auto simulated = simulated_verdicts(c.kind, "dma_engine_check");
		// The command is a script: it gets dma_engine_check's memory
		// only when asked for.
		auto g = run_in_guest({"--mem", "3072", "--thp", "--sim-device", c.kind},
				      "./dma_engine_check");
		if (!g.ran)
			continue;
		expect_assigned(g, c.kind, first_guest_bdf);
		expect_as_simulated(g, simulated, 35);
		// Both container modes' fault tests reached the host's IOMMU.
		std::string host = std::string("vm-run: host: vfio-sim: ") + first_host_bdf +
				   c.fault_line;
		EXPECT_LE(2u, count(g.err, host)) << g.err;
		EXPECT_EQ("0", fact(g, "dmar_faults"));
		EXPECT_EQ(fact(g, "iommufd") == "yes" ? 0 : 1, g.exit_code);
	}
}

// The VFIO programs that need no engine, on plain devices: each mode the
// guest offers as on the simulator, the wrapping map as the guest's kernel
// answers it, and what QEMU's vfio-pci does not pass on (SR-IOV, so the
// guest's device has no VFs to make) shown as the guest shows it.
TEST(SimDevice, TheVfioProgramsRunOnPlainDevicesThroughTheGuestsVfio)
{
	auto region = simulated_verdicts("plain", "device_region_check");
	auto bar = simulated_verdicts("plain", "bar_dma_map_check");
	auto g = run_in_guest(
		{"--sim-device", "plain", "--sim-device", "plain"},
		"for p in device_region_check bar_dma_map_check iova_map_check ioas_bind_check vf_token_check; do\n"
		"	./$p >/tmp/$p.out; echo \"#fact rc_$p=$?\" >&2\n"
		"done\n"
		"./parallel_open_timing $VM_BDFS >/tmp/parallel_open_timing.out\n"
		"cat /tmp/*.out");
	if (!g.ran)
		return;
	expect_assigned(g, "plain", "0000:01:00.0 0000:02:00.0");
	auto v = verdicts(g.out);
	bool iommufd = fact(g, "iommufd") == "yes";
	std::string overflow = fact(g, "overflow");
	size_t seen = 0;
	for (const auto &[test, verdict] : v) {
		std::string want;
		if (auto it = region.find(test); it != region.end())
			want = it->second;
		else if (auto it = bar.find(test); it != bar.end())
			want = it->second;
		else if (contains(test, "vfio_cdev."))
			want = fact(g, "cdev") == "yes" ? "ok" : "not ok";
		else if (!container_mode(test))
			want = iommufd ? verdict : "not ok";
		else if (contains(test, ".overflow"))
			want = overflow == "EOVERFLOW,EOVERFLOW" ? "ok" : "not ok";
		else if (contains(test, "hugetlb"))
			want = "skip"; // no pool in this guest
		else
			want = "ok";
		EXPECT_EQ(want, verdict) << test;
		seen++;
	}
	// device_region_check's 5, bar_dma_map_check's 15, iova_map_check's
	// 30, ioas_bind_check's 6, parallel_open_timing's 5.
	EXPECT_EQ(61u, seen) << g.out;
	EXPECT_EQ("0", fact(g, "rc_device_region_check"));
	EXPECT_TRUE(contains(
		g.out,
		"Testing parallel initialization of 2 devices:\n    0000:01:00.0\n    0000:02:00.0\n"))
		<< g.out;
	EXPECT_EQ("no", fact(g, "sriov"));
	EXPECT_TRUE(
		contains(g.out, std::string("1..0 # SKIP SR-IOV may not be supported by the PF: ") +
					first_guest_bdf + "\n"))
		<< g.out;
	// What vm-run's refusal of DSA stands on: the guest's processor.
	EXPECT_EQ("0", fact(g, "movdir64b"));
}

// A stand-in for QEMU that only notes it was started, to show what is
// refused before QEMU starts.
class Refusals : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/plex-sim-device-test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		std::string qemu = dir + "/qemu-system-x86_64";
		FILE *f = fopen(qemu.c_str(), "w");
		ASSERT_NE(nullptr, f);
		fprintf(f, "#!/bin/sh\ntouch %s/started\nexit 1\n", dir.c_str());
		fclose(f);
		chmod(qemu.c_str(), 0755);
	}
	void TearDown() override
	{
		for (const char *f : {"/qemu-system-x86_64", "/started"})
			unlink((dir + f).c_str());
		rmdir(dir.c_str());
	}

	run_result run(std::vector<std::string> args, std::vector<std::string> env = {})
	{
		run_options opt;
		opt.timeout_s = guest_timeout_s;
		opt.env = {"PATH=" + dir + ":" + getenv("PATH")};
		opt.env.insert(opt.env.end(), env.begin(), env.end());
		args.insert(args.begin(), plex_bin("vm-run"));
		return run_program(args, opt);
	}
	bool qemu_started() const { return access((dir + "/started").c_str(), F_OK) == 0; }

	std::string dir;
};

struct refusal_case {
	std::vector<std::string> args;
	std::vector<std::string> env;
	std::string line; // on standard error, whole
};

TEST_F(Refusals, AKindOrOptionVfioSimRefusesOrTheGuestCannotDriveEndsBeforeQemu)
{
	const std::string no_movdir64b =
		"vm-run: --sim-device dsa: the guest's processor has no MOVDIR64B, which DSA's "
		"descriptors are submitted with (QEMU's TCG never offers it; KVM on a processor with "
		"movdir64b would)\n";
	const refusal_case cases[] = {
		{{"--sim-device", "bogus", "--", "true"},
		 {},
		 "vfio-sim: --device 0000:00:10.0=bogus: unknown device kind \"bogus\"\n"},
		{{"--sim-device", "plain", "--sim-device", "ioat,zz=1", "--", "true"},
		 {},
		 "vfio-sim: --device 0000:00:11.0=ioat,zz=1: bad option \"zz=1\" for ioat\n"},
		{{"--", "true"},
		 {"PLEX_VM_SIM_DEVICES=plain bogus"},
		 "vfio-sim: --device 0000:00:11.0=bogus: unknown device kind \"bogus\"\n"},
		{{"--sim-device", "dsa", "--", "true"}, {"PLEX_VM_NO_KVM=1"}, no_movdir64b},
		{{"--sim-device", "dsa,wq_size=16", "--", "true"},
		 {"PLEX_VM_NO_KVM=1"},
		 "vm-run: --sim-device dsa,wq_size=16: the guest's processor has no MOVDIR64B, which DSA's "
		 "descriptors are submitted with (QEMU's TCG never offers it; KVM on a processor with "
		 "movdir64b would)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		auto r = run(c.args, c.env);
		EXPECT_EQ(usage_status, r.exit_code) << r.err;
		EXPECT_TRUE(contains(r.err, c.line)) << r.err;
		EXPECT_FALSE(qemu_started());
	}
	auto r = run({"--sim-device", "--", "true"});
	EXPECT_EQ(usage_status, r.exit_code);
	EXPECT_TRUE(contains(r.err, "vm-run: --sim-device needs KIND[,OPTION=VALUE...]\n"))
		<< r.err;
	EXPECT_FALSE(qemu_started());
}

// plex-run --vm hands vm-run its devices through the environment.
TEST_F(Refusals, PlexRunInAGuestTakesTheSimulatedDevicesFromTheEnvironment)
{
	run_options opt;
	opt.timeout_s = 120;
	opt.env = {"PATH=" + dir + ":" + getenv("PATH"), "PLEX_VM_SIM_DEVICES=bogus"};
	auto r = run_program({plex_bin("plex-run"), "--vm"}, opt);
	EXPECT_EQ(usage_status, r.exit_code) << r.err;
	EXPECT_TRUE(
		contains(r.err,
			 "vfio-sim: --device 0000:00:10.0=bogus: unknown device kind \"bogus\"\n"))
		<< r.err;
	EXPECT_FALSE(qemu_started());
}

// Two devices of one IOMMU group behind two root ports would share one
// address space in the guest's IOMMU, which QEMU refuses at realize: its
// own lines and 125, at once (a second boot would fail the same).
TEST(SimDevice, ADeviceQemuCannotRealizeEndsWithQemusLines)
{
	run_options opt;
	opt.timeout_s = guest_timeout_s;
	auto r = run_program({plex_bin("vm-run"), "--sim-device", "plain,iommu_group=40",
			      "--sim-device", "plain,iommu_group=40", "--", "true"},
			     opt);
	EXPECT_EQ(noboot_status, r.exit_code) << r.err;
	EXPECT_TRUE(contains(
		r.err,
		"vm-run: QEMU ended abnormally (exit status 1)\n"
		"qemu: qemu-system-x86_64: -device vfio-pci,host=0000:00:11.0,bus=simrp1,rombar=0: "
		"vfio 0000:00:11.0: group 40 used in multiple address spaces\n"))
		<< r.err;
	EXPECT_FALSE(contains(r.err, "once more")) << r.err;
}

} // namespace
