// plex-run: runs the programs of the suite, each as the leader of its own
// process group with a time limit, and reports the whole run as one TAP 13
// stream (one result per program, its output nested under it as "# "
// lines), optionally as JUnit XML too.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "environment.h"
#include "junit.h"
#include "options.h"
#include "pci_address.h"
#include "plan.h"
#include "schedule.h"

namespace {

void on_signal(int sig)
{
	schedule_interrupted = sig;
}

// The guest runs this same runner over the same build tree, which vm-run
// shares at its host path. Its devices are the guest's igb controllers,
// already on vfio-pci; the runner finds them all itself (vm-run names only
// the first in VFIO_SELFTESTS_BDF), so that parallel_open_timing gets two.
// No VFs are made beforehand: vf_token_check makes its own.
[[noreturn]] void run_in_guest(const options &o, int argc, char **argv)
{
	std::string vm_run = o.bin + "/vm-run";
	std::vector<std::string> args = {vm_run, "--igb", "2", "--hugepages", "2M:64,1G:1",
					 "--timeout", "7200", "--",
					 "/usr/bin/env", "-u", "VFIO_SELFTESTS_BDF",
					 o.bin + "/plex-run", "--bin", o.bin};
	for (int i = 1; i < argc; i++)
		if (strcmp(argv[i], "--vm"))
			args.push_back(argv[i]);
	std::vector<char *> cargs;
	for (auto &a : args)
		cargs.push_back(a.data());
	cargs.push_back(nullptr);
	execv(vm_run.c_str(), cargs.data());
	run_die("cannot start %s: %s", vm_run.c_str(), strerror(errno));
}

} // namespace

int main(int argc, char **argv)
{
	options o = options_parse(argc, argv);
	if (o.vm)
		run_in_guest(o, argc, argv);

	vfio_plan plan{o.sim, o.devices};
	if (!o.sim && plan.devices.empty()) {
		const char *env = getenv("VFIO_SELFTESTS_BDF");
		if (env && *env) {
			std::string bdf = pci_canonical(env);
			if (bdf.empty())
				run_die("VFIO_SELFTESTS_BDF=\"%s\" is no PCI address", env);
			plan.devices.push_back(bdf);
		} else if (env_kernel_has_vfio()) {
			plan.devices = env_bound_devices();
		} else {
			plan.sim = true;
		}
	}

	std::vector<instance> all = plan_run(o, plan);
	if (o.list) {
		plan_list(all);
		return 0;
	}

	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
	prctl(PR_SET_CHILD_SUBREAPER, 1);

	int status = schedule_run(o, all);

	if (!o.junit.empty()) {
		std::vector<junit_entry> entries;
		for (const auto &in : all)
			if (in.st == DONE)
				entries.push_back({&in.run, &in.v});
		FILE *f = fopen(o.junit.c_str(), "w");
		if (!f)
			run_die("cannot write %s: %s", o.junit.c_str(), strerror(errno));
		junit_write(f, entries);
		if (fclose(f))
			run_die("cannot write %s: %s", o.junit.c_str(), strerror(errno));
	}
	return status;
}
