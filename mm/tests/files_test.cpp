// Checked file access: what ends the program, with which message, and the
// one refusal that the lenient pool write lets pass.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include "mm/files.h"
#include "support.h"

namespace {

// Each bail-out expected below ends with these totals, all zero because the child stops before it
// reports a result.
const std::string no_totals = "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:0 error:0\n";

TEST(read_file, reads_once_and_terminates)
{
	temp_tree t;
	t.put("n", "123456789");
	t.put("empty", "");
	// Room for four characters and the terminator, so a nine-digit file comes back as 1234 with a
	// count of 4. An empty file and a missing one both give 0.
	char buf[5];
	EXPECT_EQ(4u, read_file(t.path("n").c_str(), buf, sizeof(buf)));
	EXPECT_STREQ("1234", buf);
	EXPECT_EQ(0u, read_file(t.path("empty").c_str(), buf, sizeof(buf)));
	EXPECT_EQ(0u, read_file(t.path("missing").c_str(), buf, sizeof(buf)));
}

TEST(file_read_ulong, reads_a_number_or_bails_out)
{
	temp_tree t;
	t.put("n", "42\n");
	EXPECT_EQ(42u, file_read_ulong(t.path("n").c_str()));
	auto r = in_child([&] { file_read_ulong(t.path("missing").c_str()); });
	EXPECT_TRUE(r.exited_with(1));
	EXPECT_EQ("Bail out! read_file(" + t.path("missing") +
			  "): No such file or directory (2)\n" + no_totals,
		  r.out);
}

// The kernel refuses an unknown clear_refs request with EINVAL: a real
// refusal without side effects.
TEST(file_write_ulong, einval_ends_the_program_unless_lenient)
{
	auto lenient = in_child([] {
		file_write_ulong_lenient("/proc/self/clear_refs", 9);
		printf("went on\n");
	});
	EXPECT_TRUE(lenient.exited_with(0));
	EXPECT_EQ("went on\n", lenient.out);

	auto strict = in_child([] { file_write_ulong("/proc/self/clear_refs", 9); });
	EXPECT_TRUE(strict.exited_with(1));
	EXPECT_EQ("Bail out! /proc/self/clear_refs write(9) failed: Invalid argument\n" + no_totals,
		  strict.out);
}

TEST(file_write_text, failures_and_their_messages)
{
	temp_tree t;
	t.put("f", "");
	std::string f = t.path("f"), missing = t.path("no/such");
	// The lengths passed count the terminator: "12345" goes with 6, and the message speaks of 5
	// bytes expected.
	struct row {
		const char *what;
		std::function<void()> call;
		std::string message;
	} rows[] = {
		{"empty text", [&] { file_write_text(f.c_str(), "", 1, false); },
		 "Incorrect buffer len: 1\n"},
		{"no file", [&] { file_write_text(missing.c_str(), "5", 2, false); },
		 missing + " open failed: No such file or directory\n"},
		{"device full", [] { file_write_text("/dev/full", "12", 3, true); },
		 "/dev/full write(12) failed: No space left on device\n"},
		{"short write",
		 [&] {
			 // A file size limit makes the kernel write only part.
			 signal(SIGXFSZ, SIG_IGN);
			 // The file is still empty at this point, so a limit of 3 lets 3 of the 5 bytes
			 // through. It is set in the child and leaves the test process alone.
			 rlimit lim = {3, 3};
			 setrlimit(RLIMIT_FSIZE, &lim);
			 file_write_text(f.c_str(), "12345", 6, false);
		 },
		 f + " write(12345) is truncated, expected 5 bytes, got 3 bytes\n"},
	};
	for (const auto &r : rows) {
		auto out = in_child(r.call);
		EXPECT_TRUE(out.exited_with(1)) << r.what;
		EXPECT_EQ("Bail out! " + r.message + no_totals, out.out) << r.what;
	}
	// The largest uint64_t must come out with all 20 digits, and the comparison shows that neither
	// a newline nor a terminator is written.
	file_write_ulong(f.c_str(), 18446744073709551615ull);
	EXPECT_EQ("18446744073709551615", t.get("f"));
}

TEST(file_store_load_ulong, report_instead_of_ending)
{
	temp_tree t;
	std::string f = t.path("n");
	t.put("n", "");
	uint64_t v = 0;
	EXPECT_EQ(0, file_store_ulong(f.c_str(), 77));
	EXPECT_EQ(0, file_load_ulong(f.c_str(), &v));
	EXPECT_EQ(77u, v);
	auto r = in_child([&] {
		uint64_t x;
		// Each call returns 1 on failure, so 1 * 10 + 1 = 11 shows both in one exit status; a
		// single failure would give 10 or 1.
		exit(file_load_ulong(t.path("missing").c_str(), &x) * 10 +
		     file_store_ulong(t.path("no/dir").c_str(), 1));
	});
	EXPECT_TRUE(r.exited_with(11));
	EXPECT_NE(std::string::npos, r.err.find("f " + t.path("missing") + "\n"));
	EXPECT_NE(std::string::npos, r.err.find("f " + t.path("no/dir") + "\n"));
}

} // namespace
