/*
 * Pulls two code addresses out of a stat line and matches mapped paths in a maps text, working on
 * views of the caller's buffer. The stat reader counts spaces to its fields, then runs scan_ulong
 * twice on one shrinking view, so the second call starts where the first stopped. The maps reader
 * cuts lines and leaves each verdict to the single-line matcher.
 */
#include "identity_parse.h"

#include <charconv>

namespace {

// The fields in front of start_code that follow the command field, each
// introduced by one space: state (3) up to rsslim (25).
constexpr int fields_before_start_code = 23;

constexpr bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// One " %lu" conversion: blanks, then decimal digits that fit.
bool scan_ulong(std::string_view &text, unsigned long *value)
{
	size_t i = 0;
	while (i < text.size() && is_space(text[i]))
		i++;
	const char *first = text.data() + i, *last = text.data() + text.size();
	auto [end, ec] = std::from_chars(first, last, *value);
	if (ec != std::errc())
		return false;
	text.remove_prefix(end - text.data());
	return true;
}

} // namespace

bool identity_stat_code_range(std::string_view stat, unsigned long *start_code,
			      unsigned long *end_code)
{
	size_t pos = stat.rfind(')');
	if (pos == std::string_view::npos)
		return false;
	pos++;
	for (int i = 0; i < fields_before_start_code; i++) {
		// pos begins on the space before field 3, so the first pass finds the one before field 4
		// and the 23rd the one before field 26.
		pos = stat.find(' ', pos + 1);
		if (pos == std::string_view::npos)
			return false;
	}
	std::string_view rest = stat.substr(pos);
	unsigned long start, end;
	if (!scan_ulong(rest, &start) || !scan_ulong(rest, &end))
		return false;
	*start_code = start;
	*end_code = end;
	return true;
}

bool identity_maps_line_names(std::string_view line, std::string_view path)
{
	size_t slash = line.find('/');
	return slash != std::string_view::npos && line.substr(slash).starts_with(path);
}

bool identity_maps_names(std::string_view maps, std::string_view path)
{
	while (!maps.empty()) {
		size_t eol = maps.find('\n');
		std::string_view line = maps.substr(0, eol);
		if (identity_maps_line_names(line, path))
			return true;
		if (eol == std::string_view::npos)
			break;
		maps.remove_prefix(eol + 1);
	}
	return false;
}
