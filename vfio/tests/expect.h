// Expected output of the VFIO programs: the harness's TAP stream built
// from a list of tests, and a line-by-line comparison in which a few
// values that differ from run to run (host addresses, times) are
// matched by their form.
#pragma once

#include <string>
#include <vector>

struct expected_test {
	std::string name; // display name
	enum outcome { ok, fail, skip } result = ok;
	std::string reason;            // skip reason as the program formats it
	std::vector<std::string> body; // the test's own lines on stdout
};

// The whole standard output of a harness program that runs `tests` in
// `cases` test cases, after the lines `prologue` that main prints.
std::string harness_stream(const std::vector<std::string> &prologue,
			   const std::vector<expected_test> &tests, unsigned cases);

// Compares line by line; in `pattern` "{ptr}" stands for a pointer as
// %p prints it, "{n}" for a decimal number, "{x16}" for sixteen hexadecimal digits and "{time}"
// for seconds with nine decimals. Returns an
// empty text when they match, else a description of the first
// difference.
std::string match_lines(const std::string &actual, const std::string &pattern);
