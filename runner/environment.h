// What the runner learns from the machine, and the environment it gives
// its programs.
#pragma once

#include <string>
#include <vector>

// The directory plex-run itself was started from.
std::string env_self_dir(void);

bool env_kernel_has_vfio(void);
// Devices the operator has bound to vfio-pci already, sorted.
std::vector<std::string> env_bound_devices(void);

// A copy of plex-run's own environment, and edits of such a copy.
std::vector<std::string> env_base(void);
void env_set(std::vector<std::string> &env, const std::string &name, const std::string &value);
void env_unset(std::vector<std::string> &env, const std::string &name);
