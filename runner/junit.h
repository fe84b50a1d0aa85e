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

// A run that could not start at all: one error, the reason why, under the
// name of what could not start it.
void junit_write_error(FILE *f, const std::string &name, const std::string &reason,
		       const run_metadata &meta);
