// iova_map_check against the simulated platform, with and without huge
// pages in the pools and with and without the Intel IOMMU debug view.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "report.h"
#include "sim.h"

namespace {

// The next two strings are built from this one during static initialisation, which runs in order
// of definition, so it has to come first.
const std::string bdf = "0000:00:04.0";
const std::string device = bdf + "=plain";
const std::string dump = "/sys/kernel/debug/iommu/intel/" + bdf + "/domain_translation_struct";

// The order here sets the order of the expected tests, both for the memory variants and for the
// limit tests.
const char *const modes[] = {"vfio_type1_iommu", "vfio_type1v2_iommu", "iommufd_compat_type1",
			     "iommufd_compat_type1v2", "iommufd"};

// One kind of memory the program maps. The suffix ends the variant's name and its pointer also
// identifies the entry in expected().
struct memory_kind {
	const char *suffix;
	const char *size;
	int empty_levels; // levels under the leaf, which hold nothing
};

const memory_kind kinds[] = {
	{"_anonymous", "0x1000", 0},                 // 4 KiB leaf in the PTE
	{"_anonymous_hugetlb_2mb", "0x200000", 1},   // 2 MiB leaf in the PMD
	{"_anonymous_hugetlb_1gb", "0x40000000", 2}, // 1 GiB leaf in the PUD
};

// The lines of one dma_map_unmap test that maps at IOVA 0 (the start of
// the lowest usable range).
std::vector<std::string> map_unmap_lines(const memory_kind &kind, bool dump_view, bool type1)
{
	std::vector<std::string> lines = {std::string("Mapped HVA {ptr} (size ") + kind.size +
					  ") at IOVA 0x0"};
	std::string search = "Searching for IOVA 0x0 in " + dump;
	if (dump_view) {
		lines.push_back(search);
		// For the type1 modes the search line stands alone before the unmap, with no page table
		// entries after it.
		if (!type1) {
			lines.push_back("Found IOMMU mappings for IOVA 0x0:");
			const char *levels[] = {"PGD", "P4D", "PUD", "PMD", "PTE"};
			for (int i = 0; i < 5; i++) {
				// The leaf is the last filled level. For 1 GiB pages empty_levels is 2, so indexes
				// 3 and 4 (PMD and PTE) must be zero; for 4 KiB pages it is 0 and no level is
				// required to be empty. The other levels are matched by form alone, which lets an
				// unused top level be zero.
				bool empty = i >= 5 - kind.empty_levels;
				lines.push_back(std::string(levels[i]) + ": 0x" +
						(empty ? "0000000000000000" : "{x16}"));
			}
		}
	}
	lines.push_back("Unmapped IOVA 0x0");
	if (dump_view) {
		lines.push_back(search);
		lines.push_back("IOVA not found");
	}
	return lines;
}

std::vector<expected_test> expected(bool pages_2m, bool pages_1g, bool dump_view)
{
	// Kinds form the outer loop and modes the inner one, giving 15 memory tests, followed by three
	// limit tests for each of the five modes: 30 in all.
	std::vector<expected_test> tests;
	for (const auto &kind : kinds) {
		// These compare pointers, not text. That works because kind refers to an entry of kinds
		// itself; a copied string with the same characters would not compare equal.
		bool huge = kind.suffix != kinds[0].suffix;
		// For the 4 KiB kind this picks pages_1g, which has no effect because huge is false.
		bool have = kind.suffix == kinds[1].suffix ? pages_2m : pages_1g;
		for (const char *m : modes) {
			expected_test t {std::string("iova_map_check.") + m + kind.suffix +
					 ".dma_map_unmap"};
			if (huge && !have) {
				t.result = expected_test::skip;
				// The trailing newline belongs to the reason, so the stream shows an empty line
				// after the SKIP line.
				t.reason = "mmap() failed: Cannot allocate memory (12)\n";
			} else {
				bool type1 = std::string(m) == "vfio_type1_iommu" ||
					     std::string(m) == "iommufd_compat_type1";
				t.body = map_unmap_lines(kind, dump_view, type1);
			}
			tests.push_back(t);
		}
	}
	for (const char *m : modes)
		for (const char *t : {"unmap_range", "unmap_all", "overflow"})
			tests.push_back({std::string("vfio_dma_map_limit_test.") + m + "." + t});
	return tests;
}

// Standard error for n skipped tests. The second newline in each message gives the blank line that
// the reason's own newline leads to.
std::string skip_lines(int n)
{
	std::string err;
	for (int i = 0; i < n; i++)
		err += "#      SKIP      mmap() failed: Cannot allocate memory (12)\n\n";
	return err;
}

run_result run(bool dump_view, const std::vector<std::string> &args = {bdf})
{
	// Runs the program with or without the debug view. The plain case goes through run_sim; the
	// other has to spell out the simulator's command line itself.
	run_options opt;
	opt.timeout_s = 120;
	if (!dump_view)
		return run_sim({device}, "iova_map_check", args, opt);
	// The debug view is a platform option, placed before the devices.
	std::vector<std::string> argv = {
		plex_bin("vfio-sim"),      "--intel-iommu-debugfs", "--device", device, "--",
		plex_bin("iova_map_check")};
	argv.insert(argv.end(), args.begin(), args.end());
	// Keeps a device address or output level set in the caller's environment from reaching the
	// program and changing what it prints.
	opt.unset = {"VFIO_SELFTESTS_BDF", "PLEX_TAP_LEVEL"};
	return run_program(argv, opt);
}

TEST(iova_map_check, without_huge_pages_the_huge_variants_skip)
{
	// Pool sizes are in KiB, so these are the 2 MiB and 1 GiB pools with no pages asked for. If
	// free pages remain, the test stops here, since the huge variants would then map instead of
	// skipping.
	hugepage_pool none_2m(2048, 0), none_1g(1048576, 0);
	ASSERT_EQ(0, none_2m.free_pages());
	ASSERT_EQ(0, none_1g.free_pages());

	run_result r = run(false);
	// The 20 cases are 15 memory variants (three kinds in five modes) plus five variants of the
	// limit fixture.
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected(false, false, false), 20)));
	// Two huge kinds in five modes make ten skips.
	EXPECT_EQ(skip_lines(10), r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(iova_map_check, with_huge_pages_every_variant_maps_and_the_leaves_match)
{
	hugepage_pool pool_2m(2048, 1), pool_1g(1048576, 1);
	// A 2 MiB page is required, but a 1 GiB page is often hard to get on a running system, so its
	// absence just turns those five variants into expected skips.
	bool have_2m = pool_2m.free_pages() >= 1, have_1g = pool_1g.free_pages() >= 1;
	ASSERT_TRUE(have_2m) << "the kernel gave no 2 MiB page";

	run_result r = run(true);
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, expected(have_2m, have_1g, true), 20)));
	EXPECT_EQ(have_1g ? "" : skip_lines(5), r.err);
	EXPECT_EQ(0, r.exit_code);
}

TEST(iova_map_check, map_refused_with_another_error_than_overflow_fails)
{
	// The map request is answered with -22 (EINVAL), while the program's assertion accepts nothing
	// but -EOVERFLOW (-75).
	run_result r = run_sim_answering("0x3b85=-22", {device}, "iova_map_check",
					 {"-r", "vfio_dma_map_limit_test.iommufd.overflow", bdf});
	EXPECT_EQ("",
		  match_lines(r.out, harness_stream({},
						    {{"vfio_dma_map_limit_test.iommufd.overflow",
						      expected_test::fail}},
						    1)));
	int line = source_line("vfio/iova_map_check.cpp",
			       "ASSERT_EQ(-EOVERFLOW, __iommu_map(self->iommu, region));");
	EXPECT_EQ(
		"# iova_map_check:" + std::to_string(line) +
			":overflow:Expected -EOVERFLOW (-75) == __iommu_map(self->iommu, region) (-22)\n"
			"# overflow: Test terminated by assertion\n",
		r.err);
	EXPECT_EQ(1, r.exit_code);
}

TEST(iova_map_check, only_the_variants_named_whole_run)
{
	// "iommufd" names only a variant of the limit fixture.
	run_result r = run(false, {"-v", "iommufd", bdf});
	// Memory variants such as iommufd_anonymous merely begin with the name and must not run, which
	// leaves three tests in one case.
	std::vector<expected_test> tests;
	for (const char *t : {"unmap_range", "unmap_all", "overflow"})
		tests.push_back({std::string("vfio_dma_map_limit_test.iommufd.") + t});
	EXPECT_EQ("", match_lines(r.out, harness_stream({}, tests, 1)));
	EXPECT_EQ(0, r.exit_code);
}

} // namespace

namespace {

// Page tables of our choosing, through the shim's stand-in debug view.
struct dump_case {
	const char *name;
	const char *dump; // the line for IOVA 0
	const char *variant;
	// Used twice: to find the line in the program's source and, cut down, to build the expected
	// message.
	const char *failed_check; // the assertion that must fail
	// Lines printed up to the failing assertion, so a case that fails earlier has a shorter body.
	std::vector<std::string> body;
};

std::string write_dump(const char *line)
{
	// Has to be a writable array, because mkstemp replaces the X characters with the name it
	// chose. The caller removes the file.
	char path[] = "/tmp/iommu_dump.XXXXXX";
	int fd = mkstemp(path);
	std::string text = std::string(
				   "IOVA_PFN\t\tPML5E\t\t\tPML4E\t\t\tPDPE\t\t\tPDE\t\t\tPTE\n") +
			   line + "\n";
	EXPECT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
	close(fd);
	return path;
}

TEST(iova_map_check, page_tables_that_contradict_the_memory_fail)
{
	const std::string search = "Searching for IOVA 0x0 in " + dump;
	// The five values after the IOVA column reappear in the body as PGD to PTE. The first case
	// leaves the PTE zero for a 4 KiB page. In the second the file does not change during the run,
	// so the lookup after the unmap still finds the entry and the body ends at the second search
	// line.
	const dump_case cases[] = {
		{"4 KiB mapping without a PTE",
		 "0x0000000000000\t|0x0000000000000000\t|0x00000007f0000003\t|0x00000007e0000003\t"
		 "|0x00000007d0000003\t|0x0000000000000000\t|",
		 "iommufd_anonymous",
		 "ASSERT_NE(0, mapping.pte);",
		 {"Mapped HVA {ptr} (size 0x1000) at IOVA 0x0", search,
		  "Found IOMMU mappings for IOVA 0x0:", "PGD: 0x0000000000000000",
		  "P4D: 0x00000007f0000003", "PUD: 0x00000007e0000003", "PMD: 0x00000007d0000003",
		  "PTE: 0x0000000000000000"}},
		{"mapping still present after unmapping",
		 "0x0000000000000\t|0x0000000000000000\t|0x00000007f0000003\t|0x00000007e0000003\t"
		 "|0x00000007d0000003\t|0x00000001234ab003\t|",
		 "vfio_type1v2_iommu_anonymous",
		 "ASSERT_NE(0, iommu_mapping_get(device_bdf, region.iova, &mapping));",
		 {"Mapped HVA {ptr} (size 0x1000) at IOVA 0x0", search,
		  "Found IOMMU mappings for IOVA 0x0:", "PGD: 0x0000000000000000",
		  "P4D: 0x00000007f0000003", "PUD: 0x00000007e0000003", "PMD: 0x00000007d0000003",
		  "PTE: 0x00000001234ab003", "Unmapped IOVA 0x0", search}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string file = write_dump(c.dump);
		run_options opt;
		opt.env = {"PLEX_IOMMU_DUMP=" + file};
		std::string name = std::string("iova_map_check.") + c.variant + ".dma_map_unmap";
		run_result r = run_sim_answering("", {device}, "iova_map_check", {"-r", name, bdf},
						 opt);
		// Removed before the expectations, as the program has already finished with it. Those are
		// non-fatal, so one failing case does not stop the next.
		unlink(file.c_str());

		EXPECT_EQ("",
			  match_lines(r.out,
				      harness_stream({}, {{name, expected_test::fail, "", c.body}},
						     1)));
		int line = source_line("vfio/iova_map_check.cpp", c.failed_check);
		std::string check = c.failed_check;
		// Takes the assertion's second operand: "ASSERT_NE(0, mapping.pte);" becomes
		// "mapping.pte);" and then, without its last two characters, "mapping.pte". Cutting at the
		// first comma keeps the commas inside a call's own arguments.
		std::string seen = check.substr(check.find(", ") + 2);
		seen = seen.substr(0, seen.size() - 2);
		// Both checks see 0: an empty PTE, a lookup that succeeded.
		EXPECT_EQ("# iova_map_check:" + std::to_string(line) +
				  ":dma_map_unmap:Expected 0 (0) != " + seen +
				  " (0)\n# dma_map_unmap: Test terminated by assertion\n",
			  r.err);
		EXPECT_EQ(1, r.exit_code);
	}
}

} // namespace
