// From how a program ended and what it printed to one verdict.
#pragma once

#include <string>
#include <vector>

#include "catalogue.h"
#include "child.h"
#include "tap_reader.h"

// A test the runner told the program not to run.
struct left_out_test {
	std::string test;
	std::string reason;
	bool skip_list; // left out by the skip list, else for a missing feature
};

// One started (or not startable) program of the run, as the runner saw it.
struct program_run {
	std::string name;           // as reported; "PROGRAM@DEVICE" for per-device runs
	const program_entry *entry; // its row in the catalogue
	std::string not_run;        // why it could not be started, e.g. not built
	std::string skip_listed;    // why the skip list skips it
	// What the kernel or the machine lacks that it needs, when that
	// skips the whole of it.
	std::string feature_missing;
	// Tests left out (the program was told which to run), and why.
	std::vector<left_out_test> skipped_tests;
	// What the plan changed for it, and why (a mode the kernel has).
	std::vector<std::string> plan_notes;
	std::string spawn_error; // why starting it failed
	int wait_status;
	bool timed_out;
	bool interrupted; // stopped because the runner was
	int timeout_s;
	output_loss loss; // what of its output was not kept
	// Processes it left running after it ended, killed by the runner.
	std::vector<child_leftover> leftovers;
	// Still alive this long after SIGKILL: given up on.
	double abandoned_s;
	// Kernel health while it ran: log lines of warning level or worse it
	// alone was running for, taint bits that came up while it alone ran;
	// notes for what could not be pinned on it or was expected.
	std::vector<std::string> kernel_lines;
	unsigned long taint_new;
	std::string taint_text; // the mask before and after, for the record
	std::vector<std::string> kernel_notes;
	bool health_note_only; // report the above as notes only
	double seconds;
	double wall_start; // when it started, in seconds since the epoch
	std::vector<output_line> lines;
	std::string elf_interp; // KIND_LOADER_STUB: its PT_INTERP text
};

enum verdict_kind { VERDICT_PASS, VERDICT_FAIL, VERDICT_SKIP };

struct verdict {
	verdict_kind kind;
	std::string reason;
	// False when the program's own report cannot be believed (malformed
	// TAP, a status that contradicts its results): its results are then
	// not passed on as such.
	bool trusted;
	tap_report tap; // for loader payloads, results made up from the run
	// The program ended abnormally (killed, timed out, given up on):
	// an error rather than a failed test.
	bool error;
};

// The path of the interpreter the suite's stub must carry.
inline constexpr const char stub_interp[] = "$ORIGIN/redirect_interp";
// The success line of the identity probe.
inline constexpr const char probe_success[] = "[payload] native identity checks out";

verdict judge(const program_run &run);
