#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace {

constexpr int timeout_ms = 20000;

// What the child sends back when a step before the payload fails; the
// pipe closes on a successful exec.
struct child_failure {
	char step[16];
	int error;
};

[[noreturn]] void child_fail(int report, const char *step)
{
	child_failure f = {};
	f.error = errno;
	strncpy(f.step, step, sizeof(f.step) - 1);
	(void)!write(report, &f, sizeof(f));
	_exit(127);
}

std::vector<char *> c_array(std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (auto &s : v)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

// Only system calls from here: this runs between fork and exec.
[[noreturn]] void child(const launch_plan &plan, char **argv, char **envp, int out, int err,
			int report)
{
	if (dup2(out, 1) < 0 || dup2(err, 2) < 0)
		child_fail(report, "dup2");
	int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (null < 0 || dup2(null, 0) < 0)
		child_fail(report, "stdin");
	if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) < 0)
		child_fail(report, "chdir");
	if (plan.hide_proc) {
		if (unshare(CLONE_NEWNS) < 0)
			child_fail(report, "unshare");
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
			child_fail(report, "mount private");
		if (mount("none", "/proc", "tmpfs", 0, nullptr) < 0)
			child_fail(report, "mount tmpfs");
	}
	if (plan.start_in_child)
		plan.start_in_child(plan.context);
	else if (plan.exec_fd >= 0 && plan.use_fexecve)
		fexecve(plan.exec_fd, argv, envp);
	else if (plan.exec_fd >= 0)
		syscall(SYS_execveat, plan.exec_fd, "", argv, envp, AT_EMPTY_PATH);
	else
		execve(plan.path.c_str(), argv, envp);
	child_fail(report, plan.start_in_child ? "start" : "exec");
}

long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void drain(int out, int err, pid_t pid, launch_result *res)
{
	struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
	std::string *sinks[2] = {&res->out, &res->err};
	long deadline = now_ms() + timeout_ms;
	int open_fds = 2;
	while (open_fds) {
		long left = deadline - now_ms();
		if (left <= 0 || poll(fds, 2, (int)left) == 0) {
			kill(pid, SIGKILL);
			res->timed_out = true;
			return;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				sinks[i]->append(buf, n);
			} else if (n == 0 || errno != EINTR) {
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
}

} // namespace

launch_result launch_run(const launch_plan &plan)
{
	launch_result res;
	std::vector<std::string> args = plan.argv, env = plan.env;
	auto argv = c_array(args);
	auto envp = c_array(env);

	int out[2], err[2], report[2];
	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(report, O_CLOEXEC)) {
		res.failed_step = "pipe";
		res.error = errno;
		return res;
	}
	pid_t pid = fork();
	if (pid == 0)
		child(plan, argv.data(), envp.data(), out[1], err[1], report[1]);
	close(out[1]);
	close(err[1]);
	close(report[1]);
	if (pid < 0) {
		res.failed_step = "fork";
		res.error = errno;
	} else {
		drain(out[0], err[0], pid, &res);
		int status;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
		if (WIFEXITED(status))
			res.exit_code = WEXITSTATUS(status);
		else if (WIFSIGNALED(status))
			res.signal = WTERMSIG(status);
		child_failure f;
		if (read(report[0], &f, sizeof(f)) == (ssize_t)sizeof(f)) {
			res.failed_step = std::string(f.step, strnlen(f.step, sizeof(f.step)));
			res.error = f.error;
		}
	}
	close(out[0]);
	close(err[0]);
	close(report[0]);
	return res;
}

int launch_memfd_copy(const std::string &path)
{
	int fd = memfd_create("exec_identity_probe", MFD_CLOEXEC | MFD_EXEC);
	if (fd < 0 && errno == EINVAL) // before MFD_EXEC existed every memfd could execute
		fd = memfd_create("exec_identity_probe", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	int src = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (src < 0 || fstat(src, &st) < 0) {
		int e = errno;
		if (src >= 0)
			close(src);
		close(fd);
		errno = e;
		return -1;
	}
	off_t done = 0;
	while (done < st.st_size) {
		ssize_t n = sendfile(fd, src, &done, st.st_size - done);
		if (n <= 0) {
			int e = n < 0 ? errno : EIO;
			close(src);
			close(fd);
			errno = e;
			return -1;
		}
	}
	close(src);
	return fd;
}

std::string launch_temp_dir(const char *name)
{
	std::error_code ec;
	std::filesystem::path bin = std::filesystem::canonical(PLEX_BIN, ec);
	if (ec) {
		errno = ec.value();
		return "";
	}
	std::string tmpl = (bin.parent_path() / name).string() + ".XXXXXX";
	return mkdtemp(tmpl.data()) ? tmpl : "";
}
