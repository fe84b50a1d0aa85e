// vfio-sim: run a program against simulated VFIO devices.
//
//	vfio-sim [--intel-iommu-debugfs] [--real-time] [--keep-state DIR] [--kernel RELEASE]
//	         --device BDF=KIND[,OPTION=VALUE...] [--device ...] -- PROGRAM [ARGS...]
//
// --kernel gives the answers of that kernel release (MAJOR.MINOR, or a
// whole release string such as 6.12.57+deb13-amd64) where they differ
// from the newest's; `vfio-sim --kernel RELEASE -- true` tells whether a
// release is understood.
//
// Builds the devices' sysfs, debugfs and /dev entries in a fresh state
// directory, starts PROGRAM with the platform preloaded, and ends with
// PROGRAM's exit status (or its signal). Exit 2 for a bad command line,
// 125 when the platform cannot be set up or would not be loaded in
// PROGRAM, 127 when PROGRAM cannot be run. With PLEX_SIM_COSTS=FILE it
// appends what the platform cost the run to FILE at the end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <plex/version.h>

#include "clock.h"
#include "core.h"
#include "kernel.h"
#include "launch.h"

namespace {

constexpr const char usage_text[] =
	"usage: vfio-sim [--intel-iommu-debugfs] [--real-time] [--keep-state DIR] [--kernel RELEASE]\n"
	"                --device BDF=KIND[,OPTION=VALUE...] [--device ...] -- PROGRAM [ARGS...]\n";

constexpr const char help_text[] =
	"Runs PROGRAM on a simulated VFIO platform: PCI devices bound to vfio-pci,\n"
	"the kernel's VFIO, iommufd and PCI sysfs interfaces, and the devices\n"
	"themselves, served inside PROGRAM's processes, on a machine that has\n"
	"none of them. Nothing of the machine's own devices is touched.\n"
	"\n"
	"  --device BDF=KIND[,OPTION=VALUE...]\n"
	"                         a simulated device at PCI address BDF\n"
	"                         (repeatable). KIND is one of:\n"
	"                           plain      registers, MSI, MSI-X and reset, no DMA\n"
	"                           ioat       Intel I/OAT DMA engine (8086:2021)\n"
	"                           dsa        Intel DSA (8086:0b25)\n"
	"                           igb        Intel 82576 network controller (8086:10c9)\n"
	"                           nv_falcon  an NVIDIA GPU's Falcon DMA (10de:2684)\n"
	"                         OPTIONs set IDs, BARs, interrupts, SR-IOV and\n"
	"                         faults (latency=NS, hang=1, trace=1, ...)\n"
	"  --kernel RELEASE       answer as that kernel release would\n"
	"                         (for instance 6.1: no iommufd, no cdev)\n"
	"  --intel-iommu-debugfs  serve the Intel IOMMU's debugfs page tables\n"
	"  --real-time            keep real time (default: the platform's own clock,\n"
	"                         on which waits for the devices cost nothing)\n"
	"  --keep-state DIR       keep the platform's state in DIR after the run\n"
	"  -h, --help             this text\n"
	"      --version          the version\n"
	"\n"
	"The options of each KIND are listed in the suite's sim/README.md.\n"
	"Exit status: PROGRAM's (one killed by a signal ends vfio-sim by the same\n"
	"signal); 2 a bad command line, 125 a platform that could not be set up\n"
	"or loaded into PROGRAM, 127 a PROGRAM that could not be started.\n";

// A bad command line: what is wrong, then the usage.
[[noreturn]] void usage_error(const char *fmt, const char *what)
{
	fputs("vfio-sim: ", stderr);
	fprintf(stderr, fmt, what);
	fputc('\n', stderr);
	fputs(usage_text, stderr);
	exit(2);
}

struct device_arg {
	std::string bdf, device_text;
	sim_device_config cfg;
};

std::string library_path()
{
	if (const char *env = getenv("VFIO_SIM_LIBRARY"))
		return env;
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n <= 0)
		return "libvfiosim.so";
	self[n] = 0;
	std::string dir(self);
	dir.erase(dir.rfind('/'));
	struct stat st;
	for (const char *rel : {"/../lib/libvfiosim.so", "/libvfiosim.so",
				"/" PLEX_PRIVATE_LIBDIR_FROM_BIN "/libvfiosim.so"})
		if (stat((dir + rel).c_str(), &st) == 0)
			return dir + rel;
	return dir + "/../lib/libvfiosim.so";
}

int rm_entry(const char *path, const struct stat *, int type, struct FTW *)
{
	return type == FTW_DP ? rmdir(path) : unlink(path);
}

pid_t child;

constexpr const char *shm_dir = "/dev/shm";

// The owner file names the run and stays locked while it lives.
constexpr const char *owner_file = "/owner";

// Claims ROOT for this run. A kept directory that another run holds is
// shared as it always was. A fresh one is free but for another run's look
// at it (remove_stale), which ends at once and removes nothing yet: the
// pid is written only under the lock.
bool claim_state(const std::string &root, bool fresh, int *fd, std::string *err)
{
	std::string path = root + owner_file;
	*fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (*fd < 0) {
		*err = "cannot create " + path + ": " + strerror(errno);
		return false;
	}
	int how = fresh ? LOCK_EX : LOCK_EX | LOCK_NB;
	int locked;
	while ((locked = flock(*fd, how)) && errno == EINTR)
		;
	if (locked && errno != EWOULDBLOCK) {
		*err = "cannot lock " + path + ": " + strerror(errno);
		return false;
	}
	std::string pid = std::to_string(getpid()) + "\n";
	if (write(*fd, pid.data(), pid.size()) != (ssize_t)pid.size()) {
		*err = "cannot write " + path + ": " + strerror(errno);
		return false;
	}
	return true;
}

// State directories of vfio-sim runs that were killed before they could
// clean up. A directory whose owner file is locked is in use whatever its
// pid says: a run in another pid namespace that shares this directory
// has a pid that means nothing here. One whose lock is free goes only when
// its owner is gone too, since a run of an earlier vfio-sim took no lock.
// The directory is shared with every user of the machine, so only real
// directories of this user are looked at.
void remove_stale(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	while (dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "vfio-sim.", 9))
			continue;
		std::string path = dir + "/" + e->d_name;
		struct stat st;
		if (lstat(path.c_str(), &st) || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
			continue;
		int fd = open((path + owner_file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			continue;
		char text[32] = {};
		bool unlocked = flock(fd, LOCK_EX | LOCK_NB) == 0;
		ssize_t n = unlocked ? read(fd, text, sizeof(text) - 1) : -1;
		char *end = text;
		long pid = n > 0 ? strtol(text, &end, 10) : 0;
		if (unlocked && pid > 0 && *end == '\n' && kill(pid, 0) && errno == ESRCH)
			nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
		close(fd);
	}
	closedir(d);
}

// PLEX_SIM_COSTS=FILE: the run's processes count what the platform costs
// them in ROOT/costs (see sim_costs); FILE gets a line at the end:
// "platform NANOSECONDS_HELD HOLDS TRAPS".
constexpr const char *costs_file = "/costs";

bool start_costs(const std::string &root, std::string *err)
{
	std::string path = root + costs_file;
	// Zeroed, whatever a kept directory's earlier run left there.
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	bool ok = fd >= 0 && ftruncate(fd, sim_costs_file_size) == 0;
	if (!ok)
		*err = "cannot create " + path + ": " + strerror(errno);
	if (fd >= 0)
		close(fd);
	return ok && setenv(sim_costs_env, path.c_str(), 1) == 0;
}

void report_costs(const std::string &root, const char *to)
{
	sim_costs c = {};
	int fd = open((root + costs_file).c_str(), O_RDONLY | O_CLOEXEC);
	bool read_ok = fd >= 0 && read(fd, &c, sizeof(c)) == (ssize_t)sizeof(c);
	if (fd >= 0)
		close(fd);
	FILE *f = read_ok ? fopen(to, "ae") : nullptr;
	if (!f) {
		fprintf(stderr, "vfio-sim: cannot report the platform's costs to %s\n", to);
		return;
	}
	fprintf(f, "platform %lu %lu %lu\n", (unsigned long)c.held_ns, (unsigned long)c.holds,
		(unsigned long)c.traps);
	fclose(f);
}

// Where state directories go: TMPDIR when set; otherwise memory
// (/dev/shm) when it can take them, since a run creates and removes some
// sixty entries there, each a journalled update on a disk file system;
// otherwise /tmp.
std::string state_parent()
{
	const char *tmp = getenv("TMPDIR");
	if (tmp && *tmp)
		return tmp;
	struct stat st;
	if (stat(shm_dir, &st) == 0 && S_ISDIR(st.st_mode) && access(shm_dir, W_OK | X_OK) == 0)
		return shm_dir;
	return "/tmp";
}

void forward(int sig)
{
	if (child > 0)
		kill(child, sig);
}

} // namespace

int main(int argc, char **argv)
{
	// vfio-sim's own run with the library preloaded, to see that it loads.
	if (getenv(launch_probe_env))
		return 0;
	// The newest kernel's answers unless --kernel says otherwise.
	unsetenv("VFIO_SIM_KERNEL");
	unsetenv(sim_costs_env);
	std::vector<device_arg> devices;
	bool debugfs = false;
	std::string keep;
	int i = 1;
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			i++;
			break;
		}
		if (a == "--version") {
			printf("vfio-sim %s\n", PLEX_VERSION);
			return 0;
		}
		if (a == "--help" || a == "-h") {
			fputs(usage_text, stdout);
			fputs(help_text, stdout);
			return 0;
		}
		if (a == "--intel-iommu-debugfs") {
			debugfs = true;
		} else if (a == "--real-time") {
			// Read by the platform in every process of the run.
			setenv(sim_real_time_env, "1", 1);
		} else if (a == "--keep-state" && i + 1 < argc) {
			keep = argv[++i];
		} else if (a == "--kernel" && i + 1 < argc) {
			sim_kernel_release release;
			if (!sim_kernel_parse(argv[++i], &release)) {
				fprintf(stderr,
					"vfio-sim: --kernel %s: not a kernel release (MAJOR.MINOR...)\n",
					argv[i]);
				return 2;
			}
			// Read by the platform here and in the program.
			setenv("VFIO_SIM_KERNEL",
			       (std::to_string(release.major) + "." + std::to_string(release.minor))
				       .c_str(),
			       1);
		} else if (a == "--device" && i + 1 < argc) {
			std::string d = argv[++i];
			size_t eq = d.find('=');
			if (eq == std::string::npos)
				usage_error("--device %s: not BDF=KIND[,OPTION=VALUE...]",
					    d.c_str());
			devices.push_back({d.substr(0, eq), d.substr(eq + 1), {}});
		} else if (a == "--keep-state" || a == "--kernel" || a == "--device") {
			usage_error("%s needs an argument", a.c_str());
		} else if (a.rfind("-", 0) == 0) {
			usage_error("unrecognized option '%s'", a.c_str());
		} else {
			usage_error("'%s': the program to run goes after --", a.c_str());
		}
	}
	if (i >= argc)
		usage_error("%s", "no PROGRAM given after --");

	std::set<std::string> seen;
	std::set<int> groups;
	for (device_arg &d : devices) {
		std::string err;
		if (!sim_config_parse(d.bdf, d.device_text, &d.cfg, &err)) {
			fprintf(stderr, "vfio-sim: --device %s=%s: %s\n", d.bdf.c_str(),
				d.device_text.c_str(), err.c_str());
			return 2;
		}
		if (!seen.insert(d.cfg.bdf).second) {
			fprintf(stderr, "vfio-sim: device %s given twice\n", d.cfg.bdf);
			return 2;
		}
		if (d.cfg.iommu_group >= 0)
			groups.insert(d.cfg.iommu_group);
	}
	// Each device in its own group unless told otherwise, numbered as an
	// Intel machine's integrated devices often are.
	int next_group = 10;
	for (device_arg &d : devices) {
		if (d.cfg.iommu_group >= 0)
			continue;
		while (groups.count(next_group))
			next_group++;
		d.cfg.iommu_group = next_group;
		groups.insert(next_group);
		d.device_text += ",iommu_group=" + std::to_string(next_group);
	}

	std::string root;
	if (!keep.empty()) {
		root = keep;
		if (mkdir(root.c_str(), 0755) && errno != EEXIST) {
			fprintf(stderr, "vfio-sim: cannot create %s: %s\n", root.c_str(),
				strerror(errno));
			return 125;
		}
	} else {
		std::string tmpdir = state_parent();
		remove_stale(tmpdir);
		std::string templ = tmpdir + "/vfio-sim.XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back(0);
		if (!mkdtemp(buf.data())) {
			fprintf(stderr, "vfio-sim: cannot create a state directory: %s\n",
				strerror(errno));
			return 125;
		}
		root = buf.data();
	}
	std::string err;
	// Held, and with it the claim, until this process ends.
	int owner = -1;
	bool ok = claim_state(root, keep.empty(), &owner, &err) &&
		  sim_tree_init(root, debugfs, &err);
	int minor = 0;
	for (device_arg &d : devices) {
		if (!ok)
			break;
		ok = sim_tree_add_device(root, &d.cfg, d.device_text, d.cfg.vfio_dev ? minor++ : -1,
					 &err);
	}
	auto cleanup = [&]() {
		if (keep.empty())
			nftw(root.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
	};
	const char *costs_to = getenv("PLEX_SIM_COSTS");
	if (ok && costs_to && *costs_to)
		ok = start_costs(root, &err);
	if (!ok) {
		fprintf(stderr, "vfio-sim: %s\n", err.c_str());
		cleanup();
		return 125;
	}

	std::string preload = library_path();
	if (const char *old = getenv("LD_PRELOAD"); old && *old)
		preload += std::string(":") + old;
	// Never a program without the platform: it would drive whatever real
	// device sits at a simulated address.
	std::string why = launch_program_refusal(argv[i]);
	if (why.empty())
		launch_library_loads(root, preload, &why);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		signal(sig, forward);
	if (why.empty() &&
	    launch_start(argv + i, root, preload, &child, &why) == launch_outcome::not_loaded) {
		if (why.empty())
			why = "the platform was not loaded";
	}
	if (!why.empty()) {
		fprintf(stderr, "vfio-sim: %s\n", why.c_str());
		cleanup();
		return 125;
	}
	int status;
	while (waitpid(child, &status, 0) < 0 && errno == EINTR)
		;
	if (costs_to && *costs_to)
		report_costs(root, costs_to);
	cleanup();
	if (WIFSIGNALED(status)) {
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
		return 128 + WTERMSIG(status);
	}
	return WEXITSTATUS(status);
}
