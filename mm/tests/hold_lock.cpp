// Linked into a test binary whose tests change machine-wide settings: the
// process holds the machine-wide lock for all its tests and passes it to
// the programs they start, which then never wait for their own test. A
// wait for another run is noted on standard error.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "lock/machine_lock.h"

namespace {

constexpr unsigned wait_s = 600;

class hold_machine_lock : public testing::Environment {
public:
	void SetUp() override
	{
		auto noted = [](void *, const char *path, long holder) {
			fprintf(stderr, "waiting for the machine-wide lock %s, held by pid %ld\n",
				path, holder);
		};
		machine_lock_result r = machine_lock_take(&lock_, wait_s, true, noted, nullptr);
		if (r == MACHINE_LOCK_FAILED)
			fprintf(stderr, "machine-wide lock %s: %s\n", machine_lock_path(),
				strerror(lock_.err));
		ASSERT_NE(MACHINE_LOCK_TIMED_OUT, r) << "another run kept the machine-wide lock";
	}
	void TearDown() override { machine_lock_release(&lock_); }

private:
	machine_lock lock_ = MACHINE_LOCK_INIT;
};

testing::Environment *const environment = testing::AddGlobalTestEnvironment(new hold_machine_lock);

} // namespace
