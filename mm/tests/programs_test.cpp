// The three huge-page programs run as root against this machine's pools:
// their whole output, their exit status, and that every setting they
// change is back as it was however they end (normal end, skip, bail-out,
// a signal in the middle of the fill). Skips and failures that this
// machine cannot produce by itself are injected: seccomp (syscall-fault),
// and mm_shim.so, which redirects /proc and /sys paths to fixtures or
// changes one byte of a mapping after the fill.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <cstring>

#include <testsupport/run.h>

#include "mm/parse.h"
#include "support.h"

namespace {

const std::string skip_totals =
	"# 1 skipped test(s) detected. Consider enabling relevant config options to improve coverage.\n"
	"# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:1 error:0\n";

// The notes the library prints while saving the pools, in listing order.
std::string info_lines()
{
	std::string t;
	DIR *d = opendir("/sys/kernel/mm/hugepages/");
	while (dirent *e = d ? readdir(d) : nullptr) {
		uint64_t kb;
		if (mm_parse_pool_dir(e->d_name, &kb))
			t += "# [INFO] detected hugetlb page size: " + std::to_string(kb) +
			     " KiB\n";
	}
	if (d)
		closedir(d);
	return t;
}

void write_file(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(nullptr, f) << path;
	fputs(text.c_str(), f);
	fclose(f);
}

uint64_t pool_value(uint64_t kb, const char *file)
{
	uint64_t v = 0;
	mm_parse_ulong(read_text("/sys/kernel/mm/hugepages/hugepages-" + std::to_string(kb) +
				 "kB/" + file),
		       &v);
	return v;
}

struct programs : testing::Test {
	system_state original;

	void SetUp() override
	{
		if (!is_root())
			GTEST_SKIP() << "the programs change system settings: root only";
		original = system_snapshot();
		if (pool_value(2048, "nr_overcommit_hugepages") != 0)
			GTEST_SKIP() << "surplus 2 MiB pages would blur the accounting";
	}

	// Puts back whatever a failed test left, so later tests start clean.
	void TearDown() override
	{
		if (IsSkipped())
			return;
		system_state now = system_snapshot();
		if (now == original)
			return;
		for (const auto &[pool, nr] : original.pools)
			write_file("/sys/kernel/mm/hugepages/" + pool + "/nr_hugepages", nr);
		write_file("/proc/sys/kernel/shmmax", original.shmmax);
		write_file("/proc/sys/kernel/shmall", original.shmall);
	}

	// Limits below one 256 MiB segment, so huge_sysv_check has to raise them.
	void lower_shm_limits()
	{
		write_file("/proc/sys/kernel/shmmax", "67108864\n");
		write_file("/proc/sys/kernel/shmall", "1000\n");
	}
};

#define EXPECT_UNCHANGED(before) EXPECT_EQ(describe(before), describe(system_snapshot()))

run_result run(const std::vector<std::string> &argv, run_options opt = {})
{
	opt.timeout_s = 120;
	return run_program(argv, opt);
}

std::vector<std::string> faulted(const std::string &rule, std::vector<std::string> argv)
{
	argv.insert(argv.begin(), {plex_bin("syscall-fault"), "--fail", rule, "--"});
	return argv;
}

std::string anon_and_file_passes(const char *size_note, int mib)
{
	std::string one_mapping = "# Returned address is ADDR\n"
				  "# First hex is 0\n"
				  "# First hex is 3020100\n";
	return "TAP version 13\n" + info_lines() + size_note + "1..2\n" + "# Mapping " +
	       std::to_string(mib) + " Mbytes\n" + one_mapping + "ok 1 hugetlb anonymous mmap\n" +
	       one_mapping +
	       "ok 2 hugetlb file mmap\n"
	       "# Totals: pass:2 fail:0 xfail:0 xpass:0 skip:0 error:0\n";
}

TEST_F(programs, huge_map_check_maps_both_ways)
{
	struct row {
		std::vector<std::string> args;
		int mib;
	} rows[] = {
		{{}, 256},
		{{"3"}, 4},      // rounded up to whole 2 MiB pages
		{{"8", "0"}, 8}, // a page shift of 0 means the default size
	};
	for (const auto &r : rows) {
		auto before = system_snapshot();
		std::vector<std::string> argv = {plex_bin("huge_map_check")};
		argv.insert(argv.end(), r.args.begin(), r.args.end());
		auto res = run(argv);
		EXPECT_EQ(0, res.exit_code) << res.out;
		EXPECT_EQ(anon_and_file_passes("# Default size hugepages (2048 kB)\n", r.mib),
			  mask_addresses(res.out));
		EXPECT_UNCHANGED(before);
	}
}

// Pages another process has in the pool (DPDK's, a database's) stay
// its own: the program grows the pool by what it lacks, never takes or
// shrinks what is used, and puts back the size it found.
TEST_F(programs, huge_map_check_works_beside_pages_others_use)
{
	constexpr uint64_t theirs = 2, page = 2 << 20;
	const std::string nr_path = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
	uint64_t nr = pool_value(2048, "nr_hugepages");
	uint64_t free = pool_value(2048, "free_hugepages");
	if (free < theirs)
		write_file(nr_path, std::to_string(nr + theirs - free) + "\n");
	int fd = memfd_create("theirs", MFD_HUGETLB);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(0, ftruncate(fd, theirs * page));
	auto *mem = (char *)mmap(nullptr, theirs * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ASSERT_NE(MAP_FAILED, (void *)mem);
	for (uint64_t i = 0; i < theirs; i++)
		mem[i * page] = 'T';
	auto before = system_snapshot();
	uint64_t free_before = pool_value(2048, "free_hugepages");

	auto res = run({plex_bin("huge_map_check"), "8"});
	EXPECT_EQ(0, res.exit_code) << res.out;
	EXPECT_EQ(anon_and_file_passes("# Default size hugepages (2048 kB)\n", 8),
		  mask_addresses(res.out));
	EXPECT_UNCHANGED(before);
	EXPECT_EQ(free_before, pool_value(2048, "free_hugepages"));
	for (uint64_t i = 0; i < theirs; i++)
		EXPECT_EQ('T', mem[i * page]) << "page " << i;
	munmap(mem, theirs * page);
	close(fd);
}

TEST_F(programs, huge_map_check_uses_1g_pages_when_that_pool_grows)
{
	const char *pool = "/sys/kernel/mm/hugepages/hugepages-1048576kB/";
	if (access(pool, F_OK))
		GTEST_SKIP() << "no 1 GiB pool";
	// Whether the kernel can find a free gigabyte right now, beside the
	// pages others have in the pool.
	std::string nr = read_text(std::string(pool) + "nr_hugepages");
	if (pool_value(1048576, "free_hugepages") == 0)
		write_file(std::string(pool) + "nr_hugepages",
			   std::to_string(pool_value(1048576, "nr_hugepages") + 1) + "\n");
	bool grows = pool_value(1048576, "free_hugepages") >= 1;
	write_file(std::string(pool) + "nr_hugepages", nr);
	RecordProperty("one_gib_pool_grows", grows);

	auto before = system_snapshot();
	auto res = run({plex_bin("huge_map_check"), "1024", "30"});
	if (grows) {
		// The mappings ask for 1 GiB pages by their flags: whatever the
		// 2 MiB pool holds (pages others left there), no other size can
		// serve them.
		EXPECT_EQ(0, res.exit_code);
		EXPECT_EQ(anon_and_file_passes("# 1048576 kB hugepages\n", 1024),
			  mask_addresses(res.out));
	} else {
		EXPECT_EQ(4, res.exit_code);
		EXPECT_EQ("TAP version 13\n" + info_lines() +
				  "# 1048576 kB hugepages\n"
				  "1..0 # SKIP Not enough 1048576 Kb pages\n",
			  res.out);
	}
	EXPECT_UNCHANGED(before);
}

TEST_F(programs, huge_remap_check_moves_a_registered_mapping)
{
	auto before = system_snapshot();
	auto res = run({plex_bin("huge_remap_check")});
	EXPECT_EQ(0, res.exit_code);
	EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() +
			  "# Map haddr: Returned address is ADDR\n"
			  "# Map daddr: Returned address is ADDR\n"
			  "# Map vaddr: Returned address is ADDR\n"
			  "# Registered memory at address ADDR with userfaultfd\n"
			  "# Mremap: Returned address is ADDR\n"
			  "# First hex is 0\n"
			  "# First hex is 3020100\n"
			  "ok 1 Read same data\n"
			  "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
		  mask_addresses(res.out));
	EXPECT_UNCHANGED(before);
}

TEST_F(programs, huge_remap_check_arguments)
{
	std::string prog = plex_bin("huge_remap_check");
	auto before = system_snapshot();
	auto usage = run({prog, "-h"});
	EXPECT_EQ(1, usage.exit_code);
	EXPECT_EQ("TAP version 13\n1..1\nBail out! Usage: " + prog +
			  " [length_in_MB]\n"
			  "# Planned tests != run tests (1 != 0)\n"
			  "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
		  usage.out);
	// Not the usage request: a length of 0, which the kernel refuses to map.
	auto zero = run({prog, "-hx"});
	EXPECT_EQ(1, zero.exit_code);
	EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() +
			  "# Map haddr: Returned address is ADDR\n"
			  "Bail out! mmap1: Invalid argument\n"
			  "# Planned tests != run tests (1 != 0)\n"
			  "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
		  mask_addresses(zero.out));
	EXPECT_UNCHANGED(before);
}

TEST_F(programs, huge_sysv_check_raises_the_limits_and_puts_them_back)
{
	lower_shm_limits();
	auto before = system_snapshot();
	auto res = run({plex_bin("huge_sysv_check")});
	EXPECT_EQ(0, res.exit_code) << res.out;
	EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() +
			  "# shmid: ADDR\n"
			  "# shmaddr: ADDR\n"
			  "# Starting the writes:\n"
			  "# Starting the Check...# Done.\n"
			  "ok 1 hugepage using SysV shmget/shmat\n"
			  "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
		  mask_addresses(res.out));
	EXPECT_UNCHANGED(before);
}

// Skips of the whole program, from a /proc/meminfo without the line.
TEST_F(programs, no_default_huge_page_size_skips)
{
	run_options opt;
	opt.preload = MM_SHIM;
	opt.env = {"MM_REDIRECT=/proc/meminfo=" + std::string(PLEX_SOURCE_DIR) +
		   "/mm/tests/fixtures/meminfo-no-hugepages"};
	struct row {
		const char *prog;
		std::string out;
	} rows[] = {
		{"huge_map_check",
		 "TAP version 13\n1..0 # SKIP Could not detect default hugetlb page size."},
		{"huge_remap_check",
		 "TAP version 13\n1..1\nok 1 # SKIP Could not detect default hugetlb page size\n" +
			 skip_totals},
		{"huge_sysv_check",
		 "TAP version 13\n1..1\nok 1 # SKIP Unable to determine huge page size\n" +
			 skip_totals},
	};
	for (const auto &r : rows) {
		auto before = system_snapshot();
		auto res = run({plex_bin(r.prog)}, opt);
		EXPECT_EQ(4, res.exit_code) << r.prog;
		EXPECT_EQ(r.out, res.out) << r.prog;
		EXPECT_UNCHANGED(before);
	}
}

// A pool that never gains free pages, in a fixture tree; the library must
// still put the fixture's pool size back.
TEST_F(programs, a_pool_that_cannot_grow_skips)
{
	const std::string info = "# [INFO] detected hugetlb page size: 2048 KiB\n";
	struct row {
		const char *prog;
		std::string out;
	} rows[] = {
		{"huge_map_check", "TAP version 13\n" + info +
					   "# Default size hugepages (2048 kB)\n"
					   "1..0 # SKIP Not enough 2048 Kb pages\n"},
		{"huge_remap_check", "TAP version 13\n1..1\n" + info +
					     "ok 1 # SKIP Not enough huge pages\n" + skip_totals},
		{"huge_sysv_check", "TAP version 13\n1..1\n" + info +
					    "ok 1 # SKIP Not enough free huge pages\n" +
					    skip_totals},
	};
	for (const auto &r : rows) {
		temp_tree t;
		t.put("hugepages-2048kB/nr_hugepages", "3\n");
		t.put("hugepages-2048kB/free_hugepages", "0\n");
		run_options opt;
		opt.preload = MM_SHIM;
		opt.env = {"MM_REDIRECT=/sys/kernel/mm/hugepages=" + t.root};
		auto before = system_snapshot();
		auto res = run({plex_bin(r.prog)}, opt);
		EXPECT_EQ(4, res.exit_code) << r.prog;
		EXPECT_EQ(r.out, res.out) << r.prog;
		EXPECT_EQ("3", t.get("hugepages-2048kB/nr_hugepages")) << r.prog;
		EXPECT_UNCHANGED(before);
	}
}

// userfaultfd (system call 323) refused in three ways, after the pool
// has been grown.
TEST_F(programs, huge_remap_check_userfaultfd_refused)
{
	const std::string head = "TAP version 13\n1..1\n" + info_lines() +
				 "# Map haddr: Returned address is ADDR\n"
				 "# Map daddr: Returned address is ADDR\n"
				 "# Map vaddr: Returned address is ADDR\n";
	struct row {
		const char *rule;
		int status;
		std::string tail;
	} rows[] = {
		{"323=1", 4,
		 "ok 1 # SKIP Insufficient permissions, try running as root.\n" + skip_totals},
		{"323=38", 4,
		 "ok 1 # SKIP userfaultfd is not supported/not enabled.\n" + skip_totals},
		{"323=22", 1,
		 "Bail out! userfaultfd failed with Invalid argument\n"
		 "# Planned tests != run tests (1 != 0)\n"
		 "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:0 error:0\n"},
	};
	for (const auto &r : rows) {
		auto before = system_snapshot();
		auto res = run(faulted(r.rule, {plex_bin("huge_remap_check")}));
		EXPECT_EQ(r.status, res.exit_code) << r.rule;
		EXPECT_EQ(head + r.tail, mask_addresses(res.out)) << r.rule;
		EXPECT_UNCHANGED(before);
	}
}

// The memfd is named after the program as invoked: by a path of any
// length (the kernel refuses names over 249 bytes), its last component,
// cut to fit. A refused memfd_create names the call and the name.
TEST_F(programs, huge_remap_check_names_its_memfd_to_fit)
{
	temp_tree t;
	std::string dir = t.root;
	for (int i = 0; i < 3; i++) {
		dir += "/" + std::string(100, 'd');
		ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
	}
	std::string base(300, 'x');
	std::string near = dir + "/huge_remap_check";
	std::string far = dir + "/" + base.substr(0, 250);
	for (const auto &link : {near, far})
		ASSERT_EQ(0, symlink(plex_bin("huge_remap_check").c_str(), link.c_str()));
	for (const auto &prog : {near, far}) {
		SCOPED_TRACE(prog.size());
		auto before = system_snapshot();
		auto res = run({prog});
		EXPECT_EQ(0, res.exit_code) << res.out;
		EXPECT_NE(std::string::npos, res.out.find("\nok 1 Read same data\n")) << res.out;
		EXPECT_UNCHANGED(before);
	}
	auto refused = run(faulted("319=24", {far}));
	EXPECT_EQ(1, refused.exit_code);
	EXPECT_NE(std::string::npos,
		  refused.out.find("\nBail out! Open failed: memfd_create(\"" +
				   base.substr(0, 249) + "\", MFD_HUGETLB): Too many open files\n"))
		<< refused.out;
}

// memfd_create (319) refused after the first test: a bail-out with the
// pool grown.
TEST_F(programs, huge_map_check_bail_out_restores)
{
	auto before = system_snapshot();
	auto res = run(faulted("319=1", {plex_bin("huge_map_check"), "4"}));
	EXPECT_EQ(1, res.exit_code);
	EXPECT_EQ("TAP version 13\n" + info_lines() +
			  "# Default size hugepages (2048 kB)\n1..2\n"
			  "# Mapping 4 Mbytes\n"
			  "# Returned address is ADDR\n"
			  "# First hex is 0\n"
			  "# First hex is 3020100\n"
			  "ok 1 hugetlb anonymous mmap\n"
			  "Bail out! memfd_create: Operation not permitted (1)\n"
			  "# Planned tests != run tests (2 != 1)\n"
			  "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
		  mask_addresses(res.out));
	EXPECT_UNCHANGED(before);
}

// A signal in the middle of the fill: the note before the fill has been
// read, the pool is grown, the fill has gigabytes to go.
TEST_F(programs, signals_during_the_fill_restore_and_exit_1)
{
	struct row {
		std::vector<std::string> argv;
		const char *note;
		bool sysv;
	} rows[] = {
		{{plex_bin("huge_map_check"), "1024"}, "# Mapping 1024 Mbytes\n", false},
		{{plex_bin("huge_sysv_check")}, "# Starting the writes:\n", true},
	};
	for (const auto &r : rows) {
		for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
			if (r.sysv)
				lower_shm_limits();
			auto before = system_snapshot();
			live_program p(r.argv);
			if (!p.wait_for(r.note) &&
			    p.out.find("# SKIP Not enough") != std::string::npos) {
				// The machine cannot give the pages now (others use
				// its memory): the program says so, as it should.
				p.finish();
				EXPECT_UNCHANGED(before);
				GTEST_SKIP() << p.out;
			}
			ASSERT_NE(std::string::npos, p.out.find(r.note)) << p.out;
			uint64_t grown = pool_value(2048, "nr_hugepages");
			kill(p.pid, sig);
			int status = p.finish();
			std::string what = r.argv[0] + " " + strsignal(sig);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
				<< what << " status " << status << "\n"
				<< p.out;
			EXPECT_GE(grown, 128u) << what << ": the pool was not grown";
			EXPECT_EQ(std::string::npos, p.out.find("ok 1")) << what;
			EXPECT_UNCHANGED(before) << what;
		}
	}
}

// One byte changed behind the program's back after the fill.
TEST_F(programs, a_changed_byte_is_reported_exactly)
{
	auto corrupt = [](const char *addr_note, const char *after, int nth, long offset) {
		run_options opt;
		opt.preload = MM_SHIM;
		opt.env = {std::string("MM_CORRUPT_ADDR_NOTE=") + addr_note,
			   std::string("MM_CORRUPT_AFTER_NOTE=") + after,
			   "MM_CORRUPT_NTH=" + std::to_string(nth),
			   "MM_CORRUPT_OFFSET=" + std::to_string(offset)};
		return opt;
	};
	auto before = system_snapshot();
	auto map = run({plex_bin("huge_map_check"), "8"},
		       corrupt("Returned address is %p", "First hex is %x", 2, 1234567));
	EXPECT_EQ(1, map.exit_code);
	std::string out = mask_addresses(map.out);
	EXPECT_NE(std::string::npos, out.find("# First hex is 3020100\n"
					      "# Error: Mismatch at 1234567(ADDR)\n"
					      "not ok 1 hugetlb anonymous mmap\n"))
		<< out;
	EXPECT_NE(std::string::npos,
		  out.find("ok 2 hugetlb file mmap\n"
			   "# Totals: pass:1 fail:1 xfail:0 xpass:0 skip:0 error:0\n"))
		<< "the memfd test still runs: " << out;
	EXPECT_UNCHANGED(before);

	auto remap = run({plex_bin("huge_remap_check")},
			 corrupt("Mremap: Returned address is %p", "First hex is %x", 2, 777));
	EXPECT_EQ(1, remap.exit_code);
	EXPECT_NE(std::string::npos,
		  remap.out.find("# First hex is 3020100\n"
				 "# Mismatch at 777\n"
				 "not ok 1 Read same data\n"
				 "# Totals: pass:0 fail:1 xfail:0 xpass:0 skip:0 error:0\n"))
		<< remap.out;
	EXPECT_UNCHANGED(before);

	lower_shm_limits();
	before = system_snapshot();
	auto sysv = run({plex_bin("huge_sysv_check")},
			corrupt("shmaddr: %p", "Starting the Check", 1, 268435455));
	EXPECT_EQ(1, sysv.exit_code);
	EXPECT_NE(std::string::npos,
		  sysv.out.find(
			  "# Starting the Check...Bail out! Data mismatch at index 268435455\n"
			  "# Planned tests != run tests (1 != 0)\n"))
		<< sysv.out;
	EXPECT_UNCHANGED(before);
}

// Lengths the machine cannot give, against a fixture pool and a fixture
// /proc/meminfo of 4 GiB with 3 GiB available (so 2 GiB, 1024 pages, can
// be spared): the pool file must never be written with more.
TEST_F(programs, lengths_beyond_what_can_be_spared_change_no_pool)
{
	const std::string four_gib = "MemTotal:        4194304 kB\n"
				     "MemAvailable:    3145728 kB\n"
				     "Hugepagesize:       2048 kB\n";
	const std::string info = "# [INFO] detected hugetlb page size: 2048 KiB\n";
	const std::string map_head = "TAP version 13\n" + info +
				     "# Default size hugepages (2048 kB)\n";
	const std::string bail_totals = "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:0 error:0\n";
	struct row {
		std::vector<std::string> argv;
		std::string meminfo;
		int status;
		std::string out;
	} rows[] = {
		{{"huge_map_check", "1048576"},
		 four_gib,
		 4,
		 map_head +
			 "1..0 # SKIP Not enough memory for 1048576 MiB of 2048 kB pages: at most 2048 MiB can be spared\n"},
		{{"huge_map_check", "2050"},
		 four_gib,
		 4,
		 map_head +
			 "1..0 # SKIP Not enough memory for 2050 MiB of 2048 kB pages: at most 2048 MiB can be spared\n"},
		// Within bounds: written, and the fixture pool gains no page.
		{{"huge_map_check", "2048"},
		 four_gib,
		 4,
		 map_head + "1..0 # SKIP Not enough 2048 Kb pages\n"},
		{{"huge_map_check", "-2"},
		 four_gib,
		 1,
		 "TAP version 13\n" + info + "Bail out! Length out of range: -2 MiB\n" +
			 bail_totals},
		{{"huge_map_check", "8", "99"},
		 four_gib,
		 1,
		 "TAP version 13\n" + info + "Bail out! Page shift out of range: 99\n" +
			 bail_totals},
		{{"huge_remap_check", "1048576"},
		 four_gib,
		 4,
		 "TAP version 13\n1..1\nok 1 # SKIP Not enough memory for 1048576 MiB of 2048 kB pages: at most 2048 MiB can be spared\n" +
			 skip_totals},
		{{"huge_remap_check", "-2"},
		 four_gib,
		 1,
		 "TAP version 13\n1..1\nBail out! Length out of range: -2 MiB\n"
		 "# Planned tests != run tests (1 != 0)\n" +
			 bail_totals},
		// 600 MiB available of 1 GiB: 512 MiB are kept back.
		{{"huge_sysv_check"},
		 "MemTotal: 1048576 kB\nMemAvailable: 614400 kB\nHugepagesize: 2048 kB\n",
		 4,
		 "TAP version 13\n1..1\nok 1 # SKIP Not enough memory for 256 MiB of 2048 kB pages: at most 88 MiB can be spared\n" +
			 skip_totals},
		// Figures that cannot be read spare nothing.
		{{"huge_map_check", "2"},
		 "Hugepagesize: 2048 kB\n",
		 4,
		 map_head +
			 "1..0 # SKIP Not enough memory for 2 MiB of 2048 kB pages: at most 0 MiB can be spared\n"},
	};
	for (const auto &r : rows) {
		temp_tree t;
		t.put("meminfo", r.meminfo);
		t.put("pools/hugepages-2048kB/nr_hugepages", "0\n");
		t.put("pools/hugepages-2048kB/free_hugepages", "0\n");
		run_options opt;
		opt.preload = MM_SHIM;
		opt.env = {"MM_REDIRECT=/sys/kernel/mm/hugepages=" + t.path("pools") +
			   ";/proc/meminfo=" + t.path("meminfo")};
		auto before = system_snapshot();
		std::vector<std::string> argv = r.argv;
		argv[0] = plex_bin(argv[0]);
		auto res = run(argv, opt);
		std::string what = r.argv[0] + " " + (r.argv.size() > 1 ? r.argv[1] : "");
		EXPECT_EQ(r.status, res.exit_code) << what;
		EXPECT_EQ(r.out, res.out) << what;
		std::string nr = t.get("pools/hugepages-2048kB/nr_hugepages");
		EXPECT_EQ("0", nr.substr(0, nr.find('\n'))) << what;
		EXPECT_UNCHANGED(before);
	}
}

// Core dumps of a program with gigabytes of huge pages mapped would be
// slow and large: none while these tests run, whatever core_pattern says
// (a limit of 1 also stops a dump into a pipe).
struct no_core_dumps {
	rlimit old;
	std::string filter;
	no_core_dumps()
	{
		getrlimit(RLIMIT_CORE, &old);
		rlimit one = {std::min<rlim_t>(1, old.rlim_max), old.rlim_max};
		setrlimit(RLIMIT_CORE, &one);
		filter = read_text("/proc/self/coredump_filter");
		write_file("/proc/self/coredump_filter", "0");
	}
	~no_core_dumps()
	{
		setrlimit(RLIMIT_CORE, &old);
		write_file("/proc/self/coredump_filter", filter);
	}
};

// The programs, stopped by the shim right after the note that comes
// before their fill, with the pool grown: whatever the test does then
// reaches them at that point, however slow the machine.
struct interruptible {
	std::vector<std::string> argv;
	const char *note; // the format, as the shim matches it
	bool sysv;
};

std::vector<interruptible> interruptible_programs()
{
	return {
		{{plex_bin("huge_map_check"), "64"}, "First hex is", false},
		{{plex_bin("huge_remap_check"), "64"}, "First hex is", false},
		{{plex_bin("huge_sysv_check")}, "Starting the writes:", true},
	};
}

uint64_t nr_2m(const system_state &s)
{
	uint64_t v = 0;
	auto it = s.pools.find("hugepages-2048kB");
	if (it != s.pools.end())
		mm_parse_ulong(it->second, &v);
	return v;
}

struct stopped_program : live_program {
	stopped_program(const interruptible &p, bool ignore_sigpipe = false)
		: live_program(p.argv,
			       {"LD_PRELOAD=" + std::string(MM_SHIM),
				std::string("MM_STOP_AFTER_NOTE=") + p.note},
			       ignore_sigpipe)
	{
	}
};

// Every other signal whose default action ends the process: the settings
// are back, and the program still ends by that signal.
TEST_F(programs, every_signal_that_ends_the_program_restores_first)
{
	no_core_dumps guard;
	const std::vector<int> all = {SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
				      SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM,
				      SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
				      SIGIO,     SIGPWR,  SIGSYS,  SIGRTMIN,  SIGRTMAX};
	const std::vector<int> some = {SIGUSR1, SIGALRM, SIGSEGV, SIGRTMIN + 3};
	auto programs = interruptible_programs();
	for (size_t i = 0; i < programs.size(); i++) {
		const auto &prog = programs[i];
		for (int sig : i == 0 ? all : some) {
			if (prog.sysv)
				lower_shm_limits();
			auto before = system_snapshot();
			stopped_program p(prog);
			ASSERT_TRUE(p.wait_stopped()) << prog.argv[0];
			uint64_t grown = pool_value(2048, "nr_hugepages");
			kill(p.pid, sig);
			kill(p.pid, SIGCONT);
			int status = p.finish();
			std::string what = prog.argv[0] + " signal " + std::to_string(sig);
			EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
				<< what << " status " << status << "\n"
				<< p.out;
			EXPECT_GT(grown, nr_2m(before)) << what << ": the pool was not grown";
			EXPECT_EQ(std::string::npos, p.out.find("ok 1")) << what;
			EXPECT_EQ(describe(before), describe(settled_snapshot(before))) << what;
		}
	}
}

// A reader that stops reading in the middle (huge_map_check | head -n 5):
// the next write raises SIGPIPE, which must not leave the pool grown. With
// SIGPIPE ignored the writes fail instead and the program runs to its end.
TEST_F(programs, a_reader_that_goes_away_leaves_nothing_changed)
{
	for (bool ignored : {false, true}) {
		for (const auto &prog : interruptible_programs()) {
			if (prog.sysv)
				lower_shm_limits();
			auto before = system_snapshot();
			stopped_program p(prog, ignored);
			ASSERT_TRUE(p.wait_stopped()) << prog.argv[0];
			uint64_t grown = pool_value(2048, "nr_hugepages");
			p.close_output();
			kill(p.pid, SIGCONT);
			int status = p.finish();
			std::string what = prog.argv[0] + (ignored ? " ignoring SIGPIPE" : "");
			if (ignored)
				EXPECT_TRUE(WIFEXITED(status)) << what << " status " << status;
			else
				EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
					<< what << " status " << status;
			EXPECT_GT(grown, nr_2m(before)) << what << ": the pool was not grown";
			EXPECT_EQ(describe(before), describe(settled_snapshot(before))) << what;
		}
	}
}

// An ordinary segment of another program that holds key 2.
struct key2_segment {
	int id = -1;
	static constexpr const char text[] = "another program's data";
	key2_segment()
	{
		id = shmget(2, 4096, IPC_CREAT | IPC_EXCL | 0600);
		if (id < 0)
			return;
		void *p = shmat(id, nullptr, 0);
		memcpy(p, text, sizeof(text));
		shmdt(p);
	}
	~key2_segment()
	{
		if (id >= 0)
			shmctl(id, IPC_RMID, nullptr);
	}
	// Whether it is still there, under the same identifier, unchanged.
	bool intact() const
	{
		if (shmget(2, 0, 0) != id)
			return false;
		void *p = shmat(id, nullptr, SHM_RDONLY);
		if (p == (void *)-1)
			return false;
		bool same = memcmp(p, text, sizeof(text)) == 0;
		shmdt(p);
		return same;
	}
};

const std::string sysv_pass = "# shmid: ADDR\n"
			      "# shmaddr: ADDR\n"
			      "# Starting the writes:\n"
			      "# Starting the Check...# Done.\n"
			      "ok 1 hugepage using SysV shmget/shmat\n"
			      "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n";

TEST_F(programs, huge_sysv_check_leaves_another_programs_key_2_segment_alone)
{
	if (shm_key_exists(2))
		GTEST_SKIP() << "a segment with key 2 exists on this machine";
	key2_segment other;
	ASSERT_LE(0, other.id) << strerror(errno);
	auto before = system_snapshot();
	ASSERT_TRUE(before.key2_segment);

	// In its own IPC namespace the program has its own key 2.
	auto own = run({plex_bin("huge_sysv_check")});
	EXPECT_EQ(0, own.exit_code) << own.out;
	EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() + sysv_pass, mask_addresses(own.out));
	EXPECT_TRUE(other.intact());
	EXPECT_UNCHANGED(before);

	// Without one (unshare, 272, refused) the key is taken: a skip.
	auto shared = run(faulted("272=1", {plex_bin("huge_sysv_check")}));
	EXPECT_EQ(4, shared.exit_code) << shared.out;
	EXPECT_EQ(
		"TAP version 13\n1..1\n" + info_lines() +
			"# No private IPC namespace (Operation not permitted): key 2 is used exclusively\n"
			"ok 1 # SKIP A SysV segment with key 2 exists already; it is left alone\n" +
			skip_totals,
		shared.out);
	EXPECT_TRUE(other.intact());
	EXPECT_UNCHANGED(before);
}

TEST_F(programs, huge_sysv_check_without_a_namespace_still_passes_and_restores)
{
	if (shm_key_exists(2))
		GTEST_SKIP() << "a segment with key 2 exists on this machine";
	lower_shm_limits();
	auto before = system_snapshot();
	auto res = run(faulted("272=1", {plex_bin("huge_sysv_check")}));
	EXPECT_EQ(0, res.exit_code) << res.out;
	EXPECT_EQ(
		"TAP version 13\n1..1\n" + info_lines() +
			"# No private IPC namespace (Operation not permitted): key 2 is used exclusively\n" +
			sysv_pass,
		mask_addresses(res.out));
	EXPECT_UNCHANGED(before);
}

// shmctl (31) refused for IPC_RMID (command 0): not a pass, and the
// segment goes with the namespace all the same.
TEST_F(programs, huge_sysv_check_failed_removal_fails_and_leaves_no_segment)
{
	auto before = system_snapshot();
	auto res = run(faulted("31:1=0=1", {plex_bin("huge_sysv_check")}));
	EXPECT_EQ(1, res.exit_code) << res.out;
	EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() +
			  "# shmid: ADDR\n"
			  "# Segment removal failure: Operation not permitted (1)\n"
			  "# shmaddr: ADDR\n"
			  "# Starting the writes:\n"
			  "# Starting the Check...# Done.\n"
			  "not ok 1 hugepage using SysV shmget/shmat\n"
			  "# Totals: pass:0 fail:1 xfail:0 xpass:0 skip:0 error:0\n",
		  mask_addresses(res.out));
	// While the segment lives its pages keep the pool above its old size.
	EXPECT_EQ(describe(before), describe(settled_snapshot(before)))
		<< "a segment still holds huge pages";
}

// SIGKILL between the creation and the removal mark, the one window no
// handler can close: the namespace dies with the process and frees the
// segment's huge pages. The pool itself stays grown (nothing runs after
// SIGKILL); TearDown puts it back.
TEST_F(programs, huge_sysv_check_killed_before_removal_leaves_no_segment)
{
	auto before = system_snapshot();
	// What others hold in the pool stays held: only ours must go.
	auto in_use = [] {
		return pool_value(2048, "nr_hugepages") - pool_value(2048, "free_hugepages");
	};
	uint64_t resv_before = pool_value(2048, "resv_hugepages");
	uint64_t used_before = in_use();
	live_program p({plex_bin("huge_sysv_check")},
		       {"LD_PRELOAD=" + std::string(MM_SHIM), "MM_SHM_STOP_BEFORE_RMID=1"});
	ASSERT_TRUE(p.wait_stopped());
	kill(p.pid, SIGKILL);
	int status = p.finish();
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	EXPECT_EQ(before.key2_segment, shm_key_exists(2));
	// Freed asynchronously with the namespace. The segment was not
	// written yet, so what it holds is a reservation, not used pages.
	bool freed = false;
	for (int i = 0; i < 250 && !freed; i++) {
		freed = pool_value(2048, "resv_hugepages") == resv_before &&
			in_use() == used_before;
		if (!freed)
			usleep(20000);
	}
	EXPECT_TRUE(freed) << "huge pages are still held by a segment";
	EXPECT_GE(pool_value(2048, "nr_hugepages"), 128u) << "the pool was never grown";
}

// A segment the kernel made of ordinary pages (SHM_HUGETLB dropped by the
// shim) must not pass.
TEST_F(programs, huge_sysv_check_fails_a_segment_without_huge_pages)
{
	auto before = system_snapshot();
	run_options opt;
	opt.preload = MM_SHIM;
	opt.env = {"MM_SHM_PLAIN=1"};
	auto res = run({plex_bin("huge_sysv_check")}, opt);
	EXPECT_EQ(1, res.exit_code) << res.out;
	EXPECT_NE(
		std::string::npos,
		mask_addresses(res.out).find(
			"# shmaddr: ADDR\n"
			"# Segment at ADDR is not backed by 2048 kB pages (kernel page size 4 kB)\n"))
		<< res.out;
	EXPECT_NE(std::string::npos, res.out.find("not ok 1 hugepage using SysV shmget/shmat\n"));
	EXPECT_UNCHANGED(before);
}

} // namespace
