// Checked reads and writes of small kernel files (sysfs, procfs). A
// failure that the caller cannot go on from ends the program through
// tap_bail_out, so the totals still match the results printed so far.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

// One read of at most size - 1 bytes, zero-terminated; the byte count, or 0
// when the file cannot be opened or read or is empty.
size_t read_file(const char *path, char *buf, size_t size);

// An unsigned decimal from path; the program bails out when the file cannot
// be read.
uint64_t file_read_ulong(const char *path);

// Writes len - 1 bytes of text (len counts the terminator) in one write.
// tolerate_einval: a value the kernel refuses with EINVAL is not an error.
void file_write_text(const char *path, const char *text, size_t len, bool tolerate_einval);
void file_write_ulong(const char *path, uint64_t value);
void file_write_ulong_lenient(const char *path, uint64_t value);

// Stream forms that report instead of ending the program: 0, or 1 after
// "f <path>" and the error on standard error.
int file_store_ulong(const char *path, uint64_t value);
int file_load_ulong(const char *path, uint64_t *value);

// The whole file, however large (smaps); false when it cannot be read.
bool mm_read_text(const char *path, std::string *text);
