// The failure report's shape, independent of any one library check.
#include <errno.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"

namespace {

// Makes library checks fail on purpose in child processes and compares exit status and stderr with
// the expected report. A lambda around the check lets it follow the errno assignment in a single
// comma expression. source_line searches this very source for the check's text and skips lines
// that call source_line, so the text must occur on exactly one other line; a second copy would
// fail the test.
const char *const self = "vfio/lib/tests/report_test.cpp";

TEST(report, comparison_shows_expanded_text_values_and_errno)
{
	// The report widens the int with its sign, hence sixteen f digits, while the message formats
	// it with %d as -1.
	int version = -1;
	int line = source_line(self, "VFIO_CHECK_EQ(version, 0, \"Unsupported");
	EXPECT_EXIT((errno = ENOENT,
		     [&] { VFIO_CHECK_EQ(version, 0, "Unsupported version: %d\n", version); }()),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(self, line, "version == 0",
					       "0xffffffffffffffff == 0", ENOENT,
					       "Unsupported version: -1\n")));
}

TEST(report, macros_in_the_operands_read_expanded)
{
	int line = source_line(self, "VFIO_CHECK_EQ(errno, EMSGSIZE);");
	// EINVAL is 22 or 0x16, and EMSGSIZE is 90 or 0x5a. Operands are shown after preprocessing, so
	// the expected text depends on how the C library defines both macros.
	EXPECT_EXIT((errno = EINVAL, [] { VFIO_CHECK_EQ(errno, EMSGSIZE); }()),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(self, line, "(*__errno_location ()) == 90",
					       "0x16 == 0x5a", EINVAL)));
}

TEST(report, message_without_newline_is_printed_as_is)
{
	const char *text = nullptr;
	int line = source_line(self, "VFIO_CHECK_NOT_NULL(text, \"no text\")");
	EXPECT_EXIT((errno = 0, [&] { VFIO_CHECK_NOT_NULL(text, "no text"); }()),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(self, line, "((void *)0) != text", "0 != 0", 0,
					       "no text")));
}

TEST(report, truth_check_wraps_the_condition)
{
	// 0x2 lacks bit 0, the one being tested, so the masked value is 0 and equals false.
	unsigned flags = 0x2;
	int line = source_line(self, "VFIO_CHECK_TRUE(flags & VFIO_GROUP_FLAGS_VIABLE)");
	EXPECT_EXIT((errno = 0, [&] { VFIO_CHECK_TRUE(flags & VFIO_GROUP_FLAGS_VIABLE); }()),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(
			    check_report(self, line, "false != (flags & (1 << 0))", "0 != 0", 0)));
}

TEST(report, pointers_compare_and_print_as_addresses)
{
	// MAP_FAILED is the pointer value -1, so both sides print as the same all-ones address.
	void *bar = MAP_FAILED;
	int line = source_line(self, "VFIO_CHECK_NE(bar, MAP_FAILED)");
	EXPECT_EXIT((errno = ENOMEM, [&] { VFIO_CHECK_NE(bar, MAP_FAILED); }()),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(self, line, "bar != ((void *) -1)",
					       "0xffffffffffffffff != 0xffffffffffffffff",
					       ENOMEM)));
}

TEST(report, ioctl_check_names_the_request_as_written)
{
	int device_fd = -1;
	int line = source_line(self, "VFIO_CHECK_IOCTL(device_fd, VFIO_DEVICE_RESET");
	// errno needs no preset here: an ioctl on descriptor -1 sets EBADF itself.
	EXPECT_EXIT([&] { VFIO_CHECK_IOCTL(device_fd, VFIO_DEVICE_RESET, nullptr); }(),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(
			    self, line, "__ret == 0", "0xffffffffffffffff == 0", EBADF,
			    "ioctl(device_fd, VFIO_DEVICE_RESET, nullptr) returned -1\n")));
}

TEST(report, unconditional_failure)
{
	int line = source_line(self, "VFIO_FAIL(\"Unrecognized size");
	EXPECT_EXIT([] { VFIO_FAIL("Unrecognized size: 0x%lx\n", 0x3000UL); }(),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(fail_report(self, line, "Unrecognized size: 0x3000\n")));
}

TEST(report, cut_off_text_fails)
{
	// Room for seven characters and the terminator. The text needs eight, and that wanted length
	// is compared with the buffer size, so 8 < 8 fails.
	char buf[8];
	// The search text runs on past the string because the next test formats the same words.
	int line = source_line(self, "\"too long\"); }()),");
	EXPECT_EXIT((errno = 0, [&] { snprintf_checked(buf, sizeof(buf), "%s", "too long"); }()),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(self, line, "__ret < sizeof(buf)", "0x8 < 0x8", 0)));
}

TEST(report, formatted_text_that_fits_is_kept)
{
	char buf[9];
	EXPECT_EQ(8, snprintf_checked(buf, sizeof(buf), "%s", "too long"));
	EXPECT_STREQ("too long", buf);
}

TEST(report, allocation_failure_names_the_request)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "AddressSanitizer reports the impossible allocation itself";
#endif
	// SIZE_MAX / 2 times 4 does not fit in size_t, so calloc refuses with ENOMEM however much
	// memory is free.
	int line = source_line(self, "calloc_checked(SIZE_MAX / 2, 4)");
	EXPECT_EXIT((errno = 0, [] { (void)calloc_checked(SIZE_MAX / 2, 4); }()),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(self, line, "((void *)0) != __ptr", "0 != 0", ENOMEM,
					       "calloc(9223372036854775807, 4) failed")));
}

// Threads that fail at the same moment leave one whole report.
TEST(report, concurrent_failures_print_one_report)
{
	auto race = [] {
		// Static so that the thread function can reach it without a capture; a capturing lambda
		// would not convert to the plain function pointer pthread_create takes.
		static pthread_barrier_t barrier;
		pthread_barrier_init(&barrier, nullptr, 8);
		pthread_t threads[8];
		for (auto &t : threads)
			pthread_create(
				&t, nullptr,
				[](void *) -> void * {
					// Holds the threads until all eight have arrived, so that their checks fail as
					// close together as possible.
					pthread_barrier_wait(&barrier);
					// errno is per thread, so clearing it before the threads start would not help.
					errno = 0;
					int opened = 0;
					VFIO_CHECK_EQ(opened, 1, "thread failed\n");
					return nullptr;
				},
				nullptr);
		// Joining keeps race from returning before a failing thread has ended the process.
		for (auto &t : threads)
			pthread_join(t, nullptr);
	};
	int line = source_line(self, "VFIO_CHECK_EQ(opened, 1, \"thread failed");
	// Repeated because the overlap depends on scheduling; each round runs in its own child.
	for (int round = 0; round < 20; round++)
		EXPECT_EXIT(race(), ::testing::ExitedWithCode(1),
			    ::testing::Eq(check_report(self, line, "opened == 1", "0 == 0x1", 0,
						       "thread failed\n")));
}

} // namespace
