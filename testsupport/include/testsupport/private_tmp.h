// An empty /tmp for a test, in a mount namespace of its own.
#pragma once

#include <string>
#include <vector>

// Unshares the mount namespace, makes every mount private and puts an
// empty tmpfs (mode 1777) on /tmp. The build and source trees of the suite
// stay reachable at their own paths even where they lie under /tmp, as a
// fresh clone in /tmp does: they are cloned before /tmp is covered and
// moved back on top. Returns false with errno set on failure; kept (if
// given) receives the top-level names under /tmp that were moved back, for
// checks that list what a program left in /tmp.
bool private_tmp(std::vector<std::string> *kept = nullptr);
