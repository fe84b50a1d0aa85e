// What a program of the suite may leave behind on the system, read into
// one comparable record: huge-page pools, SysV limits and segments,
// tracefs event state, mounts, files under the temporary directories and
// the simulated devices' SR-IOV state.
#pragma once

#include <map>
#include <string>
#include <vector>

// Where each part is read from; tests point these at trees of their own.
struct snapshot_roots {
	std::string hugepages = "/sys/kernel/mm/hugepages";
	std::string nodes = "/sys/devices/system/node";
	std::string proc = "/proc";
	std::string tracefs = "/sys/kernel/tracing";
	std::vector<std::string> tmp_dirs = {"/tmp", "/dev/shm"};
	// Kept state directories of the simulated platform (vfio-sim
	// --keep-state); each device's sriov_numvfs is read from there.
	std::vector<std::string> sim_states;
};

// One line per item: a name that says what and where, and its value.
struct snapshot {
	std::map<std::string, std::string> items;
};

snapshot snapshot_take(const snapshot_roots &roots);

// The differences, one line each:
//	"changed: NAME: BEFORE -> AFTER"
//	"left behind: NAME: VALUE"
//	"gone: NAME: VALUE"
std::vector<std::string> snapshot_diff(const snapshot &before, const snapshot &after);
