// What procfs says about this process and the system: status and smaps
// fields, VMA flags, PROCMAP_QUERY, KSM counters and controls, hwpoison,
// and the raw mremap.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "mm/kernel_abi.h"

bool stream_find_prefix(FILE *stream, const char *prefix, char *buf, size_t size);
// RssAnon of this process in kB, 0 when the line is missing.
uint64_t rss_anon(void);

// The text after prefix in the smaps entry of addr, left in buf; nullptr
// when the entry or the field is missing.
const char *__get_smap_entry(void *addr, const char *prefix, char *buf, size_t size);
bool smap_huge_matches(void *addr, const char *prefix, int nr, uint64_t hpage_size);
bool check_vmflag(void *addr, const char *flag);
bool vmflag_io(void *addr);
bool vmflag_pf(void *addr);
bool vmflag_gu(void *addr);

struct procmap_fd {
	int fd;
	struct procmap_query query;
};
int procmap_open(int pid, procmap_fd *ctx);
int procmap_query(procmap_fd *ctx);
bool find_vma_procmap(procmap_fd *ctx, void *addr);
int procmap_close(procmap_fd *ctx);

int64_t ksm_zero_pages_read(void);
int64_t ksm_merging_pages_read(void);
int64_t ksm_full_scans_read(void);
int ksm_use_zero_pages_on(void);
int ksm_start(void);
int ksm_stop(void);

int hwpoison_corrupted_kb(uint64_t *kb);
int hwpoison_unpoison_pfn(uint64_t pfn);

void *mremap_raw(void *old_addr, size_t old_size, size_t new_size, int flags, void *new_addr);
