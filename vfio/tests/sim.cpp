#include "sim.h"

#include <stdio.h>

#include <fstream>

#ifdef PLEX_HAS_MACHINE_LOCK
#include "lock/machine_lock.h"
#endif

run_result run_sim_command(const std::vector<std::string> &devices,
			   const std::vector<std::string> &command, run_options opt)
{
	std::vector<std::string> argv = {plex_bin("vfio-sim")};
	for (const auto &d : devices) {
		argv.push_back("--device");
		argv.push_back(d);
	}
	// Ends vfio-sim's own options, so that options such as -r and -v reach the program.
	argv.push_back("--");
	argv.insert(argv.end(), command.begin(), command.end());
	opt.unset.push_back("VFIO_SELFTESTS_BDF");
	opt.unset.push_back("PLEX_TAP_LEVEL");
	return run_program(argv, opt);
}

run_result run_sim(const std::vector<std::string> &devices, const std::string &program,
		   const std::vector<std::string> &args, run_options opt)
{
	std::vector<std::string> command = {plex_bin(program)};
	command.insert(command.end(), args.begin(), args.end());
	return run_sim_command(devices, command, opt);
}

run_result run_sim_answering(const std::string &answers, const std::vector<std::string> &devices,
			     const std::string &program, const std::vector<std::string> &args,
			     run_options opt)
{
	// The shim goes in front of whatever the platform preloads.
	std::vector<std::string> inner = {
		"/bin/sh", "-c", "LD_PRELOAD=\"$PLEX_SHIM${LD_PRELOAD:+:$LD_PRELOAD}\" exec \"$@\"",
		"sh", plex_bin(program)};
	// The word "sh" fills $0, so the path and these arguments become "$@". Through exec the exit
	// status is the program's own.
	inner.insert(inner.end(), args.begin(), args.end());

	std::vector<std::string> argv = {plex_bin("vfio-sim")};
	for (const auto &d : devices) {
		argv.push_back("--device");
		argv.push_back(d);
	}
	argv.push_back("--");
	argv.insert(argv.end(), inner.begin(), inner.end());
	opt.env.push_back("PLEX_IOCTL_ANSWER=" + answers);
	opt.env.push_back(std::string("PLEX_SHIM=") + PLEX_BIN + "/../lib/answer_shim.so");
	opt.unset.push_back("VFIO_SELFTESTS_BDF");
	opt.unset.push_back("PLEX_TAP_LEVEL");
	return run_program(argv, opt);
}

namespace {

long read_long(const std::string &path)
{
	std::ifstream in(path);
	// Stays -1 when the file cannot be opened, which the constructor takes to mean that there is
	// no such pool.
	long v = -1;
	in >> v;
	return v;
}

void write_long(const std::string &path, long v)
{
	std::ofstream out(path);
	out << v << "\n";
}

#ifdef PLEX_HAS_MACHINE_LOCK
// The pools are the whole machine's: changed and put back only under the
// machine-wide lock, held from the first change to the end of the test
// process and passed to the programs it starts.
void hold_machine_lock(void)
{
	static machine_lock lock = MACHINE_LOCK_INIT;
	constexpr unsigned wait_s = 600;
	auto noted = [](void *, const char *path, long holder) {
		fprintf(stderr, "waiting for the machine-wide lock %s, held by pid %ld\n", path,
			holder);
	};
	machine_lock_take(&lock, wait_s, true, noted, nullptr);
}
#else
void hold_machine_lock(void) {}
#endif

} // namespace

hugepage_pool::hugepage_pool(unsigned long page_kib, long free_wanted)
	: dir_("/sys/kernel/mm/hugepages/hugepages-" + std::to_string(page_kib) + "kB")
{
	hold_machine_lock();
	saved_ = read_long(dir_ + "/nr_hugepages");
	if (saved_ < 0)
		return;
	// Pages in use by others stay theirs: only the free ones move.
	long target = saved_ + free_wanted - free_pages();
	write_long(dir_ + "/nr_hugepages", target < 0 ? 0 : target);
}

hugepage_pool::~hugepage_pool()
{
	if (saved_ >= 0)
		write_long(dir_ + "/nr_hugepages", saved_);
}

long hugepage_pool::free_pages() const
{
	return read_long(dir_ + "/free_hugepages");
}
