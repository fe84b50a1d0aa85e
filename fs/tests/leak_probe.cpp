// fs-leak-probe: run a program and tell what it left behind.
//
//   fs-leak-probe REPORT -- PROGRAM [ARGS...]
//
// The program runs in a mount namespace of the probe's own whose mounts
// are all shared (so a program that forgets to make its mounts private
// leaks them here, where they show) and whose /tmp is an empty directory
// of the disk that holds /. Afterwards REPORT lists, one per line, every
// mount that appeared or vanished, every entry left in /tmp, every process
// the program left running, and tracefs state that differs from before
// (set_event_pid, enabled events). An empty REPORT means nothing was left.
// The program's output passes through; the probe exits with its status.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// "mount point type source" of every mount, sorted.
std::vector<std::string> mount_table()
{
	std::vector<std::string> mounts;
	std::istringstream in(read_file("/proc/self/mountinfo"));
	for (std::string line; std::getline(in, line);) {
		std::istringstream f(line);
		std::string id, parent, dev, root, point, field;
		f >> id >> parent >> dev >> root >> point;
		while (f >> field && field != "-")
			;
		std::string type, source;
		f >> type >> source;
		mounts.push_back(point + " " + type + " " + source + " " + root);
	}
	std::sort(mounts.begin(), mounts.end());
	return mounts;
}

std::vector<std::string> dir_entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// The global tracing state a test may change, read through a tracefs
// mount of a throw-away namespace so the program's view stays untouched.
std::string tracefs_state()
{
	int pipefd[2];
	if (pipe(pipefd) < 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		std::string out;
		// Our own tests point the probe at a stand-in instead.
		const char *stand_in = getenv("LEAK_PROBE_TRACEFS");
		bool mounted = stand_in ? chdir(stand_in) == 0
					: unshare(CLONE_NEWNS) == 0 &&
						  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
							nullptr) == 0 &&
						  (access("/sys/kernel/tracing/trace", F_OK) == 0 ||
						   mount("tracefs", "/sys/kernel/tracing",
							 "tracefs", 0, nullptr) == 0);
		if (mounted) {
			const std::string root = stand_in ? "./" : "/sys/kernel/tracing/";
			std::string enabled = read_file(root + "events/enable");
			out += "set_event_pid=" + read_file(root + "set_event_pid") + "\n";
			out += "events/enable=" + enabled;
			for (const auto &ev : dir_entries(root + "events/landlock"))
				out += "landlock/" + ev + "=" +
				       read_file(root + "events/landlock/" + ev + "/enable");
			// Never empty when readable: an empty one means nothing
			// here was read.
			if (enabled.empty())
				out = "tracefs unreadable\n";
		} else {
			out = "tracefs unavailable\n";
		}
		if (write(pipefd[1], out.data(), out.size()) < 0)
			_exit(1);
		_exit(0);
	}
	close(pipefd[1]);
	std::string state;
	char buf[4096];
	for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;)
		state.append(buf, n);
	close(pipefd[0]);
	waitpid(pid, nullptr, 0);
	return state;
}

// Descendants the program left: after the subreaper took them, they are
// our children.
std::vector<std::string> leftover_processes()
{
	std::vector<std::string> left;
	while (waitpid(-1, nullptr, WNOHANG) > 0)
		;
	std::istringstream in(
		read_file("/proc/self/task/" + std::to_string(getpid()) + "/children"));
	for (std::string pid; in >> pid;) {
		std::string comm = read_file("/proc/" + pid + "/comm");
		if (!comm.empty() && comm.back() == '\n')
			comm.pop_back();
		left.push_back(pid + " " + comm);
		kill(std::stoi(pid), SIGKILL);
	}
	while (waitpid(-1, nullptr, 0) > 0)
		;
	return left;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "fs-leak-probe: %s: %s\n", what, strerror(errno));
	exit(125);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4 || strcmp(argv[2], "--") != 0) {
		fprintf(stderr, "usage: %s REPORT -- PROGRAM [ARGS...]\n", argv[0]);
		return 125;
	}
	const char *report_path = argv[1];
	char scratch[] = "/var/tmp/fs-leak-probe.XXXXXX";

	// Taken before /tmp is covered, which may hold the program itself.
	int program = open(argv[3], O_PATH | O_CLOEXEC);
	if (program < 0)
		die(argv[3]);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
		die("subreaper");
	if (!mkdtemp(scratch))
		die("mkdtemp");
	if (unshare(CLONE_NEWNS) < 0)
		die("unshare");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
	    mount(scratch, "/tmp", nullptr, MS_BIND, nullptr) < 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) < 0)
		die("mount");

	auto mounts_before = mount_table();
	std::string trace_before = tracefs_state();

	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		fexecve(program, argv + 3, environ);
		fprintf(stderr, "fs-leak-probe: exec %s: %s\n", argv[3], strerror(errno));
		_exit(127);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			die("waitpid");

	std::string report;
	for (const auto &p : leftover_processes())
		report += "process left: " + p + "\n";
	auto mounts_after = mount_table();
	for (const auto &m : mounts_after)
		if (!std::binary_search(mounts_before.begin(), mounts_before.end(), m))
			report += "mount left: " + m + "\n";
	for (const auto &m : mounts_before)
		if (!std::binary_search(mounts_after.begin(), mounts_after.end(), m))
			report += "mount gone: " + m + "\n";
	for (const auto &name : dir_entries("/tmp"))
		report += "left in /tmp: " + name + "\n";
	std::string trace_after = tracefs_state();
	if (trace_after != trace_before)
		report += "tracefs changed:\n" + trace_before + "->\n" + trace_after;
	if (trace_after.find("set_event_pid=\n") == std::string::npos &&
	    trace_after != "tracefs unavailable\n")
		report += "set_event_pid not empty: " + trace_after;

	FILE *f = fopen(report_path, "w");
	if (!f || fputs(report.c_str(), f) < 0 || fclose(f) != 0)
		die(report_path);

	// Leave nothing of our own either.
	umount2("/tmp", MNT_DETACH);
	nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return 128 + WTERMSIG(status);
}
