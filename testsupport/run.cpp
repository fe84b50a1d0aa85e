#include "testsupport/run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

extern char **environ;

namespace {

std::vector<std::string> build_env(const run_options &opt)
{
	std::vector<std::string> env;
	// Inherited entries that are unset or replaced are dropped, so no old value competes with the
	// one added below.
	auto overridden = [&](std::string_view entry) {
		std::string_view name = entry.substr(0, entry.find('='));
		for (const auto &u : opt.unset)
			if (name == u)
				return true;
		for (const auto &e : opt.env)
			if (name == std::string_view(e).substr(0, e.find('=')))
				return true;
		return name == "LD_PRELOAD" && !opt.preload.empty();
	};
	for (char **e = environ; *e; e++)
		if (!overridden(*e))
			env.emplace_back(*e);
	for (const auto &e : opt.env)
		env.push_back(e);
	if (!opt.preload.empty())
		env.push_back("LD_PRELOAD=" + opt.preload);
	return env;
}

// The pointers borrow the strings in v, which must outlive the result unchanged; execve needs the
// closing null.
std::vector<char *> c_array(std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (auto &s : v)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// What a run keeps of each of its streams at the most.
constexpr size_t max_output = 256u << 20;

run_result run_program(const std::vector<std::string> &argv_in, const run_options &opt)
{
	run_result res;
	std::vector<std::string> args = argv_in;
	std::vector<std::string> env = build_env(opt);
	auto argv = c_array(args);
	auto envp = c_array(env);

	int out[2], err[2], in[2];
	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
		res.err = std::string("pipe: ") + strerror(errno);
		return res;
	}
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) < 0)
			_exit(127);
		execve(argv[0], argv.data(), envp.data());
		dprintf(2, "exec %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	setpgid(pid, pid);
	close(out[1]);
	close(err[1]);
	close(in[0]);
	signal(SIGPIPE, SIG_IGN);

	size_t written = 0;
	if (opt.input.empty()) {
		close(in[1]);
		in[1] = -1;
	}
	long deadline = now_ms() + opt.timeout_s * 1000L;
	struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
	std::string *sinks[2] = {&res.out, &res.err};
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		long left = deadline - now_ms();
		if (left <= 0) {
			res.timed_out = true;
			kill(-pid, SIGKILL);
			break;
		}
		if (poll(fds, 3, (int)left) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[65536];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0 && sinks[i]->size() + n > max_output) {
				// A runaway program must not take the machine's memory
				// with it: it ends here, its test failing.
				res.output_overflowed = true;
				kill(-pid, SIGKILL);
				close(fds[i].fd);
				fds[i].fd = -1;
			} else if (n > 0) {
				sinks[i]->append(buf, n);
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
			}
		}
		if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
			ssize_t n = write(fds[2].fd, opt.input.data() + written,
					  opt.input.size() - written);
			if (n > 0)
				written += n;
			if (n < 0 || written == opt.input.size()) {
				close(fds[2].fd);
				fds[2].fd = -1;
			}
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	while (waitpid(pid, &res.status, 0) < 0 && errno == EINTR)
		;
	// Anything the program left in its group goes with it.
	kill(-pid, SIGKILL);
	if (res.output_overflowed)
		res.err += "\nrun_program: output over 256 MiB; the program's group was killed\n";
	if (WIFEXITED(res.status))
		res.exit_code = WEXITSTATUS(res.status);
	else if (WIFSIGNALED(res.status))
		res.signal = WTERMSIG(res.status);
	return res;
}

std::string plex_bin(const std::string &name)
{
	const char *bin = getenv("PLEX_BIN");
#ifdef PLEX_BIN
	if (!bin)
		bin = PLEX_BIN;
#endif
	return std::string(bin ? bin : ".") + "/" + name;
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	// A text of a, two line ends and b gives "a", "" and "b"; a final line end adds no empty line.
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}
