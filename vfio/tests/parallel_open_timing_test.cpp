// parallel_open_timing against the simulated platform.
#include <errno.h>
#include <stdio.h>

#include <regex>

#include <gtest/gtest.h>

#include "expect.h"
#include "report.h"
#include "sim.h"

namespace {

// The results come out in this order. The failure test below counts on native iommufd being last,
// since that mode reports a different check from the four before it.
const char *const modes[] = {"vfio_type1_iommu", "vfio_type1v2_iommu", "iommufd_compat_type1",
			     "iommufd_compat_type1v2", "iommufd"};

// match_lines takes {time} for a measured value. The order matters to times_of, which stores the
// values by position.
const std::vector<std::string> timing_lines = {
	"Wall time: {time}s",
	"Min init time (per device): {time}s",
	"Max init time (per device): {time}s",
	"Avg init time (per device): {time}s",
};

// The lines the program prints ahead of its results: the device count, then each address indented
// by four spaces. The word "devices" stays plural for a single one.
std::vector<std::string> prologue(const std::vector<std::string> &bdfs)
{
	std::vector<std::string> lines = {"Testing parallel initialization of " +
					  std::to_string(bdfs.size()) + " devices:"};
	for (const auto &b : bdfs)
		lines.push_back("    " + b);
	return lines;
}

// Expects a pass with the four timing lines in every mode. The failure test starts from this list
// and changes the entries.
std::vector<expected_test> all_ok()
{
	std::vector<expected_test> tests;
	for (const char *m : modes)
		tests.push_back({std::string("parallel_open_timing.") + m + ".init",
				 expected_test::ok, "", timing_lines});
	return tests;
}

// The four times of every test, in nanoseconds: wall, min, max, avg.
std::vector<std::array<long, 4>> times_of(const std::string &out)
{
	// Exactly nine decimals are required, so the third group is already a count of nanoseconds.
	static const std::regex line(R"(^(Wall|Min|Max|Avg)[^:]*: ([0-9]+)\.([0-9]{9})s$)");
	std::vector<std::array<long, 4>> all;
	std::istringstream in(out);
	std::string text;
	int k = 0;
	while (std::getline(in, text)) {
		std::smatch m;
		if (!std::regex_match(text, m, line))
			continue;
		// k is the column within the current test's row, so a new row starts whenever it has
		// wrapped to 0. The label is not stored, only its position counts.
		if (k == 0)
			all.push_back({});
		// "1.000000250s" gives 1 * 1000000000 + 250 = 1000000250. std::stol reads base ten here,
		// so leading zeros do no harm.
		all.back()[k] = std::stol(m[2]) * 1000000000L + std::stol(m[3]);
		k = (k + 1) % 4;
	}
	return all;
}

TEST(parallel_open_timing, one_device_in_every_mode)
{
	run_result r = run_sim({"0000:00:04.0=plain"}, "parallel_open_timing", {"0000:00:04.0"});
	EXPECT_EQ("", match_lines(r.out, harness_stream(prologue({"0000:00:04.0"}), all_ok(), 5)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);

	// One device: wall, minimum, maximum and average are its one time.
	auto times = times_of(r.out);
	// Without the right number of rows the loop below could pass by checking nothing.
	ASSERT_EQ(5u, times.size());
	for (const auto &t : times) {
		EXPECT_EQ(t[0], t[1]);
		EXPECT_EQ(t[0], t[2]);
		EXPECT_EQ(t[0], t[3]);
		EXPECT_GT(t[0], 0);
	}
}

const std::vector<std::string> four = {"0000:00:04.0", "0000:00:05.0", "0000:00:06.0",
				       "0000:00:07.0"};

// extra is appended as it stands, so it has to bring its own leading comma.
std::vector<std::string> plain(const std::vector<std::string> &bdfs, const std::string &extra = "")
{
	std::vector<std::string> devices;
	for (const auto &b : bdfs)
		devices.push_back(b + "=plain" + extra);
	return devices;
}

TEST(parallel_open_timing, four_devices_at_once_in_every_mode)
{
	run_result r = run_sim(plain(four), "parallel_open_timing", four);
	EXPECT_EQ("", match_lines(r.out, harness_stream(prologue(four), all_ok(), 5)));
	EXPECT_EQ("", r.err);
	EXPECT_EQ(0, r.exit_code);

	auto times = times_of(r.out);
	ASSERT_EQ(5u, times.size());
	for (const auto &t : times) {
		EXPECT_LE(t[1], t[3]); // min <= avg
		EXPECT_LE(t[3], t[2]); // avg <= max
		EXPECT_LE(t[2], t[0]); // max <= wall
	}
}

TEST(parallel_open_timing, device_that_cannot_be_opened_fails_its_modes)
{
	// A group that is not viable stops the four container modes at the
	// group's status and native iommufd at the bind.
	run_result r = run_sim({"0000:00:04.0=plain,viable=0"}, "parallel_open_timing",
			       {"0000:00:04.0"});

	std::vector<expected_test> tests = all_ok();
	// A mode that fails while opening the device never gets to its timing lines, so the expected
	// body is emptied too.
	for (int i = 0; i < 5; i++) {
		tests[i].result = expected_test::fail;
		tests[i].body = {};
	}
	EXPECT_EQ("", match_lines(r.out, harness_stream(prologue({"0000:00:04.0"}), tests, 5)));
	int line = source_line("vfio/lib/vfio_pci_device.cpp",
			       "VFIO_CHECK_TRUE(group_status.flags & VFIO_GROUP_FLAGS_VIABLE);");
	// The status query itself succeeds, hence errno 0. The report shows the flag macro expanded to
	// (1 << 0), while source_line looks for the text as written in the source.
	std::string one = check_report("vfio_pci_device.cpp", line,
				       "false != (group_status.flags & (1 << 0))", "0 != 0", 0) +
			  "# init: Test failed\n";
	line = source_line("vfio/lib/vfio_pci_device.cpp",
			   "\"Failed VFIO_DEVICE_BIND_IOMMUFD ioctl\\n\"");
	// 0xfffffffffffffff0 is -16 in 64 bits, which is -EBUSY: the bind helper returns the negated
	// errno.
	std::string bind = check_report("vfio_pci_device.cpp", line, "ret == 0",
					"0xfffffffffffffff0 == 0", EBUSY,
					"Failed VFIO_DEVICE_BIND_IOMMUFD ioctl\n") +
			   "# init: Test failed\n";
	EXPECT_EQ(one + one + one + one + bind, r.err);
	EXPECT_EQ(1, r.exit_code);
}

} // namespace
