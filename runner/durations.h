// How long each program took in the last run, kept in a small file so
// that the next run can start the longest first.
#pragma once

#include <stddef.h>

#include <map>
#include <string>

using run_durations = std::map<std::string, double>;

// A state file beyond this is no file of ours: it is not read.
inline constexpr size_t durations_max_bytes = 1 << 20;

// The file named by --state, else $XDG_CACHE_HOME/plex/durations, else
// ~/.cache/plex/durations; empty when there is no such place.
std::string durations_path(const std::string &option);

// What the file holds ("NAME SECONDS" lines) for the programs of the
// catalogue; nothing when there is no file. A file that is not a regular
// one, or is larger than durations_max_bytes, or cannot be read is not
// used, with a note on standard error. Lines that do not parse are passed
// over.
run_durations durations_read(const std::string &path);

// Writes the file anew (through a temporary file beside it); false when
// it cannot, which never fails the run. Only a regular file is replaced.
bool durations_write(const std::string &path, const run_durations &d);
