// dma_engine_check against the four simulated DMA devices, in every IOMMU
// mode, and against devices that copy wrongly or that no driver takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect.h"
#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

const std::vector<std::string> variants = {
	"vfio_type1_iommu", "vfio_type1v2_iommu", "iommufd_compat_type1", "iommufd_compat_type1v2",
	"iommufd",
};

struct engine {
	const char *kind;
	const char *storm; // what memcpy_storm announces
	bool has_msi;
};

// The storms follow from each model's limits: 2^12-byte I/OAT transfers
// 65535 times, 32 DSA batches of 1024 copies of 2^13 bytes, 4095 igb
// frames of 1024 bytes, one Falcon copy of 256 bytes.
const engine engines[] = {
	{"ioat", "Kicking off 65535 memcpys of size 0x1000", true},
	{"dsa", "Kicking off 32768 memcpys of size 0x2000", true},
	{"igb", "Kicking off 4095 memcpys of size 0x400", true},
	{"nv_falcon", "Kicking off 1 memcpys of size 0x100", false},
};

void PrintTo(const engine &e, std::ostream *os)
{
	*os << e.kind;
}

std::vector<expected_test> expected_tests(const engine &e, const std::vector<std::string> &modes)
{
	std::vector<expected_test> tests;
	for (const std::string &mode : modes) {
		std::string prefix = "dma_engine_check." + mode + ".";
		tests.push_back({prefix + "init_remove"});
		tests.push_back({prefix + "memcpy_success"});
		tests.push_back({prefix + "memcpy_from_unmapped_iova"});
		tests.push_back({prefix + "memcpy_to_unmapped_iova"});
		if (e.has_msi)
			tests.push_back({prefix + "send_msi"});
		else
			tests.push_back({prefix + "send_msi", expected_test::skip,
					 "Driver does not support send_msi"});
		tests.push_back({prefix + "mix_and_match"});
		tests.push_back({prefix + "memcpy_storm", expected_test::ok, "", {e.storm}});
	}
	return tests;
}

std::string device_of(const engine &e)
{
	return bdf + "=" + e.kind;
}

class each_mode : public testing::TestWithParam<std::tuple<engine, std::string>> {};

TEST_P(each_mode, all_seven_tests_pass)
{
	const auto &[e, mode] = GetParam();
	run_options opt;
	opt.timeout_s = 120;
	run_result r = run_sim({device_of(e)}, "dma_engine_check", {"-v", mode, bdf}, opt);

	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected_tests(e, {mode}), 1)));
	EXPECT_EQ(0, r.exit_code) << r.err;
}

// The igb and Falcon runs are dominated by fixed waits (link set-up, DMA
// timeouts), so each mode is a test of its own and they run side by side.
INSTANTIATE_TEST_SUITE_P(dma_engine_check, each_mode,
			 testing::Combine(testing::Values(engines[2], engines[3]),
					  testing::ValuesIn(variants)),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param).kind) + "_" +
					std::get<1>(info.param);
			 });

// The copy engines run all 35 tests in one go.
class whole_run : public testing::TestWithParam<engine> {};

TEST_P(whole_run, thirty_five_tests_pass)
{
	const engine &e = GetParam();
	run_result r = run_sim({device_of(e)}, "dma_engine_check", {bdf});

	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected_tests(e, variants), 5)));
	EXPECT_EQ(0, r.exit_code) << r.err;
}

INSTANTIATE_TEST_SUITE_P(dma_engine_check, whole_run, testing::Values(engines[0], engines[1]),
			 [](const auto &info) { return std::string(info.param.kind); });

// Devices that take the driver's commands but never move the bytes: the
// copy is reported failed with the check's own texts.
struct broken_case {
	const char *device;
	const char *observed; // the driver's result as the check shows it
};

void PrintTo(const broken_case &c, std::ostream *os)
{
	*os << c.device;
}

class broken_engine : public testing::TestWithParam<broken_case> {};

TEST_P(broken_engine, memcpy_success_fails)
{
	const broken_case &c = GetParam();
	run_options opt;
	opt.timeout_s = 120;
	run_result r = run_sim({bdf + "=" + c.device}, "dma_engine_check",
			       {"-r", "dma_engine_check.iommufd.memcpy_success", bdf}, opt);

	EXPECT_NE(std::string::npos,
		  r.out.find("not ok 1 dma_engine_check.iommufd.memcpy_success\n"))
		<< r.out;
	std::string expected =
		std::string(":memcpy_success:Expected 0 (0) == vfio_pci_driver_memcpy("
			    "self->device, self->src_iova, self->dst_iova, self->size) (") +
		c.observed + ")\n";
	EXPECT_NE(std::string::npos, r.err.find(expected)) << r.err;
	EXPECT_EQ(1, r.exit_code);
}

INSTANTIATE_TEST_SUITE_P(dma_engine_check, broken_engine,
			 testing::Values(broken_case {"nv_falcon,dma=hang", "-110"},
					 broken_case {"igb,link=down", "-110"}),
			 [](const auto &info) {
				 std::string device = info.param.device;
				 return device.substr(0, device.find(','));
			 });

// A device that no driver accepts ends the program before any TAP output.
struct refused_case {
	const char *name;
	const char *device;
	const char *probe_line; // what the refusing driver said, if anything
};

void PrintTo(const refused_case &c, std::ostream *os)
{
	*os << c.device;
}

class refused_device : public testing::TestWithParam<refused_case> {};

TEST_P(refused_device, exits_4_without_tap)
{
	const refused_case &c = GetParam();
	run_result r = run_sim({bdf + "=" + c.device}, "dma_engine_check", {bdf});

	EXPECT_EQ("", r.out);
	EXPECT_EQ(std::string(c.probe_line) + "No driver found for device " + bdf + "\n", r.err);
	EXPECT_EQ(4, r.exit_code);
}

INSTANTIATE_TEST_SUITE_P(
	dma_engine_check, refused_device,
	testing::Values(
		refused_case {"plain", "plain", ""},
		refused_case {"ioat_version_0x31", "ioat,version=0x31",
			      "0000:00:04.0: ioat: Unsupported version: 0x31\n"},
		refused_case {"dsa_interrupt_handles", "dsa,int_handles=1",
			      "0000:00:04.0: Device requires requesting interrupt handles\n"},
		refused_case {
			"gpu_architecture_21", "nv_falcon,pmc_boot_0=0x150000a1",
			"0000:00:04.0: Unsupported GPU architecture for PMC_BOOT_0: 0x150000a1\n"},
		refused_case {"gpu_not_display", "nv_falcon,class=0x068000", ""},
		// Without its portal a DSA cannot be driven, and its registers
		// are left alone.
		refused_case {"dsa_without_portal", "dsa,bar2=0", ""}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
