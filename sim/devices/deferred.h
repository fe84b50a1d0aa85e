// Work a device model's engine starts at a doorbell and finishes a while
// later, the way hardware takes its time: the model notes when the work is
// due and runs it at the first access to the device once that time has
// come. Until then the device's status shows the work in flight, so a
// driver's poll loop sees at least one "not yet". Everything runs on the
// program's own thread under the platform's lock; nothing is signal- or
// fork-unsafe.
#pragma once

#include <stdint.h>
#include <time.h>

// Default latency of the engines: a few register polls' worth.
constexpr uint64_t sim_default_latency_ns = 20 * 1000;

inline uint64_t sim_now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

struct sim_deferred {
	uint64_t due_ns;
	bool pending;
};

inline void sim_deferred_start(sim_deferred *d, uint64_t latency_ns)
{
	d->due_ns = sim_now_ns() + latency_ns;
	d->pending = true;
}

// Whether the work is due now; clears the pending flag when it is.
inline bool sim_deferred_due(sim_deferred *d)
{
	if (!d->pending || sim_now_ns() < d->due_ns)
		return false;
	d->pending = false;
	return true;
}
