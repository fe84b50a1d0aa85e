// The files plex-run is given on its command line: whatever they turn out
// to be (a FIFO nobody writes, a device, a directory, a huge file, a link
// planted by someone else), none of them can hang the run or make it
// write where it was not asked to.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>

// Opens a file to read without ever waiting for it: a regular file, or
// also a character device when devices_ok (read without blocking). -1
// with why set otherwise.
int files_open_input(const std::string &path, bool devices_ok, std::string *why);

// Everything that is there to read from fd now, at most limit bytes;
// false with why set when there is more or a read fails.
bool files_read_bounded(int fd, size_t limit, std::string *out, std::string *why);

// Opens an output file, emptying a regular one. A FIFO is taken only
// while something reads it, since writing to one that nobody reads would
// wait for ever. nullptr with why set when it cannot be written.
FILE *files_open_output(const std::string &path, std::string *why);

// Puts text in place of the file at path through a temporary file that is
// created exclusively beside it (never through a link), written, synced
// and renamed over it. Only a regular file or nothing at path is replaced;
// false with why set otherwise or on a failure.
bool files_replace(const std::string &path, std::string_view text, std::string *why);
