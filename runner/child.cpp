#include "child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

} // namespace

std::string child_spawn(child_proc &c, const std::string &exe,
			const std::vector<std::string> &argv, const std::vector<std::string> &env)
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

	pid_t pid = fork();
	if (pid == 0) {
		// Only async-signal-safe calls from here to exec. A session of
		// its own is a process group of its own too, and it also holds
		// the groups the harness makes for its tests, which a kill of
		// the program's group alone would miss.
		setsid();
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		signal(SIGTERM, SIG_DFL);
		signal(SIGHUP, SIG_DFL);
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
	c = child_proc{};
	c.pid = pid;
	c.pidfd = pidfd_open(pid);
	c.out = out[0];
	fcntl(c.out, F_SETFL, O_NONBLOCK);
	return {};
}

void child_read(child_proc &c, output_stream which, std::vector<output_line> &lines,
		bool &truncated)
{
	int &fd = which == OUT_STDOUT ? c.out : c.err;
	std::string &part = c.partial[which == OUT_STDOUT ? 0 : 1];
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return; // EAGAIN: later
		if (n == 0) {
			if (!part.empty())
				lines.push_back({which, std::move(part)});
			part.clear();
			close_fd(fd);
			return;
		}
		if (c.bytes >= child_output_cap) {
			truncated = true;
			continue;
		}
		c.bytes += n;
		part.append(buf, n);
		size_t start = 0, nl;
		while ((nl = part.find('\n', start)) != std::string::npos) {
			lines.push_back({which, part.substr(start, nl - start)});
			start = nl + 1;
		}
		part.erase(0, start);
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

// The session id is field 6 of /proc/PID/stat, the fourth after the
// command, which ends at the last ')'.
static bool in_session(const char *pid, pid_t sid, bool *zombie)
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
	char *end = strrchr(buf, ')');
	char state;
	int ppid, pgrp, session;
	if (!end || sscanf(end + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4)
		return false;
	*zombie = state == 'Z';
	return session == sid;
}

unsigned child_kill_session(const child_proc &c)
{
	if (c.pid <= 0)
		return 0;
	unsigned live = 0;
	DIR *d = opendir("/proc");
	if (!d)
		return 0;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		bool zombie = false;
		if (in_session(e->d_name, c.pid, &zombie) && !zombie) {
			kill(atoi(e->d_name), SIGKILL);
			live++;
		}
	}
	closedir(d);
	return live;
}

void child_close(child_proc &c)
{
	close_fd(c.out);
	close_fd(c.err);
	close_fd(c.pidfd);
}
