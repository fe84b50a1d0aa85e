// Pool sizing, the SysV limits and their restoration, against fixture
// trees that stand in for /proc and /sys (MM_REDIRECT, linked in from
// shim/redirect.cpp), each case in a child with fresh library state.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "mm/hugetlb.h"
#include "support.h"

namespace {

// SetUp lays down the memory figures and the two limits, pool adds one page size, and run starts a
// child whose library calls are redirected to this tree. The test then reads the files by their
// real paths, while messages from the library still name the /sys and /proc paths.
struct pools : testing::Test {
	temp_tree t;
	std::vector<std::string> env;

	void SetUp() override
	{
		t.put("meminfo", source_fixture("meminfo"));
		t.put("sysctl/shmmax", "100\n");
		t.put("sysctl/shmall", "10\n");
		env = {"MM_REDIRECT=/sys/kernel/mm/hugepages=" + t.path("pools") +
		       ";/proc/meminfo=" + t.path("meminfo") +
		       ";/proc/sys/kernel=" + t.path("sysctl")};
	}

	// These are plain files: free does not follow nr as it would in the kernel, so a test decides
	// what the library finds after it has tried to grow a pool. A second call for the same size
	// replaces both values.
	void pool(uint64_t kb, const std::string &nr, const std::string &free)
	{
		std::string dir = "pools/hugepages-" + std::to_string(kb) + "kB/";
		t.put(dir + "nr_hugepages", nr);
		t.put(dir + "free_hugepages", free);
	}

	std::string nr(uint64_t kb)
	{
		return t.get("pools/hugepages-" + std::to_string(kb) + "kB/nr_hugepages");
	}

	child_outcome run(const std::function<void()> &fn) { return in_child(fn, env); }
};

TEST_F(pools, no_default_size_saves_nothing_but_still_arms_the_handlers)
{
	t.put("meminfo", source_fixture("meminfo-no-hugepages"));
	pool(2048, "3\n", "3\n");
	auto r = run([] {
		printf("size %lu\n", hpage_default_size());
		mm_settings_init(false, true);
		int armed = 0;
		for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
			struct sigaction sa;
			sigaction(sig, nullptr, &sa);
			// Any handler other than the default one counts, so 4 means that all four signals are
			// covered.
			armed += sa.sa_handler != SIG_DFL;
		}
		printf("armed %d\n", armed);
		hpage_nr_write(2048 * 1024, 9);
	});
	EXPECT_TRUE(r.exited_with(0));
	EXPECT_EQ("size 0\narmed 4\n", r.out);
	EXPECT_EQ("9", nr(2048)) << "nothing was saved, so nothing is put back";
}

TEST_F(pools, at_most_ten_sizes_are_saved_and_restored)
{
	// Twelve sizes from 64 kB to 64 << 11 = 131072 kB, two more than are kept. The pool of size 64
	// << i starts with i pages, so each restored count can be told from the others.
	for (int i = 0; i < 12; i++)
		pool(64ul << i, std::to_string(i) + "\n", "0\n");
	auto r = run([] {
		mm_settings_init(false, true);
		// This marker splits the output: the notes from mm_settings_init come before it, the sizes
		// that were kept after it. The test thus need not know beforehand which ten they are.
		printf("--\n");
		uint64_t sizes[12];
		int n = hpage_detect_sizes(sizes, 12);
		for (int i = 0; i < n; i++) {
			printf("%lu\n", sizes[i] / 1024);
			hpage_nr_write(sizes[i], 99);
		}
	});
	ASSERT_TRUE(r.exited_with(0)) << r.out;
	size_t dash = r.out.find("--\n");
	ASSERT_NE(std::string::npos, dash);
	std::string notes = r.out.substr(0, dash);
	std::istringstream listed(r.out.substr(dash + 3));
	int saved = 0;
	for (std::string kb; std::getline(listed, kb); saved++) {
		EXPECT_NE(std::string::npos,
			  notes.find("# [INFO] detected hugetlb page size: " + kb + " KiB\n"));
		// Works back from the size to the original count: 512 / 64 = 8 has three trailing zero
		// bits, so the 512 kB pool must be back at 3.
		int i = __builtin_ctzl(std::stoul(kb) / 64);
		EXPECT_EQ(std::to_string(i), nr(std::stoul(kb)));
	}
	EXPECT_EQ(10, saved);
	EXPECT_EQ(10, std::count(notes.begin(), notes.end(), '\n'))
		<< "a later detection must print nothing: " << notes;
}

TEST_F(pools, reserve_grows_by_the_shortfall_only)
{
	pool(2048, "3\n", "1\n");
	pool(1048576, "0\n", "0\n");
	auto r = run([&] {
		bool ok = hpage_reserve_default(2);
		printf("%d %s\n", ok,
		       read_text(t.path("pools/hugepages-2048kB/nr_hugepages")).c_str());
	});
	EXPECT_TRUE(r.exited_with(0));
	// 3 pages of which 1 free: 3 + 2 - 1, and the free count never grew.
	EXPECT_NE(std::string::npos, r.out.find("0 4\n")) << r.out;
	EXPECT_EQ("3", nr(2048)) << "restored at exit";

	pool(2048, "3\n", "5\n");
	r = run([&] {
		bool ok = hpage_reserve_default(2);
		printf("%d %s\n", ok,
		       read_text(t.path("pools/hugepages-2048kB/nr_hugepages")).c_str());
	});
	// The 5 free pages already cover the 2 asked for. The library writes numbers without a
	// newline, so two newlines, the fixture's and printf's, show that the file was left alone.
	EXPECT_NE(std::string::npos, r.out.find("1 3\n\n")) << "written: " << r.out;
}

TEST_F(pools, exact_and_multi_size_reservations)
{
	pool(2048, "0\n", "7\n");
	pool(64, "0\n", "7\n");
	pool(128, "0\n", "1\n");
	auto r = run([] {
		// The two calls may run in either order; the free count stays at 7 regardless, so the
		// results do not depend on it.
		printf("exact 7: %d, exact 8: %d\n", hpage_set_default_exact(7),
		       hpage_set_default_exact(8));
		uint64_t out[3];
		// Three sizes meet two slots, which brings the note about testing 2. The number kept is
		// not checked here, as the 128 kB pool has just 1 free page for the 2 asked. The next call
		// asks for 1 page and has room for all three sizes.
		printf("kept %d\n", hpage_reserve_sizes(2, out, 2));
		printf("kept %d\n", hpage_reserve_sizes(1, out, 3));
	});
	EXPECT_NE(std::string::npos, r.out.find("exact 7: 1, exact 8: 0\n"));
	EXPECT_NE(std::string::npos,
		  r.out.find("# detected 3 huge page sizes, will only test 2\n"));
	EXPECT_NE(std::string::npos, r.out.find("kept 3\n"));
}

TEST_F(pools, a_refused_restore_is_reported_after_the_others_are_done)
{
	pool(2048, "3\n", "0\n");
	pool(1048576, "1\n", "0\n");
	auto r = run([&] {
		mm_settings_init(false, true);
		hpage_nr_write(2048 * 1024, 8);
		hpage_nr_write(1048576 * 1024, 8);
		// The 2 MiB pool file turns into something that cannot be written.
		std::string f = t.path("pools/hugepages-2048kB/nr_hugepages");
		// A directory in place of the file makes opening it for writing fail with EISDIR even for
		// root, whom permission bits would not stop.
		unlink(f.c_str());
		mkdir(f.c_str(), 0755);
	});
	EXPECT_TRUE(r.exited_with(1));
	EXPECT_NE(std::string::npos,
		  r.out.find("Bail out! /sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages"
			     " open failed: Is a directory\n"))
		<< r.out;
	EXPECT_EQ("1", nr(1048576));
}

TEST_F(pools, each_signal_restores_pools_and_limits_then_exits_1)
{
	for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
		// The files are set afresh in each round, so the result for one signal does not rest on
		// what the round before left behind.
		pool(2048, "3\n", "3\n");
		t.put("sysctl/shmmax", "100\n");
		t.put("sysctl/shmall", "10\n");
		auto r = run([sig] {
			mm_settings_init(false, true);
			hpage_nr_write(2048 * 1024, 50);
			shm_limits_raise(1 << 20);
			raise(sig);
			printf("not reached\n");
		});
		// Had the handler returned, the child would have run on to its normal end and status 0.
		EXPECT_TRUE(r.exited_with(1)) << strsignal(sig);
		EXPECT_EQ("3", nr(2048)) << strsignal(sig);
		EXPECT_EQ("100", t.get("sysctl/shmmax")) << strsignal(sig);
		EXPECT_EQ("10", t.get("sysctl/shmall")) << strsignal(sig);
	}
}

TEST_F(pools, limits_are_raised_only_when_smaller_and_put_back)
{
	auto r = run([&] {
		shm_limits_raise(1 << 20);
		shm_limits_raise(2 << 20); // the first original is the one kept
		printf("%s %s\n", read_text(t.path("sysctl/shmmax")).c_str(),
		       read_text(t.path("sysctl/shmall")).c_str());
		shm_limits_restore();
	});
	EXPECT_TRUE(r.exited_with(0));
	// shmmax counts bytes and shmall pages: 2 << 20 is 2097152 bytes, or 512 pages of 4 kB.
	EXPECT_EQ("2097152 512\n", r.out);
	EXPECT_EQ("100", t.get("sysctl/shmmax"));
	EXPECT_EQ("10", t.get("sysctl/shmall"));

	// Both limits already exceed the 1048576 bytes, or 256 pages, asked for. The newlines that
	// survive show that neither the raise nor the restore wrote anything.
	t.put("sysctl/shmmax", "4194304\n");
	t.put("sysctl/shmall", "1024\n");
	r = run([] {
		shm_limits_raise(1 << 20);
		shm_limits_restore();
	});
	EXPECT_TRUE(r.exited_with(0));
	EXPECT_EQ("4194304\n", t.get("sysctl/shmmax")) << "never written";
	EXPECT_EQ("1024\n", t.get("sysctl/shmall")) << "never written";
}

TEST_F(pools, unreadable_limit_bails_out)
{
	unlink(t.path("sysctl/shmall").c_str());
	auto r = run([] {
		atexit(shm_limits_restore); // as huge_sysv_check does
		shm_limits_raise(1 << 20);
	});
	EXPECT_TRUE(r.exited_with(1));
	EXPECT_EQ(
		0u,
		r.out.find(
			"Bail out! read_file(/proc/sys/kernel/shmall): No such file or directory (2)\n"))
		<< r.out;
	EXPECT_EQ("100", t.get("sysctl/shmmax")) << "the raised limit is restored";
}

} // namespace

// 4 GiB of memory of which 3 GiB available: a quarter is kept back, so a
// pool may take 2 GiB more, 1024 pages of 2 MiB.
const char *four_gib_meminfo = "MemTotal:        4194304 kB\n"
			       "MemFree:         3000000 kB\n"
			       "MemAvailable:    3145728 kB\n"
			       "Hugepagesize:       2048 kB\n";

TEST_F(pools, growth_is_bounded_by_what_the_machine_can_spare)
{
	// The bounds start from different counts. The pool may grow from its 3 pages to 3 + 1024 =
	// 1027, so 1027 is written and 1028 refused, while the free pages possible are 2 + 1024 =
	// 1026. In the fifth row the quarter kept back is 1048576 kB, more than the 1000000 kB
	// available, which leaves 0.
	struct row {
		const char *meminfo;
		const char *free;
		// UINT64_MAX pages would overflow when turned into bytes, so that row checks that such a
		// request is refused and does not wrap round to a small one.
		uint64_t asked;
		bool written;
		uint64_t possible;
	} rows[] = {
		{four_gib_meminfo, "2\n", 1027, true, 1026}, // 3 + 1024
		{four_gib_meminfo, "2\n", 1028, false, 1026},
		{four_gib_meminfo, "0\n", 1, true, 1024}, // shrinking is never refused
		{four_gib_meminfo, "0\n", UINT64_MAX, false, 1024},
		// Less available than the reserve: nothing to spare.
		{"MemTotal: 4194304 kB\nMemAvailable: 1000000 kB\nHugepagesize: 2048 kB\n", "0\n",
		 4, false, 0},
		// Figures that cannot be read spare nothing.
		{"MemTotal: 4194304 kB\nHugepagesize: 2048 kB\n", "1\n", 4, false, 1},
	};
	for (const auto &r : rows) {
		t.put("meminfo", r.meminfo);
		pool(2048, "3\n", r.free);
		auto c = run([&] {
			printf("possible %lu\n", hpage_free_possible(2048 * 1024));
			// Flushed before the write that may end the child, so the figure is out however the
			// child ends.
			fflush(stdout);
			hpage_nr_write(2048 * 1024, r.asked);
		});
		std::string what = std::to_string(r.asked) + " with " + r.meminfo;
		EXPECT_NE(std::string::npos,
			  c.out.find("possible " + std::to_string(r.possible) + "\n"))
			<< what << c.out;
		if (r.written) {
			EXPECT_TRUE(c.exited_with(0)) << what << c.out;
			// The child never called mm_settings_init, so the count it wrote is not put back at
			// exit.
			EXPECT_EQ(std::to_string(r.asked), nr(2048)) << what;
			continue;
		}
		EXPECT_TRUE(c.exited_with(1)) << what;
		EXPECT_NE(std::string::npos,
			  c.out.find("Bail out! Refusing to grow the 2048 kB pool from 3 to " +
				     std::to_string(r.asked) + " pages: at most"))
			<< what << c.out;
		EXPECT_EQ("3\n", nr(2048)) << what << ": nothing may be written";
	}
}

TEST_F(pools, require_skips_naming_the_size_asked_and_the_size_possible)
{
	t.put("meminfo", four_gib_meminfo);
	pool(2048, "0\n", "0\n");
	// The machine can spare 2048 MiB, exactly 1024 pages of 2 MiB. One page more makes 2050 MiB
	// and skips the test, with the kselftest skip status 4.
	auto fits = run([] { hpage_require(2048 * 1024, 1024); });
	EXPECT_TRUE(fits.exited_with(0)) << fits.out;
	auto too_much = run([] { hpage_require(2048 * 1024, 1025); });
	EXPECT_TRUE(too_much.exited_with(4));
	EXPECT_EQ(
		"1..0 # SKIP Not enough memory for 2050 MiB of 2048 kB pages: at most 2048 MiB can be spared\n",
		too_much.out);
	// The fixture's newline is still there: hpage_require just checks and reserves nothing.
	EXPECT_EQ("0\n", nr(2048));
}
