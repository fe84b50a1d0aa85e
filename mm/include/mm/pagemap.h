// Probes of how memory is backed: /proc/self/pagemap and PAGEMAP_SCAN,
// /proc/kpageflags and the folio orders built on it, soft-dirty bits,
// and the huge-page checks that pick the right one of these.
#pragma once

#include <stdint.h>

struct page_region;

uint64_t pagemap_read_entry(int fd, void *addr);
// PAGEMAP_SCAN over the one page at addr; the ioctl's result.
long pagemap_scan_page(int fd, void *addr, page_region *vec);
// Bits of the pagemap entry (entry_mask), cross-checked against PAGEMAP_SCAN
// category bits where the kernel has it.
bool pagemap_test_flag(int fd, void *addr, const char *name, uint64_t entry_mask,
		       uint64_t category);
bool pagemap_soft_dirty(int fd, void *addr);
bool pagemap_swapped(int fd, void *addr);
bool pagemap_populated(int fd, void *addr);
// The page frame number, or all ones when the page is not present.
uint64_t pagemap_pfn(int fd, void *addr);

void soft_dirty_clear(void);
bool soft_dirty_supported(void);

// Maps a 2 MiB THP at exactly addr; its first PFN, or -1 when it did not
// come out as one aligned, contiguous huge page.
int64_t thp_map_aligned_2m(void *addr, int pagemap_fd);

int kpageflags_read(uint64_t pfn, int fd, uint64_t *flags);
// orders[k] = the number of folios of order k in the range (n counters).
int folio_orders_count(void *addr, uint64_t len, int pagemap_fd, int kpageflags_fd, int *orders,
		       int n);
// Whether the range holds exactly nr folios of hpage_size.
bool folio_orders_check(void *addr, uint64_t len, int nr, uint64_t hpage_size);

bool huge_anon_check(void *addr, uint64_t len, int nr, uint64_t hpage_size);
bool huge_file_check(void *addr, uint64_t len, int nr, uint64_t hpage_size);
bool huge_shmem_check(void *addr, uint64_t len, int nr, uint64_t hpage_size);
