// Hugetlb pools, the SysV shared-memory limits, and the saving of every
// setting this library changes so that it is put back when the process
// ends: at a normal exit, a skip, a bail-out, on SIGTERM, SIGINT, SIGHUP
// and SIGQUIT (which end the process with status 1), and on every other
// signal whose default action ends the process (which then ends it as
// before: SIGPIPE, SIGALRM, SIGUSR1, a fault, the realtime signals).
// Signals the program was started with ignored stay ignored.
#pragma once

#include <stdint.h>

// The system page size and its log2, taken once.
uint32_t mm_page_size(void);
uint32_t mm_page_shift(void);

// Takes the machine-wide lock (mm/machine_lock.h) for the rest of the
// process, once: a note while another run holds it, a skip of the program
// when that run keeps it beyond PLEX_MACHINE_LOCK_WAIT seconds (300 by
// default). mm_settings_init and shm_limits_raise take it before they
// save anything.
void mm_machine_lock(void);

// Saves the THP settings and/or the size of every hugetlb pool (once per
// process) and arranges for their restoration at process end.
void mm_settings_init(bool save_thp, bool save_hugetlb);
// The exit routine that mm_settings_init registers.
void mm_settings_restore(void);

// The default huge page size in bytes, 0 when it cannot be found.
uint64_t hpage_default_size(void);
// Up to max huge page sizes in bytes, in directory listing order.
int hpage_detect_sizes(uint64_t *out, int max);

uint64_t hpage_nr_read(uint64_t size);
uint64_t hpage_free_read(uint64_t size);
// Sets the pool's nr_hugepages; a count the kernel refuses with EINVAL is
// ignored. Growth beyond what the machine can spare (hpage_free_possible)
// is refused with a bail-out before anything is written.
void hpage_nr_write(uint64_t size, uint64_t count);

// The most pages of this size the pool can have free without taking
// memory the rest of the machine needs: its free pages now, plus
// MemAvailable less a reserve of a quarter of MemTotal (512 MiB at least).
uint64_t hpage_free_possible(uint64_t size);
// Skips the program, naming the memory asked for and the most that can be
// spared, unless count free pages of size are possible. Call it before
// changing the pool.
void hpage_require(uint64_t size, uint64_t count);

// Makes at least count default-size pages free; whether that holds.
bool hpage_reserve_default(uint64_t count);
// Sets the default-size pool to exactly n pages; whether n are free then.
bool hpage_set_default_exact(uint64_t n);
// Grows every pool (up to max of them) to n free pages; the number of
// sizes, stored in out in listing order, that have n free pages afterwards.
int hpage_reserve_sizes(uint64_t n, uint64_t *out, int max);

// Raises shmmax and shmall, where they are smaller, so that one segment of
// bytes bytes fits; shm_limits_restore puts back what was raised.
void shm_limits_raise(uint64_t bytes);
void shm_limits_restore(void);
