// The run's cost counters, shared with vfio-sim through a file it maps.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "clock.h"
#include "core.h"

// The run's shared counters, or null.
sim_costs *sim_run_costs;

void sim_costs_attach()
{
	const char *path = getenv(sim_costs_env);
	if (!path || !*path)
		return;
	int fd = raw_open(path, O_RDWR | O_CLOEXEC, 0);
	if (fd < 0)
		return;
	void *p = mmap(nullptr, sim_costs_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	raw_close(fd);
	if (p != MAP_FAILED)
		sim_run_costs = (sim_costs *)p;
}

void sim_costs_count_trap()
{
	if (sim_run_costs)
		__atomic_add_fetch(&sim_run_costs->traps, 1, __ATOMIC_RELAXED);
}

uint64_t sim_monotonic_ns()
{
	return sim_real_monotonic_ns();
}
