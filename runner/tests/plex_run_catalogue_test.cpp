// The catalogue as scripts read it (plex-run --catalogue), and the tables
// of it that people read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "testsupport/run.h"

namespace {

using row = std::map<std::string, std::string>;

std::vector<std::string> fields(const std::string &line)
{
	std::vector<std::string> out;
	std::stringstream ss(line);
	std::string f;
	while (std::getline(ss, f, '\t'))
		out.push_back(f);
	return out;
}

// The table's rows, each by the header's column names.
std::vector<row> catalogue(std::vector<std::string> args = {},
			   std::vector<std::string> *header = nullptr)
{
	std::vector<std::string> argv = {plex_bin("plex-run"), "--catalogue"};
	argv.insert(argv.end(), args.begin(), args.end());
	run_result r = run_program(argv);
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::vector<std::string> lines = split_lines(r.out);
	std::vector<row> rows;
	if (lines.empty())
		return rows;
	std::vector<std::string> names = fields(lines[0]);
	if (header)
		*header = names;
	for (size_t i = 1; i < lines.size(); i++) {
		std::vector<std::string> f = fields(lines[i]);
		EXPECT_EQ(names.size(), f.size()) << lines[i];
		row r;
		for (size_t c = 0; c < names.size() && c < f.size(); c++)
			r[names[c]] = f[c];
		rows.push_back(r);
	}
	return rows;
}

TEST(catalogue, has_the_columns_scripts_rely_on_and_the_runner_readme_names)
{
	std::vector<std::string> header;
	catalogue({}, &header);
	const std::vector<std::string> relied_on = {
		"name",          "group",           "path",      "touches", "duration_s",
		"guest_mem_mib", "guest_hugepages", "guest_thp", "timing",  "needs",
		"kind"};
	EXPECT_EQ(relied_on, header);
	// runner/README.md's table of the columns, in the same order.
	std::vector<std::string> documented;
	bool in_section = false;
	for (const auto &l : split_lines(read_file(PLEX_SOURCE_DIR "/runner/README.md"))) {
		if (l.starts_with("## "))
			in_section = l == "## The catalogue for scripts";
		else if (in_section && l.starts_with("| `"))
			documented.push_back(l.substr(3, l.find('`', 3) - 3));
	}
	EXPECT_EQ(header, documented);
}

TEST(catalogue, declares_what_a_guest_needs_for_each_program)
{
	std::vector<row> rows = catalogue();
	ASSERT_FALSE(rows.empty());
	std::map<std::string, row> by_name;
	for (const auto &r : rows)
		by_name[r.at("name")] = r;
	EXPECT_EQ("3072", by_name["dma_engine_check"]["guest_mem_mib"]);
	EXPECT_EQ("1", by_name["dma_engine_check"]["guest_thp"]);
	EXPECT_EQ("vfio_dma", by_name["dma_engine_check"]["kind"]);
	EXPECT_EQ("1", by_name["parallel_open_timing"]["timing"]);
	EXPECT_EQ("vfio_all", by_name["parallel_open_timing"]["kind"]);
	EXPECT_EQ("2M:1,1G:1", by_name["iova_map_check"]["guest_hugepages"]);
	EXPECT_EQ("hugetlb,sysv", by_name["huge_sysv_check"]["touches"]);
	EXPECT_EQ("/tmp/af_reset_on_close_check.sock", by_name["reset_on_close_check"]["touches"]);
	EXPECT_EQ("iommufd,vfio_cdev", by_name["ioas_bind_check"]["needs"]);
	for (const auto &r : rows) {
		const std::string &name = r.at("name");
		EXPECT_EQ(plex_bin(name), r.at("path"));
		if (name != "dma_engine_check") {
			EXPECT_EQ("768", r.at("guest_mem_mib")) << name;
			EXPECT_EQ("0", r.at("guest_thp")) << name;
		}
		if (name != "parallel_open_timing") {
			EXPECT_EQ("0", r.at("timing")) << name;
		}
		EXPECT_LT(0, std::stoi(r.at("duration_s"))) << name;
		for (const char *c : {"touches", "guest_hugepages", "needs"})
			EXPECT_FALSE(r.at(c).empty()) << name << " " << c;
	}
}

TEST(catalogue, names_only_the_programs_chosen)
{
	std::vector<row> rows = catalogue({"mm", "sb_stat_check"});
	std::vector<std::string> names;
	for (const auto &r : rows)
		names.push_back(r.at("name"));
	EXPECT_EQ((std::vector<std::string> {"huge_map_check", "huge_remap_check",
					     "huge_sysv_check", "sb_stat_check"}),
		  names);
	run_result r = run_program({plex_bin("plex-run"), "--catalogue", "no_such_program"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_EQ("", r.out);
}

// The README's table of the programs: each group's programs in run order.
TEST(catalogue, the_readme_table_of_the_programs_is_the_catalogue)
{
	std::map<std::string, std::string> expected;
	std::vector<std::string> groups;
	for (const auto &r : catalogue()) {
		std::string &list = expected[r.at("group")];
		if (list.empty())
			groups.push_back(r.at("group"));
		list += (list.empty() ? "" : ", ") + r.at("name");
	}
	std::vector<std::string> readme_groups;
	bool in_section = false;
	for (const auto &l : split_lines(read_file(PLEX_SOURCE_DIR "/README.md"))) {
		if (l.starts_with("## "))
			in_section = l == "## The programs";
		if (!in_section || !l.starts_with("| ") || l.starts_with("| group "))
			continue;
		std::string group = l.substr(2, l.find(" |") - 2);
		std::string programs = l.substr(l.find(" |") + 3);
		programs = programs.substr(0, programs.rfind(" |"));
		// A note in parentheses after the names is for people.
		programs = programs.substr(0, programs.find(" ("));
		readme_groups.push_back(group);
		EXPECT_EQ(expected[group], programs) << "README.md, group " << group;
	}
	EXPECT_EQ(groups, readme_groups);
}

} // namespace
