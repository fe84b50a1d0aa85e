// The plain TAP layer on its own: one scenario per argument.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <string_view>

#include "tap.h"

// Prints the TAP header, then runs the scenario named by the first argument, each of which ends
// the program through its last tap call. A missing or unknown name falls through to status 99.
int main(int argc, char **argv)
{
	std::string_view what = argc > 1 ? argv[1] : "";
	tap_header();
	if (what == "skip_first") {
		errno = ENOENT;
		tap_exit_skip("nothing here: %m\n");
	}
	if (what == "skip_after_pass") {
		tap_plan(2);
		tap_pass("first\n");
		tap_exit_skip("rest skipped\n");
	}
	if (what == "pass_fail") {
		tap_plan(2);
		tap_pass("good\n");
		tap_fail("bad\n");
		tap_finish();
	}
	if (what == "two_skips") {
		tap_plan(2);
		tap_skip("one\n");
		tap_skip("two\n");
		tap_finish();
	}
	if (what == "short") {
		tap_plan(3);
		tap_pass("only one\n");
		tap_finish();
	}
	if (what == "bail") {
		tap_plan(2);
		tap_pass("one\n");
		errno = EBUSY;
		tap_bail_out_errno("mount");
	}
	if (what == "errno") {
		tap_plan(3);
		errno = EACCES;
		tap_note("note: %m\n");
		// errno is not set again here, so EACCES must survive the note above for this line to
		// report it.
		tap_note_errno("open");
		errno = EPERM;
		tap_pass("pass: %m\n");
		errno = EEXIST;
		tap_fail("fail: %m\n");
		errno = ENOENT;
		tap_skip("skip: %m\n");
		errno = EIO;
		tap_bail_out("bail: %m\n");
	}
	return 99;
}
