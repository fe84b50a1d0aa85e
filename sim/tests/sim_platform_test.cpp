// The simulated platform end to end: sim_inner's groups of raw-syscall
// tests, each run under vfio-sim with the devices and knobs it needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <testsupport/run.h>

namespace {

struct platform_case {
	const char *name;
	std::vector<std::string> sim_args;  // before "--"
	const char *filter;
	std::vector<std::string> env;
};

const platform_case cases[] = {
	{ "plain_device", { "--device", "0000:00:04.0=plain" },
	  "Sysfs.*:Modes/Container.*:Iommufd.*:Device.*:Processes.*", {} },
};

class Platform : public testing::TestWithParam<platform_case> {};

TEST_P(Platform, InnerTestsPass)
{
	const platform_case &c = GetParam();
	std::vector<std::string> argv = { plex_bin("vfio-sim") };
	argv.insert(argv.end(), c.sim_args.begin(), c.sim_args.end());
	argv.insert(argv.end(), { "--", SIM_INNER, std::string("--gtest_filter=") + c.filter });
	run_options opt;
	opt.env = c.env;
	opt.timeout_s = 60;
	run_result r = run_program(argv, opt);
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_EQ(std::string::npos, r.out.find("[  FAILED  ]")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ]")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Sim, Platform, testing::ValuesIn(cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
