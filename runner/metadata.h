// What produced a run: the suite, the kernel, the machine, where VFIO ran.
// Shown at the head of the TAP stream as "# NAME: VALUE" lines and as
// properties in JUnit.
#pragma once

#include <string>
#include <utility>
#include <vector>

using run_metadata = std::vector<std::pair<std::string, std::string>>;

// vfio: how the VFIO programs run ("simulator", "hardware: BDF ...",
// "guest: BDF ...", "none").
run_metadata metadata_collect(const std::string &vfio);
