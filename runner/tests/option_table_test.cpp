// plex-run's options as declared once, and runner/README.md's list of them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "option_table.h"
#include "testsupport/run.h"

namespace {

TEST(option_table, the_runner_readme_lists_every_option_as_declared)
{
	std::ifstream f(PLEX_SOURCE_DIR "/runner/README.md");
	std::stringstream ss;
	ss << f.rdbuf();
	std::vector<std::string> listed;
	bool in_section = false;
	for (const auto &l : split_lines(ss.str())) {
		if (l.starts_with("## "))
			in_section = l == "## Options";
		else if (in_section && l.starts_with("- `"))
			listed.push_back(l);
	}
	std::vector<std::string> declared;
	for (const auto &d : option_table())
		declared.push_back(option_readme_line(d));
	EXPECT_EQ(declared, listed);
}

TEST(option_table, names_are_unique_and_usage_lines_aligned)
{
	std::set<std::string> names;
	std::set<char> shorts;
	for (const auto &d : option_table()) {
		EXPECT_TRUE(names.insert(d.long_name).second) << d.long_name;
		if (d.short_name) {
			EXPECT_TRUE(shorts.insert(d.short_name).second) << d.long_name;
		}
		std::string usage = option_usage(d);
		ASSERT_TRUE(usage.ends_with("\n")) << usage;
		// Every line after the first continues the help text in its column.
		std::vector<std::string> lines = split_lines(usage);
		for (size_t i = 1; i < lines.size(); i++)
			EXPECT_TRUE(lines[i].starts_with(std::string(20, ' ')) &&
				    lines[i][20] != ' ')
				<< usage;
	}
	EXPECT_EQ("  -j, --jobs N      run up to N programs at once (never two that share state)\n",
		  option_usage(option_table()[OPT_JOBS]));
	EXPECT_EQ("      --kernel-health-note  a taint or kernel warning during a program is a\n"
		  "                    note, not a failure\n",
		  option_usage(option_table()[OPT_HEALTH_NOTE]));
}

} // namespace
