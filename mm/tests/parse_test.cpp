// The parsers against text captured from this kind of machine, and the
// malformed or tricky inputs that the files could present.
#include <gtest/gtest.h>

#include "mm/parse.h"
#include "support.h"

namespace {

// Unlike plain strtoul, the parser refuses text without digits and a minus sign, which strtoul
// would accept and negate. Leading blanks and trailing text are tolerated, so "12abc" gives 12.
TEST(parse_ulong, reads_what_strtoul_would)
{
	struct row {
		const char *text;
		bool ok;
		// Unsigned 64-bit, because one row lies above INT64_MAX. A number too large for the type
		// still succeeds and saturates, so a caller cannot tell it from a real UINT64_MAX.
		uint64_t value;
	} rows[] = {
		{"42\n", true, 42},
		{"  7", true, 7},
		{"0", true, 0},
		{"18446744073692774399\n", true, 18446744073692774399ull},
		{"99999999999999999999999", true, UINT64_MAX},
		{"12abc", true, 12},
		{"", false, 0},
		{"\n", false, 0},
		{"-1", false, 0},
		{"abc", false, 0},
	};
	for (const auto &r : rows) {
		uint64_t v = 0;
		EXPECT_EQ(r.ok, mm_parse_ulong(r.text, &v)) << r.text;
		// What a refused parse leaves in v is not pinned down.
		if (r.ok) {
			EXPECT_EQ(r.value, v) << r.text;
		}
	}
}

TEST(parse_field, finds_meminfo_and_status_values)
{
	std::string meminfo = source_fixture("meminfo");
	uint64_t v = 0;
	ASSERT_TRUE(mm_parse_field(meminfo, "Hugepagesize:", &v));
	EXPECT_EQ(2048u, v);
	// The appended line is found only if the fixture ends with a line end and has no numbered line
	// of that label itself, since the first such line wins.
	ASSERT_TRUE(mm_parse_field(meminfo + "HardwareCorrupted:    12 kB\n",
				   "HardwareCorrupted:", &v));
	EXPECT_EQ(12u, v);
	EXPECT_FALSE(mm_parse_field(source_fixture("meminfo-no-hugepages"), "Hugepagesize:", &v));

	ASSERT_TRUE(mm_parse_field(source_fixture("status"), "RssAnon:", &v));
	EXPECT_GT(v, 0u);
	// A label need not end in a colon, and the line before it must be passed over.
	ASSERT_TRUE(mm_parse_field("ksm_rmap_items 3\nksm_zero_pages 12\n", "ksm_zero_pages", &v));
	EXPECT_EQ(12u, v);
}

TEST(parse_field, takes_only_whole_labels_at_line_start)
{
	uint64_t v = 0;
	// A label in the middle of a line is not the field.
	EXPECT_FALSE(mm_parse_field("X Hugepagesize: 4 kB\n", "Hugepagesize:", &v));
	// The first line with a number wins; one without is passed over.
	ASSERT_TRUE(
		mm_parse_field("Hugepagesize: none\nHugepagesize: 1024 kB", "Hugepagesize:", &v));
	EXPECT_EQ(1024u, v);
	// No line end after the last line.
	ASSERT_TRUE(mm_parse_field("A: 1\nB:\t5", "B:", &v));
	EXPECT_EQ(5u, v);
}

// The prefix is case-sensitive, the digits must be unbroken and "kB" must end the name. Directory
// listings also yield ".", so that has to be refused too.
TEST(parse_pool_dir, accepts_only_hugepages_n_kb)
{
	struct row {
		const char *name;
		bool ok;
		uint64_t kb;
	} rows[] = {
		{"hugepages-2048kB", true, 2048},
		{"hugepages-1048576kB", true, 1048576},
		{"hugepages-kB", false, 0},
		{"hugepages-2048", false, 0},
		{"hugepages-2048kBx", false, 0},
		{"hugepages-20x48kB", false, 0},
		{".", false, 0},
		{"Hugepages-2048kB", false, 0},
	};
	for (const auto &r : rows) {
		uint64_t kb = 0;
		EXPECT_EQ(r.ok, mm_parse_pool_dir(r.name, &kb)) << r.name;
		if (r.ok) {
			EXPECT_EQ(r.kb, kb) << r.name;
		}
	}
}

TEST(parse_bracket_word, takes_the_selected_mode)
{
	std::string_view w;
	ASSERT_TRUE(mm_parse_bracket_word("always [madvise] never\n", &w));
	EXPECT_EQ("madvise", w);
	ASSERT_TRUE(mm_parse_bracket_word("always defer [defer+madvise] never", &w));
	EXPECT_EQ("defer+madvise", w);
	// Empty brackets count as a selection, so only the return value tells "nothing selected" from
	// an empty word.
	ASSERT_TRUE(mm_parse_bracket_word("[]", &w));
	EXPECT_EQ("", w);
	EXPECT_FALSE(mm_parse_bracket_word("always madvise never", &w));
	EXPECT_FALSE(mm_parse_bracket_word("always [madvise never", &w));
}

TEST(parse_smaps_field, reads_the_field_of_the_right_entry)
{
	std::string smaps = source_fixture("smaps");
	std::string_view f;
	ASSERT_TRUE(mm_parse_smaps_field(smaps, 0x7f2044600000, "AnonHugePages:", &f));
	// The value comes back raw, with its padding and unit but no line end. mm_parse_ulong can take
	// it from there, as it skips the blanks and stops at " kB".
	EXPECT_EQ("      4096 kB", f);
	ASSERT_TRUE(mm_parse_smaps_field(smaps, 0x7f2044600000, "VmFlags:", &f));
	EXPECT_TRUE(mm_parse_has_word(f, "hg"));
	ASSERT_TRUE(mm_parse_smaps_field(smaps, 0x7f2044a00000, "AnonHugePages:", &f));
	EXPECT_EQ("         0 kB", f);
	// The address must start an entry; one inside a mapping is not one.
	EXPECT_FALSE(mm_parse_smaps_field(smaps, 0x7f2044601000, "Rss:", &f));
	EXPECT_FALSE(mm_parse_smaps_field(smaps, 0x7f2044600000, "NoSuchField:", &f));
}

// Flags are found for any address of a mapping: a fresh one may have merged
// with its neighbour, and no entry then starts at it.
TEST(parse_smaps_flags, finds_the_entry_that_holds_the_address)
{
	const char *smaps = "00400000-00401000 r-xp 0 0:0 0 /a\n"
			    "VmFlags: rd ex\n"
			    "7f3b1c200000-7f3b1c2a1000 rw-p 0 0:0 0\n"
			    "Rss:                   4 kB\n"
			    "VmFlags: rd wr mr mw me ac sd\n"
			    "7f3b1c2a1000-7f3b1c2a2000 ---p 0 0:0 0\n"
			    "Rss:                   0 kB\n";
	std::string_view f;
	ASSERT_TRUE(mm_parse_smaps_flags(smaps, 0x7f3b1c2a0000, &f));
	EXPECT_EQ(" rd wr mr mw me ac sd", f);
	ASSERT_TRUE(mm_parse_smaps_flags(smaps, 0x7f3b1c200000, &f));
	EXPECT_EQ(" rd wr mr mw me ac sd", f);
	ASSERT_TRUE(mm_parse_smaps_flags(smaps, 0x400fff, &f));
	EXPECT_EQ(" rd ex", f);
	// The end is not in the range; an entry without flags gives none, and
	// never those of the next one.
	EXPECT_FALSE(mm_parse_smaps_flags(smaps, 0x7f3b1c2a1000, &f));
	EXPECT_FALSE(mm_parse_smaps_flags(smaps, 0x3ff000, &f));
	// The exact-start lookup finds nothing there.
	EXPECT_FALSE(mm_parse_smaps_field(smaps, 0x7f3b1c2a0000, "VmFlags:", &f));
}

TEST(parse_smaps_field, never_takes_a_field_from_the_next_entry)
{
	// The first entry has no AnonHugePages line. A search that ran past the next header would
	// wrongly report 8 kB for 0x400000.
	const char *smaps = "00400000-00401000 r-xp 0 0:0 0 /a\n"
			    "Rss:                   4 kB\n"
			    "00401000-00402000 rw-p 0 0:0 0 /a\n"
			    "AnonHugePages:         8 kB\n"
			    "Rss:                   8 kB\n";
	std::string_view f;
	EXPECT_FALSE(mm_parse_smaps_field(smaps, 0x400000, "AnonHugePages:", &f));
	ASSERT_TRUE(mm_parse_smaps_field(smaps, 0x400000, "Rss:", &f));
	EXPECT_EQ("                   4 kB", f);
	// "%08lx-": short addresses are zero-padded to 8 digits.
	ASSERT_TRUE(mm_parse_smaps_field(smaps, 0x401000, "Rss:", &f));
	EXPECT_EQ("                   8 kB", f);
}

TEST(parse_has_word, matches_whole_words_only)
{
	EXPECT_TRUE(mm_parse_has_word(" rd wr mr mw me ac hg ", "hg"));
	// A word may touch either end of the text without blanks around it.
	EXPECT_TRUE(mm_parse_has_word("rd", "rd"));
	EXPECT_FALSE(mm_parse_has_word(" rd wr mr ", "r"));
	// Refused although the text occurs, because it spans two words.
	EXPECT_FALSE(mm_parse_has_word(" rd wr mr ", "rd wr"));
	EXPECT_FALSE(mm_parse_has_word("", "rd"));
}

} // namespace
