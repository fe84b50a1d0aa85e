// The simulated platform end to end: sim_inner's groups of raw-syscall
// tests, each run under vfio-sim with the devices and knobs it needs.
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <testsupport/run.h>

#include "lock/machine_lock.h"

namespace {

struct platform_case {
	const char *name;
	std::vector<std::string> sim_args; // before "--"
	const char *filter;
	std::vector<std::string> env;
	unsigned huge_pages_2m = 0;           // reserved for the run when the pool has none
	std::vector<std::string> before = {}; // a command vfio-sim runs under
};

// A kernel before 6.11 has no PROCMAP_QUERY: the platform reads the
// text of /proc/self/maps and smaps instead, for pinning and page sizes.
const std::vector<std::string> no_procmap_query = {"--fail", "16:1=0xc0686611=25", "--"};

const platform_case cases[] = {
	{"plain_device",
	 {"--device", "0000:00:04.0=plain"},
	 "Sysfs.*:SysfsDevice.*:Modes/Container.*:Iommufd.*:Device.*:Processes.*",
	 {}},
	{"other_address_and_group",
	 {"--device", "0001:3a:00.1=plain,iommu_group=77"},
	 "Sysfs.*:SysfsDevice.*:Iommufd.*",
	 {"SIM_BDF=0001:3a:00.1", "SIM_GROUP=77"}},
	{"sriov",
	 {"--device", "0000:00:04.0=plain,totalvfs=1", "--device", "0000:00:05.0=plain"},
	 "Sriov.*",
	 {}},
	{"threads_four_devices",
	 {"--device", "0000:00:04.0=plain", "--device", "0000:00:05.0=plain", "--device",
	  "0000:00:06.0=plain", "--device", "0000:00:07.0=plain"},
	 "Threads.*",
	 {"SIM_DEVICES=0000:00:04.0 0000:00:05.0 0000:00:06.0 0000:00:07.0"}},
	{"threads_one_device",
	 {"--device", "0000:00:04.0=plain"},
	 "Threads.*",
	 {"SIM_DEVICES=0000:00:04.0"}},
	// On real time: on the platform clock the program's own waits run the
	// devices' work, and there is no device thread.
	{"device_thread", {"--real-time", "--device", "0000:00:04.0=ioat"}, "DeviceThread.*", {}},
	{"knob_viable", {"--device", "0000:00:04.0=plain,viable=0"}, "Knob.ViableOff", {}},
	{"knob_cap_cycle", {"--device", "0000:00:04.0=plain,cap_cycle=1"}, "Knob.CapCycle", {}},
	{"knob_overlap",
	 {"--device", "0000:00:04.0=plain,report_ranges=overlap"},
	 "Knob.ReportRangesOverlap",
	 {}},
	{"knob_touch",
	 {"--device", "0000:00:04.0=plain,report_ranges=touch"},
	 "Knob.ReportRangesTouch",
	 {}},
	{"knob_config_mmap",
	 {"--device", "0000:00:04.0=plain,config_mmap=1"},
	 "Knob.ConfigMmap",
	 {}},
	{"knob_no_vfio_dev", {"--device", "0000:00:04.0=plain,vfio_dev=0"}, "Knob.NoVfioDev", {}},
	{"knob_reset_eagain",
	 {"--device", "0000:00:04.0=plain,reset_eagain=3"},
	 "Knob.ResetEagain",
	 {}},
	{"knob_small_bars",
	 {"--device", "0000:00:04.0=plain,bar0=4K:mem32,bar2=0,bar4=256:io,msi=0,msix=0,reset=0"},
	 "Knob.SmallBarsNoMsiNoReset:Knob.SmallBarsIoResourceFile",
	 {}},
	{"kernel_newest", {"--device", "0000:00:04.0=plain"}, "Kernel.*", {}},
	{"kernel_6_12",
	 {"--kernel", "6.12.57+deb13-amd64", "--device", "0000:00:04.0=plain"},
	 "Kernel.*",
	 {}},
	{"kernel_6_1", {"--kernel", "6.1", "--device", "0000:00:04.0=plain"}, "Kernel.*", {}},
	{"intel_debugfs",
	 {"--intel-iommu-debugfs", "--device", "0000:00:04.0=plain"},
	 "Debugfs.*",
	 {},
	 2},
	{"maps_text_pinning",
	 {"--device", "0000:00:04.0=plain"},
	 "Modes/Container.*:Iommufd.*",
	 {},
	 0,
	 no_procmap_query},
	{"maps_text_debugfs",
	 {"--intel-iommu-debugfs", "--device", "0000:00:04.0=plain"},
	 "Debugfs.*",
	 {},
	 2,
	 no_procmap_query},
};

// Huge pages for a case that maps them, given back afterwards.
class pool_guard {
	static constexpr const char *nr = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
	// Pages not in use, as against nr, which is the pool's whole size.
	static constexpr const char *free_pages =
		"/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages";
	// The pool size to put back; -1 means the pool was not touched.
	long old_ = -1;

	// Gives -1 for a file that is missing or holds no number, which the constructor takes as a
	// reason to do nothing.
	static long read_long(const char *path)
	{
		FILE *f = fopen(path, "r");
		long v = -1;
		if (f) {
			if (fscanf(f, "%ld", &v) != 1)
				v = -1;
			fclose(f);
		}
		return v;
	}
	// A file that cannot be opened, as without root, is passed over silently and the run goes on
	// with the pool as it is.
	static void write_long(const char *path, long v)
	{
		if (FILE *f = fopen(path, "w")) {
			fprintf(f, "%ld\n", v);
			fclose(f);
		}
	}

public:
	explicit pool_guard(unsigned want)
	{
		if (!want)
			return;
		// The pool is the whole machine's: changed and put back only
		// under the machine-wide lock, kept to the end of the process.
		static machine_lock lock = MACHINE_LOCK_INIT;
		machine_lock_take(&lock, machine_lock_wait_s(), false, nullptr, nullptr);
		if (read_long(free_pages) != 0)
			return;
		old_ = read_long(nr);
		if (old_ >= 0)
			write_long(nr, old_ + want);
	}
	~pool_guard()
	{
		if (old_ >= 0)
			write_long(nr, old_);
	}
};

// gtest finds this by the argument's namespace and prints the name instead of the raw bytes.
void PrintTo(const platform_case &c, std::ostream *os)
{
	*os << c.name;
}

class Platform : public testing::TestWithParam<platform_case> {};

TEST_P(Platform, InnerTestsPass)
{
	const platform_case &c = GetParam();
	std::vector<std::string> argv;
	if (!c.before.empty())
		argv.push_back(plex_bin("syscall-fault"));
	argv.insert(argv.end(), c.before.begin(), c.before.end());
	argv.push_back(plex_bin("vfio-sim"));
	argv.insert(argv.end(), c.sim_args.begin(), c.sim_args.end());
	argv.insert(argv.end(), {"--", SIM_INNER, std::string("--gtest_filter=") + c.filter});
	run_options opt;
	opt.env = c.env;
	opt.timeout_s = 60;
	pool_guard pool(c.huge_pages_2m);
	run_result r = run_program(argv, opt);
	EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	EXPECT_EQ(std::string::npos, r.out.find("[  FAILED  ]")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ]")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Sim, Platform, testing::ValuesIn(cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
