// JUnit XML for CI systems: one testsuite per program of the run, one
// testcase per TAP result, skips and failures with their reasons.
#pragma once

#include <stdio.h>

#include <span>

#include "verdict.h"

struct junit_entry {
	const program_run *run;
	const struct verdict *outcome;
};

void junit_write(FILE *f, std::span<const junit_entry> entries);
