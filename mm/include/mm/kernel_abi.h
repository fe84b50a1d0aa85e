// Kernel interfaces newer than the installed uapi headers, laid out as the
// kernel publishes them.
#pragma once

#include <linux/types.h>
#include <sys/ioctl.h>

struct page_region {
	__u64 start;
	__u64 end;
	__u64 categories;
};

struct pm_scan_arg {
	__u64 size;
	__u64 flags;
	__u64 start;
	__u64 end;
	__u64 walk_end;
	__u64 vec;
	__u64 vec_len;
	__u64 max_pages;
	__u64 category_inverted;
	__u64 category_mask;
	__u64 category_anyof_mask;
	__u64 return_mask;
};
// The request number built by _IOWR encodes sizeof, so a field added or resized here would
// silently become a different ioctl. Twelve 8-byte fields give 96.
static_assert(sizeof(pm_scan_arg) == 96);

#define PM_PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PM_PAGE_IS_PRESENT (1u << 3)
#define PM_PAGE_IS_SWAPPED (1u << 4)
#define PM_PAGE_IS_SOFT_DIRTY (1u << 7)

struct procmap_query {
	__u64 size;
	__u64 query_flags;
	__u64 query_addr;
	__u64 vma_start;
	__u64 vma_end;
	__u64 vma_flags;
	__u64 vma_page_size;
	__u64 vma_offset;
	__u64 inode;
	__u32 dev_major;
	__u32 dev_minor;
	__u32 vma_name_size;
	__u32 build_id_size;
	__u64 vma_name_addr;
	__u64 build_id_addr;
};
// Four __u32 fields fill 16 bytes between the 8-byte ones, so no padding appears: 72 + 16 + 16 =
// 104. As above, this size is part of the request number.
static_assert(sizeof(procmap_query) == 104);

#define PM_PROCMAP_QUERY _IOWR('f', 17, struct procmap_query)
