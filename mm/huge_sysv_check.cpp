// Creates a SysV shared-memory segment backed by huge pages, writes a byte
// pattern over all of it and reads it back.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <initializer_list>

#include "mm/hugetlb.h"
#include "mm/pattern.h"
#include "tap.h"

namespace {

constexpr key_t segment_key = 2;
constexpr size_t segment_size = 256ul << 20;

void restore_limits(void)
{
	shm_limits_restore();
}

// The segment is marked for removal as soon as it is attached: the kernel
// then destroys it when the last attachment goes, whichever way the
// process ends, and a signal can never leave it (and its huge pages)
// behind. The signals that restore the settings are held off between the
// creation and the marking.
int create_and_attach(void **addr)
{
	sigset_t held, old;
	sigemptyset(&held);
	for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
		sigaddset(&held, sig);
	sigprocmask(SIG_BLOCK, &held, &old);

	int id = shmget(segment_key, segment_size, SHM_HUGETLB | IPC_CREAT | 0600);
	if (id < 0) {
		sigprocmask(SIG_SETMASK, &old, nullptr);
		tap_bail_out_errno("shmget");
	}
	*addr = shmat(id, nullptr, 0);
	int attach_errno = errno;
	shmctl(id, IPC_RMID, nullptr);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	errno = attach_errno;
	return id;
}

} // namespace

int main(void)
{
	tap_header();
	tap_plan(1);

	uint64_t size = hpage_default_size();
	if (!size)
		tap_exit_skip("Unable to determine huge page size\n");
	uint64_t len = (segment_size + size - 1) / size * size;
	if (!hpage_reserve_default(len / size))
		tap_exit_skip("Not enough free huge pages\n");

	atexit(restore_limits);
	shm_limits_raise(len);

	void *addr;
	int id = create_and_attach(&addr);
	tap_note("shmid: 0x%x\n", id);
	if (addr == (void *)-1) {
		tap_note_errno("Shared memory attach failure");
		tap_exit_fail();
	}
	tap_note("shmaddr: %p\n", addr);
	tap_note("Starting the writes:\n");
	mm_pattern_fill(addr, segment_size);

	tap_note("Starting the Check...");
	size_t bad = mm_pattern_check(addr, segment_size);
	if (bad != segment_size)
		tap_bail_out("Data mismatch at index %lu\n", bad);
	tap_note("Done.\n");

	if (shmdt(addr)) {
		tap_note_errno("Detach failure");
		tap_exit_fail();
	}
	tap_pass("hugepage using SysV shmget/shmat\n");
	tap_finish();
}
