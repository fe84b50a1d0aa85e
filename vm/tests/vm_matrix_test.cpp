// vm/verdicts across Debian's three kernel series (bookworm's 6.1, 6.12 and
// sid's newest): the table vm/README.md shows. Every row where the places
// differ must carry the probed facts that explain it, and where a test's
// verdict turns on a probed fact, the fact must decide it in each place.
// Costs three guests that run the whole suite, so CI leaves it out: it runs
// only with PLEX_VM_MATRIX=1 (ctest -L vm-matrix), or judges a table made
// before with PLEX_VM_MATRIX=/path/to/its/DIR.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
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

// What a probed fact says a test's verdict must be (one of several,
// separated by '|'), for the tests whose verdict turns on one fact of the
// kernel.
struct probe_rule {
	const char *program;
	const char *tests; // a pattern of the test's name
	const char *fact;
	std::string (*verdict)(const std::string &fact);
};

bool one_of(const std::string &verdict, const std::string &allowed)
{
	return ("|" + allowed + "|").find("|" + verdict + "|") != std::string::npos;
}

std::string ok_if(const std::string &fact, const char *want, const char *otherwise)
{
	return fact == want ? "ok" : otherwise;
}

const probe_rule probe_rules[] = {
	{"iova_map_check", R"(vfio_dma_map_limit_test\.vfio_type1(v2)?_iommu\.overflow)",
	 "overflow",
	 [](const std::string &f) { return ok_if(f, "EOVERFLOW,EOVERFLOW", "not ok"); }},
	{"inq_cmsg_check", R"(inq_cmsg_check\.stream\..*)", "so_inq",
	 [](const std::string &f) { return ok_if(f, "0", "not ok"); }},
	{"procfs_ns_option_check", R"(ns\.pidns_.*)", "procfs_pidns",
	 [](const std::string &f) { return ok_if(f, "0", "not ok"); }},
	{"write_hint_check", R"(global\.immutable_file)", "rw_hint_immutable",
	 [](const std::string &f) { return ok_if(f, "EPERM", "not ok"); }},
	{"write_hint_check", R"(global\.empty_mntns_root)", "empty_mntns",
	 [](const std::string &f) {
		 return f == "EINVAL" ? "skip" : ok_if(f, "0,EPERM", "not ok");
	 }},
	{"tmpfile_owner_check", R"(tmpfile_owner_check\..*)", "tmpfs_idmap",
	 [](const std::string &f) { return ok_if(f, "0", "skip"); }},
	{"splice_csum_check", R"(.* (odd|three)-fragments)", "udp_splice_odd",
	 [](const std::string &f) { return ok_if(f, "delivered", "not ok"); }},
	// The program's sender waits only a millisecond: on a kernel that gets
	// the waiting peek wrong its data may come before the peek waits (seen
	// on 6.1 under TCG), and the case passes.
	{"peek_cursor_check", R"(peek_cursor_check\.stream\..*_blocking)", "unix_peek_wait",
	 [](const std::string &f) { return ok_if(f, "bbbb", "ok|not ok"); }},
};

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
	// Each place's column and its probe: this machine and the guests.
	std::map<size_t, std::map<std::string, std::string>> probes;
	std::set<std::string> series_seen;
	for (size_t i = 2; i < header.size(); i++) {
		if (header[i].rfind("host ", 0) == 0)
			probes[i] = read_probe(dir + "/host/probe");
		for (const char *series : {"6.1.", "6.12.", "7.2."})
			if (header[i].rfind(series, 0) == 0)
				series_seen.insert(series);
	}
	ASSERT_EQ(3u, series_seen.size()) << line;
	for (size_t g = 0; g < 3; g++) {
		auto p = read_probe(dir + "/guest-" + std::to_string(g) + "/probe");
		auto col = std::find(header.begin(), header.end(), p["release"]) - header.begin();
		ASSERT_LT(size_t(col), header.size()) << "guest " << g << ": " << p["release"];
		probes[col] = p;
	}

	// The iommufd-based modes fail in every guest whose kernel lacks
	// /dev/iommu, and pass in one that has it. Where a test's verdict turns
	// on one fact, each place's probe decides it.
	size_t rows = 0, judged = 0;
	while (std::getline(tsv, line)) {
		auto f = fields(line);
		ASSERT_EQ(header.size(), f.size()) << line;
		rows++;
		for (const auto &[col, p] : probes) {
			if (f[col] == "-" || f[col] == "no result")
				continue;
			if (f[1].find(".iommufd") != std::string::npos &&
			    f[0] != "ioas_bind_check" && p.count("iommufd") &&
			    p.at("iommufd") == "no") {
				EXPECT_EQ("not ok", f[col])
					<< f[0] << " " << f[1] << " on " << header[col];
			}
			for (const auto &rule : probe_rules) {
				if (f[0] != rule.program ||
				    !std::regex_match(f[1], std::regex(rule.tests)) ||
				    !p.count(rule.fact))
					continue;
				EXPECT_TRUE(one_of(f[col], rule.verdict(p.at(rule.fact))))
					<< f[0] << " " << f[1] << " on " << header[col] << ": "
					<< f[col] << " where " << rule.fact << "="
					<< p.at(rule.fact);
				judged++;
			}
		}
	}
	EXPECT_GT(rows, 100u);
	EXPECT_GT(judged, 100u) << "too few verdicts judged by a probe";

	// Every row where the places differ carries the facts that explain it.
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
		EXPECT_EQ(std::string::npos, evidence.find("no probe")) << line;
		EXPECT_NE(std::string::npos, evidence.find(": ")) << line;
	}
	EXPECT_GT(differing, 0u);
	// A table that fails is kept for a look (and PLEX_VM_MATRIX=DIR).
	if (made_here && !HasFailure())
		run_program({"/bin/rm", "-rf", dir});
	else if (made_here)
		ADD_FAILURE() << "the table is kept in " << dir;
}

} // namespace
