// The platform's clock: time as a program on the platform sees it.
//
// A process of a vfio-sim run keeps a clock of its own, in nanoseconds on
// the monotonic scale. On the platform clock it moves only by what the
// program does: a fixed step for each reading of the clock and each
// trapped device access, the whole length of each wait that nothing but
// the platform's own work could end (a sleep, a poll of the devices'
// eventfds or of nothing), which the platform runs through at once,
// devices' due work first, and the real length of every other wait. So a
// driver's settling times and timeouts cost nothing, and the same run
// sees the same times. In real time (vfio-sim --real-time, a process
// with threads of its own) the clock is the machine's, moved on by
// whatever the process skipped before. Either way it never goes back,
// and a forked child starts at its parent's time. The other clocks a
// program reads (boot time, the time of day) keep their distance from
// the monotonic one as it was when the process started.
#pragma once

#include <stdint.h>
#include <time.h>

constexpr uint64_t sim_ns_per_s = 1000000000ull;
// What a reading of the clock and a trapped access take on the platform
// clock: about what they take on the machine, so that a driver's loop
// that reads a register until a time has passed runs about as many times.
constexpr uint64_t sim_clock_read_ns = 250;
constexpr uint64_t sim_trap_ns = 2000;

// Set by vfio-sim --real-time (or by whoever runs vfio-sim) to keep every
// process of the run on real time.
constexpr const char *sim_real_time_env = "VFIO_SIM_REAL_TIME";

// The machine's monotonic clock, whatever the program sees.
uint64_t sim_real_monotonic_ns();

// From the library's constructor: the clock starts at the machine's time,
// or later, where an earlier process of the run got to (the state
// directory's record of it); real_time puts the process on real time.
void sim_clock_init(const char *state_root, bool real_time);
// Whether this process runs on the platform clock.
bool sim_clock_virtual();
// On real time, what the process's clock is ahead of the machine's.
uint64_t sim_clock_real_offset();
// The process starts a thread of its own: real time from now on.
void sim_clock_to_real_time();

// The platform's monotonic time, and that time moved on by step_ns (a
// reading of the clock, a trap). Async-signal-safe.
uint64_t sim_clock_now();
uint64_t sim_clock_step(uint64_t step_ns);
// The clock moves to at (never back).
void sim_clock_advance_to(uint64_t at);
// A real wait of real_ns that the platform clock takes part in.
void sim_clock_waited(uint64_t real_ns);

// Whether clock is one the platform keeps; its time on the platform at
// monotonic time mono_ns, and the other way.
bool sim_clock_kept(clockid_t clock);
uint64_t sim_clock_of(clockid_t clock, uint64_t mono_ns);
uint64_t sim_clock_to_monotonic(clockid_t clock, uint64_t clock_ns);

// Runs the devices' work due by until in time order, the clock moving to
// each piece's time, and stops early when ready() (called after each
// piece, and once before any) says the wait is over; then the clock is at
// until, or at the time the wait ended. until may be sim_idle: then the
// clock stops at the last piece of work, and the return value is false
// when there was nothing more that could end the wait. Takes the lock.
bool sim_clock_run_until(uint64_t until, bool (*ready)(void *), void *arg);

inline uint64_t sim_timespec_ns(const timespec &t)
{
	return (uint64_t)t.tv_sec * sim_ns_per_s + (uint64_t)t.tv_nsec;
}
inline timespec sim_ns_timespec(uint64_t ns)
{
	return {(time_t)(ns / sim_ns_per_s), (long)(ns % sim_ns_per_s)};
}

// Runs the work due at now of every open device that has work of its own
// and returns when the next is due, or sim_idle (device_thread.cpp). Under
// the lock.
uint64_t sim_device_thread_service(uint64_t now);
