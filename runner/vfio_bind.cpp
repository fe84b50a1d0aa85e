// vfio-bind: hands a PCI device to vfio-pci for the VFIO programs and later
// gives it back to the driver it had. Every change is shown before it is
// made, and the previous driver is remembered in a small state file so that
// "restore" works from a later shell.
//
//	vfio-bind [--sysfs DIR] [--state DIR] [-n] bind|unbind|restore|status BDF...
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

#include <plex/version.h>

#include "pci_address.h"

namespace {

constexpr const char vfio_driver[] = "vfio-pci";

struct context {
	std::string sysfs = "/sys";
	std::string state = "/run/vfio-bind";
	bool dry_run = false;
};

// One change to make, shown before it is made.
struct action {
	enum { WRITE, REMEMBER, FORGET } kind;
	std::string path;
	std::string text;
};

void say(const char *fmt, auto... args)
{
	printf("vfio-bind: ");
	printf(fmt, args...);
	printf("\n");
	fflush(stdout);
}

void complain(const char *fmt, auto... args)
{
	fflush(stdout);
	fprintf(stderr, "vfio-bind: ");
	fprintf(stderr, fmt, args...);
	fprintf(stderr, "\n");
}

std::string device_dir(const context &c, const std::string &bdf)
{
	return c.sysfs + "/bus/pci/devices/" + bdf;
}

std::string basename_of(const std::string &s)
{
	size_t slash = s.rfind('/');
	return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The driver a device is bound to, empty for none.
std::string driver_of(const context &c, const std::string &bdf)
{
	char buf[PATH_MAX];
	ssize_t n = readlink((device_dir(c, bdf) + "/driver").c_str(), buf, sizeof(buf) - 1);
	if (n <= 0)
		return {};
	buf[n] = 0;
	return basename_of(buf);
}

std::string read_attr(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return {};
	char buf[256] = "";
	if (!fgets(buf, sizeof(buf), f))
		buf[0] = 0;
	fclose(f);
	std::string s(buf);
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

std::string id_of(const context &c, const std::string &bdf)
{
	std::string vendor = read_attr(device_dir(c, bdf) + "/vendor");
	std::string device = read_attr(device_dir(c, bdf) + "/device");
	auto strip = [](std::string s) { return s.starts_with("0x") ? s.substr(2) : s; };
	if (vendor.empty() || device.empty())
		return "?";
	return strip(vendor) + ":" + strip(device);
}

std::string state_file(const context &c, const std::string &bdf)
{
	return c.state + "/" + bdf;
}

// The remembered driver: false when nothing is remembered; an empty name
// means the device had no driver.
bool remembered(const context &c, const std::string &bdf, std::string &driver)
{
	FILE *f = fopen(state_file(c, bdf).c_str(), "re");
	if (!f)
		return false;
	char buf[256] = "";
	if (!fgets(buf, sizeof(buf), f))
		buf[0] = 0;
	fclose(f);
	driver = buf;
	while (!driver.empty() && driver.back() == '\n')
		driver.pop_back();
	return true;
}

bool write_text(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		complain("cannot open %s: %s", path.c_str(), strerror(errno));
		return false;
	}
	ssize_t n = write(fd, text.data(), text.size());
	int e = errno;
	close(fd);
	if (n != (ssize_t)text.size()) {
		complain("writing \"%s\" to %s: %s", text.c_str(), path.c_str(),
			 n < 0 ? strerror(e) : "short write");
		return false;
	}
	return true;
}

// Written next to the final name and renamed over it, so that a crash
// never leaves half a driver name behind.
bool remember(const context &c, const std::string &bdf, const std::string &driver)
{
	if (mkdir(c.state.c_str(), 0755) && errno != EEXIST) {
		complain("cannot create %s: %s", c.state.c_str(), strerror(errno));
		return false;
	}
	std::string tmp = state_file(c, bdf) + ".new";
	FILE *f = fopen(tmp.c_str(), "we");
	if (!f) {
		complain("cannot write %s: %s", tmp.c_str(), strerror(errno));
		return false;
	}
	fprintf(f, "%s\n", driver.c_str());
	if (fclose(f) || rename(tmp.c_str(), state_file(c, bdf).c_str())) {
		complain("cannot write %s: %s", state_file(c, bdf).c_str(), strerror(errno));
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

void show(const action &a)
{
	switch (a.kind) {
	case action::WRITE:
		printf("  echo %s > %s\n", a.text.empty() ? "''" : a.text.c_str(), a.path.c_str());
		break;
	case action::REMEMBER:
		printf("  remember driver %s in %s\n", a.text.empty() ? "(none)" : a.text.c_str(),
		       a.path.c_str());
		break;
	case action::FORGET:
		printf("  forget %s\n", a.path.c_str());
		break;
	}
}

bool perform(const context &c, const std::string &bdf, const action &a)
{
	switch (a.kind) {
	case action::WRITE:
		// driver_override takes a newline to mean "none".
		return write_text(a.path, a.text.empty() ? "\n" : a.text);
	case action::REMEMBER:
		return remember(c, bdf, a.text);
	case action::FORGET:
		if (unlink(a.path.c_str()) && errno != ENOENT) {
			complain("cannot remove %s: %s", a.path.c_str(), strerror(errno));
			return false;
		}
		return true;
	}
	return false;
}

// The kernel binds synchronously; a short wait covers slower sysfs
// emulations without hiding a bind that did not happen.
bool await_driver(const context &c, const std::string &bdf, const std::string &want)
{
	for (int i = 0; i < 100; i++) {
		if (driver_of(c, bdf) == want)
			return true;
		struct timespec ts = {0, 20 * 1000 * 1000};
		nanosleep(&ts, nullptr);
	}
	return false;
}

// VFIO hands out a group only when every device in it is on vfio-pci or
// on no driver; say so before the bind rather than after a failed open.
void note_group(const context &c, const std::string &bdf)
{
	std::string dir = device_dir(c, bdf) + "/iommu_group/devices";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		std::string other = e->d_name;
		if (other == bdf || !pci_is_address(other))
			continue;
		std::string drv = driver_of(c, other);
		if (!drv.empty() && drv != vfio_driver)
			say("note: %s shares the IOMMU group and is on %s; VFIO needs it on %s or on no driver",
			    other.c_str(), drv.c_str(), vfio_driver);
	}
	closedir(d);
}

int carry_out(const context &c, const std::string &bdf, const std::vector<action> &plan,
	      const std::string &want)
{
	say("%s: will", bdf.c_str());
	for (const auto &a : plan)
		show(a);
	fflush(stdout);
	if (c.dry_run)
		return 0;
	for (const auto &a : plan)
		if (!perform(c, bdf, a))
			return 1;
	if (!await_driver(c, bdf, want)) {
		std::string now = driver_of(c, bdf);
		complain("%s: on %s afterwards, not on %s", bdf.c_str(),
			 now.empty() ? "no driver" : now.c_str(), want.empty() ? "no driver" : want.c_str());
		return 1;
	}
	say("%s: now on %s", bdf.c_str(), want.empty() ? "no driver" : want.c_str());
	return 0;
}

int cmd_status(const context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	bool mem = remembered(c, bdf, prev);
	say("%s [%s]: on %s%s%s%s", bdf.c_str(), id_of(c, bdf).c_str(),
	    drv.empty() ? "no driver" : drv.c_str(), mem ? ", remembered driver " : "",
	    mem ? (prev.empty() ? "(none)" : prev.c_str()) : "", "");
	return 0;
}

int cmd_bind(const context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	std::string dev = device_dir(c, bdf);
	if (drv == vfio_driver) {
		say("%s: already on %s; nothing to do", bdf.c_str(), vfio_driver);
		return 0;
	}
	if (access((c.sysfs + "/bus/pci/drivers/" + vfio_driver).c_str(), F_OK)) {
		complain("%s: the %s driver is not loaded (modprobe %s)", bdf.c_str(), vfio_driver,
			 vfio_driver);
		return 1;
	}
	say("%s [%s]: on %s", bdf.c_str(), id_of(c, bdf).c_str(), drv.empty() ? "no driver" : drv.c_str());
	note_group(c, bdf);
	std::vector<action> plan;
	// A driver remembered earlier (say, before an unbind) is the one to
	// give back, not the nothing the device is on now.
	if (!remembered(c, bdf, prev))
		plan.push_back({action::REMEMBER, state_file(c, bdf), drv});
	if (!drv.empty())
		plan.push_back({action::WRITE, dev + "/driver/unbind", bdf});
	plan.push_back({action::WRITE, dev + "/driver_override", vfio_driver});
	plan.push_back({action::WRITE, c.sysfs + "/bus/pci/drivers_probe", bdf});
	return carry_out(c, bdf, plan, vfio_driver);
}

int cmd_unbind(const context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	if (drv.empty()) {
		say("%s: on no driver; nothing to do", bdf.c_str());
		return 0;
	}
	say("%s [%s]: on %s", bdf.c_str(), id_of(c, bdf).c_str(), drv.c_str());
	std::vector<action> plan;
	if (!remembered(c, bdf, prev))
		plan.push_back({action::REMEMBER, state_file(c, bdf), drv});
	plan.push_back({action::WRITE, device_dir(c, bdf) + "/driver/unbind", bdf});
	return carry_out(c, bdf, plan, "");
}

int cmd_restore(const context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	std::string dev = device_dir(c, bdf);
	if (!remembered(c, bdf, prev)) {
		complain("%s: no driver remembered in %s; it was not bound with vfio-bind",
			 bdf.c_str(), state_file(c, bdf).c_str());
		return 1;
	}
	if (!prev.empty() && access((c.sysfs + "/bus/pci/drivers/" + prev).c_str(), F_OK)) {
		complain("%s: the remembered driver %s is not loaded (modprobe %s)", bdf.c_str(),
			 prev.c_str(), prev.c_str());
		return 1;
	}
	say("%s [%s]: on %s, remembered driver %s", bdf.c_str(), id_of(c, bdf).c_str(),
	    drv.empty() ? "no driver" : drv.c_str(), prev.empty() ? "(none)" : prev.c_str());
	std::vector<action> plan;
	if (!drv.empty() && drv != prev)
		plan.push_back({action::WRITE, dev + "/driver/unbind", bdf});
	plan.push_back({action::WRITE, dev + "/driver_override", ""});
	if (!prev.empty() && drv != prev)
		plan.push_back({action::WRITE, c.sysfs + "/bus/pci/drivers/" + prev + "/bind", bdf});
	plan.push_back({action::FORGET, state_file(c, bdf), ""});
	return carry_out(c, bdf, plan, prev);
}

[[noreturn]] void usage(int status)
{
	fprintf(status ? stderr : stdout,
		"usage: vfio-bind [--sysfs DIR] [--state DIR] [-n|--dry-run] COMMAND BDF...\n"
		"  bind     unbind from the current driver, remember it, bind to vfio-pci\n"
		"  unbind   unbind from the current driver and remember it\n"
		"  restore  give the device back to the remembered driver\n"
		"  status   show the current and the remembered driver\n"
		"  BDF is segment:bus:device.function, e.g. 0000:00:04.0\n");
	exit(status);
}

} // namespace

int main(int argc, char **argv)
{
	context c;
	static const struct option longs[] = {
		{"sysfs", required_argument, nullptr, 's'},
		{"state", required_argument, nullptr, 'S'},
		{"dry-run", no_argument, nullptr, 'n'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{},
	};
	int opt;
	while ((opt = getopt_long(argc, argv, "+nh", longs, nullptr)) != -1) {
		switch (opt) {
		case 's': c.sysfs = optarg; break;
		case 'S': c.state = optarg; break;
		case 'n': c.dry_run = true; break;
		case 'h': usage(0);
		case 'V': printf("vfio-bind %s\n", PLEX_VERSION); return 0;
		default: usage(2);
		}
	}
	if (argc - optind < 2)
		usage(2);
	std::string cmd = argv[optind];
	int (*run)(const context &, const std::string &) =
		cmd == "bind" ? cmd_bind : cmd == "unbind" ? cmd_unbind :
		cmd == "restore" ? cmd_restore : cmd == "status" ? cmd_status : nullptr;
	if (!run) {
		complain("unknown command \"%s\"", cmd.c_str());
		usage(2);
	}
	// Every address is checked before anything changes.
	std::vector<std::string> bdfs;
	for (int i = optind + 1; i < argc; i++) {
		std::string bdf = pci_canonical(argv[i]);
		if (bdf.empty()) {
			complain("invalid PCI address \"%s\" (expected segment:bus:device.function, e.g. 0000:00:04.0)",
				 argv[i]);
			return 2;
		}
		struct stat st;
		if (stat(device_dir(c, bdf).c_str(), &st)) {
			complain("no PCI device %s (%s: %s)", bdf.c_str(), device_dir(c, bdf).c_str(),
				 strerror(errno));
			return 1;
		}
		bdfs.push_back(bdf);
	}
	int status = 0;
	for (const auto &bdf : bdfs)
		if (run(c, bdf))
			status = 1;
	return status;
}
