#include "scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "catalogue.h"

namespace {

bool is_vfio(const program_entry &p)
{
	return p.kind == KIND_VFIO_ONE || p.kind == KIND_VFIO_ALL || p.kind == KIND_VFIO_DMA;
}

constexpr const char *sim_device = "0000:00:04.0";
// An address the simulated platform does not have: the library's device
// opening fails with its report.
constexpr const char *absent_device = "0000:00:05.0";

std::vector<scenario> build_table()
{
	std::vector<scenario> t;
	auto add = [&](scenario s) { t.push_back(std::move(s)); };

	// The VFIO programs: on a simulated device, without any device (the
	// usage text), and on a device that is not there (a library report).
	// vf_token_check needs a device with virtual functions (below).
	for (const auto &entry : catalogue_programs()) {
		if (!is_vfio(entry) || entry.name == std::string_view("vf_token_check"))
			continue;
		const char *p = entry.name;
		add({.name = std::string(p) + ".normal",
		     .program = p,
		     .args = {sim_device},
		     .sim = true});
		add({.name = std::string(p) + ".skip", .program = p, .end = END_SKIP});
		add({.name = std::string(p) + ".bail_out",
		     .program = p,
		     .args = {absent_device},
		     .sim = true,
		     .end = END_FAILURE});
	}

	// vf_token_check creates virtual functions on a PF that has them and
	// must take them away again; on one without, it skips.
	const std::string pf = std::string(sim_device) + "=plain,totalvfs=2";
	add({.name = "vf_token_check.normal",
	     .program = "vf_token_check",
	     .args = {sim_device},
	     .sim = true,
	     .device = pf});
	add({.name = "vf_token_check.skip",
	     .program = "vf_token_check",
	     .args = {sim_device},
	     .sim = true,
	     .end = END_SKIP});
	add({.name = "vf_token_check.bail_out",
	     .program = "vf_token_check",
	     .args = {absent_device},
	     .sim = true,
	     .device = pf,
	     .end = END_FAILURE});

	// The other programs as they run; the huge-page programs, which
	// change system settings, have ways of their own (below).
	for (const auto &entry : catalogue_programs())
		if (entry.kind == KIND_TAP && !(entry.touches & TOUCH_HUGETLB))
			add({.name = std::string(entry.name) + ".normal", .program = entry.name});
	add({.name = "splice_csum_check.bail_out",
	     .program = "splice_csum_check",
	     .faults = {{SYS_splice, EIO}},
	     .end = END_FAILURE});
	// Without ustat the first test ends by assertion.
	add({.name = "sb_stat_check.failure",
	     .program = "sb_stat_check",
	     .faults = {{SYS_ustat, ENOSYS}},
	     .end = END_FAILURE});
	add({.name = "tmpfile_owner_check.skip",
	     .program = "tmpfile_owner_check",
	     .faults = {{SYS_mount_setattr, ENOSYS}},
	     .end = END_SKIP});
	add({.name = "tmpfile_owner_check.failure",
	     .program = "tmpfile_owner_check",
	     .faults = {{SYS_linkat, EIO}},
	     .end = END_FAILURE});
	add({.name = "procfs_ns_option_check.failure",
	     .program = "procfs_ns_option_check",
	     .faults = {{SYS_fsconfig, EINVAL}},
	     .end = END_FAILURE});
	add({.name = "write_hint_check.failure",
	     .program = "write_hint_check",
	     .faults = {{SYS_fcntl, EIO}},
	     .end = END_FAILURE});
	// Tracing files that cannot be written, whether or not the kernel has
	// the events: tracefs_write's open, and only it, is refused.
	add({.name = "ruleset_trace.skip",
	     .program = "ruleset_trace",
	     .faults = {{.nr = SYS_openat,
			 .err = EACCES,
			 .arg = 2,
			 .value = O_WRONLY | O_TRUNC | O_CLOEXEC}},
	     .end = END_SKIP});
	add({.name = "ruleset_trace.failure",
	     .program = "ruleset_trace",
	     .faults = {{SYS_landlock_restrict_self, EPERM}},
	     .end = END_FAILURE});

	// The huge-page programs change system settings: each way out must
	// put them back.
	add({.name = "huge_map_check.normal", .program = "huge_map_check"});
	// More memory than any machine has: the program skips before it
	// changes the pool.
	add({.name = "huge_map_check.skip",
	     .program = "huge_map_check",
	     .args = {"1099511627776"},
	     .end = END_SKIP});
	add({.name = "huge_map_check.bail_out",
	     .program = "huge_map_check",
	     .faults = {{SYS_memfd_create, ENOMEM}},
	     .end = END_FAILURE});
	add({.name = "huge_map_check.sigterm",
	     .program = "huge_map_check",
	     .trigger = "Returned address is",
	     .signal = SIGTERM,
	     .end = END_FAILURE});
	// A reader that goes away, and a signal the program does not turn
	// into an exit: both end it by the signal, after the restoration.
	add({.name = "huge_map_check.sigpipe",
	     .program = "huge_map_check",
	     .args = {"1024"},
	     .trigger = "Returned address is",
	     .signal = SIGPIPE,
	     .hang_up = true});
	add({.name = "huge_map_check.sigalrm",
	     .program = "huge_map_check",
	     .args = {"1024"},
	     .trigger = "Returned address is",
	     .signal = SIGALRM});
	add({.name = "huge_remap_check.normal", .program = "huge_remap_check"});
	add({.name = "huge_remap_check.skip",
	     .program = "huge_remap_check",
	     .faults = {{SYS_userfaultfd, ENOSYS}},
	     .end = END_SKIP});
	add({.name = "huge_remap_check.bail_out",
	     .program = "huge_remap_check",
	     .faults = {{SYS_mremap, ENOMEM}},
	     .end = END_FAILURE});
	add({.name = "huge_remap_check.sigint",
	     .program = "huge_remap_check",
	     .trigger = "Registered memory",
	     .signal = SIGINT,
	     .end = END_FAILURE});
	add({.name = "huge_sysv_check.normal",
	     .program = "huge_sysv_check",
	     .low_shm_limits = true});
	add({.name = "huge_sysv_check.sigpipe",
	     .program = "huge_sysv_check",
	     .trigger = "Starting the writes",
	     .signal = SIGPIPE,
	     .low_shm_limits = true,
	     .hang_up = true});
	add({.name = "huge_sysv_check.foreign_segment",
	     .program = "huge_sysv_check",
	     .low_shm_limits = true,
	     .foreign_segment = true});
	add({.name = "huge_sysv_check.bail_out",
	     .program = "huge_sysv_check",
	     .faults = {{SYS_shmget, ENOMEM}},
	     .end = END_FAILURE,
	     .low_shm_limits = true});
	add({.name = "huge_sysv_check.sigterm",
	     .program = "huge_sysv_check",
	     .trigger = "Starting the writes",
	     .signal = SIGTERM,
	     .end = END_FAILURE,
	     .low_shm_limits = true});
	add({.name = "huge_sysv_check.sigint",
	     .program = "huge_sysv_check",
	     .trigger = "shmaddr:",
	     .signal = SIGINT,
	     .end = END_FAILURE,
	     .low_shm_limits = true});

	// plex-run killed by SIGKILL, as a CI system stops a job, while the
	// DMA programs run under it on the simulator (the slowest take many
	// seconds): each gets its SIGTERM from the parent-death signal and
	// ends, and nothing is left running.
	add({.name = "plex-run.sigkill",
	     .program = "plex-run",
	     .args = {"--no-progress", "--sim", "--jobs", "4", "dma_engine_check"},
	     .trigger = " 1 dma_engine_check@ioat\n",
	     .signal = SIGKILL});

	// Started without the loader test's arguments, the payload reports
	// the mismatch and fails.
	add({.name = "exec_identity_probe.failure",
	     .program = "exec_identity_probe",
	     .end = END_FAILURE});
	return t;
}

double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string comm_of(pid_t pid)
{
	char path[64], buf[64] = {};
	snprintf(path, sizeof(path), "/proc/%d/comm", pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		if (n > 0 && buf[n - 1] == '\n')
			buf[n - 1] = 0;
	}
	return buf;
}

// Children of ours: the program's processes that outlived it end up here,
// since this process is their subreaper.
std::vector<pid_t> children()
{
	std::vector<pid_t> pids;
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%d/children", (int)getpid());
	FILE *f = fopen(path, "re");
	if (!f)
		return pids;
	int pid;
	while (fscanf(f, "%d", &pid) == 1)
		pids.push_back(pid);
	fclose(f);
	return pids;
}

} // namespace

const std::vector<scenario> &scenario_table(void)
{
	static const std::vector<scenario> table = build_table();
	return table;
}

std::vector<std::string> scenario_argv(const scenario &s, const run_paths &paths)
{
	std::vector<std::string> argv;
	if (s.sim) {
		argv = {paths.bin + "/vfio-sim",
			"--keep-state",
			paths.sim_state,
			"--device",
			s.device,
			"--"};
	}
	if (!s.faults.empty()) {
		argv.push_back(paths.bin + "/syscall-fault");
		for (const scenario::fault &f : s.faults) {
			// Appended piece by piece: GCC's Release build sees a
			// false overlap in a chain of string +.
			std::string rule = std::to_string(f.nr);
			if (f.arg >= 0)
				rule.append(":")
					.append(std::to_string(f.arg))
					.append("=")
					.append(std::to_string(f.value));
			rule.append("=").append(std::to_string(f.err));
			argv.push_back("--fail");
			argv.push_back(rule);
		}
		argv.push_back("--");
	}
	// A program of the suite by its name, any other by its path.
	argv.push_back(s.program.find('/') == std::string::npos ? paths.bin + "/" + s.program
								: s.program);
	argv.insert(argv.end(), s.args.begin(), s.args.end());
	return argv;
}

run_outcome scenario_run(const scenario &s, const run_paths &paths)
{
	run_outcome out;
	std::vector<std::string> args = scenario_argv(s, paths);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) != 0) {
		out.output = std::string("pipe: ") + strerror(errno);
		out.status = 127 << 8;
		return out;
	}
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		// This check ignores SIGPIPE; the program starts as from a shell.
		signal(SIGPIPE, SIG_DFL);
		dup2(pipefd[1], 1);
		dup2(pipefd[1], 2);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		execv(argv[0], argv.data());
		dprintf(2, "cannot run %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	close(pipefd[1]);
	setpgid(pid, pid);

	double deadline = now_s() + s.timeout_s;
	bool exited = false;
	pollfd p = {.fd = pipefd[0], .events = POLLIN, .revents = 0};
	for (;;) {
		if (now_s() > deadline) {
			if (!exited) {
				out.timed_out = true;
				kill(-pid, SIGKILL);
			}
			break;
		}
		if (!exited && waitpid(pid, &out.status, WNOHANG) == pid) {
			exited = true;
			// A process that outlived the program may hold the pipe
			// open: drain what is there, then stop waiting for it.
			deadline = std::min(deadline, now_s() + 2);
		}
		if (poll(&p, 1, 100) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(pipefd[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		out.output.append(buf, n);
		if (s.signal && !out.triggered && out.output.find(s.trigger) != std::string::npos) {
			out.triggered = true;
			if (s.hang_up)
				break;
			// As a terminal's interrupt or a runner's stop reaches it:
			// the whole process group.
			kill(-pid, s.signal);
		}
	}
	close(pipefd[0]);
	// A program whose reader went away still has to end by itself.
	while (s.hang_up && !exited && now_s() < deadline) {
		exited = waitpid(pid, &out.status, WNOHANG) == pid;
		if (!exited)
			usleep(10000);
	}
	if (!exited && s.hang_up) {
		out.timed_out = true;
		kill(-pid, SIGKILL);
	}
	if (!exited)
		while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR)
			;

	// Whatever the program started must end with it.
	for (double until = now_s() + 2; now_s() < until;) {
		while (waitpid(-1, nullptr, WNOHANG) > 0)
			;
		if (children().empty())
			break;
		usleep(20000);
	}
	for (pid_t stray : children()) {
		out.strays.push_back(std::to_string(stray) + " (" + comm_of(stray) + ")");
		kill(stray, SIGKILL);
	}
	while (waitpid(-1, nullptr, WNOHANG) > 0)
		;
	return out;
}
