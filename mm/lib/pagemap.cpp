/*
 * Finds out how the pages of this process are backed by decoding pagemap entries, and checks the
 * flag bits against the PAGEMAP_SCAN ioctl where the kernel offers it. Frame numbers taken from
 * those entries index /proc/kpageflags, whose head and tail bits are walked to count folios by
 * order. The huge-page checks at the end choose between smaps counters, for PMD-sized pages, and
 * that folio walk for other sizes. The probe result for PAGEMAP_SCAN is shared state, filled by
 * the first flag test.
 */
#include "mm/pagemap.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "mm/hugetlb.h"
#include "mm/kernel_abi.h"
#include "mm/proc.h"
#include "mm/thp.h"
#include "tap.h"

namespace {

constexpr uint64_t pm_soft_dirty = 1ull << 55;
constexpr uint64_t pm_swap = 1ull << 62;
constexpr uint64_t pm_present = 1ull << 63;
// The frame number takes bits 0 to 54, just below the soft-dirty bit. It is meaningful only when
// pm_present is set.
constexpr uint64_t pm_pfn_mask = (1ull << 55) - 1;

constexpr int kpf_compound_head = 15;
constexpr int kpf_compound_tail = 16;
constexpr int kpf_thp = 22;

// -1 until probed, then whether the kernel has PAGEMAP_SCAN.
int pagemap_scan_supported = -1;

bool has_kpf(uint64_t flags, int bit)
{
	return flags & (1ull << bit);
}

// Asks for a scan that has to fail: a kernel that knows the ioctl rejects the output vector with
// EFAULT, while one without it fails with another errno.
bool probe_pagemap_scan(int fd)
{
	pm_scan_arg arg = {};
	arg.size = sizeof(arg);
	arg.start = 0;
	arg.end = mm_page_size();
	arg.vec = -4096ull; // kernel space: never a valid vector
	arg.vec_len = 1;
	arg.category_anyof_mask = 0xff;
	arg.return_mask = 0xff;
	if (ioctl(fd, PM_PAGEMAP_SCAN, &arg) == 0)
		tap_bail_out("PAGEMAP_SCAN succeeded unexpectedly\n");
	return errno == EFAULT;
}

} // namespace

uint64_t pagemap_read_entry(int fd, void *addr)
{
	uint64_t entry;
	// The file holds one 8-byte entry per virtual page. With 4 KiB pages, address 0x5000 is page
	// 5, at offset 40.
	off_t off = (uintptr_t)addr / mm_page_size() * sizeof(entry);
	if (pread(fd, &entry, sizeof(entry), off) != sizeof(entry))
		tap_bail_out("reading pagemap failed\n");
	return entry;
}

long pagemap_scan_page(int fd, void *addr, page_region *vec)
{
	pm_scan_arg arg = {};
	arg.size = sizeof(arg);
	arg.start = (uintptr_t)addr;
	arg.end = (uintptr_t)addr + mm_page_size();
	arg.vec = (uintptr_t)vec;
	arg.vec_len = 1;
	arg.category_anyof_mask = 0xff;
	arg.return_mask = 0xff;
	return ioctl(fd, PM_PAGEMAP_SCAN, &arg);
}

bool pagemap_test_flag(int fd, void *addr, const char *name, uint64_t entry_mask, uint64_t category)
{
	bool from_entry = pagemap_read_entry(fd, addr) & entry_mask;
	// Probed once per process; later calls reuse the answer whatever fd they pass.
	if (pagemap_scan_supported < 0)
		pagemap_scan_supported = probe_pagemap_scan(fd);
	if (!pagemap_scan_supported)
		return from_entry;
	page_region region = {};
	long ret = pagemap_scan_page(fd, addr, &region);
	if (ret < 0)
		tap_bail_out("PAGEMAP_SCAN failed: %s\n", strerror(errno));
	// The ioctl returns the number of regions it filled. 0 means the page matched no category,
	// which counts as the flag being clear.
	bool from_scan = ret > 0 && (region.categories & category);
	if (from_scan != from_entry)
		tap_bail_out("read and ioctl return unmatched results for %s: %d %d", name,
			     from_entry, from_scan);
	return from_entry;
}

bool pagemap_soft_dirty(int fd, void *addr)
{
	return pagemap_test_flag(fd, addr, "soft-dirty", pm_soft_dirty, PM_PAGE_IS_SOFT_DIRTY);
}

bool pagemap_swapped(int fd, void *addr)
{
	return pagemap_test_flag(fd, addr, "swap", pm_swap, PM_PAGE_IS_SWAPPED);
}

bool pagemap_populated(int fd, void *addr)
{
	// Either bit is enough, so a page that was swapped out still counts as populated.
	return pagemap_test_flag(fd, addr, "populated", pm_swap | pm_present,
				 PM_PAGE_IS_PRESENT | PM_PAGE_IS_SWAPPED);
}

uint64_t pagemap_pfn(int fd, void *addr)
{
	uint64_t entry = pagemap_read_entry(fd, addr);
	// For a swapped page the low bits describe the swap location, not a frame, hence the test of
	// the present bit first.
	return entry & pm_present ? entry & pm_pfn_mask : UINT64_MAX;
}

void soft_dirty_clear(void)
{
	int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		tap_bail_out("opening clear_refs failed\n");
	// Writing 4 clears the soft-dirty bits of the whole process, not of one range.
	ssize_t n = write(fd, "4", 1);
	close(fd);
	if (n != 1)
		tap_bail_out("writing clear_refs failed\n");
}

bool soft_dirty_supported(void)
{
	size_t size = mm_page_size();
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		tap_bail_out("mmap failed\n");
	// A kernel that tracks soft-dirty marks a new mapping with this flag, so a fresh page is
	// enough to tell.
	bool sd = check_vmflag(p, "sd");
	munmap(p, size);
	return sd;
}

// MAP_FIXED replaces anything already mapped at addr. The mapping stays in place when -1 is
// returned, so unmapping is up to the caller in both cases.
int64_t thp_map_aligned_2m(void *addr, int pagemap_fd)
{
	constexpr size_t size = 2u << 20;
	void *p = mmap(addr, size, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
	if (p != addr)
		tap_bail_out("mmap transhuge\n");
	if (madvise(p, size, MADV_HUGEPAGE))
		tap_bail_out("MADV_HUGEPAGE\n");
	*(volatile int *)p = 1;
	// The write above faulted the memory in. If a huge page was used, the second small page is
	// present too although nothing touched it.
	uint64_t first = pagemap_read_entry(pagemap_fd, p);
	uint64_t second = pagemap_read_entry(pagemap_fd, (char *)p + mm_page_size());
	if (!(first & pm_present) || !(second & pm_present))
		return -1;
	uint64_t pfn0 = first & pm_pfn_mask, pfn1 = second & pm_pfn_mask;
	uint64_t pages = size / mm_page_size();
	// With 4 KiB pages a huge page spans 512 frames, so pfn0 must be a multiple of 512. Frame
	// numbers that the kernel hides as zero fail the first test.
	if (pfn1 != pfn0 + 1 || pfn0 % pages)
		return -1;
	return pfn0;
}

int kpageflags_read(uint64_t pfn, int fd, uint64_t *flags)
{
	// Indexed by physical frame, 8 bytes each, unlike pagemap, which is indexed by virtual page.
	if (pread(fd, flags, sizeof(*flags), pfn * sizeof(*flags)) != sizeof(*flags))
		return -1;
	return 0;
}

// Returns -1 for bad arguments or a failed kpageflags read, in which case orders may be partly
// filled. Pages that are not present are skipped.
int folio_orders_count(void *addr, uint64_t len, int pagemap_fd, int kpageflags_fd, int *orders,
		       int n)
{
	const uint64_t psize = mm_page_size();
	if (!orders || n <= 0 || pagemap_fd < 0 || kpageflags_fd < 0 || (uintptr_t)addr % psize ||
	    len % psize)
		return -1;
	memset(orders, 0, sizeof(*orders) * n);
	uintptr_t va = (uintptr_t)addr, end = va + len;
	while (va < end) {
		uint64_t pfn = pagemap_pfn(pagemap_fd, (void *)va);
		uint64_t flags;
		if (pfn == UINT64_MAX) {
			va += psize;
			continue;
		}
		if (kpageflags_read(pfn, kpageflags_fd, &flags))
			return -1;
		bool head = has_kpf(flags, kpf_compound_head);
		// Neither head nor tail means a single page, counted as order 0.
		if (!head && !has_kpf(flags, kpf_compound_tail)) {
			orders[0]++;
			va += psize;
			continue;
		}
		// A tail met here was reached without its head, and a head without the THP bit is another
		// kind of compound page. Both are stepped over page by page and not counted.
		if (!head || !has_kpf(flags, kpf_thp)) {
			va += psize;
			continue;
		}
		// Folios are naturally aligned, so the folio's tail pages are
		// exactly the frames that follow its head.
		int k = 1;
		// Testing one frame per power of two finds the order. For a head at frame 0x1000 of order
		// 2, 0x1002 is a tail and 0x1004 is not, so the loop stops with k = 2 and va moves on by
		// four pages.
		for (; k < n; k++) {
			uint64_t next;
			if (kpageflags_read(pfn + (1ull << k), kpageflags_fd, &next))
				return -1;
			if (!has_kpf(next, kpf_compound_tail))
				break;
		}
		// k reaches n when the folio is too large for the array; it is skipped without being
		// counted.
		if (k < n)
			orders[k]++;
		va += psize << k;
	}
	return 0;
}

bool folio_orders_check(void *addr, uint64_t len, int nr, uint64_t hpage_size)
{
	uint64_t pages = hpage_size / mm_page_size();
	if (!pages)
		tap_bail_out("invalid hugepage size\n");
	// The position of the highest set bit: 64 KiB over 4 KiB pages is 16 pages, order 4.
	int order = 63 - __builtin_clzll(pages);
	if (order == 0 || order >= thp_nr_orders)
		tap_bail_out("invalid order\n");
	int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
	if (pagemap < 0)
		tap_bail_out("read pagemap fail\n");
	int kpageflags = open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
	if (kpageflags < 0) {
		close(pagemap);
		tap_bail_out("read kpageflags fail\n");
	}
	int orders[thp_nr_orders];
	int ret = folio_orders_count(addr, len, pagemap, kpageflags, orders, thp_nr_orders);
	close(kpageflags);
	close(pagemap);
	// Folios of other orders in the range do not affect the answer.
	return ret == 0 && orders[order] == nr;
}

namespace {

// The smaps fields count only memory mapped by a PMD, so smaller folios must be counted through
// kpageflags. The smaps route ignores len and looks at the entry for addr, so addr has to be the
// start of a mapping.
bool huge_check(void *addr, uint64_t len, int nr, uint64_t hpage_size, const char *smaps_field)
{
	uint64_t pmd = thp_pmd_size();
	if (!pmd)
		tap_bail_out("reading PMD pagesize failed\n");
	if (hpage_size == pmd)
		return smap_huge_matches(addr, smaps_field, nr, hpage_size);
	return folio_orders_check(addr, len, nr, hpage_size);
}

} // namespace

bool huge_anon_check(void *addr, uint64_t len, int nr, uint64_t hpage_size)
{
	return huge_check(addr, len, nr, hpage_size, "AnonHugePages: ");
}

bool huge_file_check(void *addr, uint64_t len, int nr, uint64_t hpage_size)
{
	return huge_check(addr, len, nr, hpage_size, "FilePmdMapped:");
}

bool huge_shmem_check(void *addr, uint64_t len, int nr, uint64_t hpage_size)
{
	return huge_check(addr, len, nr, hpage_size, "ShmemPmdMapped:");
}
