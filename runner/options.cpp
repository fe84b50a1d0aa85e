#include "options.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "catalogue.h"
#include "environment.h"
#include "option_table.h"
#include "pci_address.h"
#include "plex/version.h"
#include "text.h"
#include "user_catalogue.h"

namespace {

[[noreturn]] void usage(int status)
{
	FILE *f = status ? stderr : stdout;
	fprintf(f, "usage: plex-run [options] [PROGRAM|PROGRAM@DEVICE|GROUP]... [-- ARGS]\n"
		   "  ARGS go to the one program chosen, e.g. its -t/-T/-r filters\n"
		   "  a PATH (with a '/') runs a program of your own as plain TAP\n");
	for (const auto &d : option_table())
		fputs(option_usage(d).c_str(), f);
	fprintf(f, "groups:");
	for (const char *g : catalogue_groups())
		fprintf(f, " %s", g);
	fprintf(f, "\n");
	exit(status);
}

// getopt's '?' (an option it does not know) or ':' (one without its
// value), as written on the command line.
[[noreturn]] void bad_option(int c, const char *written)
{
	std::string_view arg = written ? written : "";
	if (c == ':')
		fprintf(stderr, "plex-run: option '%.*s' needs a value\n", (int)arg.size(),
			arg.data());
	else if (optopt && !arg.starts_with("--"))
		fprintf(stderr, "plex-run: unknown option '-%c'\n", optopt);
	else if (optopt)
		fprintf(stderr, "plex-run: option '%.*s' takes no value\n",
			(int)arg.substr(0, arg.find('=')).size(), arg.data());
	else
		fprintf(stderr, "plex-run: unknown option '%.*s'\n",
			(int)arg.substr(0, arg.find('=')).size(), arg.data());
	fprintf(stderr, "Try 'plex-run --help'.\n");
	exit(RUN_USAGE);
}

bool parse_uint(const char *s, unsigned &out)
{
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 10);
	// Accepts 1 to 1000000, which also fits an unsigned. "12x" fails because *end is 'x', and an
	// empty string because nothing was consumed. strtoul takes a minus sign and wraps the value
	// round, hence the check for a leading one. out is untouched on failure.
	if (errno || end == s || *end || v == 0 || v > 1000000 || *s == '-')
		return false;
	out = v;
	return true;
}

constexpr long max_exit_status = 255;

// The longest skip-list line read; a longer one is no entry anyone meant.
constexpr size_t skip_line_max = 4096;

// Why a line cannot be taken as an entry, or nullptr.
const char *unreadable(std::string_view line, size_t length)
{
	if (length > skip_line_max)
		return "longer than 4096 bytes";
	if (line.find('\0') != std::string_view::npos)
		return "a NUL byte";
	for (size_t i = 0; i < line.size();) {
		size_t n = text_utf8_length(line.substr(i));
		if (!n)
			return "not UTF-8";
		i += n;
	}
	return nullptr;
}

std::vector<skip_entry> read_skips(const std::string &path, std::vector<std::string> &notes)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		run_usage_error("cannot read the skip list %s: %s", path.c_str(), strerror(errno));
	struct stat st;
	if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
		close(fd);
		run_usage_error("cannot read the skip list %s: not a file", path.c_str());
	}
	FILE *f = fdopen(fd, "r");
	if (!f)
		run_usage_error("cannot read the skip list %s: %s", path.c_str(), strerror(errno));
	std::vector<skip_entry> out;
	char *line = nullptr;
	size_t cap = 0;
	unsigned lineno = 0;
	ssize_t got;
	while ((got = getline(&line, &cap, f)) > 0) {
		lineno++;
		std::string where = path + ":" + std::to_string(lineno);
		std::string_view l(line, got);
		if (l.ends_with('\n'))
			l.remove_suffix(1);
		if (const char *why = unreadable(l, got)) {
			notes.push_back(where + ": cannot be read (" + why + "), left out");
			continue;
		}
		if (size_t hash = l.find('#'); hash != std::string_view::npos)
			l = l.substr(0, hash);
		l = text_trim(l);
		if (l.empty())
			continue;
		size_t space = l.find_first_of(" \t");
		std::string_view name = l.substr(0, space);
		std::string_view reason = space == std::string_view::npos
						  ? ""
						  : text_trim(l.substr(space));
		skip_entry e;
		size_t colon = name.find(':');
		e.name = name.substr(0, colon);
		if (colon != std::string_view::npos)
			e.test = name.substr(colon + 1);
		e.reason = reason.empty() ? "in the skip list" : std::string(reason);
		e.where = where;
		e.written = name;
		if (e.name.empty() || (colon != std::string_view::npos && e.test.empty())) {
			notes.push_back(where + ": \"" + e.written +
					"\" is no NAME or PROGRAM:TEST, left out");
			continue;
		}
		out.push_back(std::move(e));
	}
	free(line);
	if (ferror(f))
		run_usage_error("cannot read the skip list %s: %s", path.c_str(), strerror(errno));
	fclose(f);
	return out;
}

// The expectations of a kernel series: a skip list kept with the suite
// (share/plex/expect beside bin/), or a file of the user's.
void read_expectations(options &o)
{
	std::string path = o.expect, name = o.expect.substr(o.expect.rfind('/') + 1);
	if (o.expect.find('/') == std::string::npos) {
		if (o.expect == "kernel") {
			struct utsname u;
			if (uname(&u))
				run_die("uname: %s", strerror(errno));
			// "6.12.38+deb13-amd64": the series is 6.12.
			std::string_view release = u.release;
			size_t dot = release.find('.');
			size_t end = dot == std::string_view::npos
					     ? dot
					     : release.find_first_not_of("0123456789", dot + 1);
			name = release.substr(0, end);
		}
		path = env_self_dir() + "/../share/plex/expect/" + name;
		if (access(path.c_str(), F_OK) != 0) {
			if (o.expect != "kernel")
				run_usage_error("--expect: no expectations for \"%s\" (%s)",
						o.expect.c_str(), path.c_str());
			o.notes.push_back("no expectations for this kernel's series " + name +
					  " (" + path + "), none applied");
			return;
		}
	}
	for (auto &e : read_skips(path, o.notes)) {
		e.reason = "expected on " + name + ": " + e.reason;
		o.skips.push_back(std::move(e));
	}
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
	// Options without a short name are told apart by their row.
	constexpr int long_only = 256;
	std::vector<struct option> longs;
	std::string shorts;
	for (const auto &d : option_table()) {
		int val = d.short_name ? d.short_name : long_only + d.id;
		longs.push_back(
			{d.long_name, d.arg ? required_argument : no_argument, nullptr, val});
		if (d.short_name)
			shorts.append(1, d.short_name).append(d.arg ? ":" : "");
	}
	longs.push_back({});
	auto id_of = [&](int c) {
		if (c >= long_only)
			return (option_id)(c - long_only);
		for (const auto &d : option_table())
			if (d.short_name == c)
				return d.id;
		usage(RUN_USAGE);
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
	// getopt's own complaints would name the path plex-run was started by.
	opterr = 0;
	shorts.insert(0, ":");
	while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
		if (c == '?' || c == ':')
			bad_option(c, argv[optind - 1]);
		option_id id = id_of(c);
		const option_decl &decl = option_table()[id];
		if (decl.forward != FORWARD_NONE) {
			auto same = [&](const auto &g) { return g.first == id; };
			if (!decl.repeatable)
				std::erase_if(o.given, same);
			o.given.emplace_back(id, optarg ? optarg : "");
		}
		switch (id) {
		case OPT_JOBS:
			if (!parse_uint(optarg, o.jobs))
				run_usage_error("--jobs wants a positive number, not \"%s\"",
						optarg);
			break;
		case OPT_JUNIT:
			o.junit = optarg;
			break;
		case OPT_EXCLUDE:
			// Checked once every catalogue file is read.
			o.excluded.push_back(optarg);
			break;
		case OPT_CATALOGUE_FILE: {
			std::string why;
			if (!user_catalogue_read(optarg, why))
				run_usage_error("--catalogue-file %s", why.c_str());
			o.user_programs = true;
			break;
		}
		case OPT_HTML:
			o.html = optarg;
			break;
		case OPT_NO_FEATURE_SKIPS:
			o.feature_skips = false;
			break;
		case OPT_PROBE_ROOT:
			o.probe_root = optarg;
			break;
		case OPT_RESULTS:
			o.results = optarg;
			break;
		case OPT_REPLAY:
			o.replay = optarg;
			break;
		case OPT_STATE:
			o.state = optarg;
			break;
		case OPT_SKIP_FILE:
			o.skip_file = optarg;
			break;
		case OPT_EXPECT:
			if (!*optarg)
				run_usage_error("--expect wants a kernel series, kernel or a file");
			o.expect = optarg;
			break;
		case OPT_SUMMARY:
			o.summary = true;
			break;
		case OPT_HEALTH_NOTE:
			o.health_note = true;
			break;
		case OPT_KERNEL_TAINT:
			o.taint_file = optarg;
			break;
		case OPT_KERNEL_LOG:
			o.kernel_log = optarg;
			break;
		case OPT_KERNEL_LOG_MATCH:
			if (!*optarg)
				run_usage_error("--kernel-log-match wants a text to look for");
			o.kernel_log_match = optarg;
			break;
		case OPT_DEVICE: {
			std::string bdf = pci_canonical(optarg);
			if (bdf.empty())
				run_usage_error(
					"--device: \"%s\" is no PCI address (segment:bus:device.function)",
					optarg);
			if (std::find(o.devices.begin(), o.devices.end(), bdf) == o.devices.end())
				o.devices.push_back(bdf);
			break;
		}
		case OPT_SIM:
			o.sim = true;
			break;
		case OPT_VM:
			o.vm = true;
			break;
		case OPT_KERNEL:
			if (!*optarg)
				run_usage_error("--kernel wants a kernel image");
			o.kernel = optarg;
			break;
		case OPT_MODULES:
			if (!*optarg)
				run_usage_error("--modules wants a directory");
			o.modules = optarg;
			break;
		case OPT_KERNEL_RELEASE:
			if (!*optarg)
				run_usage_error(
					"--kernel-release wants a kernel series or release");
			o.kernel_release = optarg;
			break;
		case OPT_UNTESTED_STATUS: {
			char *end;
			errno = 0;
			long v = strtol(optarg, &end, 10);
			if (errno || end == optarg || *end || v < 0 || v > max_exit_status)
				run_usage_error(
					"--untested-status wants an exit status (0-255), not "
					"\"%s\"",
					optarg);
			o.untested_status = v;
			break;
		}
		case OPT_CHECK_OPTIONS:
			o.check_options = true;
			break;
		case OPT_TIMEOUT:
			if (!parse_uint(optarg, n))
				run_usage_error(
					"--timeout wants a positive number of seconds, not \"%s\"",
					optarg);
			o.timeout_s = n;
			break;
		case OPT_BIN:
			o.bin = optarg;
			break;
		case OPT_LIST:
			o.list = true;
			break;
		case OPT_CATALOGUE:
			o.catalogue = true;
			break;
		case OPT_NO_PROGRESS:
			o.progress = false;
			break;
		case OPT_VERSION:
			printf("plex-run %s\n", PLEX_VERSION);
			exit(0);
		case OPT_HELP:
			usage(0);
		}
	}
	for (int i = optind; i < argc; i++) {
		// A path names a program of the user's, run as plain TAP.
		if (strchr(argv[i], '/')) {
			std::string why;
			std::string name = user_catalogue_add_path(argv[i], why);
			if (name.empty())
				run_usage_error("%s", why.c_str());
			o.user_programs = true;
			o.chosen.push_back(name);
			continue;
		}
		// PROGRAM@DEVICE is checked against the plan, which knows the
		// devices.
		std::string_view name = argv[i];
		std::string_view program = name.substr(0, name.find('@'));
		if (!catalogue_find(program) && !catalogue_is_group(name))
			run_usage_error("no program or group \"%s\" (--list shows them)", argv[i]);
		o.chosen.push_back(argv[i]);
	}
	for (const auto &name : o.excluded)
		if (!catalogue_find(std::string_view(name).substr(0, name.find('@'))) &&
		    !catalogue_is_group(name))
			run_usage_error("--exclude: no program or group \"%s\" (--list shows them)",
					name.c_str());
	if (!o.skip_file.empty())
		o.skips = read_skips(o.skip_file, o.notes);
	if (!o.expect.empty())
		read_expectations(o);
	if (!o.replay.empty() && (o.chosen.size() != 1 || !catalogue_find(o.chosen[0])))
		run_usage_error("--replay judges one program, named on its own");
	if (o.vm && o.user_programs)
		run_usage_error("--vm runs the suite's own programs only");
	if (o.sim && !o.devices.empty())
		run_usage_error("--sim and --device exclude each other");
	if (!o.vm && (!o.kernel.empty() || !o.kernel_release.empty()))
		run_usage_error("--%s chooses the guest's kernel: it needs --vm",
				o.kernel.empty() ? "kernel-release" : "kernel");
	if (!o.vm && !o.modules.empty())
		run_usage_error("--modules are those of the guest's kernel: it needs --vm");
	// The guest's devices are its own: the guest's runner checks them.
	if (!o.vm)
		for (const auto &bdf : o.devices) {
			std::string sysfs = o.probe_root + "/sys/bus/pci/devices/" + bdf;
			if (access(sysfs.c_str(), F_OK) != 0)
				run_usage_error("--device: no PCI device %s (no %s)", bdf.c_str(),
						sysfs.c_str());
		}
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
