// vm-run --sim-device KIND,driver=guest: the simulated devices left to the
// guest kernel's own drivers, Linux's ioatdma and igb, written from the
// same datasheets as our models and run here as black boxes. Evidence is
// what that kernel shows: its log, its DMA channels, its interfaces' flags
// and its PCI sysfs. Each guest takes every kind at once, and QEMU reaches
// the devices' BARs by mapping them in one and by pread/pwrite
// (x-no-mmap=on) in the other.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

constexpr int usage_status = 2;
constexpr int guest_timeout_s = 600;
constexpr long datagrams = 10; // the guest script's

bool contains(const std::string &text, const std::string &what)
{
	return text.find(what) != std::string::npos;
}

// The kinds in the order vm-run places them, each behind its own root
// port: the N-th on bus N+1 of the guest (no igb controller of QEMU's).
struct kind_case {
	const char *kind;
	const char *guest_bdf;
	const char *id;     // vendor:device as the guest's sysfs has it
	const char *driver; // the guest kernel's, "" when it has none for it
};

constexpr kind_case kinds[] = {
	{"ioat", "0000:01:00.0", "0x8086:0x2021", "ioatdma"},
	{"igb", "0000:02:00.0", "0x8086:0x10c9", "igb"},
	{"nv_falcon", "0000:03:00.0", "0x10de:0x2684", ""},
	{"plain", "0000:04:00.0", "0x1b36:0x0005", ""},
	{"dsa", "0000:05:00.0", "0x8086:0x0b25", ""},
};

// The simulator's own identity of a kind, which QEMU must pass on.
std::string simulated_id(const std::string &kind)
{
	auto r = run_program(
		{plex_bin("vfio-sim"), "--device", std::string("0000:00:04.0=") + kind, "--", "sh",
		 "-c",
		 "d=/sys/bus/pci/devices/0000:00:04.0; echo $(cat $d/vendor):$(cat $d/device)"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	return r.out.substr(0, r.out.find('\n'));
}

// In the guest: each simulated device's identity and driver, the DMA
// channels and whose they are, igb's interface set up (its link waited for
// generously), then the flags. Once its IPv6 link-local address is no
// longer tentative, ten datagrams to the all-nodes group (each from a
// socket of its own, so the stack spreads them over the transmit queues)
// at a second's interval: long enough for the driver's watchdog to report
// any frame left uncompleted. Then the frames counted sent (igb counts
// them when it cleans them), the bytes each transmit queue still has in
// flight (given a few seconds to drain), and the kernel's log.
constexpr const char *guest_script =
	"for b in $VM_SIM_BDFS; do d=/sys/bus/pci/devices/$b\n"
	"	echo \"#dev $b $(cat $d/vendor):$(cat $d/device) $(basename \"$(readlink $d/driver)\")\"\n"
	"done\n"
	"for c in /sys/class/dma/dma*chan*; do [ -e $c ] &&\n"
	"	echo \"#chan ${c##*/} $(basename $(readlink -f $c/device))\"; done\n"
	"n=$(ls /sys/bus/pci/devices/0000:02:00.0/net)\n"
	"echo \"#net $n\"\n"
	"ip link set $n up\n"
	"i=0; while [ $i -lt 60 ] && ! ip link show $n | grep -q LOWER_UP; do sleep 1; i=$((i+1)); done\n"
	"ip link show $n | sed -n 's/^[0-9]*: \\([^:]*\\): <\\([^>]*\\)>.*/#flags \\1 \\2/p'\n"
	"i=0; while [ $i -lt 10 ] && ip -6 addr show dev $n tentative | grep -q inet6; do sleep 1; i=$((i+1)); done\n"
	"s=/sys/class/net/$n; t=$(cat $s/statistics/tx_packets)\n"
	"i=0; while [ $i -lt 10 ]; do bash -c \"echo >/dev/udp/ff02::1%$n/9\"; sleep 1; i=$((i+1)); done\n"
	"i=0; while [ $i -lt 5 ] && grep -qvx 0 $s/queues/tx-*/byte_queue_limits/inflight; do sleep 1; i=$((i+1)); done\n"
	"echo \"#tx $t $(cat $s/statistics/tx_packets)\"\n"
	"echo \"#inflight\" $(cat $s/queues/tx-*/byte_queue_limits/inflight)\n"
	"dmesg\n";

struct guest_view {
	int exit_code;
	std::map<std::string, std::string> id, driver; // by guest address
	std::map<std::string, std::string> chans;      // channel to device
	std::string net, flags, log;
	long tx_before = -1, tx_after = -1; // igb's frames sent, before and after
	std::vector<std::string> inflight;  // bytes, by transmit queue
};

guest_view boot(const std::string &no_mmap)
{
	std::vector<std::string> argv = {plex_bin("vm-run")};
	for (const auto &k : kinds)
		argv.insert(argv.end(),
			    {"--sim-device",
			     std::string(k.kind) + ",driver=guest,x-no-mmap=" + no_mmap});
	argv.insert(argv.end(), {"--", "sh", "-c", guest_script});
	run_options opt;
	opt.timeout_s = guest_timeout_s;
	// TCG whatever the machine offers: as CI runs it, where DSA is only
	// seen.
	opt.env = {"PLEX_VM_QUIET=1", "PLEX_VM_NO_KVM=1"};
	auto r = run_program(argv, opt);
	guest_view g {r.exit_code, {}, {}, {}, "", "", r.out, -1, -1, {}};
	for (const auto &line : split_lines(r.out)) {
		std::vector<std::string> w;
		for (size_t at = 0; at <= line.size();) {
			size_t sp = line.find(' ', at);
			if (sp == std::string::npos)
				sp = line.size();
			w.push_back(line.substr(at, sp - at));
			at = sp + 1;
		}
		if (w[0] == "#dev" && w.size() >= 3) {
			g.id[w[1]] = w[2];
			g.driver[w[1]] = w.size() > 3 ? w[3] : "";
		} else if (w[0] == "#chan" && w.size() == 3) {
			g.chans[w[1]] = w[2];
		} else if (w[0] == "#net" && w.size() == 2) {
			g.net = w[1];
		} else if (w[0] == "#flags" && w.size() == 3) {
			g.flags = w[2];
		} else if (w[0] == "#tx" && w.size() == 3) {
			g.tx_before = strtol(w[1].c_str(), nullptr, 10);
			g.tx_after = strtol(w[2].c_str(), nullptr, 10);
		} else if (w[0] == "#inflight") {
			g.inflight.assign(w.begin() + 1, w.end());
		}
	}
	EXPECT_EQ(0, r.exit_code) << r.err << r.out;
	return g;
}

bool has_flag(const std::string &flags, const std::string &flag)
{
	return contains("," + flags + ",", "," + flag + ",");
}

TEST(SimGuestDriver, TheGuestKernelsIoatdmaAndIgbDriveTheModelsAndSeeTheOthers)
{
	for (const char *no_mmap : {"on", "off"}) {
		SCOPED_TRACE(std::string("x-no-mmap=") + no_mmap);
		auto g = boot(no_mmap);
		for (const auto &k : kinds) {
			SCOPED_TRACE(k.kind);
			EXPECT_EQ(simulated_id(k.kind), k.id);
			EXPECT_EQ(k.id, g.id[k.guest_bdf]) << g.log;
			EXPECT_EQ(k.driver, g.driver[k.guest_bdf]) << g.log;
		}
		// ioatdma registers its channel only after its probe-time copy
		// test passed.
		EXPECT_TRUE(contains(g.log, "ioatdma: Intel(R) QuickData Technology Driver"))
			<< g.log;
		EXPECT_EQ(1u, g.chans.size()) << g.log;
		EXPECT_EQ("0000:01:00.0", g.chans["dma0chan0"]) << g.log;
		// igb: the NVM and PHY as it wants them, then the link
		// auto-negotiated with the model's partner.
		EXPECT_TRUE(
			contains(g.log,
				 "igb 0000:02:00.0: Intel(R) Gigabit Ethernet Network Connection"))
			<< g.log;
		EXPECT_TRUE(contains(g.log, "igb 0000:02:00.0: Using MSI-X interrupts.")) << g.log;
		EXPECT_TRUE(contains(
			g.log,
			"igb 0000:02:00.0 " + g.net + ": igb: " + g.net +
				" NIC Link is Up 1000 Mbps Full Duplex, Flow Control: RX/TX\n"))
			<< g.log;
		EXPECT_TRUE(has_flag(g.flags, "UP")) << g.flags;
		EXPECT_TRUE(has_flag(g.flags, "LOWER_UP")) << g.flags;
		// Its frames sent and cleaned, on every transmit queue the
		// driver uses (one per guest processor), none reported hung.
		EXPECT_LE(0, g.tx_before) << g.log;
		EXPECT_LE(g.tx_before + datagrams, g.tx_after) << g.log;
		EXPECT_LE(2u, g.inflight.size()) << g.log;
		for (const auto &bytes : g.inflight)
			EXPECT_EQ("0", bytes) << g.log;
		EXPECT_FALSE(contains(g.log, "Detected Tx Unit Hang")) << g.log;
		// DSA stops at being seen: the guest's idxd refuses to load on
		// TCG's processor.
		EXPECT_TRUE(contains(g.log, "idxd driver failed to load without MOVDIR64B."))
			<< g.log;
	}
}

// A stand-in for QEMU that notes it was started and what with: vm-run's
// own options of a device are checked before it would be, and QEMU gets
// the one that is its own.
class StandInQemu : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/plex-sim-guest-driver-test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		std::string qemu = dir + "/qemu-system-x86_64";
		FILE *f = fopen(qemu.c_str(), "w");
		ASSERT_NE(nullptr, f);
		// It has an igb model when asked, and keeps its arguments.
		fprintf(f,
			"#!/bin/sh\ncase \"$*\" in *\"-device help\"*) echo 'name \"igb\"'; exit 0 ;; "
			"esac\ntouch %s/started\necho \"$@\" >%s/args\nexit 1\n",
			dir.c_str(), dir.c_str());
		fclose(f);
		chmod(qemu.c_str(), 0755);
	}
	void TearDown() override
	{
		for (const char *f : {"/qemu-system-x86_64", "/started", "/args"})
			unlink((dir + f).c_str());
		rmdir(dir.c_str());
	}
	bool qemu_started() const { return access((dir + "/started").c_str(), F_OK) == 0; }

	std::string dir;
};

TEST_F(StandInQemu, ABadValueOfVmRunsOwnOptionsEndsBeforeQemu)
{
	struct refusal {
		const char *device;
		const char *line;
	};
	const refusal cases[] = {
		{"ioat,driver=ixgbe",
		 "vm-run: --sim-device ioat,driver=ixgbe: driver= is guest or vfio-pci, not 'ixgbe'\n"},
		{"igb,driver=guest,x-no-mmap=yes",
		 "vm-run: --sim-device igb,driver=guest,x-no-mmap=yes: x-no-mmap= is on or off, not 'yes'\n"},
		// Options vm-run takes out leave vfio-sim's own refusals as
		// they were.
		{"ioat,driver=guest,zz=1",
		 "vfio-sim: --device 0000:00:10.0=ioat,zz=1: bad option \"zz=1\" for ioat\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.device);
		run_options opt;
		opt.timeout_s = 120;
		opt.env = {"PATH=" + dir + ":" + getenv("PATH"), "PLEX_VM_NO_KVM=1"};
		auto r = run_program({plex_bin("vm-run"), "--sim-device", c.device, "--", "true"},
				     opt);
		EXPECT_EQ(usage_status, r.exit_code) << r.err;
		EXPECT_TRUE(contains(r.err, c.line)) << r.err;
		EXPECT_FALSE(qemu_started());
	}
}

// x-no-mmap=on reaches QEMU's vfio-pci device of that device alone; off
// and none leave QEMU's default.
TEST_F(StandInQemu, XNoMmapReachesQemusVfioPciDeviceOfThatDevice)
{
	run_options opt;
	opt.timeout_s = 300;
	opt.env = {"PATH=" + dir + ":" + getenv("PATH"), "PLEX_VM_NO_KVM=1", "PLEX_VM_QUIET=1"};
	run_program({plex_bin("vm-run"), "--sim-device", "ioat,driver=guest,x-no-mmap=on",
		     "--sim-device", "plain,x-no-mmap=off", "--sim-device", "igb", "--", "true"},
		    opt);
	ASSERT_TRUE(qemu_started());
	// Its arguments, each between spaces.
	std::string args = " " + run_program({"/bin/cat", dir + "/args"}).out;
	args.back() = ' ';
	for (const char *device : {" vfio-pci,host=0000:00:10.0,bus=simrp0,rombar=0,x-no-mmap=on ",
				   " vfio-pci,host=0000:00:11.0,bus=simrp1,rombar=0 ",
				   " vfio-pci,host=0000:00:12.0,bus=simrp2,rombar=0 "})
		EXPECT_TRUE(contains(args, device)) << device << " in " << args;
}

} // namespace
