// The platform's device thread: it runs the work device models do on
// their own time (sim_model_ops::service) once it is due, so that a driver
// that only polls memory, or sleeps, sees the work finish as it would on
// the hardware. One thread serves every open device whose model has such
// work; it sleeps on a futex until the earliest work is due or a model
// queues more (a futex wake is all a doorbell in the fault handler does).
//
// The thread starts when the first such device is opened, from a request
// of the program, never inside a signal handler. It serves with the
// platform's lock held and with every asynchronous signal blocked, so the
// program's handlers run only on the program's own threads. It is joined
// before the program forks, so that the fork is of a process without it,
// and started again in the parent as fork returns; a child has none until
// it opens a device or makes a request of the platform. It is joined when
// the program exits.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "clock.h"
#include "core.h"

namespace {

struct device_thread {
	pthread_t id;
	bool running;        // started and not yet told to stop
	unsigned generation; // a thread serves while this is the one it started with
	unsigned forking;    // forks in progress: no thread may start
	bool exit_hook;      // the exit handler is registered
	std::vector<sim_device *> served;
};

// Never destroyed: the thread may still look at it while the program's
// static destructors run.
device_thread &thread_state()
{
	static auto *t = new device_thread {};
	return *t;
}

// What the thread sleeps on; any change wakes it.
uint32_t wake_word;

constexpr uint64_t ns_per_s = 1000000000ull;

void wake()
{
	__atomic_add_fetch(&wake_word, 1, __ATOMIC_RELEASE);
	syscall(SYS_futex, &wake_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Until the word moves on from seen, or until due_ns on the monotonic
// clock.
void sleep_until(uint32_t seen, uint64_t due_ns)
{
	timespec at, *timeout = nullptr;
	if (due_ns != sim_idle) {
		at.tv_sec = (time_t)(due_ns / ns_per_s);
		at.tv_nsec = (long)(due_ns % ns_per_s);
		timeout = &at;
	}
	syscall(SYS_futex, &wake_word, FUTEX_WAIT_BITSET_PRIVATE, seen, timeout, nullptr,
		FUTEX_BITSET_MATCH_ANY);
}

void *serve(void *arg)
{
	const unsigned generation = (unsigned)(uintptr_t)arg;
	// Wake-ups at the time asked for, not up to the default 50 us late.
	prctl(PR_SET_TIMERSLACK, 1ul, 0ul, 0ul, 0ul);
	device_thread &t = thread_state();
	for (;;) {
		uint32_t seen = __atomic_load_n(&wake_word, __ATOMIC_ACQUIRE);
		uint64_t next = sim_idle;
		{
			sim_guard g;
			if (t.generation != generation)
				return nullptr;
			// Work is due on the platform's time, which runs ahead of
			// the machine's by what the process skipped before.
			uint64_t now = sim_clock_now(), machine = sim_monotonic_ns();
			next = sim_device_thread_service(now);
			if (next != sim_idle)
				next = next > now ? next - (now - machine) : machine;
		}
		sleep_until(seen, next);
	}
}

// Tells the thread to stop and waits for it; false if there was none.
// The caller must not hold the lock.
bool stop()
{
	device_thread &t = thread_state();
	pthread_t id;
	{
		sim_guard g;
		if (!t.running)
			return false;
		t.running = false;
		t.generation++;
		id = t.id;
	}
	wake();
	pthread_join(id, nullptr);
	return true;
}

void stop_at_exit()
{
	// An exit from inside the platform (a handler of the program's that
	// interrupted it) cannot wait for a thread that needs the lock.
	if (!sim_lock_held())
		stop();
}

// When a new descriptor needs a larger descriptor table and other threads
// share the table, the kernel waits out an RCU grace period before it lets
// the old one go: milliseconds off the processor, at the platform's first
// duplicate above its floor (an interrupt's eventfd). The table never
// shrinks, so growing it before the thread shares it costs nothing later.
void grow_fd_table()
{
	int fd = raw_open("/", O_PATH | O_CLOEXEC);
	if (fd < 0)
		return;
	int high = raw_fcntl(fd, F_DUPFD_CLOEXEC, sim_own_fd_floor);
	if (high >= 0)
		raw_close(high);
	raw_close(fd);
}

// Under the lock, outside any signal handler.
void start()
{
	device_thread &t = thread_state();
	// On the platform clock the work is run as the program's waits
	// reach it, in the program's own thread.
	if (t.running || t.forking || t.served.empty() || sim_clock_virtual())
		return;
	grow_fd_table();
	sigset_t blocked, old;
	sigfillset(&blocked);
	for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP})
		sigdelset(&blocked, sig);
	pthread_sigmask(SIG_SETMASK, &blocked, &old);
	int err = pthread_create(&t.id, nullptr, serve, (void *)(uintptr_t)t.generation);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (err) {
		static constexpr char why[] =
			"vfio-sim: cannot start the device thread; devices finish their work "
			"only when accessed\n";
		(void)!raw_write(STDERR_FILENO, why, sizeof(why) - 1);
		return;
	}
	t.running = true;
	if (!t.exit_hook) {
		t.exit_hook = true;
		atexit(stop_at_exit);
	}
}

} // namespace

uint64_t sim_device_thread_service(uint64_t now)
{
	uint64_t next = sim_idle;
	for (sim_device *dev : thread_state().served)
		next = std::min(next, dev->model->service(dev, now));
	return next;
}

void sim_device_work_queued(sim_device *)
{
	wake();
}

void sim_device_thread_add(sim_device *dev)
{
	if (!dev->model->service)
		return;
	device_thread &t = thread_state();
	if (std::find(t.served.begin(), t.served.end(), dev) == t.served.end())
		t.served.push_back(dev);
	start();
}

void sim_device_thread_remove(sim_device *dev)
{
	std::vector<sim_device *> &served = thread_state().served;
	served.erase(std::remove(served.begin(), served.end(), dev), served.end());
}

void sim_device_thread_request()
{
	if (!thread_state().running)
		start();
}

bool sim_device_thread_fork_prepare()
{
	// A fork from a handler that interrupted the platform leaves the
	// thread running; the child's copy of the lock is released by the
	// fork handlers either way.
	if (sim_lock_held())
		return false;
	{
		sim_guard g;
		thread_state().forking++;
	}
	stop();
	return true;
}

void sim_device_thread_fork_done(bool paused, bool child)
{
	sim_guard g;
	device_thread &t = thread_state();
	if (child) {
		// Whatever the parent had, the child has no thread of ours.
		t.forking = 0;
		t.running = false;
		return;
	}
	if (paused)
		t.forking--;
	start();
}
