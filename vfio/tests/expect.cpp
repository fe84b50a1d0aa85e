/*
 * Builds the text a harness program should print and compares real output with such text. The two
 * public functions are meant to be chained: a stream from harness_stream can serve as the pattern
 * of match_lines, so placeholders in prologue or body lines pass through the stream unchanged and
 * take effect in the comparison. Order matters throughout, since tests are numbered as listed and
 * lines are compared by position.
 */
#include "expect.h"

#include <regex>
#include <sstream>

std::string harness_stream(const std::vector<std::string> &prologue,
			   const std::vector<expected_test> &tests, unsigned cases)
{
	std::ostringstream out;
	unsigned n = 0, pass = 0, fail = 0, skip = 0;

	for (const auto &line : prologue)
		out << line << "\n";
	out << "TAP version 13\n1.." << tests.size() << "\n";
	out << "# Starting " << tests.size() << " tests from " << cases << " test cases.\n";
	for (const auto &t : tests) {
		out << "#  RUN           " << t.name << " ...\n";
		for (const auto &line : t.body)
			out << line << "\n";
		n++;
		switch (t.result) {
		case expected_test::ok:
			pass++;
			out << "#            OK  " << t.name << "\nok " << n << " " << t.name
			    << "\n";
			break;
		case expected_test::skip:
			skip++;
			out << "#            OK  " << t.name << "\nok " << n << " " << t.name
			    << " # SKIP " << t.reason << "\n";
			break;
		case expected_test::fail:
			fail++;
			out << "#          FAIL  " << t.name << "\nnot ok " << n << " " << t.name
			    << "\n";
			break;
		}
	}
	// A skipped test counts as passed here but not in the totals line: one ok, one skip and one
	// fail give "FAILED: 2 / 3".
	out << "# " << (fail ? "FAILED" : "PASSED") << ": " << pass + skip << " / " << n
	    << " tests passed.\n";
	if (skip)
		out << "# " << skip
		    << " skipped test(s) detected. Consider enabling relevant config options to "
		       "improve coverage.\n";
	out << "# Totals: pass:" << pass << " fail:" << fail << " xfail:0 xpass:0 skip:" << skip
	    << " error:0\n";
	return out.str();
}

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	// getline reads "a" and "a\n" alike, so the marker line keeps a missing final newline visible
	// as a difference.
	if (!text.empty() && text.back() != '\n')
		lines.push_back("<no newline at end>");
	return lines;
}

std::regex line_regex(const std::string &pattern)
{
	static const std::regex special(R"([.^$|()\[\]*+?\\{}])");
	std::string re;
	for (size_t i = 0; i < pattern.size();) {
		if (pattern.compare(i, 5, "{ptr}") == 0) {
			re += "0x[0-9a-f]+";
			i += 5;
		} else if (pattern.compare(i, 3, "{n}") == 0) {
			re += "[0-9]+";
			i += 3;
		} else if (pattern.compare(i, 5, "{x16}") == 0) {
			re += "[0-9a-f]{16}";
			i += 5;
		} else if (pattern.compare(i, 6, "{time}") == 0) {
			re += "[0-9]+\\.[0-9]{9}";
			i += 6;
		} else {
			// "$&" stands for the matched character, so "(" becomes "\(" while "a" stays as it is.
			re += std::regex_replace(std::string(1, pattern[i]), special, "\\$&");
			i++;
		}
	}
	return std::regex(re);
}

} // namespace

std::string match_lines(const std::string &actual, const std::string &pattern)
{
	auto got = lines_of(actual), want = lines_of(pattern);
	for (size_t i = 0; i < std::max(got.size(), want.size()); i++) {
		const std::string g = i < got.size() ? got[i] : "<end of output>";
		const std::string w = i < want.size() ? want[i] : "<end of output>";
		// The bounds checks keep a real line reading "<end of output>" from matching a missing
		// one.
		bool same = i < got.size() && i < want.size() &&
			    (w.find('{') == std::string::npos ? g == w
							      : std::regex_match(g, line_regex(w)));
		if (!same)
			return "line " + std::to_string(i + 1) + ":\n  got:  " + g +
			       "\n  want: " + w;
	}
	return "";
}
