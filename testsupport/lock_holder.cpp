#include "testsupport/lock_holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

constexpr useconds_t poll_us = 50'000;
constexpr int polls_before_giving_up = 1200; // a minute

bool has_open(pid_t pid, const std::string &path)
{
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fds.c_str());
	if (!d)
		return false;
	bool found = false;
	while (dirent *f = readdir(d)) {
		char target[4096];
		ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof(target) - 1);
		if (n > 0 && std::string(target, n) == path)
			found = true;
	}
	closedir(d);
	return found;
}

bool sleeping(pid_t pid)
{
	std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
	long nr = -1;
	sc >> nr;
	return nr == SYS_nanosleep || nr == SYS_clock_nanosleep;
}

} // namespace

lock_holder::lock_holder(const std::string &path, int hold_ms)
{
	int ready[2];
	if (pipe(ready))
		return;
	pid = fork();
	if (pid == 0) {
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0 || flock(fd, LOCK_EX) || write(ready[1], "x", 1) != 1)
			_exit(1);
		if (hold_ms > 0)
			usleep(hold_ms * 1000);
		else
			pause();
		_exit(0);
	}
	char c;
	close(ready[1]);
	if (pid < 0 || read(ready[0], &c, 1) != 1)
		let_go();
	close(ready[0]);
}

lock_holder::~lock_holder()
{
	let_go();
}

void lock_holder::let_go()
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	pid = -1;
}

bool lock_has_waiter(const std::string &path, pid_t holder)
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return false;
	bool found = false;
	while (dirent *e = readdir(proc)) {
		pid_t pid = atoi(e->d_name);
		if (pid > 0 && pid != holder && pid != getpid() && has_open(pid, path) &&
		    sleeping(pid))
			found = true;
	}
	closedir(proc);
	return found;
}

void lock_let_go_once_waited_for(lock_holder &h, const std::string &path)
{
	for (int i = 0; i < polls_before_giving_up && !lock_has_waiter(path, h.pid); i++)
		usleep(poll_us);
	h.let_go();
}

bool lock_is_free(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	bool free_now = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
	if (fd >= 0)
		close(fd);
	return free_now;
}
