// Which devices a program tests: trailing addresses on the command line,
// else VFIO_SELFTESTS_BDF, else the usage text and "skipped".
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"

namespace {

// Checks which strings count as a device address and how addresses are picked from argv or the
// environment. args supplies a writable argument vector, and the selection fixture clears the
// environment variable around each test built on it. The tests pin down one order of choice: the
// unbroken run of addresses at the end of argv, then the variable, then a usage text and exit.
// When argv supplies the addresses, argc shrinks so that the remaining options can go to the test
// harness.
struct bdf_case {
	const char *text;
	bool is_address;
};

// Fields may be shorter than usual but not longer: five segment digits or three bus digits are
// refused.
constexpr bdf_case bdf_cases[] = {
	{"0000:00:04.0", true},
	{"0:0:4.0", true}, // short fields are fine
	{"ffff:ff:1f.7", true},
	{"FFFF:FF:1F.7", true},
	{"0000:00:04.0x", false}, // something after the function
	{"0000:00:04", false},    // no function
	{"0000:00:04.", false},
	{"00000:00:04.0", false}, // five segment digits
	{"0000:000:04.0", false},
	{"0000:00:004.0", false},
	{"0000:00:04.000", false},
	{" 0:0:4.0", false},  // the scan would skip the blank
	{"0:0:4.-1", false},  // ... and take a sign
	{"0x0:0:4.0", false}, // ... and a base prefix
	{"0000:00:04.0 ", false},
	{"0000-00-04.0", false},
	{"g000:00:04.0", false},
	{"", false},
	{"-t", false},
};

TEST(is_bdf, accepts_exactly_the_address_form)
{
	for (const auto &c : bdf_cases)
		EXPECT_EQ(c.is_address, is_bdf(c.text)) << '"' << c.text << '"';
}

// An argv that the functions may shorten, owning its texts.
struct args {
	// Must stay unchanged once argv is filled, since argv points into these strings. A copied args
	// would still point at the strings of the original.
	std::vector<std::string> text;
	std::vector<char *> argv;
	int argc;

	args(std::initializer_list<const char *> list) : text(list.begin(), list.end())
	{
		for (auto &t : text)
			argv.push_back(t.data());
		// argv[argc] is null by C convention; argc leaves this entry out.
		argv.push_back(nullptr);
		argc = (int)text.size();
	}
};

class selection : public ::testing::Test {
protected:
	// The environment belongs to the whole process, so a value set in the shell would otherwise
	// decide the outcome.
	void SetUp() override { unsetenv("VFIO_SELFTESTS_BDF"); }
	void TearDown() override { unsetenv("VFIO_SELFTESTS_BDF"); }
};

TEST_F(selection, trailing_addresses_in_command_line_order)
{
	args a {"prog", "-t", "foo", "0000:00:04.0", "0000:00:05.0"};
	int n = 0;
	char **bdfs = vfio_selftests_get_bdfs(&a.argc, a.argv.data(), &n);

	ASSERT_EQ(2, n);
	EXPECT_STREQ("0000:00:04.0", bdfs[0]);
	EXPECT_STREQ("0000:00:05.0", bdfs[1]);
	EXPECT_EQ(3, a.argc);               // the harness sees only -t foo
	EXPECT_EQ(a.argv.data() + 3, bdfs); // not copied
}

TEST_F(selection, every_argument_may_be_an_address)
{
	args a {"prog", "0:0:1.0", "0:0:2.0"};
	int n = 0;
	// The run reaches back to index 1 and stops there, so the program name is the one argument
	// left.
	char **bdfs = vfio_selftests_get_bdfs(&a.argc, a.argv.data(), &n);

	EXPECT_EQ(2, n);
	EXPECT_EQ(1, a.argc);
	EXPECT_STREQ("0:0:1.0", bdfs[0]);
}

TEST_F(selection, command_line_wins_over_environment)
{
	// This value would fail as an invalid address if it were used.
	setenv("VFIO_SELFTESTS_BDF", "not an address", 1);
	args a {"prog", "0000:00:04.0"};
	int n = 0;
	char **bdfs = vfio_selftests_get_bdfs(&a.argc, a.argv.data(), &n);

	EXPECT_EQ(1, n);
	EXPECT_STREQ("0000:00:04.0", bdfs[0]);
}

TEST_F(selection, an_argument_after_the_addresses_hands_over_to_the_environment)
{
	setenv("VFIO_SELFTESTS_BDF", "0000:00:09.0", 1);
	// The last argument is no address, so the trailing run is empty: the address in the middle is
	// ignored and argc stays 4.
	args a {"prog", "0000:00:04.0", "-v", "x"};
	int n = 0;
	char **bdfs = vfio_selftests_get_bdfs(&a.argc, a.argv.data(), &n);

	EXPECT_EQ(1, n);
	EXPECT_EQ(4, a.argc);
	EXPECT_STREQ("0000:00:09.0", bdfs[0]);
}

TEST_F(selection, argv0_is_never_an_address)
{
	setenv("VFIO_SELFTESTS_BDF", "0000:00:09.0", 1);
	args a {"0000:00:04.0"};
	int n = 0;
	char **bdfs = vfio_selftests_get_bdfs(&a.argc, a.argv.data(), &n);

	EXPECT_EQ(1, a.argc);
	EXPECT_STREQ("0000:00:09.0", bdfs[0]);
}

TEST_F(selection, single_address_drops_the_rest)
{
	// Both addresses leave argv, taking argc from 4 to 2, though the caller receives just the
	// first.
	args a {"prog", "-d", "0:0:1.0", "0:0:2.0"};
	EXPECT_STREQ("0:0:1.0", vfio_selftests_get_bdf(&a.argc, a.argv.data()));
	EXPECT_EQ(2, a.argc);
}

TEST_F(selection, no_address_anywhere_prints_usage_and_skips)
{
	const std::string usage = "Unable to determine which device(s) to use, skipping test.\n"
				  "\n"
				  "To pass the device address via environment variable:\n"
				  "\n"
				  "    export VFIO_SELFTESTS_BDF=\"segment:bus:device.function\"\n"
				  "    ./some_check [options]\n"
				  "\n"
				  "To pass the device address(es) via argv:\n"
				  "\n"
				  "    ./some_check [options] segment:bus:device.function ...\n"
				  "\n";
	args a {"./some_check", "-t", "x"};
	int n;
	// Exit status 4 is the kernel selftest code for a skipped test, distinct from the 1 of a
	// failed check.
	EXPECT_EXIT(vfio_selftests_get_bdfs(&a.argc, a.argv.data(), &n),
		    ::testing::ExitedWithCode(4), ::testing::Eq(usage));
}

TEST_F(selection, malformed_environment_value_fails)
{
	// Lacks the dot and function. A value that is set but malformed is an error, not a reason to
	// skip.
	setenv("VFIO_SELFTESTS_BDF", "0000:00:04", 1);
	args a {"prog"};
	int n;
	int line = source_line("vfio/lib/libvfio.cpp", "\"Invalid BDF: %s\\n\"");
	EXPECT_EXIT((errno = 0, vfio_selftests_get_bdfs(&a.argc, a.argv.data(), &n)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("libvfio.cpp", line, "false != (is_bdf(bdf))",
					       "0 != 0", 0, "Invalid BDF: 0000:00:04\n")));
}

} // namespace
