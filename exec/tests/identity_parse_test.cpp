// The procfs readers of exec_identity_probe, on captured text and on what
// this process reads about itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "identity_parse.h"

namespace {

// /proc/PID/stat of a cat(1), up to and past start_code/end_code (fields
// 26 and 27).
constexpr std::string_view stat_cat =
	"22507 (cat) R 22491 22491 3114 0 -1 4194304 97 0 0 0 0 0 0 0 20 0 1 0 126885 "
	"3133440 364 18446744073709551615 94892524765184 94892524785065 140735951067552 "
	"0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 94892524801072 94892524802688\n";

// The same fields behind a command name that a forward scan would misread.
std::string with_comm(std::string_view comm)
{
	// The first ")" is enough here because the captured name, cat, has none. With "a) 1 2 (b) c"
	// the result begins "22507 (a) 1 2 (b) c) R", where a reader that stops at the first ")" would
	// count from the wrong place.
	std::string_view after = stat_cat.substr(stat_cat.find(')') + 1);
	return "22507 (" + std::string(comm) + ")" + std::string(after);
}

// The fields up to and including field `last` of stat_cat, and nothing else.
std::string up_to_field(int last)
{
	// pos starts on the space before field 3 and each pass moves it to the space before the next
	// field. For 25 that takes 22 passes, and the text is then cut just before the space that
	// follows field 25.
	size_t pos = stat_cat.find(')') + 1;
	for (int field = 3; field < last; field++)
		pos = stat_cat.find(' ', pos + 1);
	size_t end = stat_cat.find(' ', pos + 1);
	return std::string(stat_cat.substr(0, end));
}

// One stat text and the expected outcome. The two addresses are compared only when parses is true,
// so the failing rows put 0 there.
struct stat_case {
	const char *what;
	std::string text;
	bool parses;
	unsigned long start_code, end_code;
};

TEST(identity_stat, reads_start_and_end_code)
{
	// The rows cut off at field 25 fail at different steps. Without a trailing space the 23rd
	// search for a space finds none; with it the search succeeds and the number scan meets an
	// empty text.
	const stat_case cases[] = {
		{"captured line", std::string(stat_cat), true, 94892524765184, 94892524785065},
		{"comm with spaces and parentheses", with_comm("a) 1 2 (b) c"), true,
		 94892524765184, 94892524785065},
		{"comm that is only a parenthesis", with_comm(")"), true, 94892524765184,
		 94892524785065},
		{"ends with end_code", up_to_field(27), true, 94892524765184, 94892524785065},
		{"no command field", "22507 cat R 1 2 3", false, 0, 0},
		{"nothing after the command", "22507 (cat)", false, 0, 0},
		{"ends before start_code", up_to_field(25), false, 0, 0},
		{"ends with a space before start_code", up_to_field(25) + " ", false, 0, 0},
		{"only start_code", up_to_field(26), false, 0, 0},
		{"start_code not a number", up_to_field(25) + " x 94892524785065", false, 0, 0},
		{"end_code out of range", up_to_field(26) + " 99999999999999999999999", false, 0,
		 0},
		{"empty", "", false, 0, 0},
	};
	for (const stat_case &c : cases) {
		// Neither value occurs as an expected address, so a write by a failing call would show in
		// the checks below.
		unsigned long start = 1, end = 2;
		bool parsed = identity_stat_code_range(c.text, &start, &end);
		EXPECT_EQ(parsed, c.parses) << c.what;
		// When the verdict itself is wrong it has already been reported, and comparing addresses
		// would only add noise.
		if (parsed && c.parses) {
			EXPECT_EQ(start, c.start_code) << c.what;
			EXPECT_EQ(end, c.end_code) << c.what;
		}
		if (!parsed) {
			EXPECT_EQ(start, 1u) << c.what << ": output changed on failure";
			EXPECT_EQ(end, 2u) << c.what << ": output changed on failure";
		}
	}
}

// Whether the fields counted are the kernel's, judged by where this very
// function lies: inside the code range the kernel reports for us.
TEST(identity_stat, own_stat_brackets_own_code)
{
	std::ifstream in("/proc/self/stat");
	std::stringstream text;
	text << in.rdbuf();
	unsigned long start = 0, end = 0;
	ASSERT_TRUE(identity_stat_code_range(text.str(), &start, &end)) << text.str();
	// The address taken is that of the parser, which is linked into this program. The range is
	// half-open: start may equal it, end may not.
	auto here = reinterpret_cast<unsigned long>(&identity_stat_code_range);
	EXPECT_LE(start, here);
	EXPECT_LT(here, end);
}

// Captured lines of several kinds: files, bracketed names such as [heap], and an anonymous mapping
// that ends in a space with no name at all.
constexpr std::string_view maps_cat =
	"55d77e964000-55d77e966000 r--p 00000000 fe:00 247134                     /usr/bin/cat\n"
	"55d77f1c8000-55d77f1e9000 rw-p 00000000 00:00 0                          [heap]\n"
	"7f0e3c5a1000-7f0e3c5c7000 r--p 00000000 fe:00 262519                     /usr/lib/x86_64-linux-gnu/libc.so.6\n"
	"7f0e3c77d000-7f0e3c77f000 rw-p 00000000 00:00 0 \n"
	"7f0e3c7a8000-7f0e3c7a9000 r--p 00000000 fe:00 262505                     /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
	"7ffc9d3f2000-7ffc9d3f6000 r--p 00000000 00:00 0                          [vvar]\n";

struct maps_line_case {
	std::string_view line, path;
	bool names;
};

TEST(identity_maps, line_names_a_path_by_prefix)
{
	constexpr std::string_view file =
		"55d77e964000-55d77e966000 r--p 00000000 fe:00 247134                     /usr/bin/cat\n";
	// The kernel appends " (deleted)" to the path of an unlinked file. Matching by prefix still
	// recognises it.
	constexpr std::string_view deleted =
		"55d77e964000-55d77e966000 r-xp 00000000 fe:00 247134    /tmp/payload (deleted)\n";
	// This line and the anonymous one hold no "/", so even the empty path, which is a prefix of
	// anything, does not match them.
	constexpr std::string_view vdso =
		"7ffc9d3f6000-7ffc9d3f8000 r-xp 00000000 00:00 0                          [vdso]\n";
	constexpr std::string_view anonymous = "7f0e3c77d000-7f0e3c77f000 rw-p 00000000 00:00 0 \n";
	const maps_line_case cases[] = {
		{file, "/usr/bin/cat", true},
		{file, "/usr/bin/ca", true}, // a prefix of the mapped path
		{file, "/usr/bin/cat2", false},
		{file, "/usr/bin", true},
		{file, "usr/bin/cat", false}, // matching starts at the first "/"
		{file, "", true},
		{deleted, "/tmp/payload", true},
		{vdso, "", false},
		{anonymous, "", false},
		{"", "", false},
		{"/", "/", true},
	};
	for (const maps_line_case &c : cases)
		EXPECT_EQ(identity_maps_line_names(c.line, c.path), c.names)
			<< "line \"" << c.line << "\" path \"" << c.path << "\"";
}

struct maps_case {
	std::string_view maps, path;
	bool names;
};

TEST(identity_maps, text_names_a_path_on_any_line)
{
	// The /lib64 row is false although the same loader file name is mapped: the text is compared
	// from the first "/", and there the line says /usr/lib. A shared ending is not enough.
	const maps_case cases[] = {
		{maps_cat, "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true},
		{maps_cat, "/usr/bin/cat", true},
		{maps_cat, "/lib64/ld-linux-x86-64.so.2", false},
		{maps_cat, "", true},
		{maps_cat.substr(0, maps_cat.size() - 1), "/usr/bin/cat", true},
		{"7ffc9d3f6000-7ffc9d3f8000 r-xp 00000000 00:00 0   [vdso]\n"
		 "7f0e3c77d000-7f0e3c77f000 rw-p 00000000 00:00 0 \n",
		 "", false},
		// The last line without its newline still counts.
		{"7f0e3c77d000-7f0e3c77f000 rw-p 00000000 00:00 0 \n"
		 "7f0e3c7a8000-7f0e3c7a9000 r--p 00000000 fe:00 262505  /lib/ld.so",
		 "/lib/ld.so", true},
		// One line's path does not run on into the next line.
		{"0-1 r--p 00000000 fe:00 1  /lib/ld\n0-1 r--p 00000000 fe:00 1  .so\n",
		 "/lib/ld\n", false},
		{"", "", false},
	};
	for (const maps_case &c : cases)
		EXPECT_EQ(identity_maps_names(c.maps, c.path), c.names)
			<< "path \"" << c.path << "\"";
}

TEST(identity_maps, own_maps_name_own_executable)
{
	std::ifstream in("/proc/self/maps");
	std::stringstream text;
	text << in.rdbuf();
	char exe[4096];
	// readlink adds no terminating zero, so the view below takes its length from n.
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	ASSERT_GT(n, 0);
	EXPECT_TRUE(identity_maps_names(text.str(), std::string_view(exe, n)));
	// The same path with a suffix must not match, which shows that the result above depends on the
	// path given.
	EXPECT_FALSE(identity_maps_names(text.str(), std::string(exe, n) + ".not-there"));
}

} // namespace
