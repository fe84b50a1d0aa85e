// What a library failure report must read, byte for byte, and where in
// the sources the failing check sits.
#pragma once

#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The line of `file` (relative to the source tree) that contains needle,
// leaving out the lines that ask for it; fails the test unless exactly
// one line does. Give the first line of a check that spans several: the
// line returned is the one the compiler puts in __LINE__ there, which for
// clang is the line of the closing parenthesis of the innermost call
// around the needle.
inline int source_line(const std::string &file, const std::string &needle)
{
	std::ifstream in(std::string(PLEX_SOURCE_DIR) + "/" + file);
	std::string text;
	std::vector<std::string> lines;
	int line = 0, found = 0, count = 0;
	while (std::getline(in, text)) {
		lines.push_back(text);
		line++;
		if (text.find(needle) != std::string::npos &&
		    text.find("source_line(") == std::string::npos) {
			found = line;
			count++;
		}
	}
	EXPECT_EQ(1, count) << needle << " in " << file;
#ifdef __clang__
	if (found) {
		// The innermost call around the needle: the one it names (it
		// holds a parenthesis outside a string), or else the nearest
		// parenthesis before it on its line that is still open there.
		const std::string &first = lines[found - 1];
		size_t pos = first.find(needle), open = std::string::npos;
		if (needle[0] != '"' && needle.find('(') != std::string::npos) {
			open = pos + needle.find('(');
		} else {
			int depth = 0;
			bool quoted = false;
			for (size_t i = pos; i-- > 0;) {
				char c = first[i];
				if (c == '"' && (i == 0 || first[i - 1] != '\\'))
					quoted = !quoted;
				else if (!quoted && c == ')')
					depth++;
				else if (!quoted && c == '(' && depth-- == 0) {
					open = i;
					break;
				}
			}
		}
		int depth = 0;
		bool quoted = false;
		for (size_t l = found - 1; open != std::string::npos && l < lines.size();
		     l++, open = 0) {
			for (size_t i = open; i < lines[l].size(); i++) {
				char c = lines[l][i];
				if (quoted) {
					if (c == '\\')
						i++;
					else if (c == '"')
						quoted = false;
				} else if (c == '"') {
					quoted = true;
				} else if (c == '(') {
					depth++;
				} else if (c == ')' && --depth == 0) {
					return (int)l + 1;
				}
			}
		}
	}
#endif
	return found;
}

// A failed comparison check. `message` is what the check's format
// produced (empty without one).
inline std::string check_report(const std::string &file, int line, const std::string &expression,
				const std::string &observed, int err,
				const std::string &message = "")
{
	std::string base = file.substr(file.rfind('/') + 1);
	return base + ":" + std::to_string(line) + ": Assertion Failure\n\n" +
	       "  Expression: " + expression + "\n" + "  Observed: " + observed + "\n" +
	       "  [errno: " + std::to_string(err) + " - " + strerror(err) + "]\n" + "  " + message +
	       "\n";
}

inline std::string fail_report(const std::string &file, int line, const std::string &message)
{
	std::string base = file.substr(file.rfind('/') + 1);
	return base + ":" + std::to_string(line) + ": FAIL\n\n  " + message + "\n";
}
