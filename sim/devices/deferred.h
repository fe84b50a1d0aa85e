// Work a device model's engine starts at a doorbell and finishes a while
// later, the way hardware takes its time: the model notes when the work is
// due, tells the platform (sim_device_work_queued) and runs it from its
// service callback on the platform's device thread once that time has
// come, whatever the driver does meanwhile. An access to the device after
// the due time runs it too (the model's own check at each access), which
// is all a process without a device thread has. Until then the device's
// status shows the work in flight, so a driver's poll loop sees at least
// one "not yet". Everything runs under the platform's lock.
#pragma once

#include <stdint.h>
#include <time.h>

#include "sim/device.h"

// Default latency of the engines: a few register polls' worth.
constexpr uint64_t sim_default_latency_ns = 20 * 1000;

// The platform's time, which the program's clock reads and waits follow.
inline uint64_t sim_now_ns()
{
	return sim_platform_now_ns();
}

struct sim_deferred {
	uint64_t due_ns;
	bool pending;
};

// Starts the work and wakes the device thread for it.
inline void sim_deferred_start(sim_device *dev, sim_deferred *d, uint64_t latency_ns)
{
	d->due_ns = sim_now_ns() + latency_ns;
	d->pending = true;
	sim_device_work_queued(dev);
}

// Whether the work is due at now_ns; clears the pending flag when it is.
inline bool sim_deferred_due_at(sim_deferred *d, uint64_t now_ns)
{
	if (!d->pending || now_ns < d->due_ns)
		return false;
	d->pending = false;
	return true;
}

inline bool sim_deferred_due(sim_deferred *d)
{
	return sim_deferred_due_at(d, sim_now_ns());
}

// When the work is due, for a service callback's answer.
inline uint64_t sim_deferred_next(const sim_deferred *d)
{
	return d->pending ? d->due_ns : sim_idle;
}
