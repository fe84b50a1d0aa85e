// notrace-check: runs the suite's programs to a normal end, a skip, a
// bail-out and, where a program handles it, a signal in the middle, and
// checks after each run that the system is as it was before.
//
//	notrace-check --bin DIR [-r NAME]... [-l]
//	notrace-check --bin DIR -- COMMAND [ARGS...]
//	notrace-check --snapshot
//
// One TAP line per run; each thing left behind is a "# " line under it.
// The runs happen in a mount and IPC namespace of this process's own, with
// fresh /tmp and /dev/shm, so the check disturbs nothing outside and
// nothing outside disturbs it: mounts, SysV segments and limits and files
// are compared there, the huge-page pools and tracefs on the system.
// Exit 0 when nothing was left behind, 1 otherwise.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <plex/version.h>

#include "scenario.h"
#include "snapshot.h"

namespace {

constexpr const char *sim_root = "/tmp/.notrace-sim";
constexpr const char *low_shmmax = "1048576";
constexpr const char *low_shmall = "256";

[[noreturn]] void die(const char *what)
{
	printf("Bail out! %s: %s\n", what, strerror(errno));
	exit(1);
}

bool write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok;
}

// Trees under the fresh /tmp and /dev/shm that must stay visible: the
// programs themselves, when the build lives there. Not compared.
std::vector<std::string> kept_trees;

void isolate(const std::vector<std::string> &keep)
{
	if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
		die("unshare");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		die("making mounts private");
	for (const char *dir : {"/tmp", "/dev/shm"}) {
		// The top directory below dir of each kept path, held open
		// so that it can be mounted back over the fresh one.
		std::vector<std::pair<std::string, int>> back;
		for (const std::string &path : keep) {
			char real[PATH_MAX];
			if (!realpath(path.c_str(), real))
				continue;
			std::string r = real, d = std::string(dir) + "/";
			if (r.rfind(d, 0) != 0)
				continue;
			std::string top = d + r.substr(d.size(), r.find('/', d.size()) - d.size());
			int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
			if (fd < 0)
				die(top.c_str());
			back.emplace_back(top, fd);
		}
		if (mount("notrace", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
			die(dir);
		for (const auto &[top, fd] : back) {
			std::string from = "/proc/self/fd/" + std::to_string(fd);
			if (mkdir(top.c_str(), 0755) != 0 ||
			    mount(from.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
				    0)
				die(top.c_str());
			close(fd);
			kept_trees.push_back(top);
		}
	}
	// tracefs is read through its usual place; mount it there if the
	// system has not.
	if (access("/sys/kernel/tracing/set_event", R_OK) != 0)
		mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		die("PR_SET_CHILD_SUBREAPER");
}

int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
	remove(path);
	return 0;
}

void remove_tree(const std::string &dir)
{
	nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

snapshot_roots roots_for(const std::vector<std::string> &sim_states)
{
	snapshot_roots r;
	r.sim_states = sim_states;
	return r;
}

// Names under the simulated platform's state compare by their place in
// the tree, not by which state directory they were read from.
snapshot relative(snapshot s, const std::string &state)
{
	snapshot out;
	for (auto &[name, value] : s.items) {
		std::string n = name;
		size_t at = state.empty() ? std::string::npos : n.find(state);
		if (at != std::string::npos)
			n.replace(at, state.size(), "SIM");
		bool kept = n.rfind("file " + std::string(sim_root), 0) == 0;
		for (const std::string &tree : kept_trees)
			kept |= n == "file " + tree || n.rfind("file " + tree + "/", 0) == 0;
		if (kept)
			continue;
		out.items[n] = value;
	}
	return out;
}

const char *end_text(scenario_end end)
{
	return end == END_SKIP ? "a skip" : "a failure (exit 1)";
}

std::string describe(int status)
{
	if (WIFSIGNALED(status))
		return "killed by signal " + std::to_string(WTERMSIG(status));
	return "exit " + std::to_string(WEXITSTATUS(status));
}

void print_tail(const std::string &output)
{
	// The last lines are the ones that say how the run ended.
	std::vector<std::string_view> lines;
	std::string_view rest = output;
	while (!rest.empty()) {
		size_t nl = rest.find('\n');
		lines.push_back(rest.substr(0, nl));
		if (nl == std::string_view::npos)
			break;
		rest.remove_prefix(nl + 1);
	}
	size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
	for (size_t i = from; i < lines.size(); i++)
		printf("#   | %.*s\n", (int)lines[i].size(), lines[i].data());
}

// Another program's ordinary SysV segment with key 2, with contents of its
// own; the run must neither remove, attach nor overwrite it.
constexpr key_t foreign_key = 2;
// As large as huge_sysv_check's own, so that nothing but the key would
// keep a program that reuses segments from taking it. Only its first page
// is ever written here.
constexpr size_t foreign_size = 256ul << 20;
constexpr char foreign_text[] = "data of another program, not to be touched";

int foreign_segment_create(void)
{
	// The limits of this check's own IPC namespace, as the kernel's
	// defaults have them; a run before may have lowered them.
	const char *unlimited = "18446744073692774399";
	if (!write_file("/proc/sys/kernel/shmmax", unlimited) ||
	    !write_file("/proc/sys/kernel/shmall", unlimited))
		return -1;
	int id = shmget(foreign_key, foreign_size, IPC_CREAT | IPC_EXCL | 0600);
	if (id < 0)
		return -1;
	void *p = shmat(id, nullptr, 0);
	if (p == (void *)-1) {
		shmctl(id, IPC_RMID, nullptr);
		return -1;
	}
	memcpy(p, foreign_text, sizeof(foreign_text));
	shmdt(p);
	return id;
}

// What happened to it, empty when nothing; the segment is removed.
std::string foreign_segment_check(int id)
{
	if (shmget(foreign_key, 0, 0) != id)
		return "gone: another program's segment with key 2";
	std::string trace;
	// Whoever attached or detached it last: this check, at its creation.
	shmid_ds ds = {};
	if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_lpid != getpid())
		trace = "changed: another program's segment with key 2 was attached";
	void *p = shmat(id, nullptr, SHM_RDONLY);
	if (p != (void *)-1) {
		if (memcmp(p, foreign_text, sizeof(foreign_text)) != 0)
			trace = "changed: another program's segment with key 2 was overwritten";
		shmdt(p);
	}
	shmctl(id, IPC_RMID, nullptr);
	return trace;
}

// Runs one scenario and prints its TAP line; true when it left nothing.
bool check(const scenario &s, const std::string &bin, unsigned number)
{
	std::string before_state = std::string(sim_root) + "/before";
	std::string after_state = std::string(sim_root) + "/after";
	remove_tree(sim_root);
	mkdir(sim_root, 0700);

	// Before the limits are lowered, which would not let it be made.
	int foreign = -1;
	if (s.foreign_segment && (foreign = foreign_segment_create()) < 0) {
		printf("not ok %u %s\n# cannot make a segment with key 2: %s\n", number,
		       s.name.c_str(), strerror(errno));
		return false;
	}
	if (s.low_shm_limits && (!write_file("/proc/sys/kernel/shmmax", low_shmmax) ||
				 !write_file("/proc/sys/kernel/shmall", low_shmall))) {
		printf("not ok %u %s\n# cannot lower the SysV limits: %s\n", number, s.name.c_str(),
		       strerror(errno));
		return false;
	}

	// The simulated platform starts from the same state every time: a run
	// of nothing on it shows what that state is.
	snapshot before;
	if (s.sim) {
		std::string vfio_sim = bin + "/vfio-sim";
		pid_t pid = fork();
		if (pid == 0) {
			int null = open("/dev/null", O_RDWR);
			dup2(null, 1);
			dup2(null, 2);
			execl(vfio_sim.c_str(), "vfio-sim", "--keep-state", before_state.c_str(),
			      "--device", s.device.c_str(), "--", "/bin/true", (char *)nullptr);
			_exit(127);
		}
		int st;
		waitpid(pid, &st, 0);
		before = relative(snapshot_take(roots_for({before_state})), before_state);
	} else {
		before = relative(snapshot_take(roots_for({})), "");
	}

	run_outcome out = scenario_run(s, {.bin = bin, .sim_state = after_state});
	snapshot after = relative(snapshot_take(
					  roots_for(s.sim ? std::vector<std::string> {after_state}
							  : std::vector<std::string> {})),
				  after_state);
	std::vector<std::string> traces = snapshot_diff(before, after);
	for (const std::string &stray : out.strays)
		traces.push_back("left behind: process " + stray);
	if (foreign >= 0) {
		std::string t = foreign_segment_check(foreign);
		if (!t.empty())
			traces.push_back(t);
	}

	int code = WIFEXITED(out.status) ? WEXITSTATUS(out.status) : -1;
	// A program may skip before it gets to the planned failure (the
	// machine lacks what it tests): nothing to judge but the traces.
	// A harness program whose tests all skipped ends with 0.
	bool all_skipped = code == 4 ||
			   (code == 0 && out.output.find(" # SKIP") != std::string::npos);
	bool skipped = s.end == END_FAILURE && all_skipped;
	std::string problem;
	if (out.timed_out)
		problem = "did not end in time";
	else if (code == 127 || code == 125 || (s.sim && code == 2))
		problem = "could not be run (" + describe(out.status) + ")";
	else if (skipped)
		;
	else if (s.signal && !out.triggered)
		problem = "never printed \"" + s.trigger + "\", so no signal was sent";
	else if (code < 0 &&
		 !(s.end == END_ANY && WIFSIGNALED(out.status) && WTERMSIG(out.status) == s.signal))
		// Killed by the signal it was sent is the end a runner
		// scenario asks for.
		problem = "ended with " + describe(out.status);
	else if (s.end == END_SKIP && !all_skipped)
		problem = "ended with " + describe(out.status) + ", not " + end_text(s.end);
	else if (s.end == END_FAILURE && code != 1)
		problem = "ended with " + describe(out.status) + ", not " + end_text(s.end);

	bool clean = traces.empty() && problem.empty();
	printf("%s %u %s%s\n", clean ? "ok" : "not ok", number, s.name.c_str(),
	       clean && skipped ? " # SKIP the program skipped before the planned failure" : "");
	if (!problem.empty())
		printf("# %s\n", problem.c_str());
	for (const std::string &t : traces)
		printf("# %s\n", t.c_str());
	if (!clean)
		print_tail(out.output);
	fflush(stdout);
	remove_tree(sim_root);
	return clean;
}

constexpr const char usage_text[] =
	"usage: notrace-check --bin DIR [-l] [-r NAME]... [-- COMMAND [ARGS...]]\n"
	"       notrace-check --snapshot\n";

constexpr const char help_text[] =
	"Runs the suite's programs to a normal end, a skip, a bail-out and, where\n"
	"a program handles it, a signal in the middle, and checks after each run\n"
	"that the system is as it was before: mounts, SysV segments and limits,\n"
	"files, the huge-page pools and tracefs. The runs happen in mount and IPC\n"
	"namespaces of its own, with fresh /tmp and /dev/shm. Prints TAP, one line\n"
	"per run, each thing left behind a \"# \" line under it.\n"
	"\n"
	"  -b, --bin DIR    the directory holding the suite's programs\n"
	"  -l               list the runs instead of making them\n"
	"  -r NAME          only the run NAME, or those below NAME (repeatable)\n"
	"      --snapshot   print the state the check compares, and stop\n"
	"  -h, --help       this text\n"
	"      --version    the version\n"
	"  -- COMMAND       run COMMAND once, to its end, and check that instead\n"
	"\n"
	"Exit status: 0 nothing was left behind, 1 something was, 2 a usage error.\n";

// Usage errors name what is wrong, and the command by its name rather
// than the path it was started by.
[[noreturn]] void usage_error(const char *fmt, const char *what)
{
	fputs("notrace-check: ", stderr);
	fprintf(stderr, fmt, what);
	fputc('\n', stderr);
	fputs(usage_text, stderr);
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	std::string bin;
	std::vector<std::string> only;
	bool list = false, show = false;
	static const option longopts[] = {
		{"bin", required_argument, nullptr, 'b'},
		{"snapshot", no_argument, nullptr, 's'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	int c;
	opterr = 0;
	while ((c = getopt_long(argc, argv, "+:b:r:lh", longopts, nullptr)) != -1) {
		switch (c) {
		case 'b':
			bin = optarg;
			break;
		case 'r':
			only.push_back(optarg);
			break;
		case 'l':
			list = true;
			break;
		case 's':
			show = true;
			break;
		case 'h':
			fputs(usage_text, stdout);
			fputs(help_text, stdout);
			return 0;
		case 'V':
			printf("notrace-check %s\n", PLEX_VERSION);
			return 0;
		case ':':
			usage_error("%s needs an argument", argv[optind - 1]);
		default:
			usage_error("unrecognized option '%s'", argv[optind - 1]);
		}
	}

	std::vector<scenario> runs;
	if (optind < argc) {
		// A command of the caller's, run once to its end.
		scenario s = {.name = argv[optind], .program = argv[optind]};
		s.args.assign(argv + optind + 1, argv + argc);
		runs.push_back(s);
	} else {
		std::vector<bool> matched(only.size());
		for (const scenario &s : scenario_table()) {
			bool wanted = only.empty();
			for (size_t i = 0; i < only.size(); i++) {
				bool m = s.name == only[i] || s.name.rfind(only[i] + ".", 0) == 0;
				matched[i] = matched[i] || m;
				wanted |= m;
			}
			if (wanted)
				runs.push_back(s);
		}
		// A name that selects nothing is a mistake, not an empty pass.
		for (size_t i = 0; i < only.size(); i++) {
			if (!matched[i]) {
				fprintf(stderr, "notrace-check: no scenario %s (-l lists them)\n",
					only[i].c_str());
				return 2;
			}
		}
	}
	if (list) {
		for (const scenario &s : runs)
			printf("%s\n", s.name.c_str());
		return 0;
	}
	if (show) {
		isolate({});
		for (const auto &[name, value] : snapshot_take(roots_for({})).items)
			printf("%s: %s\n", name.c_str(), value.c_str());
		return 0;
	}
	if (bin.empty() && optind >= argc)
		usage_error("%s", "--bin DIR or a COMMAND is needed");

	std::vector<std::string> keep = {bin};
	if (optind < argc)
		keep.push_back(argv[optind]);
	isolate(keep);
	// A stop of this check must not leave a program running.
	signal(SIGPIPE, SIG_IGN);

	printf("TAP version 13\n1..%zu\n", runs.size());
	unsigned failed = 0, number = 0;
	for (const scenario &s : runs)
		failed += !check(s, bin, ++number);
	printf("# %u of %zu runs left something behind or ended wrongly\n", failed, runs.size());
	return failed ? 1 : 0;
}
