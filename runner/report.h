// The runner's TAP stream: one result per instance, in table order.
#pragma once

#include <stdio.h>

#include <vector>

#include "plan.h"
#include "progress.h"

struct reporter {
	unsigned next = 0;
	progress *prog;
	FILE *results = nullptr; // --results, or nullptr

	void result(const instance &in);
	// Results go out in table order, whatever order the programs end in.
	void flush(std::vector<instance> &all);
};

// For people at the end of a run: counts per group and the slowest
// programs, on f (standard error when it is a terminal).
void report_summary(FILE *f, const std::vector<instance> &all);
