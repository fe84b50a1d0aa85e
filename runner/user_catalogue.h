// Programs of the user's, run as the suite's own are: named by a path on
// the command line, or listed in a catalogue file (--catalogue-file).
// Their entries live as long as the runner does, beside the suite's.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "catalogue.h"

// The group of a program named by its path, and its time limit.
inline constexpr const char user_default_group[] = "user";
inline constexpr int user_default_timeout_s = 300;

// Adds the executable at path, named by its last component, as a plain
// TAP program of group "user". Returns its name, or empty with why set.
std::string user_catalogue_add_path(const std::string &path, std::string &why);

// Adds every program a catalogue file lists; false with why set (the
// file and line) on the first line that cannot be taken.
bool user_catalogue_read(const std::string &file, std::string &why);

std::span<const program_entry> user_catalogue_programs(void);
const program_entry *user_catalogue_find(std::string_view name);
bool user_catalogue_is_group(std::string_view name);
// The groups the user's programs brought, in the order they came.
std::span<const char *const> user_catalogue_groups(void);
