// The four DMA drivers, each against a simulated device set up for the
// case at hand. dma_engine_scenario drives the driver and prints what it
// saw; the devices' trace lines show what reached the hardware.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";
const std::string sim_prefix = "vfio-sim: " + bdf + ": ";

struct scenario_run {
	run_result r;
	std::map<std::string, std::string> values; // "key value" lines of stdout
	std::vector<std::string> device;           // the device's own lines, prefix removed

	const std::string &operator[](const std::string &key) { return values[key]; }
	bool device_said(const std::string &line) const
	{
		return std::find(device.begin(), device.end(), line) != device.end();
	}
};

scenario_run scenario(const std::string &device, const std::vector<std::string> &args,
		      const run_options &opt = {})
{
	std::vector<std::string> argv = {bdf};
	argv.insert(argv.end(), args.begin(), args.end());
	scenario_run s {run_sim({bdf + "=" + device}, "dma_engine_scenario", argv, opt), {}, {}};

	std::istringstream out(s.r.out), err(s.r.err);
	for (std::string line; std::getline(out, line);) {
		size_t space = line.find(' ');
		if (space != std::string::npos)
			s.values[line.substr(0, space)] = line.substr(space + 1);
	}
	for (std::string line; std::getline(err, line);)
		if (line.rfind(sim_prefix, 0) == 0)
			s.device.push_back(line.substr(sim_prefix.size()));
	return s;
}

// The device lines that start with `start`.
std::vector<std::string> device_lines(const scenario_run &s, const std::string &start)
{
	std::vector<std::string> lines;
	for (const std::string &line : s.device)
		if (line.rfind(start, 0) == 0)
			lines.push_back(line);
	return lines;
}

// Whether lines holds wanted in this order, other lines between them.
bool in_order(const std::vector<std::string> &lines, const std::vector<std::string> &wanted)
{
	size_t next = 0;
	for (const std::string &line : lines)
		if (next < wanted.size() && line == wanted[next])
			next++;
	return next == wanted.size();
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// A library check that ended the process, with its expression, observed
// values and message.
void expect_check_failed(const scenario_run &s, const std::string &expression,
			 const std::string &observed, const std::string &message)
{
	EXPECT_EQ(1, s.r.exit_code);
	EXPECT_TRUE(contains(s.r.err,
			     "  Expression: " + expression + "\n  Observed: " + observed + "\n"))
		<< s.r.err;
	EXPECT_TRUE(contains(s.r.err, "  " + message + "\n")) << s.r.err;
}

// An engine that takes the work and never finishes it: the wait gives up
// after its bound, says so, and the device works again afterwards.
struct hang_case {
	const char *name;
	const char *device;
	const char *line; // what the driver says when it gives up
	std::vector<std::string> args = {"copy", "64"};
};

void PrintTo(const hang_case &c, std::ostream *os)
{
	*os << c.device;
}

class engine_hang : public testing::TestWithParam<hang_case> {};

TEST_P(engine_hang, wait_gives_up_within_its_bound)
{
	const hang_case &c = GetParam();

	scenario_run s = scenario(c.device, c.args);
	EXPECT_EQ("-110", s["result"]) << s.r.err;
	EXPECT_TRUE(std::regex_search(s.r.err, std::regex(bdf + ": " + c.line))) << s.r.err;
	EXPECT_EQ(0, s.r.exit_code) << s.r.err;

	// The same copy on an engine that finishes it.
	std::string working = std::string(c.device).substr(0, std::string(c.device).find(','));
	scenario_run w = scenario(working, c.args);
	EXPECT_EQ("0", w["result"]) << w.r.err;
}

INSTANTIATE_TEST_SUITE_P(
	engines, engine_hang,
	testing::Values(
		hang_case {
			"ioat", "ioat,hang=1",
			"ioat: Timeout waiting for completion: channel state 0 after [0-9]+ ms\n"},
		hang_case {"dsa", "dsa,hang=1", "dsa: Timeout waiting for a completion record\n"},
		// Two batches and a copy left over, none of them answered.
		hang_case {"dsa_storm",
			   "dsa,hang=1,batch_shift=1",
			   "dsa: Timeout waiting for a completion record\n",
			   {"storm", "5", "64"}}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- ioat -----------------------------------------------------------------

struct ioat_version_case {
	const char *version;
	const char *probe;
	bool refused_line;
};

void PrintTo(const ioat_version_case &c, std::ostream *os)
{
	*os << c.version;
}

class ioat_version : public testing::TestWithParam<ioat_version_case> {};

TEST_P(ioat_version, probe_accepts_only_3_2_and_3_3)
{
	const auto &c = GetParam();
	scenario_run s = scenario(std::string("ioat,version=") + c.version, {"probe"});

	EXPECT_EQ(c.probe, s["probe_ioat"]);
	EXPECT_EQ(c.refused_line,
		  contains(s.r.err, bdf + ": ioat: Unsupported version: " + c.version + "\n"))
		<< s.r.err;
	EXPECT_EQ(0, s.r.exit_code);
}

INSTANTIATE_TEST_SUITE_P(ioat, ioat_version,
			 testing::Values(ioat_version_case {"0x31", "-22", true},
					 ioat_version_case {"0x32", "0", false},
					 ioat_version_case {"0x33", "0", false},
					 ioat_version_case {"0x34", "-22", true}),
			 [](const auto &info) { return std::string(info.param.version); });

TEST(ioat, limits_follow_the_transfer_capacity)
{
	scenario_run s = scenario("ioat,xfercap=5", {"init"});
	EXPECT_EQ("ioat", s["driver"]);
	EXPECT_EQ("32", s["max_memcpy_size"]);
	EXPECT_EQ("65535", s["max_memcpy_count"]);
	EXPECT_EQ("0", s["msi"]);
}

TEST(ioat, unmapped_source_reports_errors_and_the_channel_still_works)
{
	scenario_run s = scenario("ioat", {"unmapped_src_then_msi", "64"});

	EXPECT_EQ("-1", s["unmapped_result"]);
	// The source address error bit.
	std::regex report(
		bdf + ": Error detected during memcpy operation!\n"
		      "  CHANERR: 0x1\n  CHANERR_INT: 0x[0-9a-f]+\n  DMAUNCERRSTS: 0x[0-9a-f]+\n");
	EXPECT_TRUE(std::regex_search(s.r.err, report)) << s.r.err;
	EXPECT_EQ("8", s["msi_read"]);
	EXPECT_EQ("1", s["msi_value"]);
	EXPECT_EQ(0, s.r.exit_code) << s.r.err;
}

// The "key value" lines of dma_engine_registers for a scenario.
std::map<std::string, std::string> registers_say(const std::string &device, const std::string &what)
{
	run_result r = run_sim({bdf + "=" + device}, "dma_engine_registers", {bdf, what});
	std::map<std::string, std::string> values;
	std::istringstream out(r.out);
	for (std::string line; std::getline(out, line);) {
		size_t space = line.find(' ');
		if (space != std::string::npos)
			values[line.substr(0, space)] = line.substr(space + 1);
	}
	return values;
}

// The dump shows what configuration space holds, as read around the
// driver; the reset after it clears those registers, so that the second
// error's dump shows the second error alone.
TEST(ioat, error_dump_shows_the_errors_mirrored_in_config_space)
{
	std::map<std::string, std::string> device = registers_say("ioat",
								  "ioat.errors_in_config_space");
	ASSERT_EQ("0x1", device["chanerr"]);
	if (device["chanerr_int"] == "0x0")
		GTEST_SKIP()
			<< "the simulated I/OAT does not mirror CHANERR into configuration space "
			   "(CHANERR_INT reads 0 after a source address error)";
	EXPECT_EQ("0x1", device["chanerr_int"]);
	EXPECT_EQ("0x0", device["chanerr_int_after_clear"]);
	EXPECT_EQ("0x0", device["dmauncerrsts_after_clear"]);

	scenario_run s = scenario("ioat", {"unmapped_src_then_unmapped_dst", "64"});
	EXPECT_EQ("-1", s["unmapped_src_result"]);
	EXPECT_EQ("-1", s["unmapped_dst_result"]);
	std::string report = bdf + ": Error detected during memcpy operation!\n";
	EXPECT_TRUE(
		contains(s.r.err, report + "  CHANERR: 0x1\n  CHANERR_INT: 0x1\n  DMAUNCERRSTS: " +
					  device["dmauncerrsts"] + "\n"))
		<< s.r.err;
	// Had the reset left the first error in configuration space, this
	// would read 0x3.
	EXPECT_TRUE(contains(s.r.err, report + "  CHANERR: 0x2\n  CHANERR_INT: 0x2\n")) << s.r.err;
	EXPECT_EQ(0, s.r.exit_code) << s.r.err;
}

TEST(ioat, scratch_of_79_bytes_fails_before_any_register_write)
{
	scenario_run s = scenario("ioat,trace=1", {"init", "79"});
	expect_check_failed(s, "device->driver.region.size >= sizeof(*ioat)", "0x4f >= 0x50", "");
	EXPECT_EQ(std::vector<std::string> {}, device_lines(s, "ioat: "));

	// One byte more, and the driver goes on to program the device.
	scenario_run enough = scenario("ioat,trace=1", {"init", "80"});
	EXPECT_EQ(0, enough.r.exit_code) << enough.r.err;
	EXPECT_TRUE(enough.device_said("ioat: config write 0x4/2 = 0x406"));
	EXPECT_TRUE(enough.device_said("ioat: write bar0+0x84/1 = 0x20"));
}

TEST(ioat, storm_runs_the_descriptor_65535_times)
{
	scenario_run s = scenario("ioat,trace=1", {"storm", "65535", "4096"});
	EXPECT_EQ("0", s["result"]);
	EXPECT_EQ("1", s["equal"]);
	EXPECT_TRUE(s.device_said("ioat: ran 65535 descriptors")) << s.r.err;
}

// ---- dsa ------------------------------------------------------------------

struct dsa_submission_case {
	const char *name;
	const char *device;
	const char *count;
	std::vector<std::string> descriptors; // what reached the portal
};

// Every batch asks for a completion record of its own (flags 0xc).
std::vector<std::string> batches(unsigned n, unsigned size)
{
	return std::vector<std::string>(n, "dsa: batch of " + std::to_string(size) +
						   " descriptors, flags 0xc");
}

const std::string plain_copy = "dsa: op 3 of 64 bytes, flags 0xc";

void PrintTo(const dsa_submission_case &c, std::ostream *os)
{
	*os << c.name;
}

class dsa_submission : public testing::TestWithParam<dsa_submission_case> {};

TEST_P(dsa_submission, copies_are_split_into_batches)
{
	const auto &c = GetParam();
	scenario_run s = scenario(c.device, {"storm", c.count, "64"});

	std::vector<std::string> seen = device_lines(s, "dsa: op ");
	std::vector<std::string> batch_lines = device_lines(s, "dsa: batch ");
	seen.insert(seen.end(), batch_lines.begin(), batch_lines.end());
	EXPECT_EQ(c.descriptors, seen);
	EXPECT_EQ("0", s["result"]);
	EXPECT_EQ("1", s["equal"]);
}

INSTANTIATE_TEST_SUITE_P(
	dsa, dsa_submission,
	testing::Values(
		dsa_submission_case {
			"one", "dsa,trace=1", "1", {"dsa: op 3 of 64 bytes, flags 0xc"}},
		dsa_submission_case {
			"two", "dsa,trace=1", "2", {"dsa: batch of 2 descriptors, flags 0xc"}},
		dsa_submission_case {"1025",
				     "dsa,trace=1",
				     "1025",
				     {"dsa: batch of 1023 descriptors, flags 0xc",
				      "dsa: batch of 2 descriptors, flags 0xc"}},
		dsa_submission_case {"2048", "dsa,trace=1", "2048", batches(2, 1024)},
		dsa_submission_case {"32768", "dsa,trace=1", "32768", batches(32, 1024)},
		// Smaller batches follow the same rule.
		dsa_submission_case {"9_in_batches_of_8",
				     "dsa,trace=1,batch_shift=3",
				     "9",
				     {"dsa: batch of 7 descriptors, flags 0xc",
				      "dsa: batch of 2 descriptors, flags 0xc"}},
		// Batches of two cannot spare a copy: the one left over goes as
		// a plain descriptor, never as a batch of one (which the device
		// refuses).
		dsa_submission_case {"3_in_batches_of_2",
				     "dsa,trace=1,batch_shift=1",
				     "3",
				     {plain_copy, "dsa: batch of 2 descriptors, flags 0xc"}},
		dsa_submission_case {"5_in_batches_of_2",
				     "dsa,trace=1,batch_shift=1",
				     "5",
				     {plain_copy, "dsa: batch of 2 descriptors, flags 0xc",
				      "dsa: batch of 2 descriptors, flags 0xc"}},
		dsa_submission_case {"64_in_batches_of_2", "dsa,trace=1,batch_shift=1", "64",
				     batches(32, 2)},
		dsa_submission_case {"63_in_batches_of_2", "dsa,trace=1,batch_shift=1", "63",
				     [] {
					     std::vector<std::string> lines = batches(31, 2);
					     lines.insert(lines.begin(), plain_copy);
					     return lines;
				     }()},
		// No batch can hold two: every copy is a plain descriptor.
		dsa_submission_case {"3_without_batches",
				     "dsa,trace=1,batch_shift=0",
				     "3",
				     {plain_copy, plain_copy, plain_copy}}),
	[](const auto &info) { return std::string(info.param.name); });

// The device fails the first batch (its descriptor list runs into a page
// the IOMMU does not map) and runs the second: the storm has failed, and
// the second batch's success must not hide the first one's error.
TEST(dsa, error_in_an_earlier_batch_is_reported)
{
	// 1026 copies: a batch of 1024, whose list crosses the hole at
	// 0x8000 (list entries 480 to 543), then a batch of 2 that does not.
	scenario_run holed = scenario("dsa", {"storm_with_hole", "1026", "64", "0x8000", "0x1000"});
	EXPECT_EQ("-1", holed["result"]) << holed.r.err;
	EXPECT_TRUE(contains(holed.r.err, bdf + ": Error detected during memcpy operation: 0x6\n"))
		<< holed.r.err;
	EXPECT_EQ(0, holed.r.exit_code) << holed.r.err;

	// The hole where no batch reads (past the last completion record)
	// leaves the storm whole.
	scenario_run clear = scenario("dsa",
				      {"storm_with_hole", "1026", "64", "0x20000", "0x1000"});
	EXPECT_EQ("0", clear["result"]) << clear.r.err;
	EXPECT_EQ("1", clear["equal"]);
}

TEST(dsa, limits_follow_the_capabilities)
{
	scenario_run s = scenario("dsa,xfer_shift=20,batch_shift=5", {"init"});
	EXPECT_EQ("1048576", s["max_memcpy_size"]);
	EXPECT_EQ("1024", s["max_memcpy_count"]); // 32 batches of 32
	EXPECT_EQ("1", s["msi"]);
}

// A version 1.0 device has no per-queue operation configuration (its
// OPCFG words are reserved and take no bits); a device that has it gets
// the batches and moves the driver submits allowed.
TEST(dsa, operations_allowed_where_the_queue_has_a_say)
{
	for (const char *device : {"dsa", "dsa,op_config=1"}) {
		scenario_run s = scenario(device, {"storm", "1026", "64"});
		EXPECT_EQ("0", s["result"]) << device << ": " << s.r.err;
		EXPECT_EQ("1", s["equal"]) << device;
		EXPECT_FALSE(contains(s.r.err, "ignored")) << device << ": " << s.r.err;
	}
}

TEST(dsa, device_requiring_interrupt_handles_is_refused)
{
	scenario_run s = scenario("dsa,int_handles=1", {"probe"});
	EXPECT_EQ("-22", s["probe_dsa"]);
	EXPECT_EQ("none", s["chosen"]);
	EXPECT_TRUE(contains(s.r.err, bdf + ": Device requires requesting interrupt handles\n"));

	scenario_run plain = scenario("dsa", {"probe"});
	EXPECT_EQ("0", plain["probe_dsa"]);
	EXPECT_EQ("dsa", plain["chosen"]);
}

TEST(dsa, software_error_is_dumped_field_by_field)
{
	scenario_run s = scenario("dsa,swerr=0x11", {"copy", "64"});

	// Invalid flags (0x11) on the privileged memory move in work queue 0,
	// whose flags (0xc) the register keeps.
	const char *fields[][2] = {
		{"valid", "0x1"},         {"overflow", "0x0"},   {"desc_valid", "0x1"},
		{"wq_idx_valid", "0x1"},  {"batch", "0x0"},      {"fault_rw", "0x0"},
		{"priv", "0x1"},          {"error", "0x11"},     {"wq_idx", "0x0"},
		{"operation", "0x3"},     {"pasid", "0x0"},      {"batch_idx", "0x0"},
		{"invalid_flags", "0xc"}, {"fault_addr", "0x0"},
	};
	std::string dump = bdf +
			   ": SWERR: 0x000000030000114d 0x0000000c00000000 0x0000000000000000 "
			   "0x0000000000000000\n";
	for (const auto &f : fields)
		dump += bdf + ":   " + f[0] + ": " + f[1] + "\n";
	dump += "dsa.cpp:";
	EXPECT_TRUE(contains(s.r.err, dump)) << s.r.err;
	EXPECT_TRUE(contains(s.r.err, ": FAIL\n\n  Software Error Detected!\n")) << s.r.err;
	EXPECT_EQ(1, s.r.exit_code);
	EXPECT_EQ("", s["result"]);
}

TEST(dsa, unmapped_source_fails_in_the_record_and_the_next_copy_works)
{
	scenario_run s = scenario("dsa", {"unmapped_src_then_copy", "64"});
	EXPECT_EQ("-1", s["unmapped_result"]);
	EXPECT_TRUE(contains(s.r.err, bdf + ": Error detected during memcpy operation: 0x3\n"));
	EXPECT_EQ("0", s["result"]);
	EXPECT_EQ("1", s["equal"]);
}

TEST(dsa, command_error_ends_the_process)
{
	// A work queue of size 0 cannot be enabled.
	scenario_run s = scenario("dsa,wq_size=0", {"init"});
	expect_check_failed(s, "err == 0", "0x22 == 0", "Error issuing command 0x6: 0x22");
}

// ---- igb ------------------------------------------------------------------

TEST(igb, frames_shorter_than_60_bytes_are_refused)
{
	scenario_run short_frame = scenario("igb", {"copy", "59"});
	expect_check_failed(short_frame, "size >= 60", "0x3b >= 0x3c",
			    "IGB driver requires memcpy size to be at least 60 bytes (Ethernet "
			    "minimum payload size)");

	scenario_run minimum = scenario("igb", {"copy", "60"});
	EXPECT_EQ("0", minimum["result"]);
	EXPECT_EQ("1", minimum["equal"]);
	EXPECT_EQ("1", minimum["untouched"]);
}

TEST(igb, ring_takes_4095_frames_at_once)
{
	scenario_run s = scenario("igb,trace=1", {"storm", "4095", "1024"});
	EXPECT_EQ("0", s["result"]);
	EXPECT_EQ("1", s["equal"]);
	EXPECT_TRUE(s.device_said("igb: transmit tail 4095: 4095 frames sent, 4095 received"))
		<< s.r.err;
}

TEST(igb, unmapped_source_times_out_then_the_next_copy_works)
{
	scenario_run s = scenario("igb,trace=1", {"unmapped_src_then_copy", "64"});
	EXPECT_EQ("-110", s["unmapped_result"]);
	// The frame never left; the function was reset before the next copy.
	EXPECT_TRUE(in_order(s.device, {"igb: transmit tail 1: 0 frames sent, 0 received",
					"igb: function-level reset",
					"igb: transmit tail 1: 1 frames sent, 1 received"}))
		<< s.r.err;
	EXPECT_EQ("0", s["result"]);
	EXPECT_EQ("1", s["equal"]);
}

TEST(igb, chunked_copy_of_1025_bytes_fails_in_its_second_chunk)
{
	scenario_run s = scenario("igb,trace=1", {"copy", "1025"});
	expect_check_failed(s, "size >= 60", "0x1 >= 0x3c",
			    "IGB driver requires memcpy size to be at least 60 bytes (Ethernet "
			    "minimum payload size)");
	// The first chunk went out as one frame before the second was refused.
	EXPECT_TRUE(s.device_said("igb: transmit tail 1: 1 frames sent, 1 received")) << s.r.err;
}

struct igb_setup_case {
	const char *name;
	const char *device;
	const char *expression; // empty: set-up succeeds
	const char *observed;
	const char *message;
};

void PrintTo(const igb_setup_case &c, std::ostream *os)
{
	*os << c.device;
}

class igb_setup : public testing::TestWithParam<igb_setup_case> {};

TEST_P(igb_setup, phy_and_reset_failures_end_the_process)
{
	const auto &c = GetParam();
	scenario_run s = scenario(c.device, {"init"});
	if (!*c.expression) {
		EXPECT_EQ(0, s.r.exit_code) << s.r.err;
		EXPECT_EQ("igb", s["driver"]);
		return;
	}
	expect_check_failed(s, c.expression, c.observed, c.message);
}

INSTANTIATE_TEST_SUITE_P(
	igb, igb_setup,
	testing::Values(
		igb_setup_case {"phy_error", "igb,phy=error", "ret == 0", "0xffffffffffffffff == 0",
				"Failed to write PHY control register"},
		igb_setup_case {"phy_never_ready", "igb,phy=stuck", "ret == 0",
				"0xffffffffffffffff == 0", "Failed to write PHY control register"},
		igb_setup_case {"reset_never_done", "igb,rst=stuck,autoread=0",
				"igb_read32(igb, 0x00000) & 0x04000000 == 0", "0x4000000 == 0",
				"Device reset did not complete (CTRL.RST not cleared)"},
		// Without the EEPROM flag a cleared RST bit is enough.
		igb_setup_case {"no_eeprom_flag", "igb,autoread=0", "", "", ""}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- nv_falcon ------------------------------------------------------------

struct falcon_block_case {
	const char *name;
	std::vector<std::string> args;
	std::vector<std::string> blocks; // DMA lines, IOVAs left out
};

std::vector<std::string> falcon_pairs(std::vector<unsigned> sizes)
{
	std::vector<std::string> lines;
	for (unsigned size : sizes) {
		lines.push_back("nv_falcon: DMA read of " + std::to_string(size) + " bytes");
		lines.push_back("nv_falcon: DMA write of " + std::to_string(size) + " bytes");
	}
	return lines;
}

void PrintTo(const falcon_block_case &c, std::ostream *os)
{
	*os << c.name;
}

class falcon_blocks : public testing::TestWithParam<falcon_block_case> {};

TEST_P(falcon_blocks, copy_is_split_by_size_and_alignment)
{
	const auto &c = GetParam();
	scenario_run s = scenario("nv_falcon,trace=1", c.args);

	std::vector<std::string> blocks;
	for (std::string line : device_lines(s, "nv_falcon: DMA "))
		blocks.push_back(line.substr(0, line.find(" at IOVA")));
	EXPECT_EQ(c.blocks, blocks);
	EXPECT_EQ("0", s["result"]);
	EXPECT_EQ("1", s["equal"]);
	EXPECT_EQ("1", s["untouched"]);
}

INSTANTIATE_TEST_SUITE_P(nv_falcon, falcon_blocks,
			 testing::Values(falcon_block_case {"aligned_256",
							    {"copy", "256"},
							    {"nv_falcon: DMA read of 256 bytes",
							     "nv_falcon: DMA write of 256 bytes"}},
					 falcon_block_case {"twelve_bytes",
							    {"copy", "12"},
							    {"nv_falcon: DMA read of 8 bytes",
							     "nv_falcon: DMA write of 8 bytes",
							     "nv_falcon: DMA read of 4 bytes",
							     "nv_falcon: DMA write of 4 bytes"}},
					 // Addresses ending in 0x04 allow 4 bytes first; from the
					 // 8-byte boundary on, 8 bytes fit.
					 falcon_block_case {"source_ending_in_0x04",
							    {"copy", "16", "4", "4"},
							    {"nv_falcon: DMA read of 4 bytes",
							     "nv_falcon: DMA write of 4 bytes",
							     "nv_falcon: DMA read of 8 bytes",
							     "nv_falcon: DMA write of 8 bytes",
							     "nv_falcon: DMA read of 4 bytes",
							     "nv_falcon: DMA write of 4 bytes"}},
					 // Whatever the size: 256 bytes go as 4, then blocks
					 // doubling up to the 256-byte boundary, then the 4 left.
					 falcon_block_case {"256_bytes_from_0x04",
							    {"copy", "256", "4", "4"},
							    falcon_pairs({4, 8, 16, 32, 64, 128,
									  4})}),
			 [](const auto &info) { return std::string(info.param.name); });

// One validated GPU of every architecture class: each wakes its own
// Falcon its own way, and the copy goes through.
class falcon_class : public testing::TestWithParam<const char *> {};

TEST_P(falcon_class, copies_on_every_architecture)
{
	scenario_run s = scenario(std::string("nv_falcon,pmc_boot_0=") + GetParam(),
				  {"copy", "64"});
	EXPECT_EQ("0", s["result"]) << s.r.err;
	EXPECT_EQ("1", s["equal"]);
	EXPECT_FALSE(contains(s.r.out, "Unvalidated"));
}

INSTANTIATE_TEST_SUITE_P(nv_falcon, falcon_class,
			 testing::Values("0x0e40a0a2", "0x117010a2", "0x124320a1", "0x130000a1",
					 "0x134000a1", "0x140000a1", "0x164000a1", "0x170000a1",
					 "0x194000a1", "0x180000a1"),
			 [](const auto &info) { return "class" + std::to_string(info.index); });

TEST(nv_falcon, has_no_send_msi)
{
	scenario_run s = scenario("nv_falcon", {"send_msi"});
	expect_check_failed(s, "((void *)0) != op", "0 != 0", "Driver has no send_msi()");
}

TEST(nv_falcon, architecture_21_is_refused)
{
	scenario_run s = scenario("nv_falcon,pmc_boot_0=0x150000a1", {"probe"});
	EXPECT_EQ("-19", s["probe_nv_falcon"]);
	EXPECT_TRUE(contains(s.r.err,
			     bdf + ": Unsupported GPU architecture for PMC_BOOT_0: 0x150000a1\n"));
}

TEST(nv_falcon, unvalidated_gpu_is_accepted_with_a_line_on_stdout)
{
	scenario_run s = scenario("nv_falcon,pmc_boot_0=0x170000a2", {"probe"});
	EXPECT_EQ("0", s["probe_nv_falcon"]);
	EXPECT_EQ("nv_falcon", s["chosen"]);
	EXPECT_TRUE(contains(
		s.r.out,
		bdf + ": Unvalidated GPU: PMC_BOOT_0: 0x170000a2, possibly not supported\n"));
	EXPECT_FALSE(contains(s.r.err, "Unvalidated"));
}

TEST(nv_falcon, class_9_asks_the_fsp_for_fbdma_once)
{
	scenario_run s = scenario("nv_falcon,pmc_boot_0=0x180000a1,trace=1", {"copy", "64"});
	EXPECT_EQ(
		std::vector<std::string> {
			"nv_falcon: FSP command of 3 words, type 0x22, answered with status 0"},
		device_lines(s, "nv_falcon: FSP"));
	EXPECT_EQ("0", s["result"]);
	EXPECT_EQ("1", s["equal"]);
}

struct fsp_failure_case {
	const char *name;
	const char *device;
	const char *line;
	const char *observed;
	const char *message;
};

void PrintTo(const fsp_failure_case &c, std::ostream *os)
{
	*os << c.device;
}

class fsp_failure : public testing::TestWithParam<fsp_failure_case> {};

TEST_P(fsp_failure, init_ends_the_process)
{
	const auto &c = GetParam();
	scenario_run s = scenario(std::string("nv_falcon,pmc_boot_0=0x180000a1,") + c.device,
				  {"init"});
	EXPECT_TRUE(contains(s.r.err, bdf + ": " + c.line + "\n")) << s.r.err;
	expect_check_failed(s, "ret == 0", c.observed, c.message);
}

INSTANTIATE_TEST_SUITE_P(
	nv_falcon, fsp_failure,
	testing::Values(
		fsp_failure_case {"ofa_not_supported", "ofa=unsupported",
				  "OFA DMA not supported with current firmware",
				  "0xffffffffffffffa1 == 0",
				  "Failed to initialize falcon DMA: -95"},
		fsp_failure_case {"fbdma_refused", "fsp_status=5", "Failed to enable FSP FBDMA: -5",
				  "0xfffffffffffffffb == 0", "Failed to initialize falcon DMA: -5"},
		fsp_failure_case {"empty_reply", "fsp=short", "Failed to enable FSP FBDMA: -71",
				  "0xffffffffffffffb9 == 0",
				  "Failed to initialize falcon DMA: -71"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(nv_falcon, dma_that_never_finishes_times_out)
{
	scenario_run s = scenario("nv_falcon,dma=hang", {"copy", "8"});
	EXPECT_EQ("-110", s["result"]);
	std::regex timeout(bdf +
			   ": Timeout polling dma_done \\(0x110118\\): value=0x100 expected=0x2 "
			   "mask=0x2 after [0-9]+ ms\n" +
			   bdf + ": Failed DMA read \\(addr=0x[0-9a-f]+, size=8\\)\n");
	EXPECT_TRUE(std::regex_search(s.r.err, timeout)) << s.r.err;
}

// The drivers' waits as PLEX_DRIVER_WAITS counts them, against what the
// device and the driver's bounds say must have been waited: the igb's
// settling after its set-up, the 200 readings of a frame that never comes
// (the model shows the reset that follows), a DSA record that is never
// written, and an I/OAT channel that answers at once.
struct wait_case {
	const char *name;
	const char *device;
	std::vector<std::string> args;
	// cause, how many sleeps at least and at most, their least sum in ms
	struct cause {
		const char *name;
		int min, max;
		long min_ms;
	};
	std::vector<cause> causes; // and no other cause
};

void PrintTo(const wait_case &c, std::ostream *os)
{
	*os << c.name;
}

class driver_waits : public testing::TestWithParam<wait_case> {};

long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

TEST_P(driver_waits, are_counted_by_cause_as_slept)
{
	const wait_case &c = GetParam();
	char dir[] = "/tmp/driver_waits.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string path = std::string(dir) + "/waits";

	long start = now_ms();
	// On real time, so that the sleeps can be held to the run's time.
	scenario_run s = scenario(c.device, c.args,
				  {.env = {"PLEX_DRIVER_WAITS=" + path, "VFIO_SIM_REAL_TIME=1"}});
	long wall_ms = now_ms() - start;
	EXPECT_EQ(0, s.r.exit_code) << s.r.err;

	std::map<std::string, std::pair<int, long>> seen; // cause: sleeps, ns
	long total_ns = 0;
	std::ifstream in(path);
	std::string cause;
	long ns;
	while (in >> cause >> ns) {
		seen[cause].first++;
		seen[cause].second += ns;
		total_ns += ns;
	}
	unlink(path.c_str());
	rmdir(dir);

	for (const wait_case::cause &want : c.causes) {
		auto [sleeps, sum_ns] = seen[want.name];
		EXPECT_GE(sleeps, want.min) << want.name;
		EXPECT_LE(sleeps, want.max) << want.name;
		EXPECT_GE(sum_ns / 1000000, want.min_ms) << want.name;
		seen.erase(want.name);
	}
	for (const auto &[other, count] : seen)
		ADD_FAILURE() << "unexpected wait " << other << " x" << count.first;
	// Sleeps of one process at a time: never more than the run took.
	EXPECT_LE(total_ns / 1000000, wall_ms);
}

INSTANTIATE_TEST_SUITE_P(engines, driver_waits,
			 testing::Values(
				 // Reset (1 ms, then at least one reading), PHY writes (50 us
				 // readings, then the 50 ms settling), the link's 500 ms, and a
				 // reading or a few while the frame is on its way (the device
				 // sends it a while after the doorbell).
				 wait_case {"igb_setup",
					    "igb",
					    {"copy", "64"},
					    {{"reset", 2, 21, 2},
					     {"phy", 3, 2001, 50},
					     {"link", 1, 1, 500},
					     {"frame", 0, 10, 0}}},
				 // The lost frame: 200 readings 1 ms apart, then a function reset
				 // (VFIO's, which does not sleep), the set-up again and the copy
				 // that arrives.
				 wait_case {"igb_lost_frame",
					    "igb",
					    {"unmapped_src_then_copy", "64"},
					    {{"reset", 2, 21, 2},
					     {"phy", 6, 4002, 100},
					     {"link", 2, 2, 1000},
					     {"frame", 200, 210, 200}}},
				 // The record never written: readings 1 ms apart until the 2 s
				 // bound, most of it asleep (less of it on a loaded machine).
				 wait_case {"dsa_hang",
					    "dsa,hang=1",
					    {"copy", "64"},
					    {{"completion", 100, 2000, 1000}}},
				 // The channel resets at once and the driver reads its status
				 // without sleeping while a copy is in flight.
				 wait_case {"ioat", "ioat", {"copy", "64"}, {}}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
