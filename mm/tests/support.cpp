/*
 * Runs library code or whole programs in child processes and gathers what they print, so that a
 * test can examine the outcome even after a crash. Output comes over pipes that are polled until
 * end of file or, for a live program, a deadline; the child is then reaped for its wait status.
 * Other helpers build fixture files and compare system settings between two moments.
 */
#include "support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Polls both pipes together, because a child blocked on a full stderr pipe would never finish if
// only stdout were read. Closes each read end when its pipe is done.
void drain(int fds[2], std::string *out[2])
{
	pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
	int open_fds = 2;
	while (open_fds) {
		if (poll(p, 2, -1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (p[i].fd < 0 || !p[i].revents)
				continue;
			char buf[4096];
			ssize_t n = read(p[i].fd, buf, sizeof(buf));
			if (n > 0) {
				out[i]->append(buf, n);
				continue;
			}
			close(p[i].fd);
			// poll skips a negative descriptor and reports no events for it, so the loop goes on
			// with the other pipe alone.
			p[i].fd = -1;
			open_fds--;
		}
	}
}

// Monotonic, so a change of the wall clock can't stretch or cut a deadline.
long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int child_outcome::exit_code() const
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool child_outcome::exited_with(int code) const
{
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

child_outcome in_child(const std::function<void()> &fn, const std::vector<std::string> &env)
{
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		abort();
	// Text still buffered here would be copied by fork and printed a second time when the child
	// exits.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		for (const auto &kv : env)
			putenv(strdup(kv.c_str()));
		fn();
		// exit rather than _exit, so that buffered output reaches the pipes and exit handlers run.
		exit(0);
	}
	// The parent's copies of the write ends must go, or drain would never see end of file.
	close(out[1]);
	close(err[1]);
	child_outcome r {};
	int fds[2] = {out[0], err[0]};
	std::string *texts[2] = {&r.out, &r.err};
	drain(fds, texts);
	waitpid(pid, &r.status, 0);
	return r;
}

temp_tree::temp_tree()
{
	char tmpl[] = "/tmp/mm-test-XXXXXX";
	root = mkdtemp(tmpl);
}

temp_tree::~temp_tree()
{
	std::string cmd = "rm -rf '" + root + "'";
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "could not remove %s\n", root.c_str());
}

void temp_tree::put(const std::string &rel, const std::string &content) const
{
	std::string full = path(rel);
	// Creates each parent in turn: for a/b/c it makes root/a, then root/a/b. mkdir fails on a
	// directory that is already there, which is ignored.
	for (size_t i = root.size() + 1; i < full.size(); i++)
		if (full[i] == '/')
			mkdir(full.substr(0, i).c_str(), 0755);
	std::ofstream(full) << content;
}

std::string temp_tree::get(const std::string &rel) const
{
	return read_text(path(rel));
}

std::string read_text(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

std::string source_fixture(const std::string &name)
{
	return read_text(std::string(PLEX_SOURCE_DIR) + "/mm/tests/fixtures/" + name);
}

bool shm_key_exists(long key)
{
	std::istringstream in(read_text("/proc/sysvipc/shm"));
	std::string line;
	std::getline(in, line); // the header
	while (std::getline(in, line)) {
		long k;
		if (sscanf(line.c_str(), "%ld", &k) == 1 && k == key)
			return true;
	}
	return false;
}

system_state system_snapshot()
{
	system_state s {};
	const std::string dir = "/sys/kernel/mm/hugepages/";
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				s.pools[e->d_name] = read_text(dir + e->d_name + "/nr_hugepages");
		closedir(d);
	}
	s.shmmax = read_text("/proc/sys/kernel/shmmax");
	s.shmall = read_text("/proc/sys/kernel/shmall");
	s.key2_segment = shm_key_exists(2);
	return s;
}

system_state settled_snapshot(const system_state &want, int timeout_ms)
{
	long deadline = now_ms() + timeout_ms;
	system_state s = system_snapshot();
	while (!(s == want) && now_ms() < deadline) {
		usleep(20000);
		s = system_snapshot();
	}
	return s;
}

std::string describe(const system_state &s)
{
	std::string t;
	for (const auto &[pool, nr] : s.pools)
		t += pool + "=" + nr.substr(0, nr.find('\n')) + " ";
	t += "shmmax=" + s.shmmax.substr(0, s.shmmax.find('\n'));
	t += " shmall=" + s.shmall.substr(0, s.shmall.find('\n'));
	t += s.key2_segment ? " key2-segment" : " no-key2-segment";
	return t;
}

live_program::live_program(const std::vector<std::string> &argv,
			   const std::vector<std::string> &env, bool ignore_sigpipe)
{
	int out[2];
	if (pipe2(out, O_CLOEXEC))
		abort();
	fflush(nullptr);
	pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
		for (const auto &kv : env)
			putenv(strdup(kv.c_str()));
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		// Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
		// from the test process.
		_exit(127);
	}
	close(out[1]);
	out_fd = out[0];
}

live_program::~live_program()
{
	// pid is -1 once finish has reaped the program, and kill with -1 would signal every process it
	// may.
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	if (out_fd >= 0)
		close(out_fd);
}

// Searches everything gathered so far, so text that came with an earlier read is found at once
// without reading more.
bool live_program::wait_for(const std::string &text, int timeout_ms)
{
	long deadline = now_ms() + timeout_ms;
	while (out.find(text) == std::string::npos) {
		long left = deadline - now_ms();
		if (left <= 0)
			return false;
		pollfd p = {out_fd, POLLIN, 0};
		if (poll(&p, 1, left) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(out_fd, buf, sizeof(buf));
		if (n <= 0)
			return false;
		out.append(buf, n);
	}
	return true;
}

void live_program::close_output()
{
	if (out_fd >= 0)
		close(out_fd);
	out_fd = -1;
}

// One deadline covers both reading and reaping. A program that overruns it is killed, and the
// status then normally shows SIGKILL.
int live_program::finish(int timeout_ms)
{
	long deadline = now_ms() + timeout_ms;
	while (out_fd >= 0) {
		long left = deadline - now_ms();
		if (left <= 0) {
			kill(pid, SIGKILL);
			break;
		}
		pollfd p = {out_fd, POLLIN, 0};
		if (poll(&p, 1, left) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(out_fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		out.append(buf, n);
	}
	int status = 0;
	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (now_ms() >= deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			break;
		}
		usleep(5000);
	}
	pid = -1;
	return status;
}

bool live_program::wait_stopped(int timeout_ms)
{
	long deadline = now_ms() + timeout_ms;
	int status;
	for (;;) {
		// WUNTRACED makes waitpid report a stopped child as well as an ended one; 0 means no
		// change yet.
		pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
		if (r == pid)
			return WIFSTOPPED(status);
		if (r < 0 || now_ms() >= deadline)
			return false;
		usleep(5000);
	}
}

std::string mask_addresses(const std::string &text)
{
	static const std::regex addr("0x[0-9a-f]+");
	return std::regex_replace(text, addr, "ADDR");
}

bool is_root()
{
	return geteuid() == 0;
}
