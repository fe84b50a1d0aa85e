#include "mm/parse.h"

#include <stdio.h>

namespace {

constexpr bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}
constexpr bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}
constexpr bool is_space(char c)
{
	return is_blank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
constexpr bool is_lower_hex(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Calls fn(line) for each line (without its end) until fn returns true.
template <typename Fn> bool each_line(std::string_view text, Fn &&fn)
{
	while (!text.empty()) {
		size_t end = text.find('\n');
		std::string_view line = text.substr(0, end);
		if (fn(line))
			return true;
		// The last line may lack its newline; find then gave npos and nothing is left to scan.
		if (end == std::string_view::npos)
			break;
		text.remove_prefix(end + 1);
	}
	return false;
}

// Decimal digits at the start of text; the count of digits used.
size_t take_decimal(std::string_view text, uint64_t *value)
{
	uint64_t v = 0;
	size_t i = 0;
	bool saturated = false;
	for (; i < text.size() && is_digit(text[i]); i++) {
		unsigned d = text[i] - '0';
		// Tests v * 10 + d for overflow without computing it. With v = 1844674407370955161, d = 5
		// just fits as UINT64_MAX and d = 6 saturates. The loop goes on after that, so the
		// returned count still covers all digits.
		if (v > (UINT64_MAX - d) / 10)
			saturated = true;
		else
			v = v * 10 + d;
	}
	*value = saturated ? UINT64_MAX : v;
	return i;
}

// A smaps entry header: "start-end" in lower-case hex. Field names start
// with an upper-case letter, which keeps them apart.
// All of text as a lower-case hex number that fits 64 bits.
bool parse_hex(std::string_view text, uint64_t *value)
{
	if (text.empty() || text.size() > 16)
		return false;
	uint64_t v = 0;
	for (char c : text) {
		if (!is_lower_hex(c))
			return false;
		v = v * 16 + (uint64_t)(is_digit(c) ? c - '0' : c - 'a' + 10);
	}
	*value = v;
	return true;
}

// A smaps entry header: "start-end" in lower-case hex. Field names start
// with an upper-case letter, which keeps them apart.
bool is_entry_header(std::string_view line)
{
	size_t i = 0;
	while (i < line.size() && is_lower_hex(line[i]))
		i++;
	return i > 0 && i < line.size() && line[i] == '-';
}

} // namespace

bool mm_parse_ulong(std::string_view text, uint64_t *value)
{
	size_t i = 0;
	while (i < text.size() && is_space(text[i]))
		i++;
	return take_decimal(text.substr(i), value) > 0;
}

bool mm_parse_field(std::string_view text, std::string_view label, uint64_t *value)
{
	return each_line(text, [&](std::string_view line) {
		if (!line.starts_with(label))
			return false;
		line.remove_prefix(label.size());
		while (!line.empty() && is_blank(line.front()))
			line.remove_prefix(1);
		// A line with the label but no digit after it does not end the search. Any unit after the
		// number is ignored.
		return take_decimal(line, value) > 0;
	});
}

bool mm_parse_pool_dir(std::string_view name, uint64_t *kb)
{
	constexpr std::string_view head = "hugepages-", tail = "kB";
	if (!name.starts_with(head) || !name.ends_with(tail))
		return false;
	name.remove_prefix(head.size());
	name.remove_suffix(tail.size());
	// All that remains must be digits: "hugepages-2048kB" leaves "2048", four used out of four.
	return !name.empty() && take_decimal(name, kb) == name.size();
}

bool mm_parse_bracket_word(std::string_view text, std::string_view *word)
{
	size_t open = text.find('[');
	if (open == std::string_view::npos)
		return false;
	// "[]" succeeds with an empty word.
	size_t close = text.find(']', open + 1);
	if (close == std::string_view::npos)
		return false;
	*word = text.substr(open + 1, close - open - 1);
	return true;
}

namespace {

// The field after prefix in the first entry whose header line chosen()
// accepts, never one from a later entry.
template <typename Chosen>
bool smaps_entry_field(std::string_view smaps, Chosen &&chosen, std::string_view prefix,
		       std::string_view *field)
{
	bool inside = false, found = false;
	each_line(smaps, [&](std::string_view line) {
		if (is_entry_header(line)) {
			if (inside)
				return true; // the entry ended without the field
			inside = chosen(line);
			return false;
		}
		if (!inside || !line.starts_with(prefix))
			return false;
		*field = line.substr(prefix.size());
		found = true;
		return true;
	});
	return found;
}

} // namespace

bool mm_parse_smaps_field(std::string_view smaps, uint64_t addr, std::string_view prefix,
			  std::string_view *field)
{
	char start[24];
	int n = snprintf(start, sizeof(start), "%08lx-", addr);
	std::string_view head(start, n);
	return smaps_entry_field(
		smaps, [&](std::string_view line) { return line.starts_with(head); }, prefix,
		field);
}

bool mm_parse_smaps_flags(std::string_view smaps, uint64_t addr, std::string_view *field)
{
	auto holds_addr = [&](std::string_view line) {
		uint64_t start = 0, end = 0;
		size_t dash = line.find('-'), space = line.find(' ');
		return space != std::string_view::npos && space > dash &&
		       parse_hex(line.substr(0, dash), &start) &&
		       parse_hex(line.substr(dash + 1, space - dash - 1), &end) && start <= addr &&
		       addr < end;
	};
	return smaps_entry_field(smaps, holds_addr, "VmFlags:", field);
}

bool mm_parse_has_word(std::string_view words, std::string_view flag)
{
	while (!words.empty()) {
		while (!words.empty() && is_space(words.front()))
			words.remove_prefix(1);
		size_t end = 0;
		while (end < words.size() && !is_space(words[end]))
			end++;
		// Compares whole words, so "sd" is not found inside a longer word. An empty flag never
		// matches.
		if (end > 0 && words.substr(0, end) == flag)
			return true;
		words.remove_prefix(end);
	}
	return false;
}
