// vfio-bind: hands a PCI device to vfio-pci for the VFIO programs and later
// gives it back to the driver it had. Every change is shown before it is
// made, and the previous driver is remembered in a small state file so that
// "restore" works from a later shell.
//
// A device that the machine is using is refused before anything is
// written, in a dry run too: one that holds a mounted file system, active
// swap or a member of an MD array or a device-mapper (LVM) volume, or a
// network interface that is up with an address or a route. --force goes
// ahead with a warning naming the same users.
//
//	vfio-bind [--sysfs DIR] [--proc DIR] [--state DIR] [-n] [--force]
//	          bind|unbind|restore|status BDF...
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

#include "lock/machine_lock.h"
#include "pci_address.h"
#include "vfio_bind.h"

namespace {

constexpr const char vfio_driver[] = "vfio-pci";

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

std::string device_dir(const bind_context &c, const std::string &bdf)
{
	return c.sysfs + "/bus/pci/devices/" + bdf;
}

// The driver a device is bound to, empty for none.
std::string driver_of(const bind_context &c, const std::string &bdf)
{
	char buf[PATH_MAX];
	ssize_t n = readlink((device_dir(c, bdf) + "/driver").c_str(), buf, sizeof(buf) - 1);
	if (n <= 0)
		return {};
	buf[n] = 0;
	return bind_basename(buf);
}

std::string id_of(const bind_context &c, const std::string &bdf)
{
	std::string vendor = bind_read_attr(device_dir(c, bdf) + "/vendor");
	std::string device = bind_read_attr(device_dir(c, bdf) + "/device");
	auto strip = [](std::string s) { return s.starts_with("0x") ? s.substr(2) : s; };
	if (vendor.empty() || device.empty())
		return "?";
	return strip(vendor) + ":" + strip(device);
}

std::string state_file(const bind_context &c, const std::string &bdf)
{
	return c.state + "/" + bdf;
}

// A driver name as sysfs has them: one path component, printable, no
// blanks; it becomes part of a path, so nothing else may pass.
bool valid_driver_name(const std::string &name)
{
	if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..")
		return false;
	for (unsigned char ch : name)
		if (ch == '/' || ch <= ' ' || ch >= 0x7f)
			return false;
	return true;
}

enum class memory { NONE, DRIVER, INVALID };

// The remembered driver in driver: NONE when nothing is remembered, and an
// empty name when the device had no driver. The file holds one line, the
// name of a driver; anything else (a slash, a second line) is INVALID and
// never used.
memory remembered(const bind_context &c, const std::string &bdf, std::string &driver)
{
	FILE *f = fopen(state_file(c, bdf).c_str(), "re");
	if (!f)
		return memory::NONE;
	char buf[NAME_MAX + 3] = "";
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	std::string text(buf, n);
	driver.clear();
	if (text.empty() || text.back() != '\n')
		return memory::INVALID;
	text.pop_back();
	if (!text.empty() && !valid_driver_name(text))
		return memory::INVALID;
	driver = text;
	return memory::DRIVER;
}

// What to print for a name that cannot be trusted: control bytes escaped.
std::string shown(const std::string &s)
{
	std::string out;
	for (unsigned char ch : s) {
		if (ch >= ' ' && ch < 0x7f && ch != '\\') {
			out += (char)ch;
			continue;
		}
		char esc[8];
		snprintf(esc, sizeof(esc), "\\x%02x", ch);
		out += esc;
	}
	return out;
}

// A remembered driver that is not one: reported, and nothing done.
bool remembered_or_refuse(const bind_context &c, const std::string &bdf, std::string &driver,
			  bool *known)
{
	memory m = remembered(c, bdf, driver);
	*known = m == memory::DRIVER;
	if (m != memory::INVALID)
		return true;
	std::string text;
	FILE *f = fopen(state_file(c, bdf).c_str(), "re");
	if (f) {
		char buf[80];
		size_t n = fread(buf, 1, sizeof(buf), f);
		text.assign(buf, n);
		fclose(f);
	}
	complain("%s: %s does not hold a driver name (\"%s\"); remove it or fix it by hand",
		 bdf.c_str(), state_file(c, bdf).c_str(), shown(text).c_str());
	return false;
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
bool remember(const bind_context &c, const std::string &bdf, const std::string &driver)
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

bool perform(const bind_context &c, const std::string &bdf, const action &a)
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
bool await_driver(const bind_context &c, const std::string &bdf, const std::string &want)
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
void note_group(const bind_context &c, const std::string &bdf)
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

int carry_out(const bind_context &c, const std::string &bdf, const std::vector<action> &plan,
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
			 now.empty() ? "no driver" : now.c_str(),
			 want.empty() ? "no driver" : want.c_str());
		return 1;
	}
	say("%s: now on %s", bdf.c_str(), want.empty() ? "no driver" : want.c_str());
	return 0;
}
// A device the machine uses is refused before anything is written, in a
// dry run as well; --force goes ahead with a warning. True when the
// command may go on.
bool may_take(const bind_context &c, const std::string &bdf)
{
	std::vector<std::string> uses = bind_users_of(c, bdf);
	if (uses.empty())
		return true;
	for (const std::string &u : uses)
		complain("%s: in use: %s", bdf.c_str(), u.c_str());
	if (c.force) {
		complain("%s: warning: taking it from the machine all the same (--force)",
			 bdf.c_str());
		return true;
	}
	complain("%s: refusing to take a device the machine is using (--force overrides)",
		 bdf.c_str());
	return false;
}

int cmd_status(const bind_context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	bool known;
	if (!remembered_or_refuse(c, bdf, prev, &known))
		return 1;
	say("%s [%s]: on %s%s%s", bdf.c_str(), id_of(c, bdf).c_str(),
	    drv.empty() ? "no driver" : drv.c_str(), known ? ", remembered driver " : "",
	    known ? (prev.empty() ? "(none)" : prev.c_str()) : "");
	for (const std::string &u : bind_users_of(c, bdf))
		say("%s: in use: %s", bdf.c_str(), u.c_str());
	return 0;
}

int cmd_bind(const bind_context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	std::string dev = device_dir(c, bdf);
	if (drv == vfio_driver) {
		say("%s: already on %s; nothing to do", bdf.c_str(), vfio_driver);
		return 0;
	}
	bool known;
	if (!remembered_or_refuse(c, bdf, prev, &known))
		return 1;
	// Without the driver nothing can be done; a dry run still shows what
	// would be, and says what is missing.
	bool loaded = !access((c.sysfs + "/bus/pci/drivers/" + vfio_driver).c_str(), F_OK);
	if (!loaded && !c.dry_run) {
		complain("%s: the %s driver is not loaded (modprobe %s)", bdf.c_str(), vfio_driver,
			 vfio_driver);
		return 1;
	}
	bool allowed = may_take(c, bdf);
	if (!allowed && !c.dry_run)
		return 1;
	say("%s [%s]: on %s", bdf.c_str(), id_of(c, bdf).c_str(),
	    drv.empty() ? "no driver" : drv.c_str());
	note_group(c, bdf);
	std::vector<action> plan;
	// A driver remembered earlier (say, before an unbind) is the one to
	// give back, not the nothing the device is on now.
	if (!known)
		plan.push_back({action::REMEMBER, state_file(c, bdf), drv});
	if (!drv.empty())
		plan.push_back({action::WRITE, dev + "/driver/unbind", bdf});
	plan.push_back({action::WRITE, dev + "/driver_override", vfio_driver});
	plan.push_back({action::WRITE, c.sysfs + "/bus/pci/drivers_probe", bdf});
	int status = carry_out(c, bdf, plan, vfio_driver);
	if (!loaded) {
		complain("%s: the %s driver is not loaded (modprobe %s): the bind would not take",
			 bdf.c_str(), vfio_driver, vfio_driver);
		status = 1;
	}
	return allowed ? status : 1;
}

int cmd_unbind(const bind_context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	if (drv.empty()) {
		say("%s: on no driver; nothing to do", bdf.c_str());
		return 0;
	}
	bool known;
	if (!remembered_or_refuse(c, bdf, prev, &known))
		return 1;
	bool allowed = may_take(c, bdf);
	if (!allowed && !c.dry_run)
		return 1;
	say("%s [%s]: on %s", bdf.c_str(), id_of(c, bdf).c_str(), drv.c_str());
	std::vector<action> plan;
	if (!known)
		plan.push_back({action::REMEMBER, state_file(c, bdf), drv});
	plan.push_back({action::WRITE, device_dir(c, bdf) + "/driver/unbind", bdf});
	int status = carry_out(c, bdf, plan, "");
	return allowed ? status : 1;
}

int cmd_restore(const bind_context &c, const std::string &bdf)
{
	std::string drv = driver_of(c, bdf), prev;
	std::string dev = device_dir(c, bdf);
	bool known;
	if (!remembered_or_refuse(c, bdf, prev, &known))
		return 1;
	if (!known) {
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
		plan.push_back(
			{action::WRITE, c.sysfs + "/bus/pci/drivers/" + prev + "/bind", bdf});
	plan.push_back({action::FORGET, state_file(c, bdf), ""});
	return carry_out(c, bdf, plan, prev);
}

// A binding is a machine-wide setting: it is changed and put back only
// under the machine-wide lock. A run that binds, runs and restores holds
// it for that whole window and passes it down (PLEX_MACHINE_LOCK_FD); on
// its own, vfio-bind holds it for its writes. False when another holder
// kept it for the whole wait: then nothing is changed.
bool hold_machine_lock(machine_lock *lock)
{
	unsigned wait_s = machine_lock_wait_s();
	auto waiting = [](void *, const char *path, long holder) {
		if (holder > 0)
			say("waiting for the machine-wide lock %s, held by pid %ld", path, holder);
		else
			say("waiting for the machine-wide lock %s", path);
	};
	switch (machine_lock_take(lock, wait_s, false, waiting, nullptr)) {
	case MACHINE_LOCK_TAKEN:
	case MACHINE_LOCK_INHERITED:
		return true;
	case MACHINE_LOCK_TIMED_OUT:
		complain(
			"the machine-wide lock %s is held by pid %ld for over %u s; nothing changed",
			machine_lock_path(), lock->holder, wait_s);
		return false;
	case MACHINE_LOCK_FAILED:
		complain(
			"warning: the machine-wide lock %s cannot be used: %s; going on without it",
			machine_lock_path(), strerror(lock->err));
		return true;
	}
	return true;
}

[[noreturn]] void usage(int status)
{
	fprintf(status ? stderr : stdout,
		"usage: vfio-bind [--sysfs DIR] [--proc DIR] [--state DIR] [-n|--dry-run] [--force]\n"
		"                 COMMAND BDF...\n"
		"Binds PCI devices to vfio-pci for the suite's VFIO programs, showing each\n"
		"step, and gives them back to the driver they had.\n"
		"\n"
		"  bind     unbind from the current driver, remember it, bind to vfio-pci\n"
		"  unbind   unbind from the current driver and remember it\n"
		"  restore  give the device back to the remembered driver\n"
		"  status   show the current and the remembered driver\n"
		"  BDF is segment:bus:device.function, e.g. 0000:00:04.0\n"
		"  A device that holds a mounted file system, active swap, an MD or\n"
		"  device-mapper member or a network interface with an address or a\n"
		"  route is refused; --force takes it anyway.\n"
		"\n"
		"  -n, --dry-run  show the steps, change nothing\n"
		"      --force    take a device the machine is using, with a warning\n"
		"      --sysfs DIR, --proc DIR\n"
		"                 the sysfs and procfs to act on (default /sys, /proc)\n"
		"      --state DIR\n"
		"                 where the previous drivers are remembered (/run/vfio-bind)\n"
		"  -h, --help     this text\n"
		"      --version  the version\n");
	exit(status);
}

} // namespace

int main(int argc, char **argv)
{
	bind_context c;
	static const struct option longs[] = {
		{"sysfs", required_argument, nullptr, 's'},
		{"state", required_argument, nullptr, 'S'},
		{"proc", required_argument, nullptr, 'P'},
		{"force", no_argument, nullptr, 'f'},
		{"dry-run", no_argument, nullptr, 'n'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{},
	};
	int opt;
	opterr = 0;
	while ((opt = getopt_long(argc, argv, "+:nh", longs, nullptr)) != -1) {
		switch (opt) {
		case 's':
			c.sysfs = optarg;
			break;
		case 'S':
			c.state = optarg;
			break;
		case 'P':
			c.proc = optarg;
			break;
		case 'f':
			c.force = true;
			break;
		case 'n':
			c.dry_run = true;
			break;
		case 'h':
			usage(0);
		case 'V':
			printf("vfio-bind %s\n", PLEX_VERSION);
			return 0;
		case ':':
			complain("%s needs an argument", argv[optind - 1]);
			usage(2);
		default:
			complain("unrecognized option '%s'", argv[optind - 1]);
			usage(2);
		}
	}
	if (argc - optind < 2) {
		complain("%s", argc == optind ? "no COMMAND given" : "no device address given");
		usage(2);
	}
	std::string cmd = argv[optind];
	int (*run)(const bind_context &, const std::string &) = cmd == "bind"      ? cmd_bind
								: cmd == "unbind"  ? cmd_unbind
								: cmd == "restore" ? cmd_restore
								: cmd == "status"  ? cmd_status
										   : nullptr;
	if (!run) {
		complain("unknown command \"%s\"", cmd.c_str());
		usage(2);
	}
	// Every address is checked before anything changes.
	std::vector<std::string> bdfs;
	for (int i = optind + 1; i < argc; i++) {
		std::string bdf = pci_canonical(argv[i]);
		if (bdf.empty()) {
			complain(
				"invalid PCI address \"%s\" (expected segment:bus:device.function, e.g. 0000:00:04.0)",
				argv[i]);
			return 2;
		}
		struct stat st;
		if (stat(device_dir(c, bdf).c_str(), &st)) {
			complain("no PCI device %s (%s: %s)", bdf.c_str(),
				 device_dir(c, bdf).c_str(), strerror(errno));
			return 1;
		}
		bdfs.push_back(bdf);
	}
	machine_lock lock = MACHINE_LOCK_INIT;
	if (run != cmd_status && !c.dry_run && !hold_machine_lock(&lock))
		return 1;
	int status = 0;
	for (const auto &bdf : bdfs)
		if (run(c, bdf))
			status = 1;
	machine_lock_release(&lock);
	return status;
}