#include "child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int pidfd_open(pid_t pid)
{
	return (int)syscall(SYS_pidfd_open, pid, 0);
}

void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

std::vector<char *> c_strings(const std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (const auto &s : v)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

bool is_tap_line(std::string_view s)
{
	return s.starts_with("ok") || s.starts_with("not ok") || s.starts_with("1..") ||
	       s.starts_with("TAP version") || s.starts_with("Bail out!");
}

// Record and text: what a line costs to keep.
size_t line_cost(std::string_view s)
{
	return sizeof(output_line) + s.size();
}

void keep_line(child_proc &c, std::vector<output_line> &lines, std::string_view s, double t,
	       output_loss &loss)
{
	size_t cost = line_cost(s);
	if (c.kept + cost <= child_output_cap) {
		c.kept += cost;
	} else if (!is_tap_line(s)) {
		loss.dropped_bytes += s.size() + 1;
		return;
	} else if (c.kept_tap + cost <= child_tap_cap) {
		c.kept_tap += cost;
	} else {
		loss.lost_tap++;
		return;
	}
	lines.push_back({OUT_STDOUT, std::string(s), t});
}

} // namespace

std::string child_spawn(child_proc &c, const std::string &exe, const std::vector<std::string> &argv,
			const std::vector<std::string> &env)
{
	// One pipe for both streams: only then do a failure's check reports
	// stay in front of its "not ok" line, where they belong. TAP lines are
	// told from the rest by their form, as every TAP consumer does.
	int out[2], report[2];
	if (pipe2(out, O_CLOEXEC))
		return strerror(errno);
	if (pipe2(report, O_CLOEXEC)) {
		close(out[0]), close(out[1]);
		return strerror(errno);
	}
	std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);
	int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
	pid_t runner = getpid();

	pid_t pid = fork();
	if (pid == 0) {
		// Only async-signal-safe calls from here to exec. A session of
		// its own is a process group of its own too, and it also holds
		// the groups the harness makes for its tests, which a kill of
		// the program's group alone would miss.
		setsid();
		// Should the runner die, even by SIGKILL, the program gets the
		// SIGTERM that lets it put back what it changed. A runner that
		// died before this call would never send it: then stop here.
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		if (getppid() != runner)
			_exit(127);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
			signal(sig, SIG_DFL);
		if (devnull >= 0)
			dup2(devnull, 0);
		dup2(out[1], 1);
		dup2(out[1], 2);
		execve(exe.c_str(), cargv.data(), cenv.data());
		int e = errno;
		(void)!write(report[1], &e, sizeof(e));
		_exit(127);
	}
	int fork_errno = errno;
	if (devnull >= 0)
		close(devnull);
	close(out[1]), close(report[1]);
	if (pid < 0) {
		close(out[0]), close(report[0]);
		return strerror(fork_errno);
	}
	// The child is in its session by the time the report pipe closes.
	int e = 0;
	ssize_t n;
	do
		n = read(report[0], &e, sizeof(e));
	while (n < 0 && errno == EINTR);
	close(report[0]);
	if (n == sizeof(e)) {
		waitpid(pid, nullptr, 0);
		close(out[0]);
		return exe + ": " + strerror(e);
	}
	c = child_proc {};
	c.pid = pid;
	c.pidfd = pidfd_open(pid);
	c.out = out[0];
	fcntl(c.out, F_SETFL, O_NONBLOCK);
	return {};
}

void child_read(child_proc &c, std::vector<output_line> &lines, double t, output_loss &loss)
{
	// 16 reads of 64 KiB: 1 MiB per turn.
	constexpr int reads_per_turn = 16;
	char buf[65536];
	for (int i = 0; i < reads_per_turn && c.out >= 0; i++) {
		ssize_t n = read(c.out, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return; // EAGAIN: later
		if (n == 0) {
			if (!c.partial.empty())
				keep_line(c, lines, c.partial, t, loss);
			c.partial.clear();
			close_fd(c.out);
			return;
		}
		std::string_view in(buf, n);
		while (!in.empty()) {
			size_t nl = in.find('\n');
			std::string_view piece = in.substr(0, nl);
			if (c.cutting) {
				loss.dropped_bytes += piece.size();
			} else {
				size_t room = child_line_max - c.partial.size();
				if (piece.size() > room) {
					loss.dropped_bytes += piece.size() - room;
					piece = piece.substr(0, room);
					c.cutting = true;
					loss.cut_lines++;
				}
				c.partial.append(piece);
			}
			if (nl == std::string_view::npos) {
				if (c.cutting && !c.partial.empty()) {
					// Kept as soon as it is known to be
					// overlong; the rest goes.
					keep_line(c, lines, c.partial, t, loss);
					c.partial.clear();
				}
				break;
			}
			if (!c.cutting || !c.partial.empty())
				keep_line(c, lines, c.partial, t, loss);
			c.partial.clear();
			c.cutting = false;
			in.remove_prefix(nl + 1);
		}
	}
}

void child_ended(child_proc &c, int status)
{
	c.exited = true;
	c.status = status;
	close_fd(c.pidfd);
}

void child_signal_group(const child_proc &c, int sig)
{
	if (c.pid > 0)
		kill(-c.pid, sig);
}

namespace {

// State, parent and session are fields 3, 4 and 6 of /proc/PID/stat,
// after the command, which ends at the last ')'.
struct proc_stat {
	char state;
	pid_t ppid, session;
	std::string command;
};

bool read_stat(const char *pid, proc_stat &st)
{
	char path[64], buf[1024];
	snprintf(path, sizeof(path), "/proc/%s/stat", pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = 0;
	char *open_paren = strchr(buf, '(');
	char *end = strrchr(buf, ')');
	int ppid, pgrp, session;
	if (!open_paren || !end ||
	    sscanf(end + 1, " %c %d %d %d", &st.state, &ppid, &pgrp, &session) != 4)
		return false;
	st.ppid = ppid;
	st.session = session;
	st.command.assign(open_paren + 1, end);
	return true;
}

// Whether the environment of process pid has an entry that starts with
// prefix (a whole entry when exact).
bool has_entry(const char *pid, std::string_view prefix, bool exact)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%s/environ", pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// The marker is the first entry of the environment the program was
	// given; a process that rebuilt its environment may have it
	// anywhere, so the whole of it is searched, up to a bound.
	std::string env;
	char buf[4096];
	ssize_t n;
	while (env.size() < (1u << 20) && (n = read(fd, buf, sizeof(buf))) > 0)
		env.append(buf, n);
	close(fd);
	for (size_t at = 0; at < env.size();) {
		size_t end = env.find('\0', at);
		if (end == std::string::npos)
			end = env.size();
		std::string_view entry(env.data() + at, end - at);
		if (exact ? entry == prefix : entry.starts_with(prefix))
			return true;
		at = end + 1;
	}
	return false;
}

bool has_marker(const char *pid, const std::string &marker)
{
	return has_entry(pid, marker, true);
}

// The live processes whose environment has an entry starting with prefix.
std::vector<pid_t> marked(std::string_view prefix)
{
	std::vector<pid_t> out;
	DIR *d = opendir("/proc");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		proc_stat st;
		if (read_stat(e->d_name, st) && st.state != 'Z' && st.state != 'X' &&
		    has_entry(e->d_name, prefix, false))
			out.push_back(atoi(e->d_name));
	}
	closedir(d);
	return out;
}

// The guard's life: wait for the runner's end; if it did not say it ended
// in order, give what it started a moment to act on its parent-death
// SIGTERM, then kill what is left.
[[noreturn]] void guard(int fd, const std::string &prefix)
{
	char done;
	ssize_t n;
	do
		n = read(fd, &done, 1);
	while (n < 0 && errno == EINTR);
	if (n == 1)
		_exit(0);
	constexpr int polls = 30; // 1.5 s in all
	for (int i = 0; i < polls && !marked(prefix).empty(); i++)
		usleep(50000);
	for (pid_t pid : marked(prefix))
		kill(pid, SIGKILL);
	_exit(0);
}

} // namespace

std::vector<child_leftover> child_leftovers(const child_proc &c, const std::string &marker)
{
	std::vector<child_leftover> out;
	if (c.pid <= 0)
		return out;
	DIR *d = opendir("/proc");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		proc_stat st;
		pid_t pid = atoi(e->d_name);
		if (pid == c.pid || !read_stat(e->d_name, st) || st.state == 'Z' || st.state == 'X')
			continue;
		if (st.session == c.pid || (!marker.empty() && has_marker(e->d_name, marker)))
			out.push_back({pid, st.command});
	}
	closedir(d);
	return out;
}

unsigned child_kill(const std::vector<child_leftover> &procs)
{
	for (const auto &p : procs)
		kill(p.pid, SIGKILL);
	return procs.size();
}

void child_close(child_proc &c)
{
	close_fd(c.out);
	close_fd(c.pidfd);
}

int child_start_guard(const std::string &prefix)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		// A session of its own: a kill of the runner's process group
		// or session leaves the guard standing.
		setsid();
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
			signal(sig, SIG_IGN);
		close(p[1]);
		int null = open("/dev/null", O_RDWR);
		for (int fd = 0; fd < 3; fd++)
			dup2(null, fd);
		guard(p[0], prefix);
	}
	close(p[0]);
	if (pid < 0) {
		close(p[1]);
		return -1;
	}
	return p[1];
}

void child_release_guard(int fd)
{
	if (fd < 0)
		return;
	char done = 1;
	(void)!write(fd, &done, 1);
	close(fd);
}
