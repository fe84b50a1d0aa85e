// Transparent huge page settings: one record that mirrors every THP
// tunable, reading and writing it, and a small stack of records for tests
// that change the settings in layers.
#pragma once

#include <stdint.h>

enum thp_enabled {
	THP_NEVER,
	THP_ALWAYS,
	THP_INHERIT,
	THP_MADVISE,
};

enum thp_defrag {
	THP_DEFRAG_ALWAYS,
	THP_DEFRAG_DEFER,
	THP_DEFRAG_DEFER_MADVISE,
	THP_DEFRAG_MADVISE,
	THP_DEFRAG_NEVER,
};

enum shmem_enabled {
	SHMEM_NEVER,
	SHMEM_ALWAYS,
	SHMEM_WITHIN_SIZE,
	SHMEM_ADVISE,
	SHMEM_INHERIT,
	SHMEM_DENY,
	SHMEM_FORCE,
};

constexpr int thp_nr_orders = 20;

struct thp_settings {
	int32_t thp_enabled;
	int32_t thp_defrag;
	int32_t shmem_enabled;
	bool use_zero_page;
	bool khugepaged_defrag;
	uint32_t alloc_sleep_millisecs;
	uint32_t scan_sleep_millisecs;
	uint32_t max_ptes_none;
	uint32_t max_ptes_swap;
	uint32_t max_ptes_shared;
	uint64_t pages_to_scan;
	uint64_t read_ahead_kb;
	int32_t hugepages[thp_nr_orders];       // enabled mode per order
	int32_t shmem_hugepages[thp_nr_orders]; // shmem mode per order
};

// The texts of the three mode tables, indexed as the enums above; a table
// ends with nullptr.
extern const char *const thp_enabled_strings[];
extern const char *const thp_defrag_strings[];
extern const char *const shmem_enabled_strings[];

// A THP file (name relative to the THP directory). These print the reason
// on standard error and exit with status 1 when the file cannot be used.
int thp_read_string(const char *name, const char *const *table);
void thp_write_string(const char *name, const char *text);
uint64_t thp_read_num(const char *name);
void thp_write_num(const char *name, uint64_t value);

void thp_settings_read(thp_settings *settings);
void thp_settings_write(const thp_settings *settings);

// The stack, 4 records deep; push and pop write the new top.
thp_settings *thp_settings_current(void);
void thp_settings_push(const thp_settings *settings);
void thp_settings_pop(void);

// Saves the current settings once, for mm_settings_restore (used by
// mm_settings_init), and writes the saved record back.
void thp_settings_save(void);
void thp_settings_restore(void);

// Also save and restore this file (a block device's read_ahead_kb); nullptr
// clears it.
void thp_read_ahead_path_set(const char *path);

// Bit k is set when order k has a readable, non-empty per-order file.
uint64_t thp_orders_probe(bool shmem);
uint64_t thp_orders_supported(void);
uint64_t thp_shmem_orders_supported(void);

bool thp_available(void);
bool thp_enabled(void);
bool thp_zero_page_enabled(void);
// The PMD size in bytes, 0 when it cannot be read.
uint64_t thp_pmd_size(void);
