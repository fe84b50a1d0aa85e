#include "mm/hugetlb.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "lock/machine_lock.h"
#include "mm/files.h"
#include "mm/parse.h"
#include "mm/thp.h"
#include "restore.h"
#include "tap.h"

namespace {

constexpr int max_sizes = 10;
constexpr const char *pools_dir = "/sys/kernel/mm/hugepages/";

uint32_t page_size, page_shift;

struct hugetlb_saved {
	uint64_t default_size;
	uint64_t sizes[max_sizes];
	uint64_t counts[max_sizes];
	int32_t count;
	bool saved;
} hugetlb;

// A raised SysV limit and the value it had before.
struct limit_saved {
	uint64_t old;
	bool saved;
} shmmax, shmall;

void pool_path(char *buf, size_t size, uint64_t hpage, const char *file)
{
	snprintf(buf, size, "/sys/kernel/mm/hugepages/hugepages-%lukB/%s", hpage / 1024, file);
}

// What a pool may take from the machine: MemAvailable less a reserve for
// everything else, a quarter of MemTotal and never under 512 MiB. Growing
// a pool makes the kernel reclaim and compact until it has the pages, so
// a count beyond this would starve the rest of the machine long before
// the pool reported a shortfall. Unknown figures spare nothing.
uint64_t spare_bytes(void)
{
	constexpr uint64_t min_reserve = 512ul << 20;
	char buf[8192];
	uint64_t total_kb, available_kb;
	if (read_file("/proc/meminfo", buf, sizeof(buf)) == 0 ||
	    !mm_parse_field(buf, "MemTotal:", &total_kb) ||
	    !mm_parse_field(buf, "MemAvailable:", &available_kb) || total_kb > UINT64_MAX / 1024 ||
	    available_kb > UINT64_MAX / 1024)
		return 0;
	uint64_t reserve = std::max(total_kb * 1024 / 4, min_reserve);
	uint64_t available = available_kb * 1024;
	return available > reserve ? available - reserve : 0;
}

// The signals that have always ended an interrupted run with status 1
// once the settings are back.
constexpr int exit_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Every other signal whose default action ends the process (SIGKILL and
// SIGSTOP cannot be caught); the realtime signals join them below. These
// put the settings back and then end the process the way the signal
// would have: a fault still dumps core, a closed pipe is still SIGPIPE.
constexpr int fatal_signals[] = {
	SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
	SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

// A stack overflow must still find a stack to restore from.
alignas(16) char signal_stack[64 << 10];

bool is_exit_signal(int sig)
{
	for (int s : exit_signals)
		if (s == sig)
			return true;
	return false;
}

// Only async-signal-safe calls: the journal is replayed with open, write
// and close, and the signal is then delivered again with its default
// action, which ends the process.
void on_signal(int sig)
{
	restore_replay_quietly(RESTORE_ALL);
	if (is_exit_signal(sig))
		_exit(FAIL);
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigaction(sig, &dfl, nullptr);
	raise(sig);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, sig);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	_exit(FAIL);
}

template <typename Fn> void for_each_handled_signal(Fn fn)
{
	for (int sig : exit_signals)
		fn(sig, true);
	for (int sig : fatal_signals)
		fn(sig, false);
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		fn(sig, false);
}

void install_handlers(void)
{
	stack_t ss = {};
	ss.ss_sp = signal_stack;
	ss.ss_size = sizeof(signal_stack);
	sigaltstack(&ss, nullptr);

	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_ONSTACK;
	// One restoration at a time: a second signal waits for the end.
	sigemptyset(&sa.sa_mask);
	for_each_handled_signal([&](int sig, bool) { sigaddset(&sa.sa_mask, sig); });
	for_each_handled_signal([&](int sig, bool always) {
		struct sigaction old;
		// A signal the program was started with ignored cannot end it,
		// so it keeps being ignored (nohup, a parent's SIGPIPE).
		if (!always && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
			return;
		sigaction(sig, &sa, nullptr);
	});
}

void save_pools(void)
{
	hugetlb.default_size = hpage_default_size();
	if (!hugetlb.default_size)
		return;
	uint64_t sizes[max_sizes] = {};
	int n = hpage_detect_sizes(sizes, max_sizes);
	if (n <= 0) {
		hugetlb.default_size = 0;
		return;
	}
	for (int i = 0; i < n; i++) {
		uint64_t nr = hpage_nr_read(sizes[i]);
		char path[128], text[21];
		pool_path(path, sizeof(path), sizes[i], "nr_hugepages");
		int len = snprintf(text, sizeof(text), "%lu", nr);
		restore_save(RESTORE_POOLS, path, text, len, true);
		hugetlb.sizes[i] = sizes[i];
		hugetlb.counts[i] = nr;
	}
	hugetlb.count = n;
	hugetlb.saved = true;
}

// Whether d names a directory, also on file systems without d_type.
bool is_dir(DIR *dir, const dirent *d)
{
	if (d->d_type != DT_UNKNOWN)
		return d->d_type == DT_DIR;
	struct stat st;
	return fstatat(dirfd(dir), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

uint32_t mm_page_size(void)
{
	if (!page_size)
		page_size = sysconf(_SC_PAGESIZE);
	return page_size;
}

uint32_t mm_page_shift(void)
{
	if (!page_shift)
		page_shift = __builtin_ctz(mm_page_size());
	return page_shift;
}

namespace {

machine_lock the_lock = MACHINE_LOCK_INIT;

void note_waiting(void *, const char *path, long holder)
{
	if (holder > 0)
		tap_note("Waiting for the machine-wide lock %s, held by pid %ld\n", path, holder);
	else
		tap_note("Waiting for the machine-wide lock %s\n", path);
}

} // namespace

void mm_machine_lock(void)
{
	if (the_lock.fd >= 0)
		return;
	unsigned wait_s = machine_lock_wait_s();
	switch (machine_lock_take(&the_lock, wait_s, false, note_waiting, nullptr)) {
	case MACHINE_LOCK_TAKEN:
	case MACHINE_LOCK_INHERITED:
		return;
	case MACHINE_LOCK_TIMED_OUT:
		tap_exit_skip("Machine-wide lock %s held by pid %ld for over %u s\n",
			      machine_lock_path(), the_lock.holder, wait_s);
	case MACHINE_LOCK_FAILED:
		tap_note("Machine-wide lock %s cannot be used: %s; going on without it\n",
			 machine_lock_path(), strerror(the_lock.err));
		return;
	}
}

void mm_settings_init(bool save_thp, bool save_hugetlb)
{
	if (!save_thp && !save_hugetlb)
		return;
	mm_machine_lock();
	if (save_thp)
		thp_settings_save();
	if (save_hugetlb && !hugetlb.saved)
		save_pools();
	atexit(mm_settings_restore);
	install_handlers();
}

void mm_settings_restore(void)
{
	restore_replay(RESTORE_THP | RESTORE_POOLS);
}

uint64_t hpage_default_size(void)
{
	if (hugetlb.default_size)
		return hugetlb.default_size;
	char buf[8192];
	if (read_file("/proc/meminfo", buf, sizeof(buf)) == 0)
		return 0;
	uint64_t kb = 0;
	if (!mm_parse_field(buf, "Hugepagesize:", &kb))
		return 0;
	return kb * 1024;
}

int hpage_detect_sizes(uint64_t *out, int max)
{
	if (hugetlb.count) {
		int n = std::min(hugetlb.count, max);
		if (n <= 0)
			return 0;
		std::copy_n(hugetlb.sizes, n, out);
		return n;
	}
	DIR *dir = opendir(pools_dir);
	if (!dir)
		return 0;
	int n = 0;
	while (n < max) {
		const dirent *d = readdir(dir);
		if (!d)
			break;
		uint64_t kb;
		if (!is_dir(dir, d) || !mm_parse_pool_dir(d->d_name, &kb))
			continue;
		out[n++] = kb * 1024;
		tap_note("[INFO] detected hugetlb page size: %zu KiB\n", kb);
	}
	closedir(dir);
	return n;
}

uint64_t hpage_nr_read(uint64_t size)
{
	char path[128];
	pool_path(path, sizeof(path), size, "nr_hugepages");
	return file_read_ulong(path);
}

uint64_t hpage_free_read(uint64_t size)
{
	char path[128];
	pool_path(path, sizeof(path), size, "free_hugepages");
	return file_read_ulong(path);
}

void hpage_nr_write(uint64_t size, uint64_t count)
{
	char path[128];
	pool_path(path, sizeof(path), size, "nr_hugepages");
	// The last line of defence: callers check with hpage_require first.
	uint64_t nr = file_read_ulong(path);
	uint64_t spare = size ? spare_bytes() / size : 0;
	if (count > nr && count - nr > spare)
		tap_bail_out(
			"Refusing to grow the %lu kB pool from %lu to %lu pages: at most %lu more can be spared\n",
			size / 1024, nr, count, spare);
	file_write_ulong_lenient(path, count);
}

uint64_t hpage_free_possible(uint64_t size)
{
	if (!size)
		return 0;
	uint64_t free = hpage_free_read(size);
	uint64_t spare = spare_bytes() / size;
	return free > UINT64_MAX - spare ? UINT64_MAX : free + spare;
}

void hpage_require(uint64_t size, uint64_t count)
{
	uint64_t possible = hpage_free_possible(size);
	if (count <= possible)
		return;
	tap_exit_skip(
		"Not enough memory for %lu MiB of %lu kB pages: at most %lu MiB can be spared\n",
		count * (size >> 10) >> 10, size >> 10, possible * (size >> 10) >> 10);
}

bool hpage_reserve_default(uint64_t count)
{
	mm_settings_init(false, true);
	uint64_t size = hpage_default_size();
	if (!size)
		return false;
	uint64_t free = hpage_free_read(size);
	uint64_t nr = hpage_nr_read(size);
	if (free >= count)
		return true;
	hpage_nr_write(size, nr + count - free);
	return hpage_free_read(size) >= count;
}

bool hpage_set_default_exact(uint64_t n)
{
	mm_settings_init(false, true);
	uint64_t size = hpage_default_size();
	if (!size)
		return false;
	hpage_nr_write(size, n);
	return hpage_free_read(size) == n;
}

int hpage_reserve_sizes(uint64_t n, uint64_t *out, int max)
{
	mm_settings_init(false, true);
	uint64_t sizes[max_sizes];
	int found = hpage_detect_sizes(sizes, max_sizes);
	if (found > max)
		tap_note("detected %d huge page sizes, will only test %d\n", found, max);
	int kept = 0;
	for (int i = 0; i < std::min(found, max); i++) {
		uint64_t free = hpage_free_read(sizes[i]);
		if (free < n)
			hpage_nr_write(sizes[i], hpage_nr_read(sizes[i]) + n - free);
		if (hpage_free_read(sizes[i]) >= n)
			out[kept++] = sizes[i];
	}
	return kept;
}

namespace {

// Raises one limit to at least value, saving the original first so that
// a signal between the two steps still finds it.
void raise_limit(const char *path, uint64_t value, limit_saved *limit)
{
	uint64_t current = file_read_ulong(path);
	if (current >= value)
		return;
	// Raised twice, the first original is the one to put back.
	if (!limit->saved) {
		char text[21];
		int len = snprintf(text, sizeof(text), "%lu", current);
		restore_save(RESTORE_SHM_LIMITS, path, text, len, false);
		limit->old = current;
		limit->saved = true;
	}
	file_write_ulong(path, value);
}

} // namespace

void shm_limits_raise(uint64_t bytes)
{
	mm_machine_lock();
	uint32_t psize = mm_page_size();
	raise_limit("/proc/sys/kernel/shmmax", bytes, &shmmax);
	raise_limit("/proc/sys/kernel/shmall", bytes / psize, &shmall);
}

void shm_limits_restore(void)
{
	restore_replay(RESTORE_SHM_LIMITS);
}
