// vm/sim-device-verdicts over three kernels (label vm-matrix, run only with
// PLEX_VM_MATRIX=1; PLEX_VM_MATRIX=DIR judges a table made before into
// DIR): our models driven through 6.1's, 6.12's and 7.2's VFIO must give
// the simulator's verdicts wherever the kernel offers what the test needs,
// and every other verdict must follow what that kernel answered when
// probed directly.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

const std::vector<std::string> kernels = {"6.1", "6.12", "7.2"};

std::vector<std::string> fields(const std::string &line)
{
	std::vector<std::string> f;
	std::stringstream s(line);
	std::string x;
	while (std::getline(s, x, '\t'))
		f.push_back(x);
	if (!line.empty() && line.back() == '\t')
		f.emplace_back(); // an empty last field
	return f;
}

// A place's probed facts for one device's run.
std::map<std::string, std::string> probe(const std::string &dir, const std::string &place,
					 const std::string &device)
{
	std::map<std::string, std::string> facts;
	std::ifstream in(dir + "/" + place + "/" + device + ".probe");
	std::string line;
	while (std::getline(in, line))
		if (auto eq = line.find('='); eq != std::string::npos)
			facts[line.substr(0, eq)] = line.substr(eq + 1);
	return facts;
}

bool in_iommufd_mode(const std::string &test)
{
	return test.compare(test.find('.') + 1, 7, "iommufd") == 0;
}

TEST(SimDeviceMatrix, EveryKernelGivesTheSimulatorsVerdictsWhereItOffersWhatTheTestNeeds)
{
	const char *matrix = getenv("PLEX_VM_MATRIX");
	if (!matrix)
		GTEST_SKIP()
			<< "three kernels' guests of the simulated devices: set PLEX_VM_MATRIX=1";
	std::string dir = matrix;
	struct stat st;
	if (stat((dir + "/sim-device-verdicts.tsv").c_str(), &st) != 0) {
		char tmpl[] = "/tmp/plex-sim-matrix.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		std::vector<std::string> argv = {PLEX_SOURCE_DIR "/vm/sim-device-verdicts",
						 "--build", std::string(PLEX_BIN) + "/..", "--out",
						 dir};
		for (const auto &k : kernels)
			argv.insert(argv.end(), {"--kernel-release", k});
		run_options opt;
		opt.timeout_s = 3600;
		auto r = run_program(argv, opt);
		EXPECT_EQ(0, r.exit_code) << r.out << r.err;
	}
	std::ifstream in(dir + "/sim-device-verdicts.tsv");
	std::string line;
	ASSERT_TRUE(std::getline(in, line)) << dir;
	auto header = fields(line);
	std::vector<std::string> want_header = {"device", "test", "simulator"};
	for (const auto &k : kernels)
		want_header.push_back("guest-" + k);
	want_header.push_back("why");
	ASSERT_EQ(want_header, header);
	size_t rows = 0;
	while (std::getline(in, line)) {
		auto f = fields(line);
		ASSERT_EQ(header.size(), f.size()) << line;
		const std::string &device = f[0], &test = f[1], &simulated = f[2];
		EXPECT_NE("unexplained", f.back()) << line;
		for (size_t i = 0; i < kernels.size(); i++) {
			std::string place = "guest-" + kernels[i];
			auto facts = probe(dir, place, device);
			std::string want = simulated;
			if (in_iommufd_mode(test))
				want = facts["iommufd"] == "yes" ? simulated : "not ok";
			else if (test.rfind("vfio_cdev.", 0) == 0)
				want = facts["cdev"] == "yes" ? simulated : "not ok";
			else if (test.find(".overflow") != std::string::npos)
				want = facts["overflow"] == "EOVERFLOW,EOVERFLOW" ? "ok" : "not ok";
			EXPECT_EQ(want, f[3 + i]) << place << " " << device << " " << test;
		}
		rows++;
	}
	// dma_engine_check's 35 twice, and 5 + 15 + 30 + 6 + 0 + 5 on plain devices.
	EXPECT_EQ(131u, rows);
}

} // namespace
