// The run as planned: one instance per program and device, in report
// order, each with how it is started and what it holds.
#pragma once

#include <string>
#include <vector>

#include "child.h"
#include "feature_probe.h"
#include "options.h"
#include "verdict.h"

enum instance_state { PENDING, RUNNING, DONE };

struct instance {
	program_run run {};
	std::string exe;
	std::vector<std::string> argv, env;
	std::vector<std::string> devices; // real devices it holds
	// "NAME=VALUE" first in its environment, unique to it in this run and
	// inherited by whatever it starts: how what it leaves is found.
	std::string marker;
	double expected_s = 0; // how long it is expected to take
	instance_state st = PENDING;
	child_proc child;
	double start = 0, deadline = 0, kill_at = 0, exited_at = 0, killed_at = 0;
	bool term_sent = false;
	bool alone = true; // no other program ran at any time beside it
	unsigned long taint_before = 0;
	verdict v {};
};

struct vfio_plan {
	bool sim;
	std::vector<std::string> devices;
};

// facts: what the kernel and the machine offer, or nullptr to run every
// test as it is. Notes on the skip list (entries that match nothing) go
// to notes.
std::vector<instance> plan_run(const options &o, const vfio_plan &plan, const feature_facts *facts,
			       std::vector<std::string> &notes);

// Whether two instances must not run at the same time.
bool plan_conflict(const instance &a, const instance &b);

// --list: one line per instance, "NAME GROUP TOUCHES".
void plan_list(const std::vector<instance> &all);

// --catalogue: the programs chosen (all when none is) as a table for
// scripts, tab-separated under a header line of the column names.
void plan_catalogue(const options &o);
