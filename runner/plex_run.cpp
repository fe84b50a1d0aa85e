// plex-run: runs the programs of the suite, each as the leader of its own
// process group with a time limit, and reports the whole run as one TAP 13
// stream (one result per program, its output nested under it as "# "
// lines), optionally as JUnit XML too.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "child.h"
#include "junit.h"
#include "pci_address.h"
#include "tap.h"
#include "verdict.h"

extern char **environ;

namespace {

// A program that overruns its time gets SIGTERM first, so that the
// huge-page programs can still put the pool sizes back, and SIGKILL for the
// whole group this long after.
constexpr double kill_grace_s = 3;
// How long to wait for the pipes after the leader has ended; only a
// process that left the group can hold them longer.
constexpr double drain_s = 2;
constexpr const char system_loader[] = "/lib64/ld-linux-x86-64.so.2";

struct options {
	std::string bin;
	unsigned jobs = 1;
	std::string junit;
	std::vector<std::string> devices;
	bool sim = false;
	bool vm = false;
	int timeout_s = 0; // 0: each program's own
	bool list = false;
	bool progress = true;
	std::vector<std::string> chosen;
};

enum state { PENDING, RUNNING, DONE };

struct instance {
	program_run run{};
	std::string exe;
	std::vector<std::string> argv, env;
	std::vector<std::string> devices; // real devices it holds
	state st = PENDING;
	child_proc child;
	double start = 0, deadline = 0, kill_at = 0, drain_until = 0;
	bool term_sent = false;
	verdict v{};
};

volatile sig_atomic_t interrupted;

void on_signal(int sig)
{
	interrupted = sig;
}

double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

std::string self_dir(void)
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return ".";
	buf[n] = 0;
	std::string s(buf);
	return s.substr(0, s.rfind('/'));
}

[[noreturn]] void usage(int status)
{
	FILE *f = status ? stderr : stdout;
	fprintf(f,
		"usage: plex-run [options] [PROGRAM|GROUP]...\n"
		"  -j, --jobs N      run up to N programs at once (never two that share state)\n"
		"      --junit FILE  also write JUnit XML to FILE\n"
		"      --device BDF  run the VFIO programs on this device (repeatable)\n"
		"      --sim         run the VFIO programs on the simulated platform\n"
		"      --vm          run in a guest (vm-run)\n"
		"      --timeout S   time limit of every program, in seconds\n"
		"      --bin DIR     where the programs are (default: next to plex-run)\n"
		"      --list        print the programs and what they touch\n"
		"      --no-progress no progress line on a terminal\n"
		"groups:");
	for (const char *g : catalogue_groups())
		fprintf(f, " %s", g);
	fprintf(f, "\n");
	exit(status);
}

bool parse_uint(const char *s, unsigned &out)
{
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 10);
	if (errno || end == s || *end || v == 0 || v > 1000000 || *s == '-')
		return false;
	out = v;
	return true;
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "plex-run: ");
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fprintf(stderr, "\n");
	exit(1);
}

options parse_options(int argc, char **argv)
{
	enum { O_JUNIT = 256, O_DEVICE, O_SIM, O_VM, O_TIMEOUT, O_BIN, O_LIST, O_NOPROG };
	static const struct option longs[] = {
		{"jobs", required_argument, nullptr, 'j'},
		{"junit", required_argument, nullptr, O_JUNIT},
		{"device", required_argument, nullptr, O_DEVICE},
		{"sim", no_argument, nullptr, O_SIM},
		{"vm", no_argument, nullptr, O_VM},
		{"timeout", required_argument, nullptr, O_TIMEOUT},
		{"bin", required_argument, nullptr, O_BIN},
		{"list", no_argument, nullptr, O_LIST},
		{"no-progress", no_argument, nullptr, O_NOPROG},
		{"help", no_argument, nullptr, 'h'},
		{},
	};
	options o;
	int c;
	unsigned n;
	while ((c = getopt_long(argc, argv, "j:h", longs, nullptr)) != -1) {
		switch (c) {
		case 'j':
			if (!parse_uint(optarg, o.jobs))
				die("--jobs wants a positive number, not \"%s\"", optarg);
			break;
		case O_JUNIT: o.junit = optarg; break;
		case O_DEVICE: {
			std::string bdf = pci_canonical(optarg);
			if (bdf.empty())
				die("--device: \"%s\" is no PCI address (segment:bus:device.function)",
				    optarg);
			if (std::find(o.devices.begin(), o.devices.end(), bdf) == o.devices.end())
				o.devices.push_back(bdf);
			break;
		}
		case O_SIM: o.sim = true; break;
		case O_VM: o.vm = true; break;
		case O_TIMEOUT:
			if (!parse_uint(optarg, n))
				die("--timeout wants a positive number of seconds, not \"%s\"", optarg);
			o.timeout_s = n;
			break;
		case O_BIN: o.bin = optarg; break;
		case O_LIST: o.list = true; break;
		case O_NOPROG: o.progress = false; break;
		case 'h': usage(0);
		default: usage(1);
		}
	}
	for (int i = optind; i < argc; i++) {
		if (!catalogue_find(argv[i]) && !catalogue_is_group(argv[i]))
			die("no program or group \"%s\" (--list shows them)", argv[i]);
		o.chosen.push_back(argv[i]);
	}
	if (o.sim && !o.devices.empty())
		die("--sim and --device exclude each other");
	if (o.bin.empty()) {
		o.bin = self_dir();
		// An installed plex-run: the programs are in a directory of their own.
		if (exists(o.bin + "/" PLEX_PROGRAMS_FROM_BIN "/plex-run"))
			o.bin += "/" PLEX_PROGRAMS_FROM_BIN;
	}
	return o;
}

bool chosen(const options &o, const program_entry &p)
{
	if (o.chosen.empty())
		return true;
	for (const auto &c : o.chosen)
		if (c == p.name || c == p.group)
			return true;
	return false;
}

bool kernel_has_vfio(void)
{
	return exists("/dev/vfio/vfio") || exists("/sys/module/vfio");
}

// Devices the operator has bound to vfio-pci already.
std::vector<std::string> bound_devices(void)
{
	std::vector<std::string> out;
	DIR *d = opendir("/sys/bus/pci/drivers/vfio-pci");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d))
		if (pci_is_address(e->d_name))
			out.push_back(e->d_name);
	closedir(d);
	std::sort(out.begin(), out.end());
	return out;
}

std::string read_interp(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::string("(cannot open: ") + strerror(errno) + ")";
	std::string out = "(no PT_INTERP)";
	Elf64_Ehdr eh;
	if (pread(fd, &eh, sizeof(eh), 0) != sizeof(eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) ||
	    eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
		close(fd);
		return "(not a 64-bit ELF file)";
	}
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		if (pread(fd, &ph, sizeof(ph), eh.e_phoff + i * sizeof(ph)) != sizeof(ph))
			break;
		if (ph.p_type != PT_INTERP || ph.p_filesz > PATH_MAX)
			continue;
		std::string s(ph.p_filesz, '\0');
		if (pread(fd, s.data(), s.size(), ph.p_offset) != (ssize_t)s.size())
			break;
		out = s.c_str(); // the text ends at its terminating zero
		break;
	}
	close(fd);
	return out;
}

std::vector<std::string> base_env(void)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		env.push_back(*e);
	return env;
}

void env_set(std::vector<std::string> &env, const std::string &name, const std::string &value)
{
	std::erase_if(env, [&](const std::string &e) { return e.starts_with(name + "="); });
	env.push_back(name + "=" + value);
}

void env_unset(std::vector<std::string> &env, const std::string &name)
{
	std::erase_if(env, [&](const std::string &e) { return e.starts_with(name + "="); });
}

std::string sim_address(unsigned i)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0000:00:%02x.0", 4 + i);
	return buf;
}

struct vfio_plan {
	bool sim;
	std::vector<std::string> devices;
};

instance make_instance(const options &o, const program_entry &p, const std::string &suffix)
{
	instance in;
	in.run.entry = &p;
	in.run.name = suffix.empty() ? p.name : std::string(p.name) + "@" + suffix;
	in.run.timeout_s = o.timeout_s ? o.timeout_s : p.timeout_s;
	in.exe = o.bin + "/" + p.name;
	in.argv = {p.name};
	in.env = base_env();
	if (access(in.exe.c_str(), X_OK))
		in.run.not_run = "not built";
	return in;
}

// Puts the program under the simulator with the given simulated devices.
void simulate(const options &o, instance &in, const std::vector<std::string> &kinds)
{
	std::string sim = o.bin + "/vfio-sim";
	std::vector<std::string> argv = {"vfio-sim"};
	if (in.run.entry->sim_option)
		argv.push_back(in.run.entry->sim_option);
	std::vector<std::string> addrs;
	for (size_t i = 0; i < kinds.size(); i++) {
		addrs.push_back(sim_address(i));
		argv.push_back("--device");
		argv.push_back(addrs.back() + "=" + kinds[i]);
	}
	argv.push_back("--");
	argv.push_back(in.exe);
	argv.insert(argv.end(), addrs.begin(), addrs.end());
	if (in.run.not_run.empty() && access(sim.c_str(), X_OK))
		in.run.not_run = "vfio-sim not built";
	in.exe = sim;
	in.argv = std::move(argv);
}

// A simulated platform lives in its own vfio-sim process and state
// directory, so simulated devices are no shared state: only real devices
// are recorded as held.
void add_vfio(const options &o, const vfio_plan &plan, const program_entry &p,
	      std::vector<instance> &out)
{
	if (plan.sim) {
		if (p.kind == KIND_VFIO_DMA) {
			for (const char *kind : catalogue_sim_dma_kinds()) {
				instance in = make_instance(o, p, kind);
				simulate(o, in, {kind});
				out.push_back(std::move(in));
			}
			return;
		}
		instance in = make_instance(o, p, "");
		simulate(o, in, {p.sim_devices.begin(), p.sim_devices.end()});
		out.push_back(std::move(in));
		return;
	}
	if (plan.devices.empty() || p.kind == KIND_VFIO_ALL) {
		// Without a device the program says so itself and skips.
		instance in = make_instance(o, p, "");
		in.argv.insert(in.argv.end(), plan.devices.begin(), plan.devices.end());
		in.devices = plan.devices;
		out.push_back(std::move(in));
		return;
	}
	for (const auto &bdf : plan.devices) {
		instance in = make_instance(o, p, plan.devices.size() > 1 ? bdf : "");
		in.argv.push_back(bdf);
		in.devices = {bdf};
		out.push_back(std::move(in));
	}
}

std::vector<instance> plan_run(const options &o, const vfio_plan &plan)
{
	std::vector<instance> out;
	for (const auto &p : catalogue_programs()) {
		if (!chosen(o, p))
			continue;
		switch (p.kind) {
		case KIND_VFIO_ONE:
		case KIND_VFIO_ALL:
		case KIND_VFIO_DMA:
			add_vfio(o, plan, p, out);
			break;
		case KIND_LOADER_PROBE: {
			// The arguments and environment the loader test would
			// give it, for a native start without a loader.
			instance in = make_instance(o, p, "");
			in.argv = {"payload-argv0", "argone", "argtwo"};
			for (const char *v : {"BINFMT_TEST_INTERP", "BINFMT_TEST_MEMFD"})
				env_unset(in.env, v);
			env_set(in.env, "BINFMT_TEST_BINARY", in.exe);
			env_set(in.env, "BINFMT_TEST_STATIC", "1");
			out.push_back(std::move(in));
			break;
		}
		case KIND_LOADER_STUB: {
			// Its interpreter exists only beside the loader test; the
			// system's loader can still start it to show it runs.
			instance in = make_instance(o, p, "");
			if (in.run.not_run.empty())
				in.run.elf_interp = read_interp(in.exe);
			in.argv = {system_loader, in.exe};
			in.exe = system_loader;
			out.push_back(std::move(in));
			break;
		}
		case KIND_TAP:
			out.push_back(make_instance(o, p, ""));
			break;
		}
	}
	return out;
}

bool conflict(const instance &a, const instance &b)
{
	if (catalogue_static_conflict(*a.run.entry, *b.run.entry))
		return true;
	for (const auto &d : a.devices)
		if (std::find(b.devices.begin(), b.devices.end(), d) != b.devices.end())
			return true;
	return false;
}

// The one-line progress display, on standard error when it is a terminal.
struct progress {
	bool on = false;
	bool drawn = false;
	double started = 0;
	double last = 0;
	std::string shown;

	void clear()
	{
		if (drawn)
			fputs("\r\033[K", stderr);
		drawn = false;
		shown.clear();
	}

	void draw(const std::vector<instance> &all)
	{
		if (!on)
			return;
		unsigned done = 0, pass = 0, fail = 0, skip = 0;
		std::string running;
		for (const auto &in : all) {
			if (in.st == DONE) {
				done++;
				pass += in.v.kind == VERDICT_PASS;
				fail += in.v.kind == VERDICT_FAIL;
				skip += in.v.kind == VERDICT_SKIP;
			}
			if (in.st == RUNNING)
				running += (running.empty() ? "" : " ") + in.run.name;
		}
		int secs = now_s() - started;
		char head[128];
		snprintf(head, sizeof(head), "[%u/%zu] %d:%02d ok %u, not ok %u, skip %u  ", done,
			 all.size(), secs / 60, secs % 60, pass, fail, skip);
		std::string line = head + running;
		struct winsize ws;
		size_t width = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col ? ws.ws_col : 80;
		if (line.size() >= width)
			line.resize(width - 1);
		// A terminal is slow: redraw on change, and at most ten times
		// a second.
		double now = now_s();
		if (drawn && (line == shown || now - last < 0.1))
			return;
		fprintf(stderr, "\r%s\033[K", line.c_str());
		drawn = true;
		shown = line;
		last = now;
	}
};

void done(instance &in)
{
	in.v = judge(in.run);
	in.st = DONE;
}

void start(instance &in, double now)
{
	in.st = RUNNING;
	in.start = now;
	if (!in.run.not_run.empty()) {
		done(in);
		return;
	}
	in.run.spawn_error = child_spawn(in.child, in.exe, in.argv, in.env);
	if (!in.run.spawn_error.empty()) {
		done(in);
		return;
	}
	in.deadline = now + in.run.timeout_s;
}

void finish(instance &in, double now)
{
	child_close(in.child);
	in.run.wait_status = in.child.status;
	in.run.seconds = now - in.start;
	done(in);
}

// Advances one running program by what poll reported and the clock says.
void step(instance &in, double now)
{
	child_read(in.child, OUT_STDOUT, in.run.lines, in.run.output_truncated);
	child_read(in.child, OUT_STDERR, in.run.lines, in.run.output_truncated);
	if (in.child.exited) {
		// Whatever the leader left behind goes with it, and the pipe
		// reaches its end once nothing holds it any more.
		if (in.drain_until == 0)
			in.drain_until = now + drain_s;
		if (child_kill_session(in.child) == 0 &&
		    ((in.child.out < 0 && in.child.err < 0) || now >= in.drain_until))
			finish(in, now);
		else if (now >= in.drain_until + drain_s)
			finish(in, now); // a process that left the session
		return;
	}
	if (!in.term_sent && (now >= in.deadline || interrupted)) {
		in.run.timed_out = !interrupted;
		in.run.interrupted = interrupted;
		in.term_sent = true;
		in.kill_at = now + kill_grace_s;
		child_signal_group(in.child, SIGTERM);
	} else if (in.term_sent && now >= in.kill_at) {
		child_kill_session(in.child);
		in.kill_at = now + 1;
	}
}

// As the subreaper of everything it starts, the runner also collects the
// orphans of its programs; only its leaders' statuses mean anything.
void reap(std::vector<instance> &all)
{
	int st;
	pid_t pid;
	while ((pid = waitpid(-1, &st, WNOHANG)) > 0)
		for (auto &in : all)
			if (in.st == RUNNING && in.child.pid == pid && !in.child.exited)
				child_ended(in.child, st);
}

double next_wakeup(const instance &in)
{
	if (in.child.exited)
		return in.drain_until ? std::min(in.drain_until, now_s() + 0.05) : 0;
	return in.term_sent ? in.kill_at : in.deadline;
}

struct reporter {
	unsigned next = 0;
	progress *prog;

	void result(const instance &in)
	{
		prog->clear();
		const char *name = in.run.name.c_str();
		switch (in.v.kind) {
		case VERDICT_PASS:
			tap_counters.pass++;
			printf("ok %u %s\n", tap_test_count(), name);
			break;
		case VERDICT_SKIP:
			tap_counters.skip++;
			printf("ok %u %s # SKIP %s\n", tap_test_count(), name, in.v.reason.c_str());
			break;
		case VERDICT_FAIL:
			tap_counters.fail++;
			printf("not ok %u %s # %s\n", tap_test_count(), name, in.v.reason.c_str());
			break;
		}
		for (const auto &l : in.run.lines)
			printf("# %s\n", l.text.c_str());
		if (in.run.output_truncated)
			printf("# (output beyond %zu bytes dropped)\n", child_output_cap);
		fflush(stdout);
	}

	// Results go out in table order, whatever order the programs end in.
	void flush(std::vector<instance> &all)
	{
		while (next < all.size() && all[next].st == DONE)
			result(all[next++]);
	}
};

int run_all(const options &o, std::vector<instance> &all)
{
	progress prog;
	prog.on = o.progress && isatty(2);
	prog.started = now_s();
	reporter rep{0, &prog};

	tap_header();
	if (all.empty()) {
		printf("1..0 # SKIP no programs chosen\n");
		return SKIP;
	}
	tap_plan(all.size());

	for (;;) {
		double now = now_s();
		unsigned running = 0;
		for (const auto &in : all)
			running += in.st == RUNNING;
		for (auto &in : all) {
			if (interrupted || running >= o.jobs || in.st != PENDING)
				continue;
			bool blocked = false;
			for (const auto &other : all)
				blocked |= other.st == RUNNING && conflict(in, other);
			if (blocked)
				continue;
			start(in, now);
			running += in.st == RUNNING;
		}
		rep.flush(all);
		bool pending = false;
		for (const auto &in : all)
			pending |= in.st == PENDING;
		if (!running && (!pending || interrupted))
			break;

		std::vector<pollfd> fds;
		double wake = now + 1;
		for (const auto &in : all) {
			if (in.st != RUNNING)
				continue;
			for (int fd : {in.child.out, in.child.err, in.child.pidfd})
				if (fd >= 0)
					fds.push_back({fd, POLLIN, 0});
			wake = std::min(wake, next_wakeup(in));
		}
		prog.draw(all);
		int ms = std::max(0.0, (wake - now) * 1000) + 1;
		poll(fds.data(), fds.size(), ms);
		now = now_s();
		reap(all);
		for (auto &in : all)
			if (in.st == RUNNING)
				step(in, now);
	}
	rep.flush(all);
	prog.clear();
	if (interrupted) {
		printf("Bail out! interrupted by signal %d\n", (int)interrupted);
		tap_totals();
		return FAIL;
	}
	tap_totals();
	if (tap_counters.fail)
		return FAIL;
	return tap_counters.pass ? PASS : SKIP;
}

void list(const std::vector<instance> &all)
{
	for (const auto &in : all) {
		const program_entry &p = *in.run.entry;
		std::string touches;
		auto add = [&](const char *what) { touches.append(touches.empty() ? "" : ",").append(what); };
		if (p.touches & TOUCH_HUGETLB)
			add("hugetlb");
		if (p.touches & TOUCH_SYSV)
			add("sysv");
		if (p.touches & TOUCH_TRACEFS)
			add("tracefs");
		if (p.touches & TOUCH_TMP_PATH)
			add(p.tmp_path);
		for (const auto &d : in.devices)
			add(d.c_str());
		printf("%s %s %s\n", in.run.name.c_str(), p.group, touches.empty() ? "-" : touches.c_str());
	}
}

// The guest runs this same runner over the same build tree, which vm-run
// shares at its host path. Its devices are the guest's igb controllers,
// already on vfio-pci; the runner finds them all itself (vm-run names only
// the first in VFIO_SELFTESTS_BDF), so that parallel_open_timing gets two.
// No VFs are made beforehand: vf_token_check makes its own.
[[noreturn]] void run_in_guest(const options &o, int argc, char **argv)
{
	std::string vm_run = o.bin + "/vm-run";
	std::vector<std::string> args = {vm_run, "--igb", "2", "--hugepages", "2M:64,1G:1",
					 "--timeout", "7200", "--",
					 "/usr/bin/env", "-u", "VFIO_SELFTESTS_BDF",
					 o.bin + "/plex-run", "--bin", o.bin};
	for (int i = 1; i < argc; i++)
		if (strcmp(argv[i], "--vm"))
			args.push_back(argv[i]);
	std::vector<char *> cargs;
	for (auto &a : args)
		cargs.push_back(a.data());
	cargs.push_back(nullptr);
	execv(vm_run.c_str(), cargs.data());
	die("cannot start %s: %s", vm_run.c_str(), strerror(errno));
}

} // namespace

int main(int argc, char **argv)
{
	options o = parse_options(argc, argv);
	if (o.vm)
		run_in_guest(o, argc, argv);

	vfio_plan plan{o.sim, o.devices};
	if (!o.sim && plan.devices.empty()) {
		const char *env = getenv("VFIO_SELFTESTS_BDF");
		if (env && *env) {
			std::string bdf = pci_canonical(env);
			if (bdf.empty())
				die("VFIO_SELFTESTS_BDF=\"%s\" is no PCI address", env);
			plan.devices.push_back(bdf);
		} else if (kernel_has_vfio()) {
			plan.devices = bound_devices();
		} else {
			plan.sim = true;
		}
	}

	std::vector<instance> all = plan_run(o, plan);
	if (o.list) {
		list(all);
		return 0;
	}

	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
	prctl(PR_SET_CHILD_SUBREAPER, 1);

	int status = run_all(o, all);

	if (!o.junit.empty()) {
		std::vector<junit_entry> entries;
		for (const auto &in : all)
			if (in.st == DONE)
				entries.push_back({&in.run, &in.v});
		FILE *f = fopen(o.junit.c_str(), "w");
		if (!f)
			die("cannot write %s: %s", o.junit.c_str(), strerror(errno));
		junit_write(f, entries);
		if (fclose(f))
			die("cannot write %s: %s", o.junit.c_str(), strerror(errno));
	}
	return status;
}
