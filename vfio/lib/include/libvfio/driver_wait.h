// The waits a driver owes its device: a fixed settling time after a reset
// or a link change, the pause between two readings of a status the device
// has not changed yet, and the readings of a device that never answers,
// until the driver gives up. Every sleep of the drivers and of the
// library's device handling goes through vfio_driver_wait_us, so that
// what a run spends waiting for hardware can be told apart from what it
// spends working.
//
// With PLEX_DRIVER_WAITS naming a file, each wait appends one line to it,
// "CAUSE NANOSECONDS\n": the time the sleep really took, measured on the
// monotonic clock around it. The file is opened once per process (append
// mode, close-on-exec) and inherited by forked children, and every line
// is one write, so the processes of a run add their lines to the same
// file without mixing them. Without the variable nothing is written.
#pragma once

// Sleeps for us microseconds. cause is a single word saying what the
// driver waits for ("reset", "link", "completion", ...).
void vfio_driver_wait_us(const char *cause, unsigned int us);
