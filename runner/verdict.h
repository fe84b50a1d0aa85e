// From how a program ended and what it printed to one verdict.
#pragma once

#include <string>
#include <vector>

#include "catalogue.h"
#include "child.h"
#include "tap_reader.h"

// One started (or not startable) program of the run, as the runner saw it.
struct program_run {
	std::string name;           // as reported; "PROGRAM@DEVICE" for per-device runs
	const program_entry *entry; // its row in the catalogue
	std::string not_run;        // why it could not be started, e.g. not built
	std::string skip_listed;    // why the skip list skips it
	// Tests the skip list left out (the program was told -T TEST), and why.
	std::vector<std::pair<std::string, std::string>> skipped_tests;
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
