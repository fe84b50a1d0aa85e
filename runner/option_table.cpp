#include "option_table.h"

namespace {

constexpr option_decl table[] = {
	{.id = OPT_JOBS,
	 .long_name = "jobs",
	 .short_name = 'j',
	 .arg = "N",
	 .help = "run up to N programs at once (never two that share state)",
	 .forward = FORWARD_AS_IS,
	 .readme = "run up to N programs at once, never two that share state (default: as "
		   "many as there are processors)"},
	{.id = OPT_JUNIT,
	 .long_name = "junit",
	 .arg = "FILE",
	 .help = "also write JUnit XML to FILE",
	 .forward = FORWARD_OUTPUT,
	 .readme = "also write the run as JUnit XML to FILE (see \"JUnit\")"},
	{.id = OPT_RESULTS,
	 .long_name = "results",
	 .arg = "FILE",
	 .help = "also write the results for scripts to FILE",
	 .forward = FORWARD_OUTPUT,
	 .readme = "also write the run's results for scripts to FILE, a line per program "
		   "and per test (see \"The results for scripts\")"},
	{.id = OPT_REPLAY,
	 .long_name = "replay",
	 .arg = "FILE",
	 .help = "judge the one program chosen by its output in FILE\n"
		 "instead of running it; only --results is written",
	 .readme = "judge the one program chosen by the standard output it printed "
		   "elsewhere, kept in FILE, instead of running it, as if it had ended with the "
		   "status its results call for; only `--results` is written (how vm/verdicts "
		   "reads the runs it made itself)"},
	{.id = OPT_STATE,
	 .long_name = "state",
	 .arg = "FILE",
	 .help = "keep the programs' durations in FILE (default:\n"
		 "$XDG_CACHE_HOME/plex/durations), to start the longest first",
	 .forward = FORWARD_PATH,
	 .readme = "keep the last run's durations in FILE (default "
		   "`$XDG_CACHE_HOME/plex/durations`, else `~/.cache/plex/durations`), which "
		   "refine the catalogue's expectations for the longest-first start; a file "
		   "that cannot be written never fails the run"},
	{.id = OPT_DEVICE,
	 .long_name = "device",
	 .arg = "BDF",
	 .help = "run the VFIO programs on this device (repeatable)",
	 .forward = FORWARD_AS_IS,
	 .repeatable = true,
	 .readme = "run the VFIO programs on this device; repeatable (default: "
		   "VFIO_SELFTESTS_BDF, else the devices bound to vfio-pci, else the "
		   "simulator)"},
	{.id = OPT_SIM,
	 .long_name = "sim",
	 .help = "run the VFIO programs on the simulated platform",
	 .forward = FORWARD_AS_IS,
	 .readme = "run the VFIO programs on the simulated platform (vfio-sim)"},
	{.id = OPT_VM,
	 .long_name = "vm",
	 .help = "run in a guest (vm-run)",
	 .readme = "run in a guest of vm-run, with the options marked \"guest\" here"},
	{.id = OPT_KERNEL,
	 .long_name = "kernel",
	 .arg = "IMAGE",
	 .help = "with --vm: boot IMAGE (default: $PLEX_VM_KERNEL,\n"
		 "else vm-run's pinned Debian kernel)",
	 .readme = "with `--vm`: the guest boots IMAGE, a bzImage or vmlinuz (vm-run's "
		   "`--kernel`; default `PLEX_VM_KERNEL`, else vm-run's pinned Debian kernel)"},
	{.id = OPT_MODULES,
	 .long_name = "modules",
	 .arg = "DIR",
	 .help = "with --kernel: its modules (default: $PLEX_VM_MODULES)",
	 .readme = "with `--kernel`: the image's modules, a modules_install tree or the "
		   "kernel's build tree (vm-run's `--modules`; default `PLEX_VM_MODULES`)"},
	{.id = OPT_KERNEL_RELEASE,
	 .long_name = "kernel-release",
	 .arg = "VALUE",
	 .help = "with --vm: Debian's newest kernel of a series (6.1)\n"
		 "or a release (6.12.95) (default: $PLEX_VM_KERNEL_RELEASE)",
	 .readme = "with `--vm`: the guest boots Debian's newest kernel of a series (6.1, "
		   "6.12, 7.2) or an exact release (6.12.95) (vm-run's `--kernel-release`; "
		   "default `PLEX_VM_KERNEL_RELEASE`)"},
	{.id = OPT_UNTESTED_STATUS,
	 .long_name = "untested-status",
	 .arg = "N",
	 .help = "exit N, not 4, when nothing was tested (125 for\n"
		 "git bisect run)",
	 .readme = "exit with status N instead of 4 when nothing was tested, e.g. 125, "
		   "which `git bisect run` takes as \"cannot test this commit\""},
	{.id = OPT_TIMEOUT,
	 .long_name = "timeout",
	 .arg = "S",
	 .help = "time limit of every program, in seconds",
	 .forward = FORWARD_AS_IS,
	 .readme = "the time limit of every program, in seconds (default: each program's "
		   "own)"},
	{.id = OPT_BIN,
	 .long_name = "bin",
	 .arg = "DIR",
	 .help = "where the programs are (default: next to plex-run)",
	 .readme = "where the programs are (default: next to plex-run, or where an "
		   "installed plex-run keeps them)"},
	{.id = OPT_LIST,
	 .long_name = "list",
	 .help = "print the programs and what they touch",
	 .forward = FORWARD_AS_IS,
	 .readme = "print the runs the choice makes, `NAME GROUP TOUCHES` each, and run "
		   "nothing"},
	{.id = OPT_CATALOGUE,
	 .long_name = "catalogue",
	 .help = "print the catalogue as a table for scripts",
	 .readme = "print the catalogue of the programs chosen as a table for scripts "
		   "(see \"The catalogue for scripts\") and run nothing"},
	{.id = OPT_NO_PROGRESS,
	 .long_name = "no-progress",
	 .help = "no progress line on a terminal",
	 .readme = "no progress line on a terminal"},
	{.id = OPT_SKIP_FILE,
	 .long_name = "skip-file",
	 .arg = "F",
	 .help = "skip what F names, one per line: NAME or NAME:TESTS,\n"
		 "then the reason; '#' starts a comment",
	 .forward = FORWARD_PATH,
	 .readme = "skip what F names, one per line, then the reason (see \"Skip lists\")"},
	{.id = OPT_EXPECT,
	 .long_name = "expect",
	 .arg = "NAME",
	 .help = "skip what a kernel is known to answer otherwise: NAME\n"
		 "a kernel series (6.1, 6.12, 7.2), kernel (the running one's)\n"
		 "or a FILE",
	 .forward = FORWARD_NAME_OR_PATH,
	 .readme = "skip, as a skip list would, what a kernel is known to answer otherwise "
		   "than the programs expect (see \"Expectations\"): NAME is a kernel series "
		   "with a file of its own (6.1, 6.12, 7.2), `kernel` for the running kernel's "
		   "series, or a skip-list FILE"},
	{.id = OPT_SUMMARY,
	 .long_name = "summary",
	 .help = "the summary table on stderr even when it is no terminal",
	 .forward = FORWARD_AS_IS,
	 .readme = "the table of counts per group and the slowest programs on standard "
		   "error even when it is no terminal"},
	{.id = OPT_HEALTH_NOTE,
	 .long_name = "kernel-health-note",
	 .help = "a taint or kernel warning during a program is a\nnote, not a failure",
	 .forward = FORWARD_AS_IS,
	 .readme = "a taint or kernel warning during a program is a note, not a failure"},
	{.id = OPT_KERNEL_LOG,
	 .long_name = "kernel-log",
	 .arg = "FILE",
	 .help = "read the kernel log from FILE (default /dev/kmsg)",
	 .readme = "read the kernel log from FILE (default `/dev/kmsg`)"},
	{.id = OPT_KERNEL_TAINT,
	 .long_name = "kernel-taint",
	 .arg = "FILE",
	 .help = "read the taint mask from FILE\n(default /proc/sys/kernel/tainted)",
	 .readme = "read the taint mask from FILE (default `/proc/sys/kernel/tainted`)"},
	{.id = OPT_KERNEL_LOG_MATCH,
	 .long_name = "kernel-log-match",
	 .arg = "TEXT",
	 .help = "only log lines holding TEXT count, user\n"
		 "space's too (to test the kernel-health path)",
	 .readme = "only kernel log lines holding TEXT count, user space's too (to test "
		   "the kernel-health path)"},
	{.id = OPT_EXCLUDE,
	 .long_name = "exclude",
	 .arg = "NAME",
	 .help = "leave out a group, program or PROGRAM@DEVICE (repeatable)",
	 .forward = FORWARD_AS_IS,
	 .repeatable = true,
	 .readme = "leave out a group, program or `PROGRAM@DEVICE` run, which is then not "
		   "reported at all; repeatable"},
	{.id = OPT_NO_FEATURE_SKIPS,
	 .long_name = "no-feature-skips",
	 .help = "run every test, whatever the kernel or machine lacks",
	 .forward = FORWARD_AS_IS,
	 .readme = "run every test as it is, whatever the kernel or the machine lacks (see "
		   "\"Features\"); the facts are still recorded"},
	{.id = OPT_PROBE_ROOT,
	 .long_name = "probe-root",
	 .arg = "DIR",
	 .help = "look for the features' files under DIR (for tests)",
	 .readme = "look for the files the feature probes read under DIR instead of `/` "
		   "(for tests)"},
	{.id = OPT_CHECK_OPTIONS,
	 .long_name = "check-options",
	 .help = "check the command line and run nothing",
	 .readme = "check the command line (options, programs, devices, files to read) and "
		   "run nothing: status 0, or 2 with the usage error (how `./run` checks its "
		   "arguments before it builds the suite)"},
	{.id = OPT_CATALOGUE_FILE,
	 .long_name = "catalogue-file",
	 .arg = "FILE",
	 .help = "also know the programs FILE lists, one per line:\n"
		 "name=N path=P [group=G timeout=S touches=T tap=plain|harness]",
	 .repeatable = true,
	 .readme = "also know the programs of the user's that FILE lists, one per line (see "
		   "\"Programs of your own\"); repeatable"},
	{.id = OPT_HTML,
	 .long_name = "html",
	 .arg = "FILE",
	 .help = "also write the run as one HTML page to FILE",
	 .forward = FORWARD_OUTPUT,
	 .readme = "also write the run as one self-contained HTML page to FILE (see \"The "
		   "HTML page\")"},
	{.id = OPT_VERSION,
	 .long_name = "version",
	 .help = "print the suite's version",
	 .readme = "print the suite's version"},
	{.id = OPT_HELP,
	 .long_name = "help",
	 .short_name = 'h',
	 .help = "print this help",
	 .readme = "print the usage on standard output"},
};

// The ids are the rows' places, so that a row is found by its id.
consteval bool ids_in_order()
{
	for (size_t i = 0; i < std::size(table); i++)
		if (table[i].id != (option_id)i)
			return false;
	return true;
}
static_assert(ids_in_order());

// Where the help text starts in a usage line.
constexpr size_t usage_help_column = 20;

std::string synopsis(const option_decl &d)
{
	std::string s = std::string("--") + d.long_name;
	if (d.arg)
		s.append(" ").append(d.arg);
	return s;
}

} // namespace

std::span<const option_decl> option_table(void)
{
	return table;
}

std::string option_usage(const option_decl &d)
{
	std::string line = d.short_name ? std::string("  -") + d.short_name + ", " : "      ";
	line += synopsis(d);
	std::string_view help = d.help;
	std::string out;
	for (bool first = true;; first = false) {
		size_t nl = help.find('\n');
		std::string_view part = help.substr(0, nl);
		if (first) {
			line += line.size() < usage_help_column
					? std::string(usage_help_column - line.size(), ' ')
					: "  ";
			out += line;
		} else {
			out += std::string(usage_help_column, ' ');
		}
		out.append(part).append("\n");
		if (nl == std::string_view::npos)
			break;
		help.remove_prefix(nl + 1);
	}
	return out;
}

std::string option_readme_line(const option_decl &d)
{
	std::string out = "- ";
	if (d.short_name)
		out += std::string("`-") + d.short_name + (d.arg ? std::string(" ") + d.arg : "") +
		       "`, ";
	out += "`" + synopsis(d) + "`";
	if (d.forward != FORWARD_NONE)
		out += " (guest)";
	return out + ": " + d.readme;
}
