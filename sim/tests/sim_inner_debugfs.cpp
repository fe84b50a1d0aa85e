// Inside vfio-sim: the Intel IOMMU debug view.
#include "sim_inner.h"

// ---- the Intel IOMMU debug view ----

namespace {

// Returns the last dump line whose first column is the page frame of iova, or an empty string when
// none matches.
std::string dump_line(uint64_t iova)
{
	FILE *f = fopen(
		("/sys/kernel/debug/iommu/intel/" + bdf + "/domain_translation_struct").c_str(),
		"r");
	EXPECT_NE(nullptr, f);
	if (!f)
		return "";
	char pfn[32];
	// The dump is keyed by page frame, so the low 12 bits go: 0x100000 becomes "0x0000000000100 ".
	// The trailing space makes the whole column match.
	snprintf(pfn, sizeof(pfn), "0x%013llx ", (unsigned long long)(iova >> 12));
	char line[512];
	std::string found;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, pfn, strlen(pfn)))
			found = line;
	fclose(f);
	return found;
}

// Counts fields by their first character, so a run of separators counts once: "a |\tb\n" gives 2.
unsigned tokens(const std::string &line)
{
	unsigned n = 0;
	bool in = false;
	for (char ch : line) {
		bool sep = ch == ' ' || ch == '\t' || ch == '|' || ch == '\n';
		n += !sep && !in;
		in = !sep;
	}
	return n;
}

} // namespace

TEST(Debugfs, LeavesFollowTheBackingPages)
{
	EXPECT_EQ(0, access("/sys/kernel/debug/iommu/intel", F_OK));
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	uint64_t va = (uint64_t)anon(pg);
	ASSERT_EQ(0, s.map(va, 0x100000, pg));
	std::string line = dump_line(0x100000);
	EXPECT_EQ(0u, line.find("0x0000000000100 |\t0x0000000000000000\t0x")) << line;
	EXPECT_EQ(6u, tokens(line)) << line; // a 4 KiB PTE
	ASSERT_EQ(0, s.unmap(0x100000, pg));
	EXPECT_EQ("", dump_line(0x100000));
	void *huge = mmap(nullptr, 2 << 20, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (21 << MAP_HUGE_SHIFT), -1,
			  0);
	if (huge == MAP_FAILED)
		GTEST_SKIP() << "no 2 MiB huge pages";
	memset(huge, 0, 2 << 20);
	ASSERT_EQ(0, s.map((uint64_t)huge, 0x200000, 2 << 20));
	line = dump_line(0x200000);
	EXPECT_EQ(5u, tokens(line)) << line; // a 2 MiB PDE leaf
	// The huge leaf is listed once, under its first frame 0x200. Frame 0x201 lies inside it and
	// has no line of its own.
	EXPECT_EQ("", dump_line(0x201000));
	munmap(huge, 2 << 20);
}
