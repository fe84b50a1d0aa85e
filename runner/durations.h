// How long each program took in the last run, kept in a small file so
// that the next run can start the longest first.
#pragma once

#include <map>
#include <string>

using run_durations = std::map<std::string, double>;

// The file named by --state, else $XDG_CACHE_HOME/plex/durations, else
// ~/.cache/plex/durations; empty when there is no such place.
std::string durations_path(const std::string &option);

// What the file holds ("NAME SECONDS" lines); nothing when it cannot be
// read. Lines that do not parse are passed over.
run_durations durations_read(const std::string &path);

// Writes the file anew (through a temporary file beside it); false when
// it cannot, which never fails the run.
bool durations_write(const std::string &path, const run_durations &d);
