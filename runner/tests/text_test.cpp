/*
 * Checks that text_neutral leaves tabs, printable text and well-formed UTF-8 alone and shows
 * control bytes, invalid sequences and noncharacters as \xNN, one escape per byte.
 */
#include <gtest/gtest.h>

#include "text.h"

namespace {

TEST(text_neutral, keeps_text_and_shows_what_could_act_on_a_reader)
{
	// Both fields are std::string because one input holds a NUL; its length, 3 + 1 + 4 = 8, is
	// passed by hand, since a plain literal would end at "nul".
	struct {
		std::string in, out;
	} cases[] = {
		{"plain text, tab\there", "plain text, tab\there"},
		{"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
		 "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
		{"\x1b[2J\x07\r", "\\x1b[2J\\x07\\x0d"},
		{std::string("nul\0here", 8), "nul\\x00here"},
		{"del\x7f", "del\\x7f"},
		{"csi \xc2\x9b", "csi \\xc2\\x9b"},                   // C1 control, as UTF-8
		{"bad \xff \xc3", "bad \\xff \\xc3"},                 // not UTF-8; cut short
		{"over \xc0\xaf", "over \\xc0\\xaf"},                 // overlong form of '/'
		{"sur \xed\xa0\x80", "sur \\xed\\xa0\\x80"},          // a surrogate
		{"big \xf4\x90\x80\x80", "big \\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
		{"nonchar \xef\xbf\xbf", "nonchar \\xef\\xbf\\xbf"},  // U+FFFF
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.out, text_neutral(c.in)) << c.in;
}

} // namespace
