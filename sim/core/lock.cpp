// The platform's lock: one for the whole platform, its holds timed into
// the run's cost counters.
#include <pthread.h>

#include "clock.h"
#include "core.h"

namespace {

// A plain mutex with the nesting counted per thread: a forked child can
// unlock it, which it cannot do with a recursive mutex its parent's
// thread locked, and initialising a mutex that is held is undefined (and
// leaves ThreadSanitizer believing the lock is still taken).
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
thread_local unsigned lock_depth;

// The holder's start, for the run's shared counters.
uint64_t held_since;

void fork_prepare()
{
	sim_lock();
}
void fork_after()
{
	// The fork itself is not the platform's work.
	held_since = sim_monotonic_ns();
	sim_unlock();
}

__attribute__((constructor)) void register_fork_handlers()
{
	// A fork while another thread is inside the platform must not leave
	// the child with the lock held.
	pthread_atfork(fork_prepare, fork_after, fork_after);
}

} // namespace

// The fault handler takes the lock too. Its faults come from the
// program's instructions or from the platform's copies under the lock,
// never from within these two, so the count is never caught half-way.
void sim_lock()
{
	if (lock_depth++ == 0) {
		pthread_mutex_lock(&lock);
		if (sim_run_costs)
			held_since = sim_monotonic_ns();
	}
}

void sim_unlock()
{
	if (--lock_depth == 0) {
		if (sim_run_costs) {
			__atomic_add_fetch(&sim_run_costs->held_ns, sim_monotonic_ns() - held_since,
					   __ATOMIC_RELAXED);
			__atomic_add_fetch(&sim_run_costs->holds, 1, __ATOMIC_RELAXED);
		}
		pthread_mutex_unlock(&lock);
	}
}

bool sim_lock_held()
{
	return lock_depth != 0;
}
