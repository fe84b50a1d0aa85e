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
	snprintf(buf, size, "/sys/kernel/mm/hugepages/hugepages-%lukB/%s",
		 hpage / 1024, file);
}

void on_signal(int)
{
	restore_replay_quietly(RESTORE_ALL);
	_exit(FAIL);
}

void install_handlers(void)
{
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	// One restoration at a time: a second signal waits for _exit.
	for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
		sigaddset(&sa.sa_mask, sig);
	for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
		sigaction(sig, &sa, nullptr);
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
	return fstatat(dirfd(dir), d->d_name, &st, 0) == 0 &&
	       S_ISDIR(st.st_mode);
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

void mm_settings_init(bool save_thp, bool save_hugetlb)
{
	if (!save_thp && !save_hugetlb)
		return;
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
	file_write_ulong_lenient(path, count);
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
		tap_note("detected %d huge page sizes, will only test %d\n",
			 found, max);
	int kept = 0;
	for (int i = 0; i < std::min(found, max); i++) {
		uint64_t free = hpage_free_read(sizes[i]);
		if (free < n)
			hpage_nr_write(sizes[i],
				       hpage_nr_read(sizes[i]) + n - free);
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
	uint32_t psize = mm_page_size();
	raise_limit("/proc/sys/kernel/shmmax", bytes, &shmmax);
	raise_limit("/proc/sys/kernel/shmall", bytes / psize, &shmall);
}

void shm_limits_restore(void)
{
	restore_replay(RESTORE_SHM_LIMITS);
}
