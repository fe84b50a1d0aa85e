// A harness program's tests as its -l lists them, for leaving some out:
// the program is then told to run each of the others with -r.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct listed_test {
	std::string fixture, variant, test;
	// FIXTURE.VARIANT.TEST, or FIXTURE.TEST without a variant: what -r
	// takes and the TAP results name.
	std::string full() const;
};

// The rows of a harness's listing ("%-20s %-25s %s": fixture, variant,
// test, each column pushed right by a longer name before it).
std::vector<listed_test> test_list_parse(std::string_view listing);

// Runs exe -l ARGS with env and parses what it lists; empty when it
// cannot be run, lists nothing, or takes more than a few seconds.
std::vector<listed_test> test_list_of(const std::string &exe, const std::vector<std::string> &args,
				      const std::vector<std::string> &env);
