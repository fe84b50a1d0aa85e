// The THP settings record against a captured THP directory, the settings
// stack's limits and messages, and the restoration of saved settings.
#include <gtest/gtest.h>

#include <sstream>

#include "mm/hugetlb.h"
#include "mm/thp.h"
#include "support.h"

namespace {

// Checks the THP settings code against a copy of the sysfs directory in a temporary tree. Before
// each test the fixture text is split into files, and MM_REDIRECT is built to lead the /sys paths
// to them. Only the child started by run gets that variable and calls the library; the test
// process reads the same files by their real paths. A call that ends the program thus ends just
// the child.
struct thp : testing::Test {
	temp_tree t;
	std::vector<std::string> env;

	void SetUp() override
	{
		fill_tree();
		env = {"MM_REDIRECT=/sys/kernel/mm/transparent_hugepage=" + t.path("thp") +
		       ";/sys/block/fake=" + t.path("block")};
	}

	// The THP directory as this machine showed it.
	void fill_tree()
	{
		std::istringstream in(source_fixture("thp.txt"));
		// A fixture line is a name, a tab and the content; getline drops the newline, so it is
		// added back.
		for (std::string line; std::getline(in, line);) {
			size_t tab = line.find('\t');
			t.put("thp/" + line.substr(0, tab), line.substr(tab + 1) + "\n");
		}
	}

	child_outcome run(const std::function<void()> &fn) { return in_child(fn, env); }
};

TEST_F(thp, reads_every_tunable_and_only_the_orders_that_exist)
{
	auto r = run([] {
		thp_settings s;
		thp_settings_read(&s);
		printf("%d %d %d %d %d %u %u %u %u %u %lu\n", s.thp_enabled, s.thp_defrag,
		       s.shmem_enabled, s.use_zero_page, s.khugepaged_defrag,
		       s.alloc_sleep_millisecs, s.scan_sleep_millisecs, s.max_ptes_none,
		       s.max_ptes_swap, s.max_ptes_shared, s.pages_to_scan);
		printf("%d %d %d\n", s.hugepages[9], s.hugepages[2], s.shmem_hugepages[9]);
		// Bit n stands for order n: 0x3fc has bits 2 to 9 set, and order 9 is 4 kB << 9 = 2048 kB.
		printf("%#lx %#lx\n", thp_orders_supported(), thp_shmem_orders_supported());
	});
	ASSERT_TRUE(r.exited_with(0)) << r.err;
	EXPECT_EQ("3 3 0 1 1 60000 10000 511 64 256 4096\n"
		  "2 0 4\n"
		  // 16 kB to 2 MiB have an anon file, 8 kB only a shmem one.
		  "0x3fc 0x3fe\n",
		  r.out);
}

TEST_F(thp, saved_settings_come_back_at_exit)
{
	const char *ra = "/sys/block/fake/queue/read_ahead_kb";
	t.put("block/queue/read_ahead_kb", "128\n");
	auto r = run([&] {
		thp_read_ahead_path_set(ra);
		mm_settings_init(true, false);
		thp_settings s;
		thp_settings_read(&s);
		s.thp_enabled = THP_ALWAYS;
		s.shmem_enabled = SHMEM_FORCE;
		s.hugepages[9] = THP_NEVER;
		s.max_ptes_none = 7;
		s.read_ahead_kb = 4096;
		thp_settings_push(&s);
		printf("%s|%s|%s|%s\n", read_text(t.path("thp/enabled")).c_str(),
		       read_text(t.path("thp/shmem_enabled")).c_str(),
		       read_text(t.path("thp/hugepages-2048kB/enabled")).c_str(),
		       read_text(t.path("block/queue/read_ahead_kb")).c_str());
	});
	ASSERT_TRUE(r.exited_with(0)) << r.err;
	// No value ends in a newline, because a write through the shim truncates the file and leaves
	// just the bare word.
	EXPECT_EQ("always|force|never|4096\n", r.out);
	// The child has exited by now, so these are the restored values.
	EXPECT_EQ("madvise", t.get("thp/enabled"));
	EXPECT_EQ("never", t.get("thp/shmem_enabled"));
	EXPECT_EQ("inherit", t.get("thp/hugepages-2048kB/enabled"));
	EXPECT_EQ("511", t.get("thp/khugepaged/max_ptes_none"));
	EXPECT_EQ("128", t.get("block/queue/read_ahead_kb"));
}

TEST_F(thp, stack_limits_end_the_program_with_their_message)
{
	struct row {
		const char *what;
		std::function<void()> calls;
		const char *message;
	} rows[] = {
		{"fifth push",
		 [] {
			 thp_settings s;
			 thp_settings_read(&s);
			 for (int i = 0; i < 4; i++)
				 thp_settings_push(&s);
			 // Shows that the end comes from the fifth push and not from one of the first four.
			 fprintf(stderr, "four fit\n");
			 thp_settings_push(&s);
		 },
		 "four fit\nFail: Settings stack exceeded\n"},
		{"pop when empty", [] { thp_settings_pop(); }, "Fail: Settings stack empty\n"},
		{"current when empty", [] { thp_settings_current(); }, "Fail: No settings set\n"},
		{"pop of the last record",
		 [] {
			 thp_settings s;
			 thp_settings_read(&s);
			 thp_settings_push(&s);
			 // Leaves no record to go back to, which has a different message from popping an empty
			 // stack.
			 thp_settings_pop();
		 },
		 "Fail: No settings set\n"},
	};
	for (const auto &r : rows) {
		// The next row's read needs the brackets to find the current mode, and without them would
		// end in a parse failure.
		fill_tree(); // pushes write plain words over the bracketed lists
		auto out = run(r.calls);
		EXPECT_TRUE(out.exited_with(1)) << r.what;
		EXPECT_EQ(r.message, out.err) << r.what;
	}
}

// The current mode is the bracketed word: the first row has no brackets, the second brackets a
// word that thp_enabled_strings lacks.
TEST_F(thp, unreadable_mode_files_end_the_program)
{
	std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
	struct row {
		const char *content;
		std::string message;
	} rows[] = {
		{"always madvise never\n", path + ": Parse failure\n"},
		{"always [sometimes] never\n", "Failed to parse enabled\n"},
	};
	for (const auto &r : rows) {
		t.put("thp/enabled", r.content);
		auto out = run([] { thp_read_string("enabled", thp_enabled_strings); });
		EXPECT_TRUE(out.exited_with(1)) << r.content;
		EXPECT_EQ(r.message, out.err) << r.content;
	}
	// 5000 characters exceed PATH_MAX, which is 4096 on Linux.
	std::string long_name(5000, 'x');
	auto out = run([&] { thp_read_num(long_name.c_str()); });
	EXPECT_TRUE(out.exited_with(1));
	EXPECT_EQ(long_name + ": Pathname is too long\n", out.err);
}

} // namespace
