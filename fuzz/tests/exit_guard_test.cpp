// The guard that lets fuzz targets call code which exits on rejected
// input: what that code leaves open is cleaned up, so no input can starve
// the ones after it, while a descriptor leaked by code that returns is
// still a finding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "exit_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t)
{
	return 0;
}

namespace {

int lowest_free_fd()
{
	int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	close(fd);
	return fd;
}

TEST(exit_guard, an_exit_returns_its_status_and_closes_what_was_left_open)
{
	int before = lowest_free_fd();
	int status = fuzz_guarded([] {
		open("/dev/null", O_RDONLY);
		open("/dev/null", O_RDONLY);
		exit(3);
	});
	EXPECT_EQ(3, status);
	EXPECT_EQ(before, lowest_free_fd());
}

TEST(exit_guard, many_rejections_never_run_out_of_descriptors)
{
	rlimit old, few = {};
	getrlimit(RLIMIT_NOFILE, &old);
	few.rlim_cur = 32;
	few.rlim_max = old.rlim_max;
	setrlimit(RLIMIT_NOFILE, &few);
	int opened = 0;
	for (int i = 0; i < 200; i++)
		fuzz_guarded([&] {
			opened += open("/dev/null", O_RDONLY) >= 0;
			exit(1);
		});
	setrlimit(RLIMIT_NOFILE, &old);
	EXPECT_EQ(200, opened);
}

TEST(exit_guard, a_normal_return_passes_descriptors_the_code_closed)
{
	EXPECT_EQ(-1, fuzz_guarded([] { close(open("/dev/null", O_RDONLY)); }));
}

TEST(exit_guard_death, a_descriptor_leaked_by_a_normal_return_is_a_finding)
{
	EXPECT_DEATH(fuzz_guarded([] { open("/dev/null", O_RDONLY); }),
		     "the code under test returned with descriptor [0-9]+ still open");
}

} // namespace
