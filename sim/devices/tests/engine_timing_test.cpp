// The engines take their time: a copy is in flight after the doorbell,
// done once the latency has passed and the device is looked at again, and
// never done with the hang knob; the drivers pass dma_engine_check at no
// latency and at a latency far above the default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

struct flight_case {
	const char *device;
	const char *expected;
};

void PrintTo(const flight_case &c, std::ostream *os)
{
	*os << c.device;
}

class in_flight : public testing::TestWithParam<flight_case> {};

TEST_P(in_flight, copy_lands_when_the_engine_is_done)
{
	const flight_case &c = GetParam();
	run_result r = run_sim({bdf + "=" + c.device}, "engine_in_flight", {bdf});
	EXPECT_EQ(c.expected, r.out) << r.err;
	EXPECT_EQ(0, r.exit_code) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
	engines, in_flight,
	testing::Values(flight_case {"ioat,latency=0", "at_once 1\nafter_reads 1\n"},
			flight_case {"ioat", "at_once 0\nafter_reads 1\n"},
			flight_case {"ioat,latency=1000000", "at_once 0\nafter_reads 1\n"},
			flight_case {"ioat,hang=1", "at_once 0\nafter_reads 0\n"},
			flight_case {"dsa,latency=0", "at_once 1\nafter_reads 1\n"},
			flight_case {"dsa", "at_once 0\nafter_reads 1\n"},
			flight_case {"dsa,latency=1000000", "at_once 0\nafter_reads 1\n"},
			flight_case {"dsa,hang=1", "at_once 0\nafter_reads 0\n"}),
	[](const auto &info) {
		std::string name = info.param.device;
		for (char &ch : name)
			if (ch == ',' || ch == '=')
				ch = '_';
		return name;
	});

struct latency_case {
	const char *name;
	const char *device;
	std::vector<std::string> filter; // harness options leaving tests out
	int tests;                       // how many of them pass
};

void PrintTo(const latency_case &c, std::ostream *os)
{
	*os << c.device;
}

class any_latency : public testing::TestWithParam<latency_case> {};

// The Falcon's copies from unmapped memory each wait out the driver's
// one-second timeout whatever the latency, so its runs leave them out.
const std::vector<std::string> falcon_tests = {"-T", "memcpy_from_unmapped_iova",
					       "-T", "memcpy_to_unmapped_iova",
					       "-T", "mix_and_match",
					       "-T", "send_msi"};

TEST_P(any_latency, dma_engine_check_passes)
{
	const latency_case &c = GetParam();
	std::vector<std::string> args = c.filter;
	args.insert(args.end(), {"-v", "iommufd", bdf});
	run_options opt;
	opt.timeout_s = 120;
	run_result r = run_sim({bdf + "=" + c.device}, "dma_engine_check", args, opt);
	std::string summary = "# Totals: pass:" + std::to_string(c.tests) + " fail:0";
	EXPECT_NE(std::string::npos, r.out.find(summary)) << r.out << r.err;
	EXPECT_EQ(0, r.exit_code) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
	engines, any_latency,
	testing::Values(
		latency_case {.name = "ioat_none", .device = "ioat,latency=0", .tests = 7},
		latency_case {.name = "ioat_2ms", .device = "ioat,latency=2000000", .tests = 7},
		latency_case {.name = "dsa_none", .device = "dsa,latency=0", .tests = 7},
		latency_case {.name = "dsa_2ms", .device = "dsa,latency=2000000", .tests = 7},
		latency_case {.name = "nv_falcon_none",
			      .device = "nv_falcon,latency=0",
			      .filter = falcon_tests,
			      .tests = 3},
		latency_case {.name = "nv_falcon_2ms",
			      .device = "nv_falcon,latency=2000000",
			      .filter = falcon_tests,
			      .tests = 3}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
