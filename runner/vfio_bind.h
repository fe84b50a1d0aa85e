// What the parts of vfio-bind share: the commands (vfio_bind.cpp) and the
// checks of what the machine uses a device for (vfio_bind_use.cpp).
#pragma once

#include <string>
#include <vector>

struct bind_context {
	std::string sysfs = "/sys";
	std::string proc = "/proc";
	std::string state = "/run/vfio-bind";
	bool dry_run = false;
	bool force = false;
};

// The last component of a path.
std::string bind_basename(const std::string &s);
// The first line of a sysfs attribute without trailing blanks; empty when
// it cannot be read.
std::string bind_read_attr(const std::string &path);
// What the machine uses the device for: each entry names one user.
std::vector<std::string> bind_users_of(const bind_context &c, const std::string &bdf);
