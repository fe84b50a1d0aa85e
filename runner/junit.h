// JUnit XML for CI systems, in the form Jenkins' JUnit schema describes:
// one testsuite per program of the run, one testcase per test with its
// time, skips with their reasons, failures with the check reports that
// explain them, a program's abnormal end and the tests it never ran as
// errors, and the run's metadata as properties.
#pragma once

#include <stdio.h>

#include <span>

#include "metadata.h"
#include "verdict.h"

struct junit_entry {
	const program_run *run;
	const struct verdict *outcome;
};

void junit_write(FILE *f, std::span<const junit_entry> entries, const run_metadata &meta);
