// Without a device named anywhere, every program says how to name one
// and reports that it tested nothing.
#include <gtest/gtest.h>

#include "report.h"
#include "testsupport/run.h"

namespace {

const char *const programs[] = {
	"iova_map_check", "device_region_check", "ioas_bind_check",
	"vf_token_check", "bar_dma_map_check",   "parallel_open_timing",
};

// The program prints its name as it was started, so argv0 has to be the full path passed to
// run_program.
std::string usage(const std::string &argv0)
{
	return "Unable to determine which device(s) to use, skipping test.\n"
	       "\n"
	       "To pass the device address via environment variable:\n"
	       "\n"
	       "    export VFIO_SELFTESTS_BDF=\"segment:bus:device.function\"\n"
	       "    " +
	       argv0 +
	       " [options]\n"
	       "\n"
	       "To pass the device address(es) via argv:\n"
	       "\n"
	       "    " +
	       argv0 +
	       " [options] segment:bus:device.function ...\n"
	       "\n";
}

TEST(without_device, every_program_prints_usage_and_skips)
{
	for (const char *program : programs) {
		SCOPED_TRACE(program);
		std::string path = plex_bin(program);
		run_options opt;
		// An address in the caller's environment would give the programs a device and the usage
		// text would not appear.
		opt.unset = {"VFIO_SELFTESTS_BDF"};
		// Neither argument is a device address, and "x" must not be taken for one.
		run_result r = run_program({path, "-t", "x"}, opt);
		EXPECT_EQ(4, r.exit_code);
		EXPECT_EQ("", r.out);
		EXPECT_EQ(usage(path), r.err);
	}
}

TEST(without_device, malformed_environment_address_fails_before_anything_else)
{
	for (const char *program : programs) {
		SCOPED_TRACE(program);
		run_options opt;
		// A valid address with one character too many: the whole string has to match, not just its
		// beginning. Unlike a missing address this is a failure, with status 1 instead of 4.
		opt.env = {"VFIO_SELFTESTS_BDF=0000:00:04.0x"};
		run_result r = run_program({plex_bin(program)}, opt);
		EXPECT_EQ(1, r.exit_code);
		EXPECT_EQ("", r.out);
		// The check sits in the shared library, so the same line is reported for every program.
		int line = source_line("vfio/lib/libvfio.cpp", "\"Invalid BDF: %s\\n\"");
		EXPECT_EQ(check_report("libvfio.cpp", line, "false != (is_bdf(bdf))", "0 != 0", 0,
				       "Invalid BDF: 0000:00:04.0x\n"),
			  r.err);
	}
}

} // namespace
