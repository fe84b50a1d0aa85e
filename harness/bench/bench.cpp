// Runs each benchmark command a number of times with its output discarded
// and prints the best wall time per test and the ratios the README
// reports. The commands take turns, so that a machine whose speed drifts
// during the run (frequency, a neighbour in a virtual machine's host)
// weighs on all of them alike.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int tests = 1000;
constexpr int repeats = 21;

double run_once(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	// Descriptors inherited from whatever started the bench would make
	// every fork of every command copy a larger descriptor table.
	posix_spawn_file_actions_addclosefrom_np(&fa, 3);
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	pid_t pid;
	if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
		perror(argv[0]);
		return -1;
	}
	int status;
	waitpid(pid, &status, 0);
	clock_gettime(CLOCK_MONOTONIC, &b);
	posix_spawn_file_actions_destroy(&fa);
	return (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
}

} // namespace

int main(int, char **argv)
{
	std::string dir = argv[0];
	dir = dir.substr(0, dir.rfind('/') + 1);
	std::string n = std::to_string(tests);

	// Each harness program runs right before the floor it is compared with.
	const std::vector<std::vector<std::string>> commands = {
		{dir + "harness_bench_fixture"},  {dir + "harness_bench_fork_floor", n, "2"},
		{dir + "harness_bench_plain"},    {dir + "harness_bench_fork_floor", n, "1"},
		{dir + "harness_bench_check", n},
	};
	enum { fixture, two_pairs, plain, one_pair, check };
	std::vector<std::vector<double>> times(commands.size());
	for (int round = 0; round < repeats; round++)
		for (size_t i = 0; i < commands.size(); i++)
			times[i].push_back(run_once(commands[i]) / tests);

	// The ratios compare runs of the same round, so that the machine's
	// drift cancels out; their median is what the README reports.
	auto median_ratio = [&](int a, int b) {
		std::vector<double> r;
		for (int round = 0; round < repeats; round++)
			r.push_back(times[a][round] / times[b][round]);
		std::sort(r.begin(), r.end());
		return r[r.size() / 2];
	};
	auto best = [&](int a) { return *std::min_element(times[a].begin(), times[a].end()); };

	printf("Per test: the best of %d rounds of %d tests. Ratios: the median over\n"
	       "the rounds of the ratio between the two runs of the same round.\n",
	       repeats, tests);
	printf("fork/_exit/wait, one pair:   %7.1f us\n", best(one_pair));
	printf("fork/_exit/wait, two pairs:  %7.1f us\n", best(two_pairs));
	printf("harness, fixture tests:      %7.1f us (%.2f x two pairs)\n", best(fixture),
	       median_ratio(fixture, two_pairs));
	printf("harness, plain tests:        %7.1f us (%.2f x one pair)\n", best(plain),
	       median_ratio(plain, one_pair));
	printf("Check, fork mode:            %7.1f us (harness plain tests %.2f x Check)\n",
	       best(check), median_ratio(plain, check));
	return 0;
}
