#include "test_list.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The harness's listing columns: fixture, variant, test.
constexpr size_t fixture_width = 20, variant_width = 25;
// A listing that takes longer than this is given up on.
constexpr int list_timeout_ms = 10000;
// More than any listing: the rest is not read.
constexpr size_t list_max_bytes = 4u << 20;

// The word at column, or empty.
std::string_view word_at(std::string_view line, size_t column)
{
	if (column >= line.size() || line[column] == ' ')
		return {};
	std::string_view rest = line.substr(column);
	return rest.substr(0, rest.find(' '));
}

double now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

} // namespace

std::string listed_test::full() const
{
	return fixture + "." + (variant.empty() ? "" : variant + ".") + test;
}

std::vector<listed_test> test_list_parse(std::string_view listing)
{
	struct block {
		std::string fixture;
		std::vector<std::string> variants, tests;
	};
	std::vector<block> blocks;
	bool header = false;
	while (!listing.empty()) {
		size_t nl = listing.find('\n');
		std::string_view line = listing.substr(0, nl);
		listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
		if (line.starts_with("# FIXTURE")) {
			header = true;
			continue;
		}
		if (!header || line.empty() || line.starts_with("-"))
			continue;
		std::string_view fixture = word_at(line, 0);
		if (!fixture.empty())
			blocks.push_back({std::string(fixture), {}, {}});
		if (blocks.empty())
			continue;
		size_t variant_at = fixture_width + 1 +
				    (fixture.size() > fixture_width ? fixture.size() - fixture_width
								    : 0);
		std::string_view variant = word_at(line, variant_at);
		size_t test_at = variant_at + std::max(variant.size(), variant_width) + 1;
		std::string_view test = word_at(line, test_at);
		if (!variant.empty())
			blocks.back().variants.emplace_back(variant);
		if (!test.empty())
			blocks.back().tests.emplace_back(test);
	}
	std::vector<listed_test> out;
	for (const auto &b : blocks) {
		std::vector<std::string> variants = b.variants;
		if (variants.empty())
			variants.emplace_back();
		for (const auto &v : variants)
			for (const auto &t : b.tests)
				out.push_back({b.fixture, v, t});
	}
	return out;
}

std::vector<listed_test> test_list_of(const std::string &exe, const std::vector<std::string> &args,
				      const std::vector<std::string> &env)
{
	std::vector<std::string> argv_s = {exe, "-l"};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv, envp;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	std::vector<std::string> env_s = env;
	for (auto &e : env_s)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	int p[2];
	if (pipe2(p, O_CLOEXEC))
		return {};
	int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
	pid_t pid = fork();
	if (pid == 0) {
		// The harness lists on standard error.
		dup2(devnull, 0);
		dup2(devnull, 1);
		dup2(p[1], 2);
		execve(exe.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(p[1]);
	if (devnull >= 0)
		close(devnull);
	std::string text;
	if (pid > 0) {
		double deadline = now_ms() + list_timeout_ms;
		char buf[65536];
		for (;;) {
			pollfd pfd = {p[0], POLLIN, 0};
			int left = deadline - now_ms();
			if (left <= 0 || poll(&pfd, 1, left) <= 0) {
				kill(pid, SIGKILL);
				text.clear();
				break;
			}
			ssize_t n = read(p[0], buf, sizeof(buf));
			if (n <= 0)
				break;
			if (text.size() < list_max_bytes)
				text.append(buf, n);
		}
		int status;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
	}
	close(p[0]);
	return test_list_parse(text);
}
