/*
 * Builds the command that runs a socket program and the text that run should print. Names from
 * display_names become verdicts, which harness_stdout renders for an exact comparison with the
 * output net_run_program captures.
 */
#include "net_support.h"

#include <regex>

run_result net_run_program(const std::string &program, const net_run &how)
{
	std::vector<std::string> argv;
	run_options opt;

	// The sandbox wraps the fault injector, so its own setup runs before any rule applies; a rule
	// refusing every socket() would otherwise stop it raising loopback.
	if (!how.sandbox.empty()) {
		argv.push_back(plex_bin("net-sandbox"));
		argv.insert(argv.end(), how.sandbox.begin(), how.sandbox.end());
		argv.push_back("--");
	}
	if (!how.faults.empty()) {
		argv.push_back(plex_bin("syscall-fault"));
		for (const auto &rule : how.faults) {
			argv.push_back("--fail");
			argv.push_back(rule);
		}
		argv.push_back("--");
	}
	argv.push_back(plex_bin(program));
	argv.insert(argv.end(), how.args.begin(), how.args.end());

	if (!how.shim.empty()) {
		opt.preload = NET_SHIM_PATH;
		opt.env.push_back("NET_SHIM=" + how.shim);
	}
	opt.unset = {"PLEX_TAP_LEVEL", "NET_SHIM"};
	opt.timeout_s = how.timeout_s;
	return run_program(argv, opt);
}

std::string harness_stdout(const std::vector<harness_verdict> &tests, unsigned test_cases)
{
	unsigned passed = 0, n = 0, counts[2] = {}, xfail = 0;
	std::string out = "TAP version 13\n1.." + std::to_string(tests.size()) + "\n# Starting " +
			  std::to_string(tests.size()) + " tests from " +
			  std::to_string(test_cases) + " test cases.\n";

	for (const auto &t : tests) {
		out += "#  RUN           " + t.name + " ...\n";
		out += std::string(t.ok ? "#            OK  " : "#          FAIL  ") + t.name +
		       "\n";
		out += std::string(t.ok ? "ok " : "not ok ") + std::to_string(++n) + " " + t.name +
		       t.directive + "\n";
		passed += t.ok;
		// An expected failure with ok set still counts in passed, but not in the pass total: nine
		// ok tests, one of them XFAIL, give "PASSED: 9 / 9" and "pass:8 xfail:1".
		if (t.directive.rfind(" # XFAIL ", 0) == 0)
			xfail++;
		else
			counts[t.ok]++;
	}
	out += std::string(passed == tests.size() ? "# PASSED: " : "# FAILED: ") +
	       std::to_string(passed) + " / " + std::to_string(tests.size()) + " tests passed.\n";
	out += "# Totals: pass:" + std::to_string(counts[1]) +
	       " fail:" + std::to_string(counts[0]) + " xfail:" + std::to_string(xfail) +
	       " xpass:0 skip:0 error:0\n";
	return out;
}

std::vector<std::string> display_names(const std::string &fixture,
				       const std::vector<std::string> &variants,
				       const std::vector<std::string> &tests)
{
	std::vector<std::string> names;

	// Variants form the outer loop because harness_stdout numbers tests by position.
	for (const auto &v : variants)
		for (const auto &t : tests)
			names.push_back(fixture + "." + v + "." + t);
	return names;
}

std::string without_line_numbers(const std::string &err)
{
	// Matches only at the start of a line; $1 puts the consumed newline back, so "# eof_check:12:"
	// becomes "# eof_check:L:".
	static const std::regex site("(^|\n)# ([a-z_]+):[0-9]+:");

	return std::regex_replace(err, site, "$1# $2:L:");
}
