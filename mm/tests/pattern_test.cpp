// The fill and the check: every byte written, and the first differing byte
// found exactly wherever it falls relative to the blocks they work in.
#include <gtest/gtest.h>

#include <vector>

#include "mm/pattern.h"

namespace {

TEST(pattern, fill_writes_the_low_byte_of_every_offset)
{
	std::vector<unsigned char> buf(70000 + 13, 0xee);
	mm_pattern_fill(buf.data(), buf.size() - 13);
	for (size_t i = 0; i < buf.size() - 13; i++)
		ASSERT_EQ((unsigned char)i, buf[i]) << "offset " << i;
	for (size_t i = buf.size() - 13; i < buf.size(); i++)
		ASSERT_EQ(0xee, buf[i]) << "written past the end at " << i;
	EXPECT_EQ(buf.size() - 13, mm_pattern_check(buf.data(), buf.size() - 13));
}

TEST(pattern, check_reports_the_first_differing_byte)
{
	const size_t len = 3 * 16384 + 77;
	for (size_t bad :
	     {0ul, 1ul, 255ul, 4095ul, 16383ul, 16384ul, 16385ul, 2 * 16384ul + 9, len - 1}) {
		std::vector<unsigned char> buf(len);
		mm_pattern_fill(buf.data(), len);
		buf[bad] ^= 0x01;
		if (bad + 100 < len)
			buf[bad + 100] ^= 0x80; // a later difference must not win
		EXPECT_EQ(bad, mm_pattern_check(buf.data(), len));
	}
}

TEST(pattern, empty_and_tiny_lengths)
{
	unsigned char b[3] = {0, 1, 7};
	EXPECT_EQ(0u, mm_pattern_check(b, 0));
	EXPECT_EQ(2u, mm_pattern_check(b, 3));
	mm_pattern_fill(b, 0);
	EXPECT_EQ(7, b[2]);
}

} // namespace
