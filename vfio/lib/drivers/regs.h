// How the drivers describe a device: every register once, by the name the
// hardware documentation gives it, in the notation the device models use
// as well (plex/reg_desc.h). The width is the register's type, so an
// access through the description always has the documented width (see
// mmio.h), and the layout of each block is checked at compile time where
// it is declared.
#pragma once

#include <plex/reg_desc.h>
