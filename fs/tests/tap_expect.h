// Builds the whole standard output a harness program prints for a run
// whose verdicts are known, and finds the source line of a check, so
// tests compare complete outputs rather than fragments.
#pragma once

#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

enum class verdict { ok, not_ok, skip };

struct expected_case {
	std::string name; // display name
	verdict v;
	std::string reason; // skip reason
};

inline std::string harness_stdout(const std::vector<expected_case> &cases, unsigned test_cases)
{
	char line[1200];
	std::string out = "TAP version 13\n";
	unsigned n = cases.size(), passed = 0, skipped = 0, failed = 0;

	out += "1.." + std::to_string(n) + "\n";
	snprintf(line, sizeof(line), "# Starting %u tests from %u test cases.\n", n, test_cases);
	out += line;
	for (unsigned i = 0; i < n; i++) {
		const auto &c = cases[i];
		bool ok = c.v != verdict::not_ok;
		out += "#  RUN           " + c.name + " ...\n";
		snprintf(line, sizeof(line), "#          %4s  %s\n", ok ? "OK" : "FAIL",
			 c.name.c_str());
		out += line;
		if (c.v == verdict::skip)
			out += "ok " + std::to_string(i + 1) + " " + c.name + " # SKIP " +
			       c.reason + "\n";
		else
			out += (ok ? "ok " : "not ok ") + std::to_string(i + 1) + " " + c.name +
			       "\n";
		passed += ok;
		skipped += c.v == verdict::skip;
		failed += !ok;
	}
	snprintf(line, sizeof(line), "# %s: %u / %u tests passed.\n", failed ? "FAILED" : "PASSED",
		 passed, n);
	out += line;
	if (skipped) {
		snprintf(line, sizeof(line),
			 "# %u skipped test(s) detected. Consider enabling relevant config "
			 "options to improve coverage.\n",
			 skipped);
		out += line;
	}
	snprintf(line, sizeof(line), "# Totals: pass:%u fail:%u xfail:0 xpass:0 skip:%u error:0\n",
		 passed - skipped, failed, skipped);
	out += line;
	return out;
}

// The line of source_file (relative to the source tree) that holds needle,
// the first one after the first line holding `after` when that is given;
// 0 when there is none.
inline int source_line(const std::string &source_file, const std::string &needle,
		       const std::string &after = "")
{
	std::ifstream in(std::string(PLEX_SOURCE_DIR) + "/" + source_file);
	std::string text;
	bool armed = after.empty();
	for (int n = 1; std::getline(in, text); n++) {
		if (!armed) {
			armed = text.find(after) != std::string::npos;
			continue;
		}
		if (text.find(needle) != std::string::npos)
			return n;
	}
	return 0;
}

// The line a check holding needle (after `after`) reports. A check that
// spans lines reports the first of them when built with g++ and the last,
// where its statement ends, when built with clang; the tests are built
// by the same compiler as the programs.
inline int check_line(const std::string &source_file, const std::string &needle,
		      const std::string &after = "")
{
	int line = source_line(source_file, needle, after);
#ifdef __clang__
	std::ifstream in(std::string(PLEX_SOURCE_DIR) + "/" + source_file);
	std::string text;
	for (int n = 1; line && std::getline(in, text); n++)
		if (n >= line && text.ends_with(");"))
			return n;
#endif
	return line;
}

// "# FILE:LINE:TEST:" for the check holding needle (after `after`).
inline std::string check_prefix(const std::string &printed_file, const std::string &source_file,
				const std::string &test, const std::string &needle,
				const std::string &after = "")
{
	return "# " + printed_file + ":" + std::to_string(check_line(source_file, needle, after)) +
	       ":" + test + ":";
}
