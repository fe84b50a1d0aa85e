// What the tests of the socket programs share: running a program under a
// fault of our choosing, and the exact output a harness program prints for
// a given set of verdicts.
#pragma once

#include <string>
#include <vector>

#include "testsupport/run.h"

// How to run one program: inside net-sandbox, under syscall-fault, with the
// preload shim in some of its modes, with harness filter options.
struct net_run {
	std::vector<std::string> sandbox; // net-sandbox options; none: run directly
	std::vector<std::string> faults;  // syscall-fault rules "NR[:ARG=VALUE]=ERRNO"
	std::string shim;                 // NET_SHIM modes; empty: no shim
	std::vector<std::string> args;    // the program's own arguments
	int timeout_s = 60;
};

run_result net_run_program(const std::string &program, const net_run &how);

// Exit status of net-sandbox when it cannot make its namespaces.
constexpr int sandbox_unavailable = 125;

// One test of a harness program as the runner reports it.
struct harness_verdict {
	std::string name; // display name
	bool ok = true;
	std::string directive; // e.g. " # XFAIL reason"
};

// The whole standard output of a harness program run.
std::string harness_stdout(const std::vector<harness_verdict> &tests, unsigned test_cases);

// Display names fixture.variant.test, variant by variant.
std::vector<std::string> display_names(const std::string &fixture,
				       const std::vector<std::string> &variants,
				       const std::vector<std::string> &tests);

// The check reports with their line numbers replaced by "L", which follow
// the program's source.
std::string without_line_numbers(const std::string &err);
