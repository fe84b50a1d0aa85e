#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "catalogue.h"
#include "environment.h"
#include "pci_address.h"
#include "plex/version.h"

namespace {

[[noreturn]] void usage(int status)
{
	FILE *f = status ? stderr : stdout;
	fprintf(f,
		"usage: plex-run [options] [PROGRAM|PROGRAM@DEVICE|GROUP]... [-- ARGS]\n"
		"  ARGS go to the one program chosen, e.g. its -t/-T/-r filters\n"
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
		"      --catalogue   print the catalogue as a table for scripts\n"
		"      --no-progress no progress line on a terminal\n"
		"      --skip-file F skip what F names, one per line: NAME or PROGRAM:TEST,\n"
		"                    then the reason; '#' starts a comment\n"
		"      --summary     the summary table on stderr even when it is no terminal\n"
		"      --kernel-health-note  a taint or kernel warning during a program is a\n"
		"                    note, not a failure\n"
		"      --kernel-log FILE     read the kernel log from FILE (default /dev/kmsg)\n"
		"      --kernel-taint FILE   read the taint mask from FILE\n"
		"                    (default /proc/sys/kernel/tainted)\n"
		"      --kernel-log-match TEXT  only log lines holding TEXT count, user\n"
		"                    space's too (to test the kernel-health path)\n"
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

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
		s.remove_suffix(1);
	return s;
}

std::vector<skip_entry> read_skips(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		run_usage_error("cannot read the skip list %s: %s", path.c_str(), strerror(errno));
	std::vector<skip_entry> out;
	char *line = nullptr;
	size_t cap = 0;
	unsigned lineno = 0;
	while (getline(&line, &cap, f) > 0) {
		lineno++;
		std::string_view l = line;
		if (size_t hash = l.find('#'); hash != std::string_view::npos)
			l = l.substr(0, hash);
		l = trim(l.substr(0, l.find('\n')));
		if (l.empty())
			continue;
		size_t space = l.find_first_of(" \t");
		std::string_view name = l.substr(0, space);
		std::string_view reason = space == std::string_view::npos ? ""
									  : trim(l.substr(space));
		skip_entry e;
		size_t colon = name.find(':');
		e.name = name.substr(0, colon);
		if (colon != std::string_view::npos)
			e.test = name.substr(colon + 1);
		e.reason = reason.empty() ? "in the skip list" : std::string(reason);
		std::string_view program = std::string_view(e.name).substr(0, e.name.find('@'));
		if ((!catalogue_find(program) && !catalogue_is_group(e.name)) ||
		    (colon != std::string_view::npos && e.test.empty()))
			run_usage_error("%s:%u: no program, group or PROGRAM:TEST \"%.*s\"",
					path.c_str(), lineno, (int)name.size(), name.data());
		out.push_back(std::move(e));
	}
	free(line);
	fclose(f);
	return out;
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
	enum {
		O_JUNIT = 256,
		O_DEVICE,
		O_SIM,
		O_VM,
		O_TIMEOUT,
		O_BIN,
		O_LIST,
		O_NOPROG,
		O_VERSION,
		O_STATE,
		O_SKIP,
		O_SUMMARY,
		O_HNOTE,
		O_TAINT,
		O_KUSER,
		O_KLOG,
		O_CATALOGUE
	};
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
		{"catalogue", no_argument, nullptr, O_CATALOGUE},
		{"no-progress", no_argument, nullptr, O_NOPROG},
		{"version", no_argument, nullptr, O_VERSION},
		{"skip-file", required_argument, nullptr, O_SKIP},
		{"summary", no_argument, nullptr, O_SUMMARY},
		{"kernel-health-note", no_argument, nullptr, O_HNOTE},
		{"kernel-taint", required_argument, nullptr, O_TAINT},
		{"kernel-log", required_argument, nullptr, O_KLOG},
		{"kernel-log-match", required_argument, nullptr, O_KUSER},
		{"help", no_argument, nullptr, 'h'},
		{},
	};
	options o;
	int c;
	unsigned n;
	// What follows "--" is the program's, untouched by getopt.
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--") == 0) {
			o.pass.assign(argv + i + 1, argv + argc);
			argc = i;
			break;
		}
	}
	while ((c = getopt_long(argc, argv, "j:h", longs, nullptr)) != -1) {
		switch (c) {
		case 'j':
			if (!parse_uint(optarg, o.jobs))
				run_usage_error("--jobs wants a positive number, not \"%s\"",
						optarg);
			break;
		case O_JUNIT:
			o.junit = optarg;
			break;
		case O_STATE:
			o.state = optarg;
			break;
		case O_SKIP:
			o.skip_file = optarg;
			break;
		case O_SUMMARY:
			o.summary = true;
			break;
		case O_HNOTE:
			o.health_note = true;
			break;
		case O_TAINT:
			o.taint_file = optarg;
			break;
		case O_KLOG:
			o.kernel_log = optarg;
			break;
		case O_KUSER:
			if (!*optarg)
				run_usage_error("--kernel-log-match wants a text to look for");
			o.kernel_log_match = optarg;
			break;
		case O_DEVICE: {
			std::string bdf = pci_canonical(optarg);
			if (bdf.empty())
				run_usage_error(
					"--device: \"%s\" is no PCI address (segment:bus:device.function)",
					optarg);
			if (std::find(o.devices.begin(), o.devices.end(), bdf) == o.devices.end())
				o.devices.push_back(bdf);
			break;
		}
		case O_SIM:
			o.sim = true;
			break;
		case O_VM:
			o.vm = true;
			break;
		case O_TIMEOUT:
			if (!parse_uint(optarg, n))
				run_usage_error(
					"--timeout wants a positive number of seconds, not \"%s\"",
					optarg);
			o.timeout_s = n;
			break;
		case O_BIN:
			o.bin = optarg;
			break;
		case O_LIST:
			o.list = true;
			break;
		case O_CATALOGUE:
			o.catalogue = true;
			break;
		case O_NOPROG:
			o.progress = false;
			break;
		case O_VERSION:
			printf("plex-run %s\n", PLEX_VERSION);
			exit(0);
		case 'h':
			usage(0);
		default:
			usage(RUN_USAGE);
		}
	}
	for (int i = optind; i < argc; i++) {
		// PROGRAM@DEVICE is checked against the plan, which knows the
		// devices.
		std::string_view name = argv[i];
		std::string_view program = name.substr(0, name.find('@'));
		if (!catalogue_find(program) && !catalogue_is_group(name))
			run_usage_error("no program or group \"%s\" (--list shows them)", argv[i]);
		o.chosen.push_back(argv[i]);
	}
	if (!o.skip_file.empty())
		o.skips = read_skips(o.skip_file);
	if (o.sim && !o.devices.empty())
		run_usage_error("--sim and --device exclude each other");
	if (o.bin.empty()) {
		o.bin = env_self_dir();
#ifdef PLEX_PROGRAMS_FROM_BIN
		// An installed plex-run: the programs are in a directory of
		// their own, where a link to plex-run shows it is the suite's.
		std::string installed = o.bin + "/" PLEX_PROGRAMS_FROM_BIN;
		if (access((installed + "/plex-run").c_str(), F_OK) == 0)
			o.bin = installed;
#endif
	}
	return o;
}
