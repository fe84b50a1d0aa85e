// The engines take their time: a copy is in flight after the doorbell and
// done once the latency has passed, whether the program looks at the
// device meanwhile or only at memory (the platform's device thread
// finishes it), and never done with the hang knob; the drivers pass
// dma_engine_check at no latency and at a latency far above the default.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

constexpr uint64_t default_latency_ns = 20000;
// Long enough that a look at once can only come before the engine is done.
constexpr uint64_t long_latency_ns = 100 * 1000 * 1000;
// How long memory is polled: a finishing engine ends the polls early; a
// hung one is given many times any latency of the table.
constexpr int poll_finishing_ms = 10000, poll_hung_ms = 300;

struct flight_case {
	std::string device;
	uint64_t latency_ns;
	bool hang;
	bool memory;       // the probe polls only memory, never the device
	const char *child; // the probe's copy runs in a forked child of this kind
};

void PrintTo(const flight_case &c, std::ostream *os)
{
	*os << c.device << (c.memory ? " (memory)" : " (reads)");
}

std::map<std::string, std::string> fields(const std::string &out)
{
	std::map<std::string, std::string> m;
	std::istringstream in(out);
	std::string key, value;
	while (in >> key >> value)
		m[key] = value;
	return m;
}

class in_flight : public testing::TestWithParam<flight_case> {};

TEST_P(in_flight, copy_lands_when_the_engine_is_done)
{
	const flight_case &c = GetParam();
	std::vector<std::string> args = {bdf};
	if (c.memory)
		args.insert(args.end(),
			    {"memory", std::to_string(c.hang ? poll_hung_ms : poll_finishing_ms)});
	if (c.child)
		args.push_back(c.child);
	run_result r = run_sim({bdf + "=" + c.device}, "engine_in_flight", args);
	ASSERT_EQ(0, r.exit_code) << r.err;
	std::map<std::string, std::string> f = fields(r.out);
	const char *later = c.memory ? "after_memory" : "after_reads";
	ASSERT_TRUE(f.count("at_once") && f.count(later) && f.count("doorbell_to_look_ns"))
		<< r.out << r.err;
	uint64_t looked_ns = strtoull(f["doorbell_to_look_ns"].c_str(), nullptr, 10);
	if (!c.latency_ns && !c.hang) {
		EXPECT_EQ("1", f["at_once"]) << "done inside the doorbell";
	} else if (c.hang || looked_ns < c.latency_ns) {
		EXPECT_EQ("0", f["at_once"]) << "looked " << looked_ns << " ns after the doorbell";
	}
	EXPECT_EQ(c.hang ? "0" : "1", f[later]) << r.out << r.err;
}

// A child forked with the device set up has no device thread of its own
// until it asks the platform for something: in real time, after one
// request its copy lands while it polls memory; without one it lands only
// once the child accesses the device. On the platform clock the child's
// own sleeps between its looks run the device's work: it lands either way.
struct fork_case {
	const char *name;
	const char *child;
	bool real_time;
	const char *lands;
};

class forked : public testing::TestWithParam<fork_case> {};

TEST_P(forked, child_gets_a_device_thread_when_it_asks)
{
	const fork_case &c = GetParam();
	for (const char *kind : {"ioat", "igb"}) {
		run_options opt;
		if (c.real_time)
			opt.env = {"VFIO_SIM_REAL_TIME=1"};
		run_result r = run_sim({bdf + "=" + kind + ",latency=1000000"}, "engine_in_flight",
				       {bdf, "memory", std::to_string(poll_hung_ms), c.child}, opt);
		ASSERT_EQ(0, r.exit_code) << kind << ": " << r.err;
		EXPECT_EQ(c.lands, fields(r.out)["after_memory"]) << kind << ": " << r.out << r.err;
	}
}

INSTANTIATE_TEST_SUITE_P(engines, forked,
			 testing::Values(fork_case {"child", "child", true, "1"},
					 fork_case {"quiet_child", "quiet_child", true, "0"},
					 fork_case {"child_platform_clock", "child", false, "1"},
					 fork_case {"quiet_child_platform_clock", "quiet_child",
						    false, "1"}),
			 [](const auto &info) { return std::string(info.param.name); });

std::vector<flight_case> flight_cases()
{
	std::vector<flight_case> cases;
	auto each_latency = [&](const std::string &kind, bool memory) {
		cases.push_back({kind + ",latency=0", 0, false, memory, nullptr});
		cases.push_back({kind, default_latency_ns, false, memory, nullptr});
		cases.push_back({kind + ",latency=1000000", 1000000, false, memory, nullptr});
		// The reads last 20 ms; polls of memory wait as long as it takes.
		if (memory)
			cases.push_back({kind + ",latency=" + std::to_string(long_latency_ns),
					 long_latency_ns, false, memory, nullptr});
	};
	for (bool memory : {false, true}) {
		for (const char *kind : {"ioat", "dsa", "igb", "nv_falcon"})
			each_latency(kind, memory);
		// The Falcon's knob stops every block, the one the probe
		// needs first as well; its hang is the driver tests' to see.
		for (const char *kind : {"ioat", "dsa", "igb"})
			cases.push_back(
				{std::string(kind) + ",hang=1", default_latency_ns, true, memory});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(engines, in_flight, testing::ValuesIn(flight_cases()),
			 [](const auto &info) {
				 std::string name = info.param.device;
				 for (char &ch : name)
					 if (ch == ',' || ch == '=')
						 ch = '_';
				 return name + (info.param.memory ? "_memory" : "_reads");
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
		latency_case {.name = "igb_none", .device = "igb,latency=0", .tests = 7},
		latency_case {.name = "igb_2ms", .device = "igb,latency=2000000", .tests = 7},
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
