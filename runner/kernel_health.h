// The kernel's health around each program, as the most trusted kernel test
// runners watch it: the taint mask before and after, and the kernel log's
// new lines of warning level or worse (an oops, a WARNING, a BUG, a lockdep
// splat, an IOMMU fault) while the program ran.
#pragma once

#include <string>
#include <vector>

struct kernel_log_line {
	unsigned level; // 0 (emergency) to 7 (debug)
	std::string text;
};

struct kernel_health {
	int kmsg = -1;          // the log, from the run's start on; -1: not readable
	std::string log_path;   // /dev/kmsg unless told otherwise
	std::string taint_path; // /proc/sys/kernel/tainted unless told otherwise
	// Empty: the kernel's own lines count. Else only the lines that hold
	// this text, user space's included: a test's own marker, so that no
	// other writer of the one log disturbs its run.
	std::string match;
};

// Opens the log at its end, so that only what comes after counts.
void health_open(kernel_health &h);
void health_close(kernel_health &h);

// The kernel's lines of warning level or worse that arrived since the
// last call (none once the log cannot be read).
std::vector<kernel_log_line> health_read(kernel_health &h);

// The taint mask now; 0 when it cannot be read.
unsigned long health_taint(const kernel_health &h);

// "0x200 (W)": the mask with the letters the kernel uses for its bits.
std::string health_taint_text(unsigned long mask);
