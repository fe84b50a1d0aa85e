// vm-run against the guests it boots: what a command prints and returns
// must come back unchanged, the guest must be the 6.12 kernel with its
// controllers on vfio-pci, and failures of the guest itself must be told
// apart from the command's own statuses.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

constexpr int timeout_status = 124;
constexpr int noboot_status = 125;

// The first guest of a fresh machine installs QEMU and unpacks a kernel.
constexpr int guest_timeout_s = 900;

run_result vm_run_as(const std::string &vm_run, std::vector<std::string> args, run_options opt = {})
{
	args.insert(args.begin(), vm_run);
	opt.timeout_s = guest_timeout_s;
	opt.env.push_back("PLEX_VM_QUIET=1");
	return run_program(args, opt);
}

run_result vm_run(std::vector<std::string> args, run_options opt = {})
{
	return vm_run_as(plex_bin("vm-run"), std::move(args), std::move(opt));
}

std::string build_dir()
{
	std::string bin = PLEX_BIN;
	return bin.substr(0, bin.rfind('/'));
}

TEST(VmRun, GivesBackTheCommandsStreamsArgumentsAndStatus)
{
	auto r = vm_run({"--", "sh", "-c", "printf '<%s>' \"$@\"; echo; echo to-err >&2; exit 42",
			 "sh", "a b", "it's", "$HOME", "", "*"});
	EXPECT_EQ(42, r.exit_code) << r.err;
	EXPECT_EQ("<a b><it's><$HOME><><*>\n", r.out);
	EXPECT_EQ("to-err\n", r.err);
}

TEST(VmRun, ReportsACommandKilledBySignalAsTheShellDoes)
{
	auto r = vm_run({"--", "sh", "-c", "kill -KILL $$"});
	EXPECT_EQ(128 + 9, r.exit_code) << r.err;
}

TEST(VmRun, RunsTheGuestKernelInTheCallersDirectory)
{
	utsname host;
	ASSERT_EQ(0, uname(&host));
	auto r = vm_run({"--env", "PLEX_GIVEN=given value", "--env", "OTHER_PASSED", "--", "sh",
			 "-c",
			 "uname -r; pwd; test -x \"$0\" && echo sees-build-tree;"
			 " for v; do eval \"echo $v=\\${$v-unset}\"; done",
			 plex_bin("vm-run"), "PLEX_GIVEN", "OTHER_PASSED", "OTHER_SETTING",
			 "PLEX_SETTING", "VF_TOKEN_CHECK_PF_TOKEN", "VFIO_SELFTESTS_IOMMU_MODE",
			 "PLEX_VM_QUIET", "VFIO_SELFTESTS_BDF"},
			{.env = {"OTHER_PASSED=passed", "OTHER_SETTING=x",
				 "PLEX_SETTING=it's $HOME", "VF_TOKEN_CHECK_PF_TOKEN=abc",
				 "VFIO_SELFTESTS_BDF=0000:00:02.0"},
			 .unset = {"VFIO_SELFTESTS_IOMMU_MODE"},
			 .cwd = build_dir()});
	ASSERT_EQ(0, r.exit_code) << r.err;
	auto lines = split_lines(r.out);
	ASSERT_EQ(11u, lines.size()) << r.out;
	EXPECT_EQ(0u, lines[0].rfind("6.12.", 0)) << lines[0];
	EXPECT_NE(host.release, lines[0]) << "the command ran on the host's kernel";
	EXPECT_EQ(build_dir(), lines[1]);
	EXPECT_EQ("sees-build-tree", lines[2]);
	// The suite's own settings come in by default, others only when
	// named; vm-run's own stay outside, and the host's device address
	// never replaces the guest's controller. Without iommufd in the guest
	// the one-mode programs are pointed at a container mode.
	const std::vector<std::string> want = {"PLEX_GIVEN=given value",
					       "OTHER_PASSED=passed",
					       "OTHER_SETTING=unset",
					       "PLEX_SETTING=it's $HOME",
					       "VF_TOKEN_CHECK_PF_TOKEN=abc",
					       "VFIO_SELFTESTS_IOMMU_MODE=vfio_type1v2_iommu",
					       "PLEX_VM_QUIET=unset"};
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(want[i], lines[3 + i]);
	EXPECT_TRUE(std::regex_match(lines[10],
				     std::regex("VFIO_SELFTESTS_BDF=0000:[0-9a-f]{2}:00\\.0")))
		<< lines[10];
	EXPECT_NE("VFIO_SELFTESTS_BDF=0000:00:02.0", lines[10]);
}

// Every controller is read back from the guest's sysfs, not from what
// vm-run says it did.
TEST(VmRun, BindsEachControllerToVfioPciInAGroupOfItsOwn)
{
	const char *probe = R"sh(
		dev=/sys/bus/pci/devices
		echo "first $VFIO_SELFTESTS_BDF"
		echo "iommu $(ls /sys/class/iommu)"
		for b in $VM_BDFS; do
			echo "pf $b $(cat $dev/$b/vendor):$(cat $dev/$b/device)" \
			     "$(basename $(readlink $dev/$b/driver))" \
			     "$(basename $(readlink $dev/$b/iommu_group))" \
			     "$(test -c /dev/vfio/$(basename $(readlink $dev/$b/iommu_group)) && echo node)" \
			     "$(cat $dev/$b/sriov_totalvfs)"
		done
		for b in $VM_VF_BDFS; do
			echo "vf $b $(cat $dev/$b/vendor):$(cat $dev/$b/device)" \
			     "$(basename $(readlink $dev/$b/driver))" \
			     "$(basename $(readlink $dev/$b/physfn))"
		done
		test -c /dev/vfio/vfio && echo container)sh";
	auto r = vm_run({"--igb", "2", "--vfs", "1", "--", "sh", "-c", probe});
	ASSERT_EQ(0, r.exit_code) << r.err;

	std::string first, iommu, last;
	std::vector<std::string> pfs;
	std::set<std::string> groups;
	int vfs = 0;
	for (const auto &line : split_lines(r.out)) {
		std::istringstream in(line);
		std::string kind, bdf, ids, driver, group, node, total;
		in >> kind;
		if (kind == "first") {
			in >> first;
		} else if (kind == "iommu") {
			in >> iommu;
		} else if (kind == "pf") {
			in >> bdf >> ids >> driver >> group >> node >> total;
			EXPECT_EQ("0x8086:0x10c9", ids) << line;
			EXPECT_EQ("vfio-pci", driver) << line;
			EXPECT_EQ("node", node) << "no group node: " << line;
			EXPECT_GT(std::stoi(total), 0) << line;
			pfs.push_back(bdf);
			groups.insert(group);
		} else if (kind == "vf") {
			std::string pf;
			in >> bdf >> ids >> driver >> pf;
			EXPECT_EQ("0x8086:0x10ca", ids) << line;
			EXPECT_EQ("vfio-pci", driver) << line;
			EXPECT_TRUE(!pfs.empty() && pf == pfs[0]) << line;
			vfs++;
		}
		last = line;
	}
	EXPECT_EQ(0u, iommu.rfind("dmar", 0)) << "no Intel IOMMU in the guest: " << r.out;
	ASSERT_EQ(2u, pfs.size()) << r.out;
	EXPECT_EQ(pfs[0], first);
	EXPECT_EQ(2u, groups.size()) << "the controllers share an IOMMU group";
	EXPECT_EQ(1, vfs) << r.out;
	EXPECT_EQ("container", last);
}

TEST(VmRun, ACommandOverItsTimeGetsTheTimeoutStatus)
{
	auto start = std::chrono::steady_clock::now();
	auto r = vm_run({"--timeout", "3", "--", "sh", "-c", "echo started; sleep 600"});
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(timeout_status, r.exit_code) << r.err;
	EXPECT_EQ("started\n", r.out);
	EXPECT_NE(std::string::npos, r.err.find("vm-run: the command did not finish within 3s\n"))
		<< r.err;
	EXPECT_LT(took, std::chrono::seconds(300));
}

TEST(VmRun, AGuestThatCannotBootGetsItsOwnStatus)
{
	// Too little memory for the kernel to unpack its initramfs.
	auto r = vm_run({"--mem", "40", "--", "true"});
	EXPECT_EQ(noboot_status, r.exit_code) << r.err;
	EXPECT_EQ("", r.out);
	EXPECT_NE(std::string::npos, r.err.find("vm-run: the guest did not come up\n")) << r.err;
}

// The kernel's report of a processor that no longer takes its timer
// interrupts, written into the guest's log by the command itself: the
// command runs once more on a fresh guest (a new boot), and a second such
// report ends the run. A command that writes it only on the first boot
// then ends normally. (The note on the second start is quiet here, as
// every note of vm-run in these tests.)
TEST(VmRun, AStalledProcessorGetsTheCommandAFreshGuestOnce)
{
	const char *stall = "echo \"<3>rcu: timer wakeup didn't happen\" >/dev/kmsg; sleep 60";
	auto twice = vm_run(
		{"--", "sh", "-c", std::string("cat /proc/sys/kernel/random/boot_id; ") + stall});
	EXPECT_EQ(noboot_status, twice.exit_code) << twice.err;
	auto ids = split_lines(twice.out);
	ASSERT_EQ(2u, ids.size()) << twice.out;
	EXPECT_NE(ids[0], ids[1]) << "the command ran twice in one guest";
	EXPECT_NE(std::string::npos,
		  twice.err.find(
			  "vm-run: a processor of the guest stopped taking timer interrupts\n"))
		<< twice.err;

	// The shared directory remembers the first boot.
	char dir[] = "/tmp/vm-stall.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string once = std::string("cd ") + dir +
			   "; if [ -e booted ]; then echo again; exit 7; fi; " + "touch booted; " +
			   stall;
	auto r = vm_run({"--share", dir, "--", "sh", "-c", once});
	unlink((std::string(dir) + "/booted").c_str());
	rmdir(dir);
	EXPECT_EQ(7, r.exit_code) << r.err;
	EXPECT_EQ("again\n", r.out);
}

// A guest that stops as a whole (suspended to idle here, as the guest seen
// to freeze under TCG: every processor idle, no timer firing) stops its
// heartbeat: the command runs once more on a fresh guest. Before, the
// heartbeat went on through a sleep longer than the time it may go stale.
TEST(VmRun, AGuestThatStopsGetsTheCommandAFreshGuestOnce)
{
	char dir[] = "/tmp/vm-freeze.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string once = std::string("cd ") + dir +
			   "; if [ -e booted ]; then echo again; exit 7; fi; touch booted;"
			   " sleep 10; echo slept; echo freeze >/sys/power/state; sleep 600";
	auto r = vm_run({"--timeout", "120", "--share", dir, "--", "sh", "-c", once},
			{.env = {"PLEX_VM_STALL_AFTER=8"}});
	unlink((std::string(dir) + "/booted").c_str());
	rmdir(dir);
	EXPECT_EQ(7, r.exit_code) << r.err;
	EXPECT_EQ("slept\nagain\n", r.out);
	EXPECT_NE(std::string::npos, r.err.find("vm-run: the guest stopped: no heartbeat for 8s\n"))
		<< r.err;
}

TEST(VmRun, TwoGuestsRunAtOnceEachWithItsOwnResult)
{
	run_result a, b;
	auto guest = [](run_result &res, const char *name, const char *status) {
		res = vm_run({"--", "sh", "-c",
			      "echo $0; cat /proc/sys/kernel/random/boot_id; exit $1", name,
			      status});
	};
	std::thread ta(guest, std::ref(a), "first", "3");
	std::thread tb(guest, std::ref(b), "second", "5");
	ta.join();
	tb.join();
	EXPECT_EQ(3, a.exit_code) << a.err;
	EXPECT_EQ(5, b.exit_code) << b.err;
	auto la = split_lines(a.out), lb = split_lines(b.out);
	ASSERT_EQ(2u, la.size()) << a.out;
	ASSERT_EQ(2u, lb.size()) << b.out;
	EXPECT_EQ("first", la[0]);
	EXPECT_EQ("second", lb[0]);
	EXPECT_NE(la[1], lb[1]) << "both commands ran in one guest";
}

// An installed tree without its build: vm-run shares the tree it was
// installed to, and the runner's --vm goes through it.
TEST(VmRun, RunsAProgramOfAnInstalledTree)
{
	char prefix[] = "/tmp/vm-installed.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(prefix));
	auto inst = run_program({PLEX_CMAKE, "--install", build_dir(), "--prefix", prefix});
	ASSERT_EQ(0, inst.exit_code) << inst.out << inst.err;
	std::string program;
	for (const char *dir : {"/libexec/plex/", "/bin/"})
		if (program.empty() &&
		    access((prefix + std::string(dir) + "sb_stat_check").c_str(), X_OK) == 0)
			program = prefix + std::string(dir) + "sb_stat_check";
	ASSERT_FALSE(program.empty()) << "no sb_stat_check installed in " << prefix;

	auto r = vm_run_as(std::string(prefix) + "/bin/vm-run", {"--", program}, {.cwd = "/"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos, r.out.find("\nok 1 ")) << r.out;

	auto runner =
		run_program({std::string(prefix) + "/bin/plex-run", "--vm", "sb_stat_check"},
			    {.env = {"PLEX_VM_QUIET=1"}, .cwd = "/", .timeout_s = guest_timeout_s});
	EXPECT_EQ(0, runner.exit_code) << runner.out << runner.err;
	EXPECT_NE(std::string::npos, runner.out.find("\nok 1 sb_stat_check")) << runner.out;
	run_program({"/bin/rm", "-rf", prefix});
}

// The whole runner in one guest: plex-run --vm of several programs starts
// vm-run once (each vm-run reports its guest's start once here).
TEST(VmRun, ARunnerOfSeveralProgramsRunsThemInOneGuest)
{
	auto r = run_program({plex_bin("plex-run"), "--vm", "sb_stat_check", "tmpfile_owner_check"},
			     {.env = {"PLEX_VM_QUIET=1", "PLEX_VM_TIMES=1"},
			      .timeout_s = guest_timeout_s});
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("\nok [12] sb_stat_check\n"))) << r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("\nok [12] tmpfile_owner_check\n")))
		<< r.out;
	size_t guests = 0;
	for (const auto &line : split_lines(r.err))
		guests += line.rfind("vm-run: guest up after ", 0) == 0;
	EXPECT_EQ(1u, guests) << r.err;
}

// A script stands in for QEMU (vm/tests/data/fake-qemu), one line of its
// plan per boot; it counts the boots.
class FakeQemu : public ::testing::Test {
protected:
	void SetUp() override
	{
		char dir_template[] = "/tmp/vm-fake-qemu.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(dir_template));
		dir = dir_template;
		bin = dir + "/qemu-system-x86_64";
		plan = dir + "/plan";
		ASSERT_EQ(0, symlink(PLEX_SOURCE_DIR "/vm/tests/data/fake-qemu", bin.c_str()));
	}
	void TearDown() override { run_program({"/bin/rm", "-rf", dir}); }

	// vm-run ARGS with the boots following PLAN; ENV is added (a name
	// without a value is unset).
	run_result run(const std::string &boots, std::vector<std::string> args,
		       std::vector<std::string> env = {})
	{
		FILE *f = fopen(plan.c_str(), "w");
		EXPECT_NE(nullptr, f);
		if (f) {
			fputs(boots.c_str(), f);
			fclose(f);
		}
		unlink((plan + ".boots").c_str());
		run_options opt;
		opt.timeout_s = guest_timeout_s;
		opt.env = {"PATH=" + dir + ":" + getenv("PATH"), "FAKE_QEMU_PLAN=" + plan,
			   "PLEX_VM_NO_KVM=1"};
		for (auto &e : env)
			(e.find('=') == std::string::npos ? opt.unset : opt.env).push_back(e);
		args.insert(args.begin(), program);
		return run_program(args, opt);
	}

	// How many times the last run booted QEMU.
	std::string boots() const
	{
		std::string n;
		if (FILE *b = fopen((plan + ".boots").c_str(), "r")) {
			char buf[16] = {};
			if (fgets(buf, sizeof buf, b))
				n = buf;
			fclose(b);
		}
		return n;
	}

	std::string dir, bin, plan;
	// The vm-run that run() starts.
	std::string program = plex_bin("vm-run");
};

// QEMU itself failing (an assertion in its memory code was seen under TCG
// on a loaded 2-core machine), and a guest that stops as a whole (its
// heartbeat goes stale: seen with sid's 7.2 kernel under TCG, every
// processor idle for good), are told apart from the command's own end: the
// command gets one fresh guest, and a second such guest ends the run with
// 125 and the account of it (QEMU's own message, the console's last lines).
// A guest whose heartbeat goes on is never taken for a stopped one,
// however long its command takes.
struct fake_qemu_case {
	const char *plan;
	int status;
	const char *out;
	std::vector<std::string> in_err;
	const char *boots = "2\n";
};

TEST_F(FakeQemu, AGuestThatFailsGetsTheCommandAFreshGuestOnce)
{
	const std::string assertion =
		"iotlb_to_section: Assertion `section_index < d->map.sections_nb' failed.";
	const std::string stopped = "vm-run: the guest stopped: no heartbeat for 2s\n";
	const fake_qemu_case cases[] = {
		{"abort\nrun\n",
		 0,
		 "boot 1\nran\n",
		 {"vm-run: QEMU ended abnormally (signal SIGABRT): qemu-system-x86_64: ../system/physmem.c:2462: " +
			  assertion + "\n",
		  "vm-run: running the command once more on a fresh guest\n"}},
		{"abort\nabort\n",
		 noboot_status,
		 "boot 1\nboot 2\n",
		 {"vm-run: QEMU ended abnormally (signal SIGABRT)\n",
		  "qemu: qemu-system-x86_64: ../system/physmem.c:2462: " + assertion + "\n"}},
		{"fail\nfail\n",
		 noboot_status,
		 "",
		 {"vm-run: QEMU ended abnormally (exit status 1)\n",
		  "qemu: qemu-system-x86_64: -device igb: could not map the device\n"}},
		{"freeze\nrun\n",
		 0,
		 "boot 1\nran\n",
		 {stopped + "guest: [   42.000000] last line before boot 1 stopped\n" +
		  "vm-run: running the command once more on a fresh guest\n"}},
		{"freeze\nfreeze\n",
		 noboot_status,
		 "boot 1\nboot 2\n",
		 {stopped, "vm-run: the guest stopped again: no heartbeat for 2s, twice\n",
		  "guest: [   42.000000] last line before boot 2 stopped\n"}},
		{"beat\n", 0, "beat 1\nbeat 2\nbeat 3\nbeat 4\nbeat 5\nran\n", {}, "1\n"},
	};
	for (const auto &c : cases) {
		auto start = std::chrono::steady_clock::now();
		auto r = run(c.plan, {"--", "true"}, {"PLEX_VM_STALL_AFTER=2", "PLEX_VM_QUIET"});
		auto took = std::chrono::steady_clock::now() - start;
		EXPECT_EQ(c.status, r.exit_code) << c.plan << r.err;
		EXPECT_EQ(c.out, r.out) << c.plan;
		for (const auto &line : c.in_err)
			EXPECT_NE(std::string::npos, r.err.find(line))
				<< c.plan << "\nwanted: " << line << "\n"
				<< r.err;
		EXPECT_EQ(c.boots, boots()) << c.plan;
		EXPECT_LT(took, std::chrono::seconds(60)) << c.plan;
	}
}

// A guest that comes up and ends within one look of vm-run's (a short
// command on a fast machine) still has its start reported, dated from its
// ready mark.
TEST_F(FakeQemu, ReportsTheStartOfAGuestThatEndsAtOnce)
{
	for (int i = 0; i < 3; ++i) {
		auto r = run("run\n", {"--", "true"}, {"PLEX_VM_QUIET=1", "PLEX_VM_TIMES=1"});
		EXPECT_EQ(0, r.exit_code) << r.err;
		EXPECT_TRUE(
			std::regex_search(r.err,
					  std::regex("^vm-run: guest up after [0-9]+\\.[0-9]s\n")))
			<< r.err;
	}
}

// However the guest ends, vm-run ends with it and leaves nothing behind: no
// reader of the guest's channels holding its output open, no run
// directory. QEMU that fails before it opens any channel is the case where
// a reader may not yet have come to its own open.
TEST_F(FakeQemu, LeavesNothingBehindHoweverTheGuestEnds)
{
	const std::string tmp = dir + "/tmp";
	ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
	for (const char *plan : {"run\n", "untested\n", "abort\nabort\n", "fail\nfail\n"}) {
		auto start = std::chrono::steady_clock::now();
		auto r = run(plan, {"--", "true"}, {"PLEX_VM_QUIET=1", "TMPDIR=" + tmp});
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
			<< plan;
		EXPECT_FALSE(r.timed_out) << plan;
		auto left = run_program({"/bin/ls", "-A", tmp});
		EXPECT_EQ("", left.out) << plan;
	}
}

// The guest's memory follows what the command starts: dma_engine_check
// and the whole suite's runner need a gigabyte of test memory in huge pages;
// a --mem too small for them is said.
struct memory_case {
	std::vector<std::string> args;
	const char *out;
	const char *warning;
};

TEST_F(FakeQemu, SizesTheGuestsMemoryForTheCommand)
{
	const memory_case cases[] = {
		{{"--", "true"}, "mem=768 thp=0\n", nullptr},
		{{"--", "build/bin/dma_engine_check"}, "mem=3072 thp=1\n", nullptr},
		{{"--hugepages", "2M:64,1G:1", "--", "/usr/bin/env", "-u", "VFIO_SELFTESTS_BDF",
		  "PLEX_X=1", "/opt/plex/bin/plex-run", "--bin", "/opt/plex/bin"},
		 "mem=6272 thp=1\n",
		 nullptr},
		{{"--mem", "4096", "--thp", "--", "dma_engine_check"}, "mem=4096 thp=1\n", nullptr},
		{{"--mem", "1024", "--", "dma_engine_check"},
		 "mem=1024 thp=0\n",
		 "vm-run: warning: dma_engine_check needs --mem 3072 --thp (or no --mem)\n"},
	};
	for (const auto &c : cases) {
		auto r = run("memory\n", c.args, {"PLEX_VM_QUIET=1"});
		EXPECT_EQ(0, r.exit_code) << c.args.back() << r.err;
		EXPECT_EQ(c.out, r.out) << c.args.back();
		if (c.warning)
			EXPECT_NE(std::string::npos, r.err.find(c.warning)) << r.err;
		else
			EXPECT_EQ("", r.err);
	}
}

// With a runner that has a catalogue (plex-run --catalogue, a stand-in
// here), the guest follows what each program declares, found by the
// columns' names: its memory, pools and transparent huge pages, VFIO a
// must for the vfio group only; the runner itself gets the most of every
// row. A command not in it gets the default, and VFIO stays a must for it
// as without a catalogue.
TEST_F(FakeQemu, SizesTheGuestFromTheRunnersCatalogue)
{
	const std::string runner = dir + "/plex-run";
	FILE *f = fopen(runner.c_str(), "w");
	ASSERT_NE(nullptr, f);
	fputs("#!/bin/sh\n[ \"$1\" = --catalogue ] || exit 2\n"
	      "printf 'group\\tname\\tpath\\ttouches\\tduration_s\\tguest_hugepages\\tguest_mem_mib\\tguest_thp\\ttiming\\tneeds\\n'\n"
	      "printf 'vfio\\tbig_check\\tx\\t-\\t1\\t-\\t2048\\t1\\t0\\tvfio\\n'\n"
	      "printf 'mm\\thuge_check\\tx\\t-\\t1\\t2M:8,1G:1\\t900\\t0\\t0\\thugetlb\\n'\n"
	      "printf 'net\\tsock_check\\tx\\t-\\t1\\t2M:16\\t512\\t0\\t0\\t-\\n'\n",
	      f);
	fclose(f);
	chmod(runner.c_str(), 0755);
	const memory_case cases[] = {
		{{"--", "big_check"}, "mem=2048 thp=1 vfio=must\n", nullptr},
		{{"--", "/x/huge_check"}, "mem=3988 thp=0 2M:8 1G:1 vfio=want\n", nullptr},
		{{"--", "sock_check"}, "mem=544 thp=0 2M:16 vfio=want\n", nullptr},
		{{"--", "env", "A=1", "plex-run", "net"},
		 "mem=5152 thp=1 2M:16 1G:1 vfio=want\n",
		 nullptr},
		{{"--", "sh"}, "mem=768 thp=0 vfio=must\n", nullptr},
	};
	for (const auto &c : cases) {
		auto r = run("memory\n", c.args,
			     {"PLEX_VM_QUIET=1", "PLEX_VM_RUNNER=" + runner, "MEMORY_POOLS=1"});
		EXPECT_EQ(0, r.exit_code) << c.args.back() << r.err;
		EXPECT_EQ(c.out, r.out) << c.args.back();
	}
}

// The command's status passes through; plex-run's "nothing tested" (4)
// becomes what --untested-status asks (125 for git bisect run: cannot
// test), and vm-run names the kernel the guest runs.
TEST_F(FakeQemu, MapsNothingTestedForABisection)
{
	auto plain = run("untested\n", {"--", "true"}, {"PLEX_VM_QUIET"});
	EXPECT_EQ(4, plain.exit_code) << plain.err;
	EXPECT_TRUE(std::regex_search(
		plain.err,
		std::regex(
			"(^|\n)vm-run: kernel 6\\.12\\.[0-9]+\\+deb1[0-9]-amd64 \\(linux-image-6\\.12\\.[0-9]+\\+deb1[0-9]-amd64-unsigned [^)]+\\)\n")))
		<< plain.err;
	auto mapped = run("untested\n", {"--untested-status", "125", "--", "true"},
			  {"PLEX_VM_QUIET=1"});
	EXPECT_EQ(125, mapped.exit_code) << mapped.err;
	auto passed = run("run\n", {"--untested-status", "125", "--", "true"}, {"PLEX_VM_QUIET=1"});
	EXPECT_EQ(0, passed.exit_code) << passed.err;
}

// vm-run runs from the source tree, the build tree and an installed tree
// (through its link in the programs' directory), each time with the parts
// that tree keeps; an installed one whose parts are gone says so and boots
// nothing.
TEST_F(FakeQemu, RunsFromTheSourceTheBuildAndAnInstalledTree)
{
	const std::string prefix = dir + "/installed";
	auto inst = run_program({PLEX_CMAKE, "--install", build_dir(), "--prefix", prefix});
	ASSERT_EQ(0, inst.exit_code) << inst.out << inst.err;
	const std::string parts = prefix + "/libexec/plex/vm";
	for (const std::string &path :
	     {std::string(PLEX_SOURCE_DIR "/vm/vm-run"), plex_bin("vm-run"), prefix + "/bin/vm-run",
	      prefix + "/libexec/plex/vm-run"}) {
		program = path;
		auto r = run("run\n", {"--", "true"}, {"PLEX_VM_QUIET=1"});
		EXPECT_EQ(0, r.exit_code) << path << ": " << r.err;
		EXPECT_EQ("ran\n", r.out) << path;
		EXPECT_EQ("", r.err) << path;
		EXPECT_EQ("1\n", boots()) << path;
	}
	ASSERT_EQ(0, rename(parts.c_str(), (parts + ".gone").c_str()));
	auto r = run("run\n", {"--", "true"}, {"PLEX_VM_QUIET=1"});
	EXPECT_EQ(noboot_status, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos,
		  r.err.find("libexec/plex/vm/kernel.sh: vm-run is missing a part of itself\n"))
		<< r.err;
	EXPECT_EQ("", boots());
}

// The packages the guest needs, against a machine of stand-ins: its apt
// configuration under PLEX_VM_ROOT (deb822 or one-line sources), and
// dpkg-query, QEMU and apt-get scripts on PATH. apt-get records its
// arguments and the sources it was given; an install makes QEMU have
// igb. The machine's files must stay as they were, and nothing of
// vm-run's own apt configuration may remain.
class FakeApt : public ::testing::Test {
protected:
	void SetUp() override
	{
		char dir_template[] = "/tmp/vm-fake-apt.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(dir_template));
		dir = dir_template;
		const std::string setup = R"sh(
			mkdir -p bin tmp root/etc/apt/sources.list.d
			echo 'VERSION_CODENAME=bookworm' >root/etc/os-release
			printf '#!/bin/sh\necho not-installed\n' >bin/dpkg-query
			printf '#!/bin/sh\n[ -e "$FAKE_APT/installed" ] && echo %s\nexit 0\n' "'name \"igb\", bus PCI'" >bin/qemu-system-x86_64
			cat >bin/apt-get <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_APT/apt.log"
for a; do
	case "$a" in Dir::Etc::sourcelist=*) cp "${a#*=}" "$FAKE_APT/sources.seen" ;; esac
done
[ -n "$FAKE_APT_FAIL" ] && case " $* " in *" $FAKE_APT_FAIL "*) exit 100 ;; esac
case " $* " in *" install "*) touch "$FAKE_APT/installed" ;; esac
exit 0
EOF
			chmod +x bin/*)sh";
		ASSERT_EQ(0, run_program({"/bin/sh", "-ec", setup}, {.cwd = dir}).exit_code);
	}
	void TearDown() override { run_program({"/bin/rm", "-rf", dir}); }

	void write(const std::string &path, const std::string &text)
	{
		FILE *f = fopen((dir + "/root/etc/apt/" + path).c_str(), "w");
		ASSERT_NE(nullptr, f);
		fputs(text.c_str(), f);
		fclose(f);
	}

	std::string read(const std::string &path) const
	{
		std::string text;
		if (FILE *f = fopen((dir + "/" + path).c_str(), "r")) {
			char buf[4096];
			size_t n;
			while ((n = fread(buf, 1, sizeof buf, f)) > 0)
				text.append(buf, n);
			fclose(f);
		}
		return text;
	}

	// The machine's apt files and what else vm-run left in TMPDIR.
	std::string state() const
	{
		return run_program(
			       {"/bin/sh", "-c",
				"cd root/etc/apt && find . -type f | sort | xargs cat; ls -A ../../../tmp"},
			       {.cwd = dir})
			.out;
	}

	run_result vm_run(std::vector<std::string> args, std::vector<std::string> env = {})
	{
		args.insert(args.begin(), plex_bin("vm-run"));
		run_options opt {.env = {"PATH=" + dir + "/bin:" + getenv("PATH"),
					 "FAKE_APT=" + dir, "PLEX_VM_ROOT=" + dir + "/root",
					 "TMPDIR=" + dir + "/tmp", "PLEX_VM_QUIET=1"},
				 .timeout_s = 60};
		opt.env.insert(opt.env.end(), env.begin(), env.end());
		return run_program(args, opt);
	}

	std::string dir;
};

const char deb822_sources[] = "Types: deb\n"
			      "URIs: http://mirror.example/archive\n"
			      "Suites: bookworm bookworm-updates\n"
			      "Components: main\n"
			      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
			      "\n"
			      "Types: deb\n"
			      "URIs: http://mirror.example/archive-security\n"
			      "Suites: bookworm-security\n"
			      "Components: main\n";

TEST_F(FakeApt, NamesWhatIsMissingAndTheEntryWithoutTouchingApt)
{
	write("sources.list.d/debian.sources", deb822_sources);
	const std::string before = state();
	auto r = vm_run({"--", "true"});
	EXPECT_EQ(noboot_status, r.exit_code) << r.err;
	EXPECT_EQ("", r.out);
	EXPECT_EQ(
		"vm-run: bookworm-backports entry: Types: deb; URIs: http://mirror.example/archive; "
		"Suites: bookworm-backports; Components: main; "
		"Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
		"vm-run: the guest needs packages that are not installed: busybox-static cpio kmod "
		"xz-utils qemu-system-x86 (from bookworm-backports, for its igb model); 'vm-run "
		"--install' installs them (as root, without changing apt's sources)\n",
		r.err);
	EXPECT_EQ("", read("apt.log")) << "apt was run";
	EXPECT_EQ(before, state());
}

// --install goes through a private configuration: the machine's entries
// and backports derived from them, its own lists, the machine's sources
// left out; deb822 and one-line sources alike.
struct install_case {
	const char *file;
	const char *text;
	const char *sources; // what apt-get was given
};

TEST_F(FakeApt, InstallsThroughAPrivateConfigurationFromEitherSourcesFormat)
{
	const install_case cases[] = {
		{"sources.list.d/debian.sources", deb822_sources,
		 "Types: deb\nURIs: http://mirror.example/archive\nSuites: bookworm bookworm-updates\n"
		 "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
		 "Types: deb\nURIs: http://mirror.example/archive-security\nSuites: bookworm-security\n"
		 "Components: main\n\n"
		 "Types: deb\nURIs: http://mirror.example/archive\nSuites: bookworm-backports\n"
		 "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"},
		{"sources.list",
		 "# the machine's own\n"
		 "deb [arch=amd64 signed-by=/etc/apt/keys/debian.gpg] http://mirror.example/archive bookworm main contrib\n"
		 "deb-src http://mirror.example/archive bookworm main\n"
		 "deb http://mirror.example/archive-security bookworm-security main\n",
		 "Types: deb\nURIs: http://mirror.example/archive\nSuites: bookworm\n"
		 "Components: main contrib\nSigned-By: /etc/apt/keys/debian.gpg\n\n"
		 "Types: deb\nURIs: http://mirror.example/archive-security\nSuites: bookworm-security\n"
		 "Components: main\n\n"
		 "Types: deb\nURIs: http://mirror.example/archive\nSuites: bookworm-backports\n"
		 "Components: main contrib\nSigned-By: /etc/apt/keys/debian.gpg\n\n"},
	};
	for (const auto &c : cases) {
		run_program({"/bin/sh", "-c",
			     "rm -f apt.log sources.seen installed root/etc/apt/sources.list "
			     "root/etc/apt/sources.list.d/*"},
			    {.cwd = dir});
		write(c.file, c.text);
		const std::string before = state();
		auto r = vm_run({"--install"});
		EXPECT_EQ(0, r.exit_code) << c.file << ": " << r.err;
		EXPECT_EQ(c.sources, read("sources.seen")) << c.file;
		auto calls = split_lines(read("apt.log"));
		ASSERT_EQ(3u, calls.size()) << read("apt.log");
		for (const auto &call : calls) {
			EXPECT_NE(std::string::npos, call.find(" -o Dir::Etc::sourceparts=- "))
				<< call;
			EXPECT_NE(std::string::npos,
				  call.find(" -o Dir::State::Lists=" + dir + "/tmp/"))
				<< call;
		}
		EXPECT_NE(std::string::npos, calls[0].find(" update"));
		EXPECT_NE(
			std::string::npos,
			calls[1].find(
				" install -y -qq --no-install-recommends busybox-static cpio kmod xz-utils"))
			<< calls[1];
		EXPECT_NE(
			std::string::npos,
			calls[2].find(
				" install -y -qq --no-install-recommends -t bookworm-backports qemu-system-x86"))
			<< calls[2];
		EXPECT_EQ(before, state()) << c.file;
	}
}

// A failing install, and a machine without an entry to derive backports
// from, end with 125 and the reason last, leaving nothing behind.
TEST_F(FakeApt, AFailedInstallLeavesNothingBehind)
{
	write("sources.list.d/debian.sources", deb822_sources);
	const std::string before = state();
	auto r = vm_run({"--install"}, {"FAKE_APT_FAIL=qemu-system-x86"});
	EXPECT_EQ(noboot_status, r.exit_code);
	EXPECT_EQ("vm-run: --install: cannot install qemu-system-x86 from bookworm-backports",
		  split_lines(r.err).back());
	EXPECT_EQ(before, state());

	run_program({"/bin/sh", "-c", "rm -f root/etc/apt/sources.list.d/*"}, {.cwd = dir});
	write("sources.list", "deb http://other.example/repo stable main\n");
	const std::string other = state();
	r = vm_run({"--install"});
	EXPECT_EQ(noboot_status, r.exit_code);
	EXPECT_NE(std::string::npos,
		  split_lines(r.err).back().find("vm-run: no entry for bookworm in " + dir +
						 "/root/etc/apt/sources.list"))
		<< r.err;
	EXPECT_EQ(other, state());
}

// Usage errors exit 2 naming what is wrong, before anything is prepared;
// a kernel that cannot be booted is 125 (a bisection skips it), also
// before QEMU starts.
struct usage_case {
	std::vector<std::string> args;
	int status;
	const char *message;
};

TEST(VmRun, RefusesBadArgumentsWithoutBooting)
{
	const usage_case cases[] = {
		{{}, 2, "vm-run: no command (vm-run [OPTIONS] -- COMMAND [ARGS...], or --shell)\n"},
		{{"--"},
		 2,
		 "vm-run: no command (vm-run [OPTIONS] -- COMMAND [ARGS...], or --shell)\n"},
		{{"true"},
		 2,
		 "vm-run: 'true': the command goes after '--' (vm-run [OPTIONS] -- COMMAND [ARGS...])\n"},
		{{"--igb", "x", "--", "true"},
		 2,
		 "vm-run: --igb: 'x' is not a number of controllers\n"},
		{{"--mem", "abc", "--", "true"}, 2, "vm-run: --mem: 'abc' is not a size in MiB\n"},
		{{"--mem", "-5", "--", "true"}, 2, "vm-run: --mem: '-5' is not a size in MiB\n"},
		{{"--mem", "0", "--", "true"}, 2, "vm-run: --mem: '0' is not a size in MiB\n"},
		{{"--timeout"}, 2, "vm-run: --timeout needs a value\n"},
		{{"--bogus", "--", "true"}, 2, "vm-run: unknown option '--bogus'\n"},
		{{"--env", "1X=y", "--", "true"},
		 2,
		 "vm-run: --env: '1X=y' is not NAME or NAME=VALUE\n"},
		{{"--hugepages", "2X:4", "--", "true"},
		 2,
		 "vm-run: --hugepages: '2X:4' is not SIZE:COUNT (e.g. 2M:64)\n"},
		{{"--modules", "/tmp", "--", "true"},
		 2,
		 "vm-run: --modules DIR goes with --kernel IMAGE\n"},
		{{"--kernel", "/bin/sh", "--kernel-release", "6.1", "--", "true"},
		 2,
		 "vm-run: --kernel and --kernel-release exclude each other\n"},
		{{"--kernel-release", "six", "--", "true"},
		 2,
		 "vm-run: --kernel-release: 'six' is not a kernel series such as 6.1 or 7.2 nor a release such as 6.12.95\n"},
		{{"--untested-status", "300", "--", "true"},
		 2,
		 "vm-run: --untested-status: '300' is not an exit status (0-255)\n"},
		{{"--shell", "--", "true"}, 2, "vm-run: --shell takes no command\n"},
		{{"--kernel", "/nonexistent/bzImage", "--", "true"},
		 noboot_status,
		 "vm-run: --kernel: no kernel image '/nonexistent/bzImage'\n"},
		{{"--kernel", PLEX_SOURCE_DIR "/vm/kernel.config", "--", "true"},
		 noboot_status,
		 "vm-run: --kernel: '" PLEX_SOURCE_DIR
		 "/vm/kernel.config' is not an x86 kernel image (bzImage, vmlinuz)\n"},
		{{"--kernel-release", "9.9", "--", "true"},
		 noboot_status,
		 "vm-run: --kernel-release 9.9: Debian offers no such kernel for amd64"},
	};
	for (const auto &c : cases) {
		auto r = vm_run(c.args);
		std::string what = c.args.empty() ? "(none)" : c.args[0];
		EXPECT_EQ(c.status, r.exit_code) << what << ": " << r.err;
		EXPECT_EQ(0u, r.err.find(c.message)) << what << ":\n" << r.err;
		EXPECT_EQ("", r.out) << what;
		auto lines = split_lines(r.err);
		if (lines.empty())
			continue;
		if (c.status == noboot_status)
			EXPECT_EQ(0u, lines.back().rfind("vm-run: ", 0))
				<< "no reason last: " << r.err;
		else
			EXPECT_EQ("Try 'vm-run --help'.", lines.back());
	}
	auto help = vm_run({"--help"});
	EXPECT_EQ(0, help.exit_code);
	EXPECT_EQ("", help.err);
	EXPECT_EQ(0u, help.out.find("usage: vm-run [OPTIONS] -- COMMAND [ARGS...]\n")) << help.out;
	for (const char *option :
	     {"--kernel IMAGE", "--modules DIR", "--kernel-release VALUE", "--untested-status N",
	      "--shell", "--install", "PLEX_VM_KERNEL=IMAGE", "PLEX_VM_MODULES=DIR",
	      "PLEX_VM_KERNEL_RELEASE=VALUE"})
		EXPECT_NE(std::string::npos, help.out.find(option)) << option;
}

// Standard input reaches the command, and its end is the command's end
// of input; the guest's kernel is named for the runner's metadata.
TEST(VmRun, ForwardsStandardInputToTheCommand)
{
	auto r = run_program({"/bin/sh", "-c",
			      "printf 'hi\\nthere\\n' | \"$0\" -- sh -c 'cat; echo end; echo "
			      "\"$PLEX_KERNEL_PACKAGE\"'",
			      plex_bin("vm-run")},
			     {.env = {"PLEX_VM_QUIET=1"}, .timeout_s = guest_timeout_s});
	ASSERT_EQ(0, r.exit_code) << r.err;
	auto lines = split_lines(r.out);
	ASSERT_EQ(4u, lines.size()) << r.out;
	EXPECT_EQ("hi", lines[0]);
	EXPECT_EQ("there", lines[1]);
	EXPECT_EQ("end", lines[2]);
	EXPECT_TRUE(std::regex_match(
		lines[3],
		std::regex(
			"linux-image-6\\.12\\.[0-9]+\\+deb1[0-9]-amd64-unsigned [0-9.]+-[0-9a-z.~+]+")))
		<< lines[3];

	// No input at all: the command reads its end at once.
	auto none = vm_run({"--", "sh", "-c", "wc -c"});
	EXPECT_EQ(0, none.exit_code) << none.err;
	EXPECT_EQ("0\n", none.out);
}

// --shell: an interactive shell in the guest on a terminal (a
// pseudo-terminal here), the guest's console its controlling terminal;
// its exit status is vm-run's.
TEST(VmRun, GivesAnInteractiveShellOnATerminal)
{
	const char *driver = R"py(
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], ["vm-run", "--shell"])
out, sent, status, start = b"", False, None, time.time()
while time.time() - start < 600:
    if select.select([fd], [], [], 0.5)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        out += data
    if not sent and b"# " in out:
        os.write(fd, b"echo $((6*7)); tty; test -t 0 && echo a-terminal; exit 5\r")
        sent = True
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = os.waitstatus_to_exitcode(st)
        break
sys.stdout.write(out.decode(errors="replace").replace("\r", ""))
print("status=%s" % status)
)py";
	auto r = run_program({"/usr/bin/python3", "-c", driver, plex_bin("vm-run")},
			     {.env = {"PLEX_VM_QUIET=1"}, .timeout_s = guest_timeout_s});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos, r.out.find("42\n/dev/hvc0\na-terminal\n")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("status=5\n")) << r.out;
}

} // namespace
