// One way of ending a program of the suite, and running it that way.
#pragma once

#include <string>
#include <utility>
#include <vector>

// How the run is meant to end; a run that ends otherwise did not test
// what its name says.
enum scenario_end {
	END_ANY,     // the program's own verdict, whatever it is
	END_SKIP,    // exit status 4
	END_FAILURE, // exit status 1: a bail-out, a failed check, a library report
};

struct scenario {
	std::string name;    // e.g. "huge_map_check.sigterm"
	std::string program; // file name in the bin directory
	std::vector<std::string> args;
	bool sim = false; // under vfio-sim with one device:
	std::string device = "0000:00:04.0=plain";
	// System calls made to fail through syscall-fault: number, errno,
	// and, when arg is not negative, only the calls whose argument arg
	// (0-5) equals value.
	struct fault {
		long nr;
		int err;
		int arg = -1;
		unsigned long value = 0;
	};
	std::vector<fault> faults;
	std::string trigger; // output text after which signal is sent
	int signal = 0;
	scenario_end end = END_ANY;
	// Lower the SysV limits first, so that the program has to raise them
	// and put them back.
	bool low_shm_limits = false;
	int timeout_s = 180;
	// After the trigger, stop reading the program's output, as a reader
	// that has seen enough does (| head): its next write fails, with
	// SIGPIPE unless it ignores that. The signal field names the end
	// expected (SIGPIPE); nothing is sent.
	bool hang_up = false;
	// An ordinary SysV segment with key 2, as another program would have,
	// exists during the run and must come out of it untouched.
	bool foreign_segment = false;
};

const std::vector<scenario> &scenario_table(void);

struct run_outcome {
	bool timed_out = false;
	bool triggered = false;          // the signal was sent
	int status = 0;                  // raw wait status
	std::string output;              // both streams, as they came
	std::vector<std::string> strays; // processes still running after it
};

struct run_paths {
	std::string bin;       // the suite's programs
	std::string sim_state; // --keep-state directory for vfio-sim
};

std::vector<std::string> scenario_argv(const scenario &s, const run_paths &paths);
run_outcome scenario_run(const scenario &s, const run_paths &paths);
