#include "text.h"

namespace {

void hex_byte(std::string &out, unsigned char c)
{
	out += "\\x";
	out += "0123456789abcdef"[c >> 4];
	out += "0123456789abcdef"[c & 15];
}

// The code point of a well-formed sequence of n bytes.
unsigned decode(std::string_view s, size_t n)
{
	static constexpr unsigned char lead_mask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
	unsigned cp = (unsigned char)s[0] & lead_mask[n];
	for (size_t i = 1; i < n; i++)
		cp = cp << 6 | ((unsigned char)s[i] & 0x3f);
	return cp;
}

} // namespace

size_t text_utf8_length(std::string_view s)
{
	if (s.empty())
		return 0;
	unsigned char c = s[0];
	size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
	if (n == 0 || n > s.size())
		return 0;
	for (size_t i = 1; i < n; i++)
		if (((unsigned char)s[i] >> 6) != 2)
			return 0;
	// Indexed by n: C0 80 decodes to 0 with n = 2, which is below 0x80, so the overlong form is
	// rejected.
	static constexpr unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
	unsigned cp = decode(s, n);
	if (cp < shortest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return 0;
	return n;
}

std::string text_neutral(std::string_view s)
{
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();) {
		unsigned char c = s[i];
		size_t n = text_utf8_length(s.substr(i));
		unsigned cp = n ? decode(s.substr(i), n) : 0;
		bool control = n == 0 || (cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp < 0xa0) ||
			       cp == 0xfffe || cp == 0xffff;
		if (!control) {
			out.append(s.substr(i, n));
			i += n;
			continue;
		}
		// A malformed byte is consumed alone, so a valid sequence right after it survives.
		if (n == 0)
			n = 1;
		for (size_t k = 0; k < n; k++)
			hex_byte(out, (unsigned char)s[i + k]);
		i += n;
		(void)c;
	}
	return out;
}

std::string text_markup(std::string_view s, bool apostrophe)
{
	std::string safe;
	for (size_t at = 0; at <= s.size();) {
		size_t nl = s.find('\n', at);
		if (nl == std::string_view::npos)
			nl = s.size();
		safe += text_neutral(s.substr(at, nl - at));
		if (nl < s.size())
			safe += '\n';
		at = nl + 1;
	}
	std::string out;
	out.reserve(safe.size());
	for (char c : safe) {
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\'':
			out += apostrophe ? "&#39;" : "'";
			break;
		default:
			out += c;
		}
	}
	return out;
}

std::string_view text_trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
		s.remove_suffix(1);
	return s;
}
