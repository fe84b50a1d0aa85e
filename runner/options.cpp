#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "catalogue.h"
#include "environment.h"
#include "pci_address.h"
#include "plex/version.h"

namespace {

[[noreturn]] void usage(int status)
{
	FILE *f = status ? stderr : stdout;
	fprintf(f,
		"usage: plex-run [options] [PROGRAM|GROUP]...\n"
		"  -j, --jobs N      run up to N programs at once (never two that share state)\n"
		"      --junit FILE  also write JUnit XML to FILE\n"
		"      --state FILE  keep the programs' durations in FILE (default:\n"
		"                    $XDG_CACHE_HOME/plex/durations), to start the longest first\n"
		"      --device BDF  run the VFIO programs on this device (repeatable)\n"
		"      --sim         run the VFIO programs on the simulated platform\n"
		"      --vm          run in a guest (vm-run)\n"
		"      --timeout S   time limit of every program, in seconds\n"
		"      --bin DIR     where the programs are (default: next to plex-run)\n"
		"      --list        print the programs and what they touch\n"
		"      --no-progress no progress line on a terminal\n"
		"      --version     print the suite's version\n"
		"groups:");
	for (const char *g : catalogue_groups())
		fprintf(f, " %s", g);
	fprintf(f, "\n");
	exit(status);
}

bool parse_uint(const char *s, unsigned &out)
{
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 10);
	if (errno || end == s || *end || v == 0 || v > 1000000 || *s == '-')
		return false;
	out = v;
	return true;
}

} // namespace

void run_die_status(int status, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "plex-run: ");
	vfprintf(stderr, fmt, ap);
	fprintf(stderr, "\n");
	va_end(ap);
	exit(status);
}

options options_parse(int argc, char **argv)
{
	enum { O_JUNIT = 256, O_DEVICE, O_SIM, O_VM, O_TIMEOUT, O_BIN, O_LIST, O_NOPROG, O_VERSION, O_STATE };
	static const struct option longs[] = {
		{"jobs", required_argument, nullptr, 'j'},
		{"junit", required_argument, nullptr, O_JUNIT},
		{"state", required_argument, nullptr, O_STATE},
		{"device", required_argument, nullptr, O_DEVICE},
		{"sim", no_argument, nullptr, O_SIM},
		{"vm", no_argument, nullptr, O_VM},
		{"timeout", required_argument, nullptr, O_TIMEOUT},
		{"bin", required_argument, nullptr, O_BIN},
		{"list", no_argument, nullptr, O_LIST},
		{"no-progress", no_argument, nullptr, O_NOPROG},
		{"version", no_argument, nullptr, O_VERSION},
		{"help", no_argument, nullptr, 'h'},
		{},
	};
	options o;
	int c;
	unsigned n;
	while ((c = getopt_long(argc, argv, "j:h", longs, nullptr)) != -1) {
		switch (c) {
		case 'j':
			if (!parse_uint(optarg, o.jobs))
				run_usage_error("--jobs wants a positive number, not \"%s\"", optarg);
			break;
		case O_JUNIT: o.junit = optarg; break;
		case O_STATE: o.state = optarg; break;
		case O_DEVICE: {
			std::string bdf = pci_canonical(optarg);
			if (bdf.empty())
				run_usage_error("--device: \"%s\" is no PCI address (segment:bus:device.function)",
					optarg);
			if (std::find(o.devices.begin(), o.devices.end(), bdf) == o.devices.end())
				o.devices.push_back(bdf);
			break;
		}
		case O_SIM: o.sim = true; break;
		case O_VM: o.vm = true; break;
		case O_TIMEOUT:
			if (!parse_uint(optarg, n))
				run_usage_error("--timeout wants a positive number of seconds, not \"%s\"", optarg);
			o.timeout_s = n;
			break;
		case O_BIN: o.bin = optarg; break;
		case O_LIST: o.list = true; break;
		case O_NOPROG: o.progress = false; break;
		case O_VERSION:
			printf("plex-run %s\n", PLEX_VERSION);
			exit(0);
		case 'h': usage(0);
		default: usage(RUN_USAGE);
		}
	}
	for (int i = optind; i < argc; i++) {
		if (!catalogue_find(argv[i]) && !catalogue_is_group(argv[i]))
			run_usage_error("no program or group \"%s\" (--list shows them)", argv[i]);
		o.chosen.push_back(argv[i]);
	}
	if (o.sim && !o.devices.empty())
		run_usage_error("--sim and --device exclude each other");
	if (o.bin.empty())
		o.bin = env_self_dir();
	return o;
}
