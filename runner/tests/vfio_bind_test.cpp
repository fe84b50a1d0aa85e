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
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "testsupport/run.h"

namespace {

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

void spit(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

std::string trimmed(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

class fake_sysfs : public ::testing::Test {
protected:
	std::string dir, sys, state;
	std::map<std::string, std::string> native; // device -> driver a probe picks
	std::vector<std::pair<int, std::string>> controls; // fd, what it is
	std::map<std::string, std::string> overrides;
	int stop[2] = {-1, -1};
	std::thread kernel;
	std::mutex mu;
	std::vector<std::string> requests;
	std::set<std::string> refused; // devices no driver takes

	void SetUp() override
	{
		char tmpl[] = "/tmp/vfio-bind-test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		sys = dir + "/sys";
		state = dir + "/state";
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
	}

	void mk(const std::string &path)
	{
		std::error_code ec;
		std::filesystem::create_directories(sys + path, ec);
		ASSERT_FALSE(ec) << ec.message();
	}

	void control(const std::string &path, const std::string &what)
	{
		ASSERT_EQ(0, mkfifo((sys + path).c_str(), 0600));
		int fd = open((sys + path).c_str(), O_RDWR | O_NONBLOCK);
		ASSERT_GE(fd, 0);
		controls.push_back({fd, what});
	}

	void driver(const std::string &name)
	{
		mk("/bus/pci/drivers/" + name);
		control("/bus/pci/drivers/" + name + "/bind", "bind " + name);
		control("/bus/pci/drivers/" + name + "/unbind", "unbind " + name);
	}

	std::string dev(const std::string &bdf)
	{
		return sys + "/bus/pci/devices/" + bdf;
	}

	void device(const std::string &bdf, const std::string &drv, const std::string &id)
	{
		mk("/bus/pci/devices/" + bdf);
		spit(dev(bdf) + "/vendor", "0x8086\n");
		spit(dev(bdf) + "/device", id + "\n");
		control("/bus/pci/devices/" + bdf + "/driver_override", "override " + bdf);
		native[bdf] = drv;
		if (!drv.empty())
			link_driver(bdf, drv);
		if (bdf.starts_with("0000:00:04.")) {
			ASSERT_EQ(0, symlink("../../../../kernel/iommu_groups/5", (dev(bdf) + "/iommu_group").c_str()));
			ASSERT_EQ(0, symlink(("../../../../bus/pci/devices/" + bdf).c_str(),
					     (sys + "/kernel/iommu_groups/5/devices/" + bdf).c_str()));
		}
	}

	void link_driver(const std::string &bdf, const std::string &drv)
	{
		ASSERT_EQ(0, symlink(("../../../../bus/pci/drivers/" + drv).c_str(), (dev(bdf) + "/driver").c_str()));
	}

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

	static int stage(const std::string &what)
	{
		return what.starts_with("unbind ") ? 0 : what.starts_with("override ") ? 1 : 2;
	}

	void handle(const std::string &what, const std::string &text)
	{
		std::lock_guard<std::mutex> g(mu);
		if (what.starts_with("override ")) {
			overrides[what.substr(9)] = text;
			return;
		}
		const std::string &bdf = text;
		std::string cur = driver_of(bdf), ov = overrides[bdf];
		requests.push_back(what + " " + bdf);
		if (what.starts_with("unbind ") && cur == what.substr(7)) {
			unlink((dev(bdf) + "/driver").c_str());
		} else if (what.starts_with("bind ") && cur.empty()) {
			std::string drv = what.substr(5);
			if (ov.empty() || ov == drv)
				link_driver(bdf, drv);
		} else if (what == "probe" && cur.empty() && !refused.count(bdf)) {
			std::string drv = ov.empty() ? native[bdf] : ov;
			if (!drv.empty())
				link_driver(bdf, drv);
		}
	}

	void serve()
	{
		for (;;) {
			std::vector<pollfd> fds = {{stop[0], POLLIN, 0}};
			for (auto &c : controls)
				fds.push_back({c.first, POLLIN, 0});
			poll(fds.data(), fds.size(), -1);
			if (fds[0].revents)
				return;
			for (int st = 0; st < 3; st++) {
				for (size_t i = 1; i < fds.size(); i++) {
					const std::string &what = controls[i - 1].second;
					if (!(fds[i].revents & POLLIN) || stage(what) != st)
						continue;
					char buf[256];
					ssize_t n = read(fds[i].fd, buf, sizeof(buf));
					if (n > 0)
						handle(what, trimmed(std::string(buf, n)));
				}
			}
		}
	}

	run_result bind(std::vector<std::string> args)
	{
		std::vector<std::string> argv = {plex_bin("vfio-bind"), "--sysfs", sys, "--state", state};
		argv.insert(argv.end(), args.begin(), args.end());
		return run_program(argv, {});
	}

	std::vector<std::string> served()
	{
		std::lock_guard<std::mutex> g(mu);
		return requests;
	}
};

TEST_F(fake_sysfs, bind_shows_the_plan_then_binds_and_remembers)
{
	run_result r = bind({"bind", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", r.err);
	std::string d = dev("0000:00:04.0");
	EXPECT_EQ("vfio-bind: 0000:00:04.0 [8086:10c9]: on igb\n"
		  "vfio-bind: note: 0000:00:04.1 shares the IOMMU group and is on igb; VFIO needs it on vfio-pci or on no driver\n"
		  "vfio-bind: 0000:00:04.0: will\n"
		  "  remember driver igb in " + state + "/0000:00:04.0\n"
		  "  echo 0000:00:04.0 > " + d + "/driver/unbind\n"
		  "  echo vfio-pci > " + d + "/driver_override\n"
		  "  echo 0000:00:04.0 > " + sys + "/bus/pci/drivers_probe\n"
		  "vfio-bind: 0000:00:04.0: now on vfio-pci\n",
		  r.out);
	EXPECT_EQ("vfio-pci", driver_of("0000:00:04.0"));
	EXPECT_EQ("igb", driver_of("0000:00:04.1"));
	EXPECT_EQ("igb\n", slurp(state + "/0000:00:04.0"));
	EXPECT_EQ((std::vector<std::string>{"unbind igb 0000:00:04.0", "probe 0000:00:04.0"}), served());
}

TEST_F(fake_sysfs, dry_run_changes_nothing)
{
	run_result r = bind({"-n", "bind", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code);
	EXPECT_NE(std::string::npos, r.out.find("  echo vfio-pci > " + dev("0000:00:04.0") + "/driver_override\n"));
	EXPECT_EQ(std::string::npos, r.out.find("now on"));
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
	EXPECT_EQ("", override_of("0000:00:04.0"));
	EXPECT_TRUE(served().empty());
	EXPECT_NE(0, access((state + "/0000:00:04.0").c_str(), F_OK));
}

TEST_F(fake_sysfs, restore_gives_the_device_back)
{
	ASSERT_EQ(0, bind({"bind", "0000:00:04.0"}).exit_code);
	run_result r = bind({"restore", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::string d = dev("0000:00:04.0");
	EXPECT_EQ("vfio-bind: 0000:00:04.0 [8086:10c9]: on vfio-pci, remembered driver igb\n"
		  "vfio-bind: 0000:00:04.0: will\n"
		  "  echo 0000:00:04.0 > " + d + "/driver/unbind\n"
		  "  echo '' > " + d + "/driver_override\n"
		  "  echo 0000:00:04.0 > " + sys + "/bus/pci/drivers/igb/bind\n"
		  "  forget " + state + "/0000:00:04.0\n"
		  "vfio-bind: 0000:00:04.0: now on igb\n",
		  r.out);
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
	EXPECT_EQ("", override_of("0000:00:04.0"));
	EXPECT_NE(0, access((state + "/0000:00:04.0").c_str(), F_OK));
	EXPECT_EQ((std::vector<std::string>{"unbind igb 0000:00:04.0", "probe 0000:00:04.0",
					    "unbind vfio-pci 0000:00:04.0", "bind igb 0000:00:04.0"}),
		  served());
}

// A second bind must not overwrite the memory of the first with vfio-pci.
TEST_F(fake_sysfs, binding_twice_keeps_the_first_driver)
{
	ASSERT_EQ(0, bind({"bind", "0000:00:04.0"}).exit_code);
	run_result r = bind({"bind", "0000:00:04.0"});
	EXPECT_EQ(0, r.exit_code);
	EXPECT_EQ("vfio-bind: 0000:00:04.0: already on vfio-pci; nothing to do\n", r.out);
	EXPECT_EQ("igb\n", slurp(state + "/0000:00:04.0"));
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
	EXPECT_EQ("igb\n", slurp(state + "/0000:00:04.0"));
	ASSERT_EQ(0, bind({"restore", "0000:00:04.0"}).exit_code);
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
}

TEST_F(fake_sysfs, a_device_without_driver_goes_back_to_none)
{
	ASSERT_EQ(0, bind({"bind", "0:0:6.0"}).exit_code);
	EXPECT_EQ("vfio-pci", driver_of("0000:00:06.0"));
	EXPECT_EQ("\n", slurp(state + "/0000:00:06.0"));
	run_result r = bind({"restore", "0000:00:06.0"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("", driver_of("0000:00:06.0"));
	EXPECT_EQ("", override_of("0000:00:06.0"));
	EXPECT_NE(std::string::npos, r.out.find("now on no driver"));
}

TEST_F(fake_sysfs, refusals_change_nothing)
{
	const std::string bad = " (expected segment:bus:device.function, e.g. 0000:00:04.0)\n";
	struct {
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
		{{"bind", "0000:00:04"}, 2, "vfio-bind: invalid PCI address \"0000:00:04\"" + bad},
		{{"bind", "0000:00:04.0x"}, 2, "vfio-bind: invalid PCI address \"0000:00:04.0x\"" + bad},
		{{"bind", "0000:00:20.0"}, 2, "vfio-bind: invalid PCI address \"0000:00:20.0\"" + bad},
		{{"bind", "0000:00:04.8"}, 2, "vfio-bind: invalid PCI address \"0000:00:04.8\"" + bad},
		{{"bind", " 0:0:4.0"}, 2, "vfio-bind: invalid PCI address \" 0:0:4.0\"" + bad},
		// Every address is checked before the first is touched.
		{{"bind", "0000:00:04.0", "0000:00:09.0"}, 1,
		 "vfio-bind: no PCI device 0000:00:09.0 (" + dev("0000:00:09.0") + ": No such file or directory)\n"},
		{{"restore", "0000:00:04.0"}, 1,
		 "vfio-bind: 0000:00:04.0: no driver remembered in " + state +
			 "/0000:00:04.0; it was not bound with vfio-bind\n"},
		{{"frobnicate", "0000:00:04.0"}, 2, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args[1]);
		run_result r = bind(c.args);
		EXPECT_EQ(c.status, r.exit_code);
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
	std::filesystem::remove_all(sys + "/bus/pci/drivers/vfio-pci", ec);
	run_result r = bind({"bind", "0000:00:04.0"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ("vfio-bind: 0000:00:04.0: the vfio-pci driver is not loaded (modprobe vfio-pci)\n", r.err);
	EXPECT_TRUE(served().empty());
	EXPECT_EQ("igb", driver_of("0000:00:04.0"));
}

// A kernel that refuses the bind is reported, not taken for success.
TEST_F(fake_sysfs, a_bind_that_does_not_take_fails)
{
	{
		std::lock_guard<std::mutex> g(mu);
		refused.insert("0000:00:06.0");
	}
	run_result r = bind({"bind", "0000:00:06.0"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ("vfio-bind: 0000:00:06.0: on no driver afterwards, not on vfio-pci\n", r.err);
	EXPECT_EQ(std::string::npos, r.out.find("now on"));
}

} // namespace
