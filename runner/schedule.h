// Running the planned instances: starting them as their conflicts allow,
// feeding their output in, ending them at their time limits.
#pragma once

#include <signal.h>

#include <span>
#include <string>
#include <vector>

#include "metadata.h"
#include "options.h"
#include "plan.h"

// The signal that asked the runner to stop, or 0.
extern volatile sig_atomic_t schedule_interrupted;

// Runs everything and prints the TAP stream; returns the run's status.
// The metadata heads the stream as "# NAME: VALUE" lines, between the
// version line and the plan.
// results: where --results go, or nullptr.
int schedule_run(const options &o, std::vector<instance> &all, const run_metadata &meta,
		 FILE *results);

// The kernel log lines of the run while no program ran, as noted.
std::span<const std::string> schedule_notes(void);
