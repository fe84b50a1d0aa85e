// vfio-bind against a sysfs tree of our own. A small stand-in for the
// kernel serves the tree's control files (FIFOs) from a thread: it unbinds,
// binds and probes by moving the device's driver link, honouring
// driver_override as the kernel does, and logs every request it served.
// Sysfs writes are synchronous and FIFOs are not, so each round serves
// unbinds, then overrides, then binds: vfio-bind writes in that order, and
// whatever a later write depends on is already waiting in its FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "testsupport/lock_holder.h"
#include "testsupport/run.h"

namespace {

// A request that is nothing but a newline becomes "", which handle() stores as no override.
std::string trimmed(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

class fake_sysfs : public ::testing::Test {
protected:
	std::string dir, sys, proc, state;
	std::map<std::string, std::string> native;         // device -> driver a probe picks
	std::vector<std::pair<int, std::string>> controls; // fd, what it is
	// Device -> text last written to its driver_override. A missing entry and an empty one both
	// mean no override.
	std::map<std::string, std::string> overrides;
	// A pipe whose only use is to wake the thread out of its endless poll when the test ends.
	int stop[2] = {-1, -1};
	std::thread kernel;
	std::mutex mu;
	// Binds, unbinds and probes in the order served, such as "unbind igb 0000:00:04.0". Writes to
	// driver_override are kept in overrides and do not appear here, so a test that expects no
	// writes has to look at both.
	std::vector<std::string> requests;
	std::set<std::string> refused; // devices no driver takes

	void SetUp() override
	{
		char tmpl[] = "/tmp/vfio-bind-test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		sys = dir + "/sys";
		proc = dir + "/proc";
		state = dir + "/state";
		// A machine that uses none of the devices, until a test says so.
		std::filesystem::create_directories(proc + "/self");
		std::filesystem::create_directories(proc + "/net");
		write_file(proc + "/self/mountinfo",
			   "22 1 0:21 / /proc rw,relatime - proc proc rw\n");
		write_file(proc + "/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
		write_file(
			proc + "/net/route",
			"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
		write_file(proc + "/net/if_inet6", "");
		write_file(proc + "/net/ipv6_route", "");
		mk("/class/block");
		mk("/class/net");
		mk("/bus/pci/devices");
		mk("/kernel/iommu_groups/5/devices");
		driver("igb");
		driver("vfio-pci");
		control("/bus/pci/drivers_probe", "probe");
		device("0000:00:04.0", "igb", "0x10c9");
		device("0000:00:04.1", "igb", "0x10c9");
		device("0000:00:06.0", "", "0x2021");
		ASSERT_EQ(0, pipe(stop));
		kernel = std::thread([this] { serve(); });
	}

	// The order matters: the byte makes serve() return, the join waits for that, and only then are
	// the descriptors closed, so the thread never polls a closed one.
	void TearDown() override
	{
		(void)!write(stop[1], "x", 1);
		kernel.join();
		for (auto &c : controls)
			close(c.first);
		close(stop[0]);
		close(stop[1]);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
		// A test may start over with a fresh tree.
		controls.clear();
		requests.clear();
		overrides.clear();
		native.clear();
		refused.clear();
	}

	// Takes a path below the tree's sys directory and creates missing parents too. A failed ASSERT
	// in a helper such as this one returns from the helper, not from the test.
	void mk(const std::string &path)
	{
		std::error_code ec;
		std::filesystem::create_directories(sys + path, ec);
		ASSERT_FALSE(ec) << ec.message();
	}

	void control(const std::string &path, const std::string &what)
	{
		ASSERT_EQ(0, mkfifo((sys + path).c_str(), 0600));
		// On Linux, opening a FIFO for both reading and writing does not wait for a peer. It also
		// keeps one reader and one writer in place, so vfio-bind can open the file at once and
		// poll sees no hangup after it closes. O_NONBLOCK keeps a read from stalling the thread.
		int fd = open((sys + path).c_str(), O_RDWR | O_NONBLOCK);
		ASSERT_GE(fd, 0);
		controls.push_back({fd, what});
	}

	// The label is the verb, one space and the driver name; stage() and handle() take it apart by
	// prefix length, so its form must not change on one side only.
	void driver(const std::string &name)
	{
		mk("/bus/pci/drivers/" + name);
		control("/bus/pci/drivers/" + name + "/bind", "bind " + name);
		control("/bus/pci/drivers/" + name + "/unbind", "unbind " + name);
	}

	std::string dev(const std::string &bdf) { return sys + "/bus/pci/devices/" + bdf; }

	void device(const std::string &bdf, const std::string &drv, const std::string &id)
	{
		mk("/bus/pci/devices/" + bdf);
		write_file(dev(bdf) + "/vendor", "0x8086\n");
		write_file(dev(bdf) + "/device", id + "\n");
		control("/bus/pci/devices/" + bdf + "/driver_override", "override " + bdf);
		native[bdf] = drv;
		if (!drv.empty())
			link_driver(bdf, drv);
		if (bdf.starts_with("0000:00:04.")) {
			ASSERT_EQ(0, symlink("../../../../kernel/iommu_groups/5",
					     (dev(bdf) + "/iommu_group").c_str()));
			ASSERT_EQ(0,
				  symlink(("../../../../bus/pci/devices/" + bdf).c_str(),
					  (sys + "/kernel/iommu_groups/5/devices/" + bdf).c_str()));
		}
	}

	// symlink fails if the name exists, so callers come here only for a device that has no driver
	// link.
	void link_driver(const std::string &bdf, const std::string &drv)
	{
		ASSERT_EQ(0, symlink(("../../../../bus/pci/drivers/" + drv).c_str(),
				     (dev(bdf) + "/driver").c_str()));
	}

	// Returns the last part of the link's target, or "" when there is no link, which means no
	// driver. readlink adds no terminator, hence the byte kept free in buf.
	std::string driver_of(const std::string &bdf)
	{
		char buf[4096];
		ssize_t n = readlink((dev(bdf) + "/driver").c_str(), buf, sizeof(buf) - 1);
		if (n <= 0)
			return "";
		buf[n] = 0;
		std::string s = buf;
		return s.substr(s.rfind('/') + 1);
	}

	std::string override_of(const std::string &bdf)
	{
		std::lock_guard<std::mutex> g(mu);
		return overrides[bdf];
	}

	// Gives the pass of serve() in which a request is handled: unbind 0, override 1, bind and
	// probe 2.
	static int stage(const std::string &what)
	{
		return what.starts_with("unbind ") ? 0 : what.starts_with("override ") ? 1 : 2;
	}

	// Acts out one write: what names the control file and text is what was written, normally a
	// device address. A FIFO cannot return an error, so a request that does not apply simply moves
	// no link, and vfio-bind has to notice that itself.
	void handle(const std::string &what, const std::string &text)
	{
		std::lock_guard<std::mutex> g(mu);
		if (what.starts_with("override ")) {
			overrides[what.substr(9)] = text;
			return;
		}
		const std::string &bdf = text;
		std::string cur = driver_of(bdf), ov = overrides[bdf];
		// Logged before it is known whether the request has any effect, so refused requests show
		// up in served() too.
		requests.push_back(what + " " + bdf);
		// An unbind counts only when sent to the driver that holds the device; sent to another one
		// it changes nothing.
		if (what.starts_with("unbind ") && cur == what.substr(7)) {
			unlink((dev(bdf) + "/driver").c_str());
		} else if (what.starts_with("bind ") && cur.empty()) {
			std::string drv = what.substr(5);
			// An override shuts out other drivers: while it says vfio-pci, a bind to igb does
			// nothing, so a restore has to clear it first.
			if (ov.empty() || ov == drv)
				link_driver(bdf, drv);
		} else if (what == "probe" && cur.empty() && !refused.count(bdf)) {
			// The override wins over the native driver. For 0000:00:04.0 a probe gives vfio-pci
			// while that is the override, and igb once it is cleared.
			std::string drv = ov.empty() ? native[bdf] : ov;
			if (!drv.empty())
				link_driver(bdf, drv);
		}
	}

	void serve()
	{
		for (;;) {
			// Rebuilt each round with the stop pipe in slot 0, so the control for fds[i] is
			// controls[i - 1].
			std::vector<pollfd> fds = {{stop[0], POLLIN, 0}};
			for (auto &c : controls)
				fds.push_back({c.first, POLLIN, 0});
			poll(fds.data(), fds.size(), -1);
			if (fds[0].revents)
				return;
			// All three passes use the result of one poll. Without them the list order would
			// decide, and drivers_probe stands before the driver_override files in it: the probe
			// would be served with the override still unread and put the device back on igb.
			for (int st = 0; st < 3; st++) {
				for (size_t i = 1; i < fds.size(); i++) {
					const std::string &what = controls[i - 1].second;
					if (!(fds[i].revents & POLLIN) || stage(what) != st)
						continue;
					char buf[256];
					// One read is taken as one request, so two writes to the same control must not
					// be waiting together.
					ssize_t n = read(fds[i].fd, buf, sizeof(buf));
					if (n > 0)
						handle(what, trimmed(std::string(buf, n)));
				}
			}
		}
	}

	// The machine-wide lock of these runs: a file of the test's own.
	std::string lock_file() const { return dir + "/lock"; }

	run_result bind(std::vector<std::string> args, std::vector<std::string> env = {})
	{
		std::vector<std::string> argv = {
			plex_bin("vfio-bind"), "--sysfs", sys, "--proc", proc, "--state", state};
		argv.insert(argv.end(), args.begin(), args.end());
		env.push_back("PLEX_MACHINE_LOCK=" + lock_file());
		return run_program(argv, {.env = env});
	}

	// A block device (disk or partition) below a PCI device, as sysfs
	// shows it: a class link through the device's directory.
	void block(const std::string &bdf, const std::string &path, const std::string &number)
	{
		std::string rel = "/bus/pci/devices/" + bdf + "/" + path;
		mk(rel);
		mk(rel + "/holders");
		write_file(sys + rel + "/dev", number + "\n");
		std::string name = path.substr(path.rfind('/') + 1);
		ASSERT_EQ(0,
			  symlink(("../.." + rel).c_str(), (sys + "/class/block/" + name).c_str()));
	}

	// A device stacked on member: md (an MD array) or dm (device mapper).
	void stacked(const std::string &name, const std::string &kind, const std::string &number,
		     const std::string &member, const std::string &dm_name = "")
	{
		std::string rel = "/devices/virtual/block/" + name;
		mk(rel + "/" + kind);
		mk(rel + "/holders");
		write_file(sys + rel + "/dev", number + "\n");
		if (!dm_name.empty())
			write_file(sys + rel + "/dm/name", dm_name + "\n");
		ASSERT_EQ(0,
			  symlink(("../.." + rel).c_str(), (sys + "/class/block/" + name).c_str()));
		ASSERT_EQ(0,
			  symlink(("../../" + name).c_str(),
				  (sys + "/class/block/" + member + "/holders/" + name).c_str()));
	}

	void interface(const std::string &bdf, const std::string &name, const std::string &flags)
	{
		std::string rel = "/bus/pci/devices/" + bdf + "/net/" + name;
		mk(rel);
		write_file(sys + rel + "/flags", flags + "\n");
		ASSERT_EQ(0,
			  symlink(("../.." + rel).c_str(), (sys + "/class/net/" + name).c_str()));
	}

	// Adds to the files under proc, so the header lines written by SetUp stay in front.
	void append(const std::string &file, const std::string &line)
	{
		std::ofstream(proc + "/" + file, std::ios::app) << line << "\n";
	}

	// Returns a copy made under the lock, as the thread may still be adding to the list.
	std::vector<std::string> served()
	{
		std::lock_guard<std::mutex> g(mu);
		return requests;
	}

	// What vfio-bind shows before it binds 0000:00:04.0 of the tree as
	// SetUp leaves it: on igb, its group's other device on igb too.
	std::string bind_plan()
	{
		const std::string d = dev("0000:00:04.0");
		std::string plan = "vfio-bind: 0000:00:04.0 [8086:10c9]: on igb\n";
		plan += "vfio-bind: note: 0000:00:04.1 shares the IOMMU group and is on igb; VFIO needs it on vfio-pci or on no driver\n";
		plan += "vfio-bind: 0000:00:04.0: will\n";
		plan += "  remember driver igb in " + state + "/0000:00:04.0\n";
		plan += "  echo 0000:00:04.0 > " + d + "/driver/unbind\n";
		plan += "  echo vfio-pci > " + d + "/driver_override\n";
		plan += "  echo 0000:00:04.0 > " + sys + "/bus/pci/drivers_probe\n";
		return plan;
	}
};

TEST_F(fake_sysfs, bind_shows_the_plan_then_binds_and_remembers)
{
	run_result r = bind({"bind", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", r.err);
	EXPECT_EQ(bind_plan() + "vfio-bind: 0000:00:04.0: now on vfio-pci\n", r.out);
	EXPECT_EQ("vfio-pci", driver_of("0000:00:04.0"));
	EXPECT_EQ("igb", driver_of("0000:00:04.1"));
	EXPECT_EQ("igb\n", read_file(state + "/0000:00:04.0"));
	EXPECT_EQ((std::vector<std::string> {"unbind igb 0000:00:04.0", "probe 0000:00:04.0"}),
		  served());
}

TEST_F(fake_sysfs, dry_run_changes_nothing)
{
	run_result r = bind({"-n", "bind", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code);
	EXPECT_EQ(bind_plan(), r.out);
	EXPECT_EQ("", r.err);
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
	EXPECT_EQ("", override_of("0000:00:04.0"));
	EXPECT_TRUE(served().empty());
	EXPECT_NE(0, access((state + "/0000:00:04.0").c_str(), F_OK));
}

// Restore writes to the bind file of the remembered driver instead of probing, and only after
// clearing the override, which would keep igb from taking the device. The state file goes as well,
// so a later bind starts with a new memory.
TEST_F(fake_sysfs, restore_gives_the_device_back)
{
	ASSERT_EQ(0, bind({"bind", "0000:00:04.0"}).exit_code);
	run_result r = bind({"restore", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::string d = dev("0000:00:04.0");
	EXPECT_EQ("vfio-bind: 0000:00:04.0 [8086:10c9]: on vfio-pci, remembered driver igb\n"
		  "vfio-bind: 0000:00:04.0: will\n"
		  "  echo 0000:00:04.0 > " +
			  d +
			  "/driver/unbind\n"
			  "  echo '' > " +
			  d +
			  "/driver_override\n"
			  "  echo 0000:00:04.0 > " +
			  sys +
			  "/bus/pci/drivers/igb/bind\n"
			  "  forget " +
			  state +
			  "/0000:00:04.0\n"
			  "vfio-bind: 0000:00:04.0: now on igb\n",
		  r.out);
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
	EXPECT_EQ("", override_of("0000:00:04.0"));
	EXPECT_NE(0, access((state + "/0000:00:04.0").c_str(), F_OK));
	EXPECT_EQ((std::vector<std::string> {"unbind igb 0000:00:04.0", "probe 0000:00:04.0",
					     "unbind vfio-pci 0000:00:04.0",
					     "bind igb 0000:00:04.0"}),
		  served());
}

// A second bind must not overwrite the memory of the first with vfio-pci.
TEST_F(fake_sysfs, binding_twice_keeps_the_first_driver)
{
	ASSERT_EQ(0, bind({"bind", "0000:00:04.0"}).exit_code);
	run_result r = bind({"bind", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code);
	EXPECT_EQ("vfio-bind: 0000:00:04.0: already on vfio-pci; nothing to do\n", r.out);
	EXPECT_EQ("igb\n", read_file(state + "/0000:00:04.0"));
	ASSERT_EQ(0, bind({"restore", "0000:00:04.0"}).exit_code);
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
}

TEST_F(fake_sysfs, unbind_then_bind_then_restore)
{
	run_result r = bind({"unbind", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", driver_of("0000:00:04.0"));
	EXPECT_NE(std::string::npos, r.out.find("vfio-bind: 0000:00:04.0: now on no driver\n"));
	ASSERT_EQ(0, bind({"bind", "0000:00:04.0"}).exit_code);
	EXPECT_EQ("vfio-pci", driver_of("0000:00:04.0"));
	// The driver from before the unbind is the one remembered.
	EXPECT_EQ("igb\n", read_file(state + "/0000:00:04.0"));
	ASSERT_EQ(0, bind({"restore", "0000:00:04.0"}).exit_code);
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
}

TEST_F(fake_sysfs, a_device_without_driver_goes_back_to_none)
{
	ASSERT_EQ(0, bind({"bind", "0:0:6.0"}).exit_code);
	EXPECT_EQ("vfio-pci", driver_of("0000:00:06.0"));
	EXPECT_EQ("\n", read_file(state + "/0000:00:06.0"));
	run_result r = bind({"restore", "0000:00:06.0"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", driver_of("0000:00:06.0"));
	EXPECT_EQ("", override_of("0000:00:06.0"));
	EXPECT_NE(std::string::npos, r.out.find("now on no driver"));
}

TEST_F(fake_sysfs, refusals_change_nothing)
{
	const std::string bad = " (expected segment:bus:device.function, e.g. 0000:00:04.0)\n";
	// Status 2 goes with a bad command line, status 1 with a valid request that cannot be met. The
	// numbers in an address are hexadecimal with limits: device 20 is 32, past the last one, 1f,
	// and function 8 is past 7. A leading space or trailing character is refused as well.
	struct {
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
		{{"bind", "0000:00:04"}, 2, "vfio-bind: invalid PCI address \"0000:00:04\"" + bad},
		{{"bind", "0000:00:04.0x"},
		 2,
		 "vfio-bind: invalid PCI address \"0000:00:04.0x\"" + bad},
		{{"bind", "0000:00:20.0"},
		 2,
		 "vfio-bind: invalid PCI address \"0000:00:20.0\"" + bad},
		{{"bind", "0000:00:04.8"},
		 2,
		 "vfio-bind: invalid PCI address \"0000:00:04.8\"" + bad},
		{{"bind", " 0:0:4.0"}, 2, "vfio-bind: invalid PCI address \" 0:0:4.0\"" + bad},
		// Every address is checked before the first is touched.
		{{"bind", "0000:00:04.0", "0000:00:09.0"},
		 1,
		 "vfio-bind: no PCI device 0000:00:09.0 (" + dev("0000:00:09.0") +
			 ": No such file or directory)\n"},
		{{"restore", "0000:00:04.0"},
		 1,
		 "vfio-bind: 0000:00:04.0: no driver remembered in " + state +
			 "/0000:00:04.0; it was not bound with vfio-bind\n"},
		{{"frobnicate", "0000:00:04.0"}, 2, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args[1]);
		run_result r = bind(c.args);
		EXPECT_EQ(c.status, r.exit_code);
		// An empty err means the message is not compared; the unknown subcommand uses this and has
		// just its status and empty stdout checked.
		if (!c.err.empty()) {
			EXPECT_EQ(c.err, r.err);
		}
		EXPECT_EQ("", r.out);
	}
	EXPECT_TRUE(served().empty());
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
}

TEST_F(fake_sysfs, refuses_without_vfio_pci_loaded)
{
	std::error_code ec;
	// This takes the driver's directory and control files out of the tree; the thread keeps its
	// open descriptors, so TearDown still works.
	std::filesystem::remove_all(sys + "/bus/pci/drivers/vfio-pci", ec);
	run_result r = bind({"bind", "0000:00:04.0"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(
		"vfio-bind: 0000:00:04.0: the vfio-pci driver is not loaded (modprobe vfio-pci)\n",
		r.err);
	EXPECT_TRUE(served().empty());
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
}

// A kernel that refuses the bind is reported, not taken for success.
TEST_F(fake_sysfs, a_bind_that_does_not_take_fails)
{
	{
		// The thread is already running and handle() reads refused, so the change needs the lock.
		std::lock_guard<std::mutex> g(mu);
		refused.insert("0000:00:06.0");
	}
	run_result r = bind({"bind", "0000:00:06.0"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ("vfio-bind: 0000:00:06.0: on no driver afterwards, not on vfio-pci\n", r.err);
	EXPECT_EQ(std::string::npos, r.out.find("now on"));
}

// The ways a machine uses a device, one per case: each is refused before
// anything is written, in a dry run too, and --force takes the device with
// a warning naming the same users.
TEST_F(fake_sysfs, a_device_in_use_is_refused_unless_forced)
{
	const std::string bdf = "0000:00:04.0";
	// The order of uses matters: the messages are put together from it and compared with the whole
	// of stderr.
	struct use_case {
		const char *what;
		std::function<void()> arrange;
		std::vector<std::string> uses; // what the refusal names
	} cases[] = {
		{"a mounted partition",
		 [&] {
			 // The mount table gives 254:17, the number of the partition, so the message names
			 // vdb1 and not the disk it lies on.
			 block(bdf, "virtio0/block/vdb", "254:16");
			 block(bdf, "virtio0/block/vdb/vdb1", "254:17");
			 append("self/mountinfo",
				"30 1 254:17 / /data rw,relatime - ext4 /dev/vdb1 rw");
		 },
		 {"vdb1 holds the file system mounted on /data"}},
		{"a file system known by its source only",
		 [&] {
			 // The number 0:45 in the mount table belongs to no block device here, so the source
			 // /dev/nvme0n1 is the only way to find the match.
			 block(bdf, "nvme/nvme0/nvme0n1", "259:0");
			 append("self/mountinfo", "31 1 0:45 / /srv rw - btrfs /dev/nvme0n1 rw");
		 },
		 {"nvme0n1 holds the file system mounted on /srv"}},
		{"active swap",
		 [&] {
			 block(bdf, "virtio0/block/vdb", "254:16");
			 block(bdf, "virtio0/block/vdb/vdb2", "254:18");
			 append("swaps",
				"/dev/vdb2                               partition\t1048572\t\t0\t\t-2");
		 },
		 {"vdb2 is active swap"}},
		{"an MD member",
		 [&] {
			 block(bdf, "virtio0/block/vdb", "254:16");
			 stacked("md0", "md", "9:0", "vdb");
		 },
		 {"vdb is a member of an MD array, md0"}},
		{"an LVM volume mounted through device mapper",
		 [&] {
			 // Nothing names sda itself: the use is found by following its holders to dm-0. The
			 // mount matches there by number 253:0, while the swap line has only the mapper name
			 // and needs dm/name.
			 block(bdf, "host0/target0:0:0/0:0:0:0/block/sda", "8:0");
			 stacked("dm-0", "dm", "253:0", "sda", "vg-root");
			 append("self/mountinfo",
				"26 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw");
			 append("swaps", "/dev/mapper/vg-root partition 1 0 -2");
		 },
		 {"sda is a member of a device-mapper (LVM) volume, dm-0",
		  "dm-0 holds the file system mounted on /", "dm-0 is active swap"}},
		{"an interface with an IPv4 route",
		 [&] {
			 interface(bdf, "plexnet0", "0x1003");
			 append("net/route",
				"plexnet0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0");
		 },
		 {"network interface plexnet0 is up with an address or a route"}},
		{"an interface with a global IPv6 address",
		 [&] {
			 interface(bdf, "plexnet0", "0x1003");
			 append("net/if_inet6",
				"fd000000000000000000000000000002 04 40 00 82 plexnet0");
		 },
		 {"network interface plexnet0 is up with an address or a route"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Starts each case on a fresh tree, so no earlier mount, route or forced bind remains. The
		// fixture's own TearDown later removes the tree of the last case.
		TearDown();
		SetUp();
		c.arrange();
		std::string names;
		for (const std::string &u : c.uses)
			names += "vfio-bind: " + bdf + ": in use: " + u + "\n";

		// A real run that is refused prints no plan at all, unlike the dry run below.
		for (const char *cmd : {"bind", "unbind"}) {
			run_result r = bind({cmd, bdf});
			EXPECT_EQ(1, r.exit_code) << cmd;
			EXPECT_EQ("", r.out) << cmd;
			EXPECT_EQ(
				names + "vfio-bind: " + bdf +
					": refusing to take a device the machine is using (--force overrides)\n",
				r.err)
				<< cmd;
		}
		// The dry run shows its plan and refuses all the same.
		run_result dry = bind({"-n", "bind", bdf});
		EXPECT_EQ(1, dry.exit_code);
		EXPECT_NE(std::string::npos,
			  dry.out.find("  echo vfio-pci > " + dev(bdf) + "/driver_override\n"))
			<< dry.out;
		EXPECT_EQ(
			names + "vfio-bind: " + bdf +
				": refusing to take a device the machine is using (--force overrides)\n",
			dry.err);
		// Covers the two real runs and the dry run together, so it has to come before the forced
		// bind, which does write.
		EXPECT_TRUE(served().empty());
		EXPECT_EQ("igb", driver_of(bdf));
		EXPECT_NE(0, access((state + "/" + bdf).c_str(), F_OK)) << "nothing remembered";

		run_result forced = bind({"--force", "bind", bdf});
		EXPECT_EQ(0, forced.exit_code) << forced.err;
		EXPECT_EQ(names + "vfio-bind: " + bdf +
				  ": warning: taking it from the machine all the same (--force)\n",
			  forced.err);
		EXPECT_EQ("vfio-pci", driver_of(bdf));
		// The other device of the group is nobody's.
		EXPECT_EQ(0, bind({"bind", "0000:00:04.1"}).exit_code);
	}
}

// Interfaces that are down, or that have only what every interface that
// is up gets by itself, use nothing.
TEST_F(fake_sysfs, an_interface_down_or_without_addresses_is_not_in_use)
{
	interface("0000:00:04.0", "plexnet0", "0x1002"); // down, with a route
	append("net/route", "plexnet0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0");
	interface("0000:00:04.1", "plexnet1", "0x1003"); // up, link-local only
	// The fourth column is the scope: 20 is link-local, while the global address in the test above
	// has 00.
	append("net/if_inet6", "fe8000000000000000fc00fffe000001 05 40 20 80 plexnet1");
	append("net/ipv6_route",
	       "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
	       "00000000000000000000000000000000 00000100 00000002 00000000 00000001 plexnet1");
	// Binding the first device leaves its neighbour on igb, but the note about that goes to
	// stdout, so stderr must stay empty.
	for (const char *bdf : {"0000:00:04.0", "0000:00:04.1"}) {
		run_result r = bind({"bind", bdf});
		EXPECT_EQ(0, r.exit_code) << bdf << ": " << r.err;
		EXPECT_EQ("", r.err) << bdf;
	}
}

// Without vfio-pci, the dry run still shows what it would do and says what
// is missing.
TEST_F(fake_sysfs, a_dry_run_without_vfio_pci_shows_its_plan)
{
	std::error_code ec;
	std::filesystem::remove_all(sys + "/bus/pci/drivers/vfio-pci", ec);
	run_result r = bind({"-n", "bind", "0000:00:04.0"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(bind_plan(), r.out);
	EXPECT_EQ(
		"vfio-bind: 0000:00:04.0: the vfio-pci driver is not loaded (modprobe vfio-pci): the bind would not take\n",
		r.err);
	EXPECT_TRUE(served().empty());
}

// The state file names a driver, and its name becomes part of a path:
// anything but one plain name on one line is refused, never used.
TEST_F(fake_sysfs, a_remembered_name_that_is_no_driver_name_is_refused)
{
	const std::string bdf = "0000:00:04.0";
	// Where "../../../../victim" leads from the drivers directory.
	std::filesystem::create_directories(dir + "/victim");
	write_file(dir + "/victim/bind", "untouched\n");
	struct {
		const char *text;
		const char *shown;
	} cases[] = {
		{"../../../../victim\n", "../../../../victim\\x0a"},
		{"igb\nvfio-pci\n", "igb\\x0avfio-pci\\x0a"},
		{"igb", "igb"},
		{"", ""},
		{"i gb\n", "i gb\\x0a"},
		{"..\n", "..\\x0a"},
	};
	std::filesystem::create_directories(state);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.shown);
		write_file(state + "/" + bdf, c.text);
		for (const char *cmd : {"restore", "bind", "unbind", "status"}) {
			run_result r = bind({cmd, bdf});
			EXPECT_EQ(1, r.exit_code) << cmd;
			EXPECT_EQ("vfio-bind: " + bdf + ": " + state + "/" + bdf +
					  " does not hold a driver name (\"" + c.shown +
					  "\"); remove it or fix it by hand\n",
				  r.err)
				<< cmd;
		}
	}
	EXPECT_TRUE(served().empty());
	EXPECT_EQ("untouched\n", read_file(dir + "/victim/bind"));
	EXPECT_EQ("igb", driver_of(bdf));
}

// A binding is changed under the machine-wide lock: vfio-bind finds it
// held by another run, says that it waits, binds once it is let go, and
// lets go of it in turn.
TEST_F(fake_sysfs, a_binding_waits_for_the_machine_wide_lock)
{
	lock_holder h(lock_file());
	ASSERT_GT(h.pid, 0);
	pid_t holder_pid = h.pid;
	std::thread releaser([&] { lock_let_go_once_waited_for(h, lock_file()); });
	run_result r = bind({"bind", "0000:00:04.0"});
	releaser.join();
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", r.err);
	EXPECT_EQ("vfio-bind: waiting for the machine-wide lock " + lock_file() + ", held by pid " +
			  std::to_string(holder_pid) + "\n" + bind_plan() +
			  "vfio-bind: 0000:00:04.0: now on vfio-pci\n",
		  r.out);
	EXPECT_EQ("vfio-pci", driver_of("0000:00:04.0"));
	EXPECT_TRUE(lock_is_free(lock_file()));
}

// Kept beyond PLEX_MACHINE_LOCK_WAIT, the lock stops every command that
// writes before it writes anything; a dry run and status need no lock.
TEST_F(fake_sysfs, a_lock_kept_beyond_the_wait_changes_nothing)
{
	lock_holder h(lock_file());
	ASSERT_GT(h.pid, 0);
	const std::string refusal = "vfio-bind: the machine-wide lock " + lock_file() +
				    " is held by pid " + std::to_string(h.pid) +
				    " for over 1 s; nothing changed\n";
	for (const char *cmd : {"bind", "unbind", "restore"}) {
		run_result r = bind({cmd, "0000:00:04.0"}, {"PLEX_MACHINE_LOCK_WAIT=1"});
		EXPECT_EQ(1, r.exit_code) << cmd;
		EXPECT_EQ(refusal, r.err) << cmd;
	}
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
	EXPECT_TRUE(served().empty());
	EXPECT_NE(0, access((state + "/0000:00:04.0").c_str(), F_OK));

	run_result dry = bind({"-n", "bind", "0000:00:04.0"}, {"PLEX_MACHINE_LOCK_WAIT=1"});
	EXPECT_EQ(0, dry.exit_code);
	EXPECT_EQ(bind_plan(), dry.out);
	run_result status = bind({"status", "0000:00:04.0"}, {"PLEX_MACHINE_LOCK_WAIT=1"});
	EXPECT_EQ(0, status.exit_code);
	EXPECT_EQ("", status.err);
}

// A run that binds, runs and restores holds the lock for that whole
// window and passes it down: vfio-bind uses it at once, and leaves it
// held, for it is the run's.
TEST_F(fake_sysfs, a_lock_passed_down_is_used_and_kept)
{
	int fd = open(lock_file().c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_LE(0, fd);
	ASSERT_EQ(0, flock(fd, LOCK_EX));
	run_result r = bind({"bind", "0000:00:04.0"}, {"PLEX_MACHINE_LOCK_FD=" + std::to_string(fd),
						       "PLEX_MACHINE_LOCK_WAIT=1"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ(bind_plan() + "vfio-bind: 0000:00:04.0: now on vfio-pci\n", r.out);
	EXPECT_FALSE(lock_is_free(lock_file()));
	close(fd);
	EXPECT_TRUE(lock_is_free(lock_file()));
}

} // namespace
