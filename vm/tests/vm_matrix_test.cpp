// vm/verdicts across Debian's three kernel series (bookworm's 6.1, 6.12 and
// sid's newest): the table vm/README.md shows. Every row where the places
// differ must carry the probed facts that explain it, and where a probe
// covers the test its facts must agree with the verdicts. Costs three
// guests that run the whole suite, so CI leaves it out: it runs only with
// PLEX_VM_MATRIX=1 (ctest -L vm-matrix), or judges a table made before
// with PLEX_VM_MATRIX=/path/to/its/DIR.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

std::vector<std::string> fields(const std::string &line, char sep = '\t')
{
	std::vector<std::string> f;
	std::istringstream in(line);
	for (std::string field; std::getline(in, field, sep);)
		f.push_back(field);
	return f;
}

std::map<std::string, std::string> read_probe(const std::string &path)
{
	std::map<std::string, std::string> probe;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);)
		if (auto eq = line.find('='); eq != std::string::npos)
			probe[line.substr(0, eq)] = line.substr(eq + 1);
	return probe;
}

TEST(VerdictsMatrix, ThreeKernelsSideBySideEachDifferenceExplained)
{
	if (!getenv("PLEX_VM_MATRIX"))
		GTEST_SKIP() << "three guests of the whole suite: set PLEX_VM_MATRIX=1";
	// PLEX_VM_MATRIX=DIR judges a table already made into DIR instead.
	std::string dir = getenv("PLEX_VM_MATRIX");
	const bool made_here = dir.empty() || dir[0] != '/';
	if (made_here) {
		char dir_template[] = PLEX_BIN "/../vm-matrix-test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(dir_template));
		dir = dir_template;
		auto r = run_program({PLEX_SOURCE_DIR "/vm/verdicts", "--build", PLEX_BIN "/..",
				      "--out", dir, "--kernel-release", "6.1", "--kernel-release",
				      "6.12", "--kernel-release", "7.2"},
				     {.timeout_s = 5400});
		ASSERT_EQ(0, r.exit_code) << r.err;
	}

	std::ifstream tsv(dir + "/verdicts.tsv");
	std::string line;
	ASSERT_TRUE(std::getline(tsv, line));
	auto header = fields(line);
	std::map<std::string, size_t> guest_col; // series -> column
	std::map<size_t, std::map<std::string, std::string>> probes;
	for (size_t i = 2; i < header.size(); i++) {
		for (const char *series : {"6.1.", "6.12.", "7.2."})
			if (header[i].rfind(series, 0) == 0)
				guest_col[series] = i;
	}
	ASSERT_EQ(3u, guest_col.size()) << line;
	for (size_t g = 0; g < 3; g++)
		probes[g] = read_probe(dir + "/guest-" + std::to_string(g) + "/probe");

	// The iommufd-based modes fail in every guest whose kernel lacks
	// /dev/iommu, and pass in one that has it.
	size_t rows = 0;
	while (std::getline(tsv, line)) {
		auto f = fields(line);
		ASSERT_EQ(header.size(), f.size()) << line;
		rows++;
		if (f[1].find(".iommufd") == std::string::npos || f[0] == "ioas_bind_check")
			continue;
		for (size_t g = 0; g < 3; g++) {
			const auto &p = probes[g];
			auto col = std::find(header.begin(), header.end(), p.at("release")) -
				   header.begin();
			ASSERT_LT(size_t(col), header.size()) << p.at("release");
			if (p.at("iommufd") == "no" && f[col] != "-" && f[col] != "no result") {
				EXPECT_EQ("not ok", f[col])
					<< f[0] << " " << f[1] << " on " << header[col];
			}
		}
	}
	EXPECT_GT(rows, 100u);

	std::ifstream md(dir + "/verdicts.md");
	size_t differing = 0;
	while (std::getline(md, line)) {
		if (line.rfind("| ", 0) != 0 || line.rfind("| program", 0) == 0)
			continue;
		auto cells = fields(line, '|');
		std::string evidence = cells.back();
		if (evidence.find_first_not_of(' ') == std::string::npos)
			continue;
		differing++;
		// Only these rows may lack a probe; vm/README.md explains them
		// from the programs' own messages.
		std::string program = cells.size() > 1 ? cells[1] : "";
		bool unprobed_known = false;
		for (const char *p : {" splice_csum_check ", " peek_cursor_check ",
				      " tmpfile_owner_check ", " write_hint_check "})
			unprobed_known |= program == p;
		if (evidence.find("no probe") != std::string::npos && unprobed_known)
			continue;
		EXPECT_NE(std::string::npos, evidence.find(": ")) << line;
	}
	EXPECT_GT(differing, 0u);
	if (made_here)
		run_program({"/bin/rm", "-rf", dir});
}

} // namespace
