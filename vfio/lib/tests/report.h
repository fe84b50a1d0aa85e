// What a library failure report must read, byte for byte, and where in
// the sources the failing check sits.
#pragma once

#include <string.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

// The line of `file` (relative to the source tree) that contains needle,
// leaving out the lines that ask for it; fails the test unless exactly
// one line does. Give the first line of a check that spans several.
inline int source_line(const std::string &file, const std::string &needle)
{
	std::ifstream in(std::string(PLEX_SOURCE_DIR) + "/" + file);
	std::string text;
	int line = 0, found = 0, count = 0;
	while (std::getline(in, text)) {
		line++;
		if (text.find(needle) != std::string::npos &&
		    text.find("source_line(") == std::string::npos) {
			found = line;
			count++;
		}
	}
	EXPECT_EQ(1, count) << needle << " in " << file;
	return found;
}

// A failed comparison check. `message` is what the check's format
// produced (empty without one).
inline std::string check_report(const std::string &file, int line,
				const std::string &expression, const std::string &observed,
				int err, const std::string &message = "")
{
	std::string base = file.substr(file.rfind('/') + 1);
	return base + ":" + std::to_string(line) + ": Assertion Failure\n\n" +
	       "  Expression: " + expression + "\n" + "  Observed: " + observed + "\n" +
	       "  [errno: " + std::to_string(err) + " - " + strerror(err) + "]\n" + "  " +
	       message + "\n";
}

inline std::string fail_report(const std::string &file, int line, const std::string &message)
{
	std::string base = file.substr(file.rfind('/') + 1);
	return base + ":" + std::to_string(line) + ": FAIL\n\n  " + message + "\n";
}
