#include "mm/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "mm/files.h"
#include "mm/parse.h"
#include "tap.h"

// On success the matching line is left in buf and the stream stands just after it. A line longer
// than size - 1 arrives in pieces, and each piece is compared as if it began a line.
bool stream_find_prefix(FILE *stream, const char *prefix, char *buf, size_t size)
{
	size_t n = strlen(prefix);
	while (fgets(buf, size, stream))
		if (strncmp(buf, prefix, n) == 0)
			return true;
	return false;
}

uint64_t rss_anon(void)
{
	constexpr const char *path = "/proc/self/status";
	FILE *f = fopen(path, "re");
	if (!f)
		tap_bail_out("%s: Failed to open file %s\n", __func__, path);
	char line[256];
	uint64_t kb = 0;
	// A missing RssAnon line is not an error and gives 0; a line that is there but does not parse
	// ends the program.
	if (stream_find_prefix(f, "RssAnon:", line, sizeof(line)) &&
	    !mm_parse_field(line, "RssAnon:", &kb)) {
		fclose(f);
		tap_bail_out("Reading status error\n");
	}
	fclose(f);
	return kb;
}

const char *__get_smap_entry(void *addr, const char *prefix, char *buf, size_t size)
{
	std::string smaps;
	// A size of 0 is refused because not even the terminator would fit.
	if (size == 0 || !mm_read_text("/proc/self/smaps", &smaps))
		return nullptr;
	std::string_view field;
	if (!mm_parse_smaps_field(smaps, (uintptr_t)addr, prefix, &field))
		return nullptr;
	// The field is a view without a terminator of its own, hence the explicit length; a field
	// longer than size - 1 is cut.
	snprintf(buf, size, "%.*s", (int)field.size(), field.data());
	return buf;
}

bool smap_huge_matches(void *addr, const char *prefix, int nr, uint64_t hpage_size)
{
	char buf[256];
	if (!__get_smap_entry(addr, prefix, buf, sizeof(buf)))
		return false;
	uint64_t kb;
	if (!mm_parse_ulong(buf, &kb))
		tap_bail_out("Reading smap error\n");
	// hpage_size is in bytes and smaps counts in kB: 3 pages of 2097152 bytes must show 3 * 2048 =
	// 6144.
	return kb == nr * (hpage_size / 1024);
}

bool check_vmflag(void *addr, const char *flag)
{
	std::string smaps;
	std::string_view flags;
	if (!mm_read_text("/proc/self/smaps", &smaps) ||
	    !mm_parse_smaps_flags(smaps, (uintptr_t)addr, &flags))
		tap_bail_out("%s: No VmFlags for %p\n", __func__, addr);
	return mm_parse_has_word(flags, flag);
}

bool vmflag_io(void *addr)
{
	return check_vmflag(addr, "io");
}
bool vmflag_pf(void *addr)
{
	return check_vmflag(addr, "pf");
}
bool vmflag_gu(void *addr)
{
	return check_vmflag(addr, "gu");
}

int procmap_open(int pid, procmap_fd *ctx)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/maps", pid);
	ctx->fd = open(path, O_RDONLY | O_CLOEXEC);
	if (ctx->fd < 0)
		return -errno;
	ctx->query = {};
	// The kernel reads size to learn which layout of the structure the caller uses, so it has to
	// be set after the zeroing and before the first query.
	ctx->query.size = sizeof(ctx->query);
	return 0;
}

int procmap_query(procmap_fd *ctx)
{
	if (ioctl(ctx->fd, PM_PROCMAP_QUERY, &ctx->query) < 0)
		return -errno;
	return 0;
}

bool find_vma_procmap(procmap_fd *ctx, void *addr)
{
	// With no flags the kernel looks for the mapping that covers this very address and does not
	// fall back to the next one, so ENOENT means that nothing is mapped here.
	ctx->query.query_addr = (uintptr_t)addr;
	ctx->query.query_flags = 0;
	int err = procmap_query(ctx);
	if (err == 0)
		return true;
	if (err == -ENOENT)
		return false;
	tap_bail_out("%s: Error %d on ioctl(PROCMAP_QUERY)\n", __func__, err);
}

int procmap_close(procmap_fd *ctx)
{
	return close(ctx->fd);
}

namespace {

// A number from a file, or the negated errno.
int64_t read_number(const char *path)
{
	char buf[64];
	if (read_file(path, buf, sizeof(buf)) == 0)
		return errno ? -errno : -ENODATA;
	uint64_t v;
	return mm_parse_ulong(buf, &v) ? (int64_t)v : -EINVAL;
}

int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	size_t len = strlen(text);
	ssize_t n = write(fd, text, len);
	// A short write counts as a failure, -EIO. The result is settled before close, which may
	// change errno.
	int err = n < 0 ? -errno : (size_t)n == len ? 0 : -EIO;
	close(fd);
	return err;
}

} // namespace

int64_t ksm_zero_pages_read(void)
{
	char buf[4096];
	if (read_file("/proc/self/ksm_stat", buf, sizeof(buf)) == 0)
		return errno ? -errno : -ENODATA;
	uint64_t v = 0;
	mm_parse_field(buf, "ksm_zero_pages", &v);
	return v;
}

int64_t ksm_merging_pages_read(void)
{
	return read_number("/proc/self/ksm_merging_pages");
}

int64_t ksm_full_scans_read(void)
{
	return read_number("/sys/kernel/mm/ksm/full_scans");
}

int ksm_use_zero_pages_on(void)
{
	return write_text("/sys/kernel/mm/ksm/use_zero_pages", "1");
}

int ksm_start(void)
{
	int64_t start = ksm_full_scans_read();
	if (start < 0)
		return start;
	int err = write_text("/sys/kernel/mm/ksm/run", "1");
	if (err)
		return err;
	// Two full scans: the second one has seen every page the first
	// one queued.
	for (;;) {
		int64_t scans = ksm_full_scans_read();
		if (scans < 0)
			return scans;
		// If start was 5, the wait ends when the counter reads 7.
		if (scans > start + 1)
			return 0;
	}
}

int ksm_stop(void)
{
	// Writing 2 stops ksmd and also unmerges the pages it has merged; 0 would stop it and leave
	// them merged.
	return write_text("/sys/kernel/mm/ksm/run", "2");
}

int hwpoison_corrupted_kb(uint64_t *kb)
{
	char buf[8192];
	if (read_file("/proc/meminfo", buf, sizeof(buf)) == 0)
		return -1;
	return mm_parse_field(buf, "HardwareCorrupted:", kb) ? 0 : -1;
}

int hwpoison_unpoison_pfn(uint64_t pfn)
{
	char text[32];
	snprintf(text, sizeof(text), "0x%lx\n", pfn);
	return write_text("/sys/kernel/debug/hwpoison/unpoison-pfn", text);
}

void *mremap_raw(void *old_addr, size_t old_size, size_t new_size, int flags, void *new_addr)
{
	// A failure comes back as -1 cast to a pointer, which equals MAP_FAILED, with errno set.
	return (void *)syscall(SYS_mremap, old_addr, old_size, new_size, flags, new_addr);
}
