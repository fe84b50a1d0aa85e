// Program output made safe to pass on: to a terminal, a TAP consumer or
// an XML parser.
#pragma once

#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence at the start of s (shortest
// form, no surrogates, at most U+10FFFF), or 0.
size_t text_utf8_length(std::string_view s);

// s with every byte that could act on a terminal or break a consumer
// shown as \xNN instead: control characters other than tab (C0, DEL and
// the C1 range), bytes that are not well-formed UTF-8, and the two
// non-characters U+FFFE and U+FFFF, which XML cannot carry. A backslash
// stays as it is; the text is for people, not for decoding.
std::string text_neutral(std::string_view s);

// s as markup shows it literally, line by line neutral as above, with
// &, <, > and " escaped, and ' as well where asked (an HTML attribute may
// be quoted with it).
std::string text_markup(std::string_view s, bool apostrophe);

// s without the blanks (spaces, tabs) around it and a line's carriage
// return at its end.
std::string_view text_trim(std::string_view s);
