// Runs each benchmark command a number of times with its output discarded
// and prints the median wall time per test and the ratios the README
// reports. The commands take turns, so that a machine whose speed drifts
// during the run (frequency, a neighbour in a virtual machine's host)
// weighs on all of them alike. The floor is linked as the test programs
// are; its link mode is read from its dynamic section and printed, since
// a floor with lazy binding (each child resolving _exit) is slower and
// flatters the harness.
#include <elf.h>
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
constexpr int repeats = 31;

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

// "-z now" when the program's dynamic section asks for immediate binding,
// else "lazy binding"; a program not readable as ELF says so.
std::string link_mode(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "unreadable";
	Elf64_Ehdr eh;
	std::string mode = "not ELF64";
	if (pread(fd, &eh, sizeof(eh), 0) == (ssize_t)sizeof(eh) &&
	    memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64) {
		mode = "static or no dynamic section";
		for (int i = 0; i < eh.e_phnum; i++) {
			Elf64_Phdr ph;
			if (pread(fd, &ph, sizeof(ph), eh.e_phoff + (off_t)i * eh.e_phentsize) !=
				    (ssize_t)sizeof(ph) ||
			    ph.p_type != PT_DYNAMIC)
				continue;
			mode = "lazy binding";
			for (Elf64_Xword at = 0; at + sizeof(Elf64_Dyn) <= ph.p_filesz;
			     at += sizeof(Elf64_Dyn)) {
				Elf64_Dyn d;
				if (pread(fd, &d, sizeof(d), ph.p_offset + at) !=
					    (ssize_t)sizeof(d) ||
				    d.d_tag == DT_NULL)
					break;
				if (d.d_tag == DT_BIND_NOW ||
				    (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_BIND_NOW)) ||
				    (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_NOW)))
					mode = "-z now";
			}
		}
	}
	close(fd);
	return mode;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

int main(int, char **argv)
{
	std::string dir = argv[0];
	dir = dir.substr(0, dir.rfind('/') + 1);
	std::string n = std::to_string(tests);

	// Each harness program runs right before the floors it is compared with.
	const std::string floor = dir + "harness_bench_fork_floor";
	const std::vector<std::vector<std::string>> commands = {
		{dir + "harness_bench_fixture"},  {floor, n, "2"}, {floor, n, "2", "calls"},
		{dir + "harness_bench_plain"},    {floor, n, "1"}, {floor, n, "1", "calls"},
		{dir + "harness_bench_check", n},
	};
	enum { fixture, two_pairs, two_pairs_calls, plain, one_pair, one_pair_calls, check };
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
		return median(r);
	};
	auto med = [&](int a) { return median(times[a]); };

	printf("Per test: the median of %d rounds of %d tests. Ratios: the median over\n"
	       "the rounds of the ratio between the two runs of the same round.\n"
	       "The floor is linked with %s.\n",
	       repeats, tests, link_mode(floor).c_str());
	printf("fork/_exit/wait, one pair:   %7.1f us\n", med(one_pair));
	printf("  with the runner's calls:   %7.1f us (%.2f x one pair)\n", med(one_pair_calls),
	       median_ratio(one_pair_calls, one_pair));
	printf("fork/_exit/wait, two pairs:  %7.1f us\n", med(two_pairs));
	printf("  with the runner's calls:   %7.1f us (%.2f x two pairs)\n", med(two_pairs_calls),
	       median_ratio(two_pairs_calls, two_pairs));
	printf("harness, fixture tests:      %7.1f us (%.2f x two pairs, %.2f x with the calls)\n",
	       med(fixture), median_ratio(fixture, two_pairs),
	       median_ratio(fixture, two_pairs_calls));
	printf("harness, plain tests:        %7.1f us (%.2f x one pair, %.2f x with the calls)\n",
	       med(plain), median_ratio(plain, one_pair), median_ratio(plain, one_pair_calls));
	printf("Check, fork mode:            %7.1f us (harness plain tests %.2f x Check)\n",
	       med(check), median_ratio(plain, check));
	return 0;
}
