// plex-run's command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "option_table.h"

// One line of a skip list: a program, instance or group, or tests of a
// program ("PROGRAM:TEST", PROGRAM:VARIANT, PROGRAM:VARIANT.TEST,
// PROGRAM:FIXTURE.VARIANT.TEST), each part a glob, and why.
struct skip_entry {
	std::string name; // program, PROGRAM@DEVICE or group
	std::string test; // empty: the whole of it
	std::string reason;
	std::string where;   // "FILE:LINE", for notes about it
	std::string written; // the entry as written
};

struct options {
	std::string bin;
	unsigned jobs = 0; // 0: as many as there are processors
	std::string junit;
	std::string results; // --results: the results for scripts
	std::string replay;  // the program's output, to judge instead of running it
	std::string state;   // where the last run's durations are kept
	std::vector<std::string> devices;
	bool sim = false;
	bool vm = false;
	int timeout_s = 0; // 0: each program's own
	bool list = false;
	bool catalogue = false;
	bool progress = true;
	bool summary = false; // the table for people even when stderr is no terminal
	std::vector<std::string> chosen;
	std::vector<std::string> pass; // arguments after "--", for the one program chosen
	std::string skip_file;
	std::string expect; // --expect: NAME or FILE
	std::vector<skip_entry> skips;
	std::string taint_file;            // where the taint mask is read
	std::string kernel_log;            // where the kernel log is read
	std::string kernel_log_match;      // only log lines holding this count
	bool health_note = false;          // kernel health noted, never a failure
	std::vector<std::string> excluded; // groups, programs or instances left out
	bool feature_skips = true;         // skip what needs a missing feature
	std::string probe_root;            // where the feature probes look
	// --html: the run as a page.
	std::string html;
	// Programs of the user's were named (a path, --catalogue-file).
	bool user_programs = false;
	// Notes on the run as a whole (skip-list lines that could not be
	// read or match nothing), printed after the last result.
	std::vector<std::string> notes;
	// The options a run in a guest gets, as given: the last of each, every
	// one of a repeatable option, in the order given.
	std::vector<std::pair<option_id, std::string>> given;
	// The guest's kernel (--vm): vm-run's --kernel, --modules and
	// --kernel-release, empty where not given.
	std::string kernel;
	std::string modules;
	std::string kernel_release;
	// The status when nothing was tested.
	int untested_status = 4;
	// Check the command line and run nothing.
	bool check_options = false;
};

// Exit statuses of the runner besides the run's own (0, 1, 4).
enum { RUN_USAGE = 2 };

options options_parse(int argc, char **argv);

// "plex-run: " and the message on standard error, then exit with status.
[[noreturn]] void run_die_status(int status, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
#define run_die(...) run_die_status(1, __VA_ARGS__)
#define run_usage_error(...) run_die_status(RUN_USAGE, __VA_ARGS__)
