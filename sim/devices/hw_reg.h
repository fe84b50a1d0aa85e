// The device models describe their registers in the notation the drivers
// use too (plex/reg_desc.h): each register a reg_desc (offset, width in
// bytes, access type), each field a reg_field (bit range). The
// descriptions follow the hardware's documentation on their own; the
// drivers in vfio/lib/drivers/ keep a description of their own, and a test
// compares the two by register name, so that a wrong offset on either
// side shows.
#pragma once

#include <stdint.h>

#include <plex/reg_desc.h>

// The first fields of a sim_reg row (sim/regs.h) for a described register:
// { SIM_HW_ROW(CHANSTS), .reset = ... }.
#define SIM_HW_ROW(r) .offset = (uint32_t)(r).offset, .width = (r).width, .name = #r
