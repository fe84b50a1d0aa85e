// Lines of the Intel IOMMU page-table dump.
#include <gtest/gtest.h>

#include "libvfio/intel_iommu.h"

namespace {

// mapping is compared only when match is true.
struct line_case {
	const char *name;
	const char *line;
	uint64_t pfn;
	bool match;
	iommu_mapping mapping;
};

// The columns after the page frame fill pgd, p4d, pud, pmd and pte in that order. An unreadable
// entry still uses up its column: with "zz" second, 0x3 lands in pud and not in p4d.
const line_case line_cases[] = {
	{"4 KiB leaf, bars and tabs",
	 "0x0000000000100\t|0x000000010a2b5003\t|0x000000010a2b4003\t|0x000000010a2b3003\t"
	 "|0x000000010a2b2003\t|0x00000001f00ff003\t|\n",
	 0x100,
	 true,
	 {0x10a2b5003, 0x10a2b4003, 0x10a2b3003, 0x10a2b2003, 0x1f00ff003}},
	{"2 MiB leaf has no PTE",
	 "0x0000000000200 |0x10a2b5003 |0x10a2b4003 |0x10a2b3003 |0x1f0000083 |0x0000000000000000 |",
	 0x200,
	 true,
	 {0x10a2b5003, 0x10a2b4003, 0x10a2b3003, 0x1f0000083, 0}},
	{"missing entries stay zero", "0x0000000000300|0x1|0x2", 0x300, true, {1, 2, 0, 0, 0}},
	{"unreadable entry stays zero", "0x300 | 0x1 | zz | 0x3", 0x300, true, {1, 0, 3, 0, 0}},
	{"another page frame", "0x0000000000101\t|0x1\t|0x2\t|0x3\t|0x4\t|0x5", 0x100, false, {}},
	{"header line", "IOVA_PFN\t\tPML5E\t\t\tPML4E\t\t\tPDPE\t\t\tPDE\t\t\tPTE", 0, false, {}},
	{"page frame without 0x", "100 |0x1 |0x2", 0x100, false, {}},
	{"empty line", "\n", 0, false, {}},
	{"leading separators", "  |\t0x100|0x7", 0x100, true, {7, 0, 0, 0, 0}},
};

TEST(iommu_mapping_parse_line, reads_the_entries_of_its_page_frame)
{
	for (const auto &c : line_cases) {
		SCOPED_TRACE(c.name);
		// The nines tell the two outcomes apart: a matching line must overwrite even its missing
		// entries with 0, while any other line must leave all five alone.
		iommu_mapping mapping = {9, 9, 9, 9, 9};
		ASSERT_EQ(c.match, iommu_mapping_parse_line(c.line, c.pfn, &mapping));
		if (!c.match) {
			EXPECT_EQ(9u, mapping.pgd); // untouched
			continue;
		}
		EXPECT_EQ(c.mapping.pgd, mapping.pgd);
		EXPECT_EQ(c.mapping.p4d, mapping.p4d);
		EXPECT_EQ(c.mapping.pud, mapping.pud);
		EXPECT_EQ(c.mapping.pmd, mapping.pmd);
		EXPECT_EQ(c.mapping.pte, mapping.pte);
	}
}

TEST(iommu_mapping_parse_line, reads_no_further_than_the_view)
{
	// No terminator: a parser that ran past the view would see the 5.
	const char text[] = "0x100|0x1|0x2|0x3|0x4|0x5";
	// sizeof counts the terminator, so taking off 3 drops it, the 5 and the x. The view ends in
	// "|0", and its last entry reads as 0.
	std::string_view line(text, sizeof(text) - 3);
	// Left unset on purpose of the check below: the zero in pte has to come from the parser.
	iommu_mapping mapping;
	ASSERT_TRUE(iommu_mapping_parse_line(line, 0x100, &mapping));
	EXPECT_EQ(0u, mapping.pte);
	EXPECT_EQ(4u, mapping.pmd);
}

} // namespace
