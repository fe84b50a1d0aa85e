// vm/verdicts: the simulator and the guest must agree on every test that
// can run in both places, the container modes of the VFIO programs. Where
// they may not agree, the guest's kernel says why (guest-probe): a kernel
// that answers EINVAL to a map that wraps past 2^64, or a program that
// needs iommufd before its tests start.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_build.h"
#include "testsupport/run.h"

namespace {

struct row {
	std::string program, test, sim, guest;
};

std::string mode_of(const std::string &test)
{
	auto dot = test.find('.');
	if (dot == std::string::npos)
		return "";
	std::string variant = test.substr(dot + 1);
	for (const char *mode : {"vfio_type1v2_iommu", "vfio_type1_iommu", "iommufd_compat_type1v2",
				 "iommufd_compat_type1", "iommufd"})
		if (variant.rfind(mode, 0) == 0)
			return mode;
	return "";
}

TEST(Verdicts, SimulatorAndGuestAgreeWhereBothCanRunATest)
{
	char dir_template[] = PLEX_BIN "/../vm-verdicts-test.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir_template));
	std::string dir = dir_template;
	run_options opt;
	opt.timeout_s = 2400;
	auto r = run_program({PLEX_SOURCE_DIR "/vm/verdicts", "--build", PLEX_BIN "/..", "--out",
			      dir, "--vfio-only"},
			     opt);
	ASSERT_EQ(0, r.exit_code) << r.err;

	std::map<std::string, std::string> probe;
	{
		std::ifstream in(dir + "/probe.txt");
		std::string line;
		while (std::getline(in, line))
			if (auto eq = line.find('='); eq != std::string::npos)
				probe[line.substr(0, eq)] = line.substr(eq + 1);
	}
	ASSERT_TRUE(probe.count("iommufd")) << "no guest-probe facts";

	const std::vector<std::string> vfio = {"device_region_check", "iova_map_check",
					       "ioas_bind_check",     "vf_token_check",
					       "bar_dma_map_check",   "parallel_open_timing",
					       "dma_engine_check"};
	// A header names the places: the simulator, this machine, the guest
	// (by its kernel's release).
	auto fields = [](const std::string &line) {
		std::vector<std::string> f;
		std::istringstream in(line);
		for (std::string field; std::getline(in, field, '\t');)
			f.push_back(field);
		return f;
	};
	std::vector<row> rows;
	std::ifstream in(dir + "/verdicts.tsv");
	std::string line;
	ASSERT_TRUE(std::getline(in, line));
	auto header = fields(line);
	size_t sim_col = 0, guest_col = 0;
	for (size_t i = 2; i < header.size(); i++) {
		if (header[i].rfind("simulator", 0) == 0)
			sim_col = i;
		else if (header[i].rfind("host ", 0) != 0)
			guest_col = i;
	}
	ASSERT_TRUE(sim_col && guest_col) << line;
	EXPECT_EQ(probe["release"], header[guest_col]);
	while (std::getline(in, line)) {
		auto f = fields(line);
		ASSERT_EQ(header.size(), f.size()) << line;
		row r {f[0], f[1], f[sim_col], f[guest_col]};
		if (std::find(vfio.begin(), vfio.end(), r.program) != vfio.end())
			rows.push_back(r);
	}
	// A program that ended in main on the guest for lack of iommufd.
	std::map<std::string, bool> ended_early;
	for (const auto &r : rows)
		if (r.test == "(whole program)" && r.guest == "no result")
			ended_early[r.program] = probe["iommufd"] == "no";

	size_t compared = 0;
	for (const auto &r : rows) {
		std::string mode = mode_of(r.test);
		if (mode != "vfio_type1_iommu" && mode != "vfio_type1v2_iommu")
			continue;
		if (ended_early[r.program])
			continue;
		if (r.program == "iova_map_check" &&
		    r.test.find(".overflow") != std::string::npos &&
		    probe["overflow"] != "EOVERFLOW,EOVERFLOW") {
			EXPECT_EQ("not ok", r.guest)
				<< r.test << ": the guest kernel answered " << probe["overflow"];
			continue;
		}
		EXPECT_EQ(r.sim, r.guest) << r.program << " " << r.test;
		compared++;
	}
	EXPECT_GT(compared, 30u) << "too few tests ran in both places";
	// Every row where the two differ says why.
	std::ifstream md(dir + "/verdicts.md");
	size_t differing = 0;
	while (std::getline(md, line)) {
		// The tables' headers: the programs', and the simulated
		// devices' (by device).
		if (line.rfind("| ", 0) != 0 || line.rfind("| program", 0) == 0 ||
		    line.rfind("| device", 0) == 0)
			continue;
		auto cells = fields(std::regex_replace(line, std::regex(" \\| "), "\t"));
		if (cells.size() < 5 || cells[2] == cells[3])
			continue;
		differing++;
		EXPECT_NE(" |", cells.back()) << "no evidence: " << line;
		EXPECT_TRUE(cells.back().find(": ") != std::string::npos) << line;
	}
	EXPECT_GT(differing, 0u) << "the guest lacks iommufd, so some rows must differ";
	// The simulated devices' rows, a table of their own with the same
	// evidence.
	EXPECT_NE(std::string::npos,
		  r.out.find("### VFIO programs on the simulated devices: simulator and guests "
			     "(vm-run --sim-device)\n"))
		<< r.out;
	run_program({"/bin/rm", "-rf", dir});
}

// A guest that stops for good in one test (vm-run gives up on it after a
// second guest stopped too) does not cut its column short: that test shows
// as timed out with vm-run's account as its evidence, and the programs
// after it run in a fresh guest. Stand-ins for vm-run, vfio-sim and two
// programs (vm/tests/data/fake-build) make it a matter of seconds.
TEST(Verdicts, AGuestThatStopsInATestGoesOnInAFreshOne)
{
	char dir_template[] = "/tmp/vm-verdicts-stop.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir_template));
	const std::string dir = dir_template, bin = dir + "/bin";
	ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
	// The real ones: what the programs are, and how their output reads.
	ASSERT_NO_FATAL_FAILURE(
		link_fake_build(bin, {"vm-run", "vfio-sim", "iova_map_check", "bar_dma_map_check"},
				{"guest-probe", "plex-run"}));
	auto r = run_program({PLEX_SOURCE_DIR "/vm/verdicts", "--build", dir, "--out", dir + "/out",
			      "--vfio-only"},
			     {.env = {"FAKE_DIR=" + dir}, .timeout_s = 120});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos, r.err.find("stopped twice in iova_map_check; the programs "
						"after it ran in a fresh guest"))
		<< r.err;

	std::ifstream boots(dir + "/boots");
	size_t starts = 0;
	for (std::string line; std::getline(boots, line);)
		starts++;
	EXPECT_EQ(2u, starts) << "one vm-run for the guest that stopped, one for the rest";

	std::map<std::string, std::string> guest; // test -> the guest's verdict
	std::ifstream tsv(dir + "/out/verdicts.tsv");
	std::string line;
	ASSERT_TRUE(std::getline(tsv, line));
	while (std::getline(tsv, line)) {
		std::vector<std::string> f;
		std::istringstream in(line);
		for (std::string field; std::getline(in, field, '\t');)
			f.push_back(field);
		// program, test, the simulator, this machine (no VFIO program runs
		// there), the guest
		ASSERT_EQ(5u, f.size()) << line;
		EXPECT_EQ("ok", f[2]) << line;
		guest[f[1]] = f[4];
	}
	EXPECT_EQ("ok", guest["iova_map_check.mode.first"]);
	EXPECT_EQ("timed out", guest["iova_map_check.mode.hangs"]);
	EXPECT_EQ("-", guest["iova_map_check.mode.last"]);
	EXPECT_EQ("ok", guest["bar_dma_map_check.mode.only"])
		<< "the programs after it did not run";

	std::ifstream md(dir + "/out/verdicts.md");
	std::string table((std::istreambuf_iterator<char>(md)), std::istreambuf_iterator<char>());
	EXPECT_TRUE(std::regex_search(
		table, std::regex("\\| iova_map_check \\| iova_map_check\\.mode\\.hangs \\| ok \\| "
				  "timed out \\| .*: the guest stopped in this test twice "
				  "\\(guest-0/vm-run\\.err\\) \\|")))
		<< table;
	std::ifstream account(dir + "/out/guest-0/vm-run.err");
	std::string first;
	std::getline(account, first);
	EXPECT_EQ("vm-run: the guest stopped again: no heartbeat for 60s, twice", first);
	run_program({"/bin/rm", "-rf", dir});
}

// --guest-only runs nothing on this machine: no simulator (a vfio-sim
// that says when it is started stands in for it), no program, no probe;
// the tables hold the guest's column alone.
TEST(Verdicts, GuestOnlyRunsNothingOnThisMachine)
{
	char dir_template[] = "/tmp/vm-verdicts-guest-only.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir_template));
	const std::string dir = dir_template, bin = dir + "/bin";
	ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
	ASSERT_NO_FATAL_FAILURE(link_fake_build(bin,
						{"vm-run", "iova_map_check", "bar_dma_map_check"},
						{"guest-probe", "plex-run"}));
	std::ofstream sim(bin + "/vfio-sim");
	sim << "#!/bin/sh\necho \"$*\" >>" << dir << "/host-runs\nexit 1\n";
	sim.close();
	ASSERT_EQ(0, chmod((bin + "/vfio-sim").c_str(), 0755));
	auto r = run_program({PLEX_SOURCE_DIR "/vm/verdicts", "--build", dir, "--out", dir + "/out",
			      "--vfio-only", "--guest-only"},
			     {.env = {"FAKE_DIR=" + dir}, .timeout_s = 120});
	EXPECT_EQ(0, r.exit_code) << r.err;
	struct stat st;
	EXPECT_NE(0, stat((dir + "/host-runs").c_str(), &st))
		<< "the simulator ran on this machine";
	EXPECT_NE(0, stat((dir + "/out/host").c_str(), &st)) << "a program ran on this machine";

	std::ifstream tsv(dir + "/out/verdicts.tsv");
	std::string line;
	ASSERT_TRUE(std::getline(tsv, line));
	size_t rows = 0;
	while (std::getline(tsv, line)) {
		// program, test, the guest
		EXPECT_EQ(2, std::count(line.begin(), line.end(), '\t')) << line;
		rows++;
	}
	EXPECT_LT(0u, rows);
	EXPECT_NE(std::string::npos, r.out.find("VFIO programs: the guests (QEMU 82576)")) << r.out;
	run_program({"/bin/rm", "-rf", dir});
}

} // namespace
