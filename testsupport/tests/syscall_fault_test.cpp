// syscall-fault: a rule names a system call of this architecture and makes
// it fail; a rule it cannot apply is refused, never a filter that quietly
// matches nothing (so a test would believe a fault it never injected).
#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

TEST(syscall_fault, refuses_numbers_that_are_no_system_call)
{
	const char *rules[] = {
		"4294967297=1", // would truncate to 1 (write)
		"4294967296=1", // and this to 0 (read)
		"335=1",        // the gap before the numbers all architectures share
		"511=1",        "1000=1", "-1=1", "x=1", "1=4096", "1:6=0=1", "1=1x",
	};
	for (const char *rule : rules) {
		run_result r = run_program(
			{plex_bin("syscall-fault"), "--fail", rule, "--", "/bin/true"});
		EXPECT_EQ(2, r.exit_code) << rule;
		EXPECT_EQ(0u, r.err.find("syscall-fault: '" + std::string(rule) + "' is no rule"))
			<< rule << ": " << r.err;
		EXPECT_NE(std::string::npos, r.err.find("usage: ")) << rule << ": " << r.err;
	}
}

// write is 1: the echo that the filter reaches fails, shown by its own
// error and status; on fd 2 only, the output still arrives.
TEST(syscall_fault, applies_the_rules_it_accepts)
{
	struct row {
		const char *rule;
		int exit_code;
		const char *out;
	} rows[] = {
		{"1=5", 1, ""},
		{"0x1=5", 1, ""},
		{"1:0=1=5", 1, ""},
		{"1:0=2=5", 0, "hi\n"},
	};
	for (const row &w : rows) {
		run_result r = run_program(
			{plex_bin("syscall-fault"), "--fail", w.rule, "--", "/bin/echo", "hi"});
		EXPECT_EQ(w.exit_code, r.exit_code) << w.rule << ": " << r.err;
		EXPECT_EQ(w.out, r.out) << w.rule;
	}
}

} // namespace
