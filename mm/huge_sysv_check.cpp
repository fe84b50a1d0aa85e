// Creates a SysV shared-memory segment backed by huge pages, writes a byte
// pattern over all of it and reads it back.
//
// The segment is the program's own: it is created in a private IPC
// namespace where the key cannot belong to anyone else, and exclusively
// (IPC_EXCL) in any case, so another program's segment is never attached,
// written or removed. The namespace also takes the segment with it when
// the process ends, even by SIGKILL.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <initializer_list>
#include <string>

#include "mm/files.h"
#include "mm/hugetlb.h"
#include "mm/parse.h"
#include "mm/pattern.h"
#include "tap.h"

namespace {

constexpr key_t segment_key = 2;
constexpr size_t segment_size = 256ul << 20;
constexpr const char *test_name = "hugepage using SysV shmget/shmat\n";

void restore_limits(void)
{
	shm_limits_restore();
}

// Whether the segment lives in a namespace of its own; false when the
// kernel refuses one (no CAP_SYS_ADMIN, a container's seccomp policy).
bool enter_private_ipc_namespace(void)
{
	if (unshare(CLONE_NEWIPC) == 0)
		return true;
	tap_note("No private IPC namespace (%s): key %d is used exclusively\n", strerror(errno),
		 segment_key);
	return false;
}

struct segment {
	int id;
	void *addr; // (void *)-1 when the attach failed
	int attach_errno;
	int rmid_errno; // 0 when the segment is marked for removal
};

// The segment is marked for removal as soon as it is attached: the kernel
// then destroys it when the last attachment goes, whichever way the
// process ends. The signals that restore the settings are held off
// between the creation and the marking.
segment create_and_attach(void)
{
	sigset_t held, old;
	sigfillset(&held);
	sigprocmask(SIG_BLOCK, &held, &old);

	segment s = {};
	s.id = shmget(segment_key, segment_size, SHM_HUGETLB | IPC_CREAT | IPC_EXCL | 0600);
	if (s.id < 0) {
		int err = errno;
		sigprocmask(SIG_SETMASK, &old, nullptr);
		if (err == EEXIST)
			tap_exit_skip(
				"A SysV segment with key %d exists already; it is left alone\n",
				segment_key);
		errno = err;
		tap_bail_out_errno("shmget");
	}
	s.addr = shmat(s.id, nullptr, 0);
	s.attach_errno = errno;
	if (shmctl(s.id, IPC_RMID, nullptr))
		s.rmid_errno = errno;
	sigprocmask(SIG_SETMASK, &old, nullptr);
	return s;
}

// The page size the kernel maps the segment with, from our own smaps, in
// bytes; 0 when it cannot be told.
uint64_t kernel_page_size(const void *addr)
{
	std::string smaps;
	std::string_view field;
	uint64_t kb;
	if (!mm_read_text("/proc/self/smaps", &smaps) ||
	    !mm_parse_smaps_field(smaps, (uintptr_t)addr, "KernelPageSize:", &field) ||
	    !mm_parse_ulong(field, &kb))
		return 0;
	return kb << 10;
}

// A segment that SHM_HUGETLB did not turn into huge pages must not pass:
// its attach address is aligned to the huge page size and the kernel maps
// it with pages of that size.
bool backed_by_huge_pages(const void *addr, uint64_t size)
{
	uint64_t page = kernel_page_size(addr);
	if ((uintptr_t)addr % size == 0 && page == size)
		return true;
	tap_note("Segment at %p is not backed by %lu kB pages (kernel page size %lu kB)\n", addr,
		 size >> 10, page >> 10);
	return false;
}

[[noreturn]] void fail_test(void)
{
	tap_fail("%s", test_name);
	tap_finish();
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
	hpage_require(size, len / size);
	if (!hpage_reserve_default(len / size))
		tap_exit_skip("Not enough free huge pages\n");

	// The limits are per IPC namespace: in a private one the machine's
	// own are never touched.
	enter_private_ipc_namespace();
	atexit(restore_limits);
	shm_limits_raise(len);

	segment seg = create_and_attach();
	tap_note("shmid: 0x%x\n", seg.id);
	if (seg.addr == (void *)-1) {
		errno = seg.attach_errno;
		tap_note_errno("Shared memory attach failure");
		if (seg.rmid_errno) {
			errno = seg.rmid_errno;
			tap_note_errno("Segment removal failure");
		}
		tap_exit_fail();
	}
	bool removed = true;
	if (seg.rmid_errno) {
		errno = seg.rmid_errno;
		tap_note_errno("Segment removal failure");
		removed = false;
	}
	tap_note("shmaddr: %p\n", seg.addr);
	bool huge = backed_by_huge_pages(seg.addr, size);
	tap_note("Starting the writes:\n");
	mm_pattern_fill(seg.addr, segment_size);

	tap_note("Starting the Check...");
	size_t bad = mm_pattern_check(seg.addr, segment_size);
	if (bad != segment_size)
		tap_bail_out("Data mismatch at index %lu\n", bad);
	tap_note("Done.\n");

	if (shmdt(seg.addr)) {
		tap_note_errno("Detach failure");
		tap_exit_fail();
	}
	if (!huge || !removed)
		fail_test();
	tap_pass("%s", test_name);
	tap_finish();
}
