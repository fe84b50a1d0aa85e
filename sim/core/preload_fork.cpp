// fork(): the platform's device thread is joined first, so that the fork
// is of a process without it (a child of a process with other threads may
// not start any, and a ThreadSanitizer runtime refuses it), and started
// again in the parent. The child starts its own when it next asks the
// platform for something.
#include <errno.h>
#include <unistd.h>

#include "core.h"
#include "preload.h"

using namespace preload;

EXPORT pid_t fork()
{
	REAL(fork, pid_t(*)());
	if (!active())
		return real_fork();
	bool paused = sim_device_thread_fork_prepare();
	pid_t pid = real_fork();
	int saved = errno;
	sim_device_thread_fork_done(paused, pid == 0);
	errno = saved;
	return pid;
}
