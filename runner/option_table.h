// plex-run's options, each declared once: its parsing, its usage line,
// its entry in runner/README.md and whether a run in a guest (--vm) gets
// it all come from its row.
#pragma once

#include <span>
#include <string>

enum option_id {
	OPT_JOBS,
	OPT_JUNIT,
	OPT_RESULTS,
	OPT_REPLAY,
	OPT_STATE,
	OPT_DEVICE,
	OPT_SIM,
	OPT_VM,
	OPT_KERNEL,
	OPT_MODULES,
	OPT_KERNEL_RELEASE,
	OPT_UNTESTED_STATUS,
	OPT_TIMEOUT,
	OPT_BIN,
	OPT_LIST,
	OPT_CATALOGUE,
	OPT_NO_PROGRESS,
	OPT_SKIP_FILE,
	OPT_EXPECT,
	OPT_SUMMARY,
	OPT_HEALTH_NOTE,
	OPT_KERNEL_LOG,
	OPT_KERNEL_TAINT,
	OPT_KERNEL_LOG_MATCH,
	OPT_EXCLUDE,
	OPT_NO_FEATURE_SKIPS,
	OPT_PROBE_ROOT,
	OPT_CHECK_OPTIONS,
	OPT_CATALOGUE_FILE,
	OPT_HTML,
	OPT_VERSION,
	OPT_HELP,
};

// How an option given on the host reaches the plex-run in the guest.
enum option_forward {
	FORWARD_NONE,         // not at all: it is the host's alone
	FORWARD_AS_IS,        // with its argument unchanged
	FORWARD_PATH,         // a file to read or keep: made absolute, its directory shared
	FORWARD_OUTPUT,       // a file to write: made on the host first, then as FORWARD_PATH
	FORWARD_NAME_OR_PATH, // a name as it is; with a '/', as FORWARD_PATH
};

struct option_decl {
	option_id id;
	const char *long_name;
	char short_name;  // 0: none
	const char *arg;  // the argument's name in the usage; nullptr: none
	const char *help; // the usage text, lines separated by '\n'
	option_forward forward;
	bool repeatable;    // each use counts (else the last one does)
	const char *readme; // its entry in runner/README.md
};

std::span<const option_decl> option_table(void);

// "  -j, --jobs N      run up to ..." and its further lines, each ending
// in a newline.
std::string option_usage(const option_decl &d);

// "- `-j N`, `--jobs N`: ..." as runner/README.md lists it, one line.
std::string option_readme_line(const option_decl &d);
