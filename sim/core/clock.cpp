// The platform's clock (see clock.h).
#include "clock.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core.h"

namespace {

using gettime_fn = int (*)(clockid_t, timespec *);

// The latest time any process of the run got to, in a file of the state
// directory that they all map: a process the run starts later (an exec)
// starts there.
struct shared_clock {
	uint64_t latest_ns;
};
constexpr const char *shared_clock_file = "/clock";
constexpr size_t shared_clock_size = 4096;

// The clocks the platform keeps, each at its distance from the monotonic
// clock when the process started.
struct kept_clock {
	clockid_t id;
	int64_t offset_ns;
};
constinit kept_clock kept[] = {
	{CLOCK_MONOTONIC, 0}, {CLOCK_MONOTONIC_RAW, 0}, {CLOCK_MONOTONIC_COARSE, 0},
	{CLOCK_BOOTTIME, 0},  {CLOCK_REALTIME, 0},      {CLOCK_REALTIME_COARSE, 0},
};

// Read with the atomic built-ins: a signal handler may read and move the
// clock while the program does.
constinit gettime_fn real_gettime = nullptr;
constinit bool on_platform_clock = false;
constinit uint64_t platform_ns = 0;    // on the platform clock
constinit uint64_t real_offset_ns = 0; // on real time: added to the machine's
constinit shared_clock *shared = nullptr;

gettime_fn machine_gettime()
{
	gettime_fn fn = __atomic_load_n(&real_gettime, __ATOMIC_RELAXED);
	if (!fn) {
		// The C library's, behind the platform's own entry point.
		fn = reinterpret_cast<gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
		if (!fn)
			fn = [](clockid_t c, timespec *t) {
				return (int)syscall(SYS_clock_gettime, c, t);
			};
		__atomic_store_n(&real_gettime, fn, __ATOMIC_RELAXED);
	}
	return fn;
}

uint64_t machine_ns(clockid_t clock)
{
	timespec t = {};
	machine_gettime()(clock, &t);
	return sim_timespec_ns(t);
}

void store_max(uint64_t *at, uint64_t value)
{
	uint64_t seen = __atomic_load_n(at, __ATOMIC_RELAXED);
	while (seen < value && !__atomic_compare_exchange_n(at, &seen, value, true,
							    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}

void publish(uint64_t ns)
{
	if (shared)
		store_max(&shared->latest_ns, ns);
}

void attach_shared(const char *state_root)
{
	std::string path = std::string(state_root) + shared_clock_file;
	int fd = raw_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	void *p = MAP_FAILED;
	if (syscall(SYS_ftruncate, fd, (long)shared_clock_size) == 0)
		p = mmap(nullptr, shared_clock_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	raw_close(fd);
	if (p != MAP_FAILED)
		shared = static_cast<shared_clock *>(p);
}

} // namespace

uint64_t sim_real_monotonic_ns()
{
	return machine_ns(CLOCK_MONOTONIC);
}

void sim_clock_init(const char *state_root, bool real_time)
{
	uint64_t mono = sim_real_monotonic_ns();
	for (kept_clock &k : kept)
		k.offset_ns = (int64_t)(machine_ns(k.id) - mono);
	if (state_root && *state_root)
		attach_shared(state_root);
	uint64_t start = mono;
	if (shared)
		start = std::max(start, __atomic_load_n(&shared->latest_ns, __ATOMIC_RELAXED));
	__atomic_store_n(&platform_ns, start, __ATOMIC_RELAXED);
	__atomic_store_n(&real_offset_ns, start - mono, __ATOMIC_RELAXED);
	__atomic_store_n(&on_platform_clock, !real_time, __ATOMIC_RELEASE);
	publish(start);
}

uint64_t sim_platform_now_ns()
{
	return sim_clock_now();
}

uint64_t sim_clock_real_offset()
{
	return sim_clock_virtual() ? 0 : __atomic_load_n(&real_offset_ns, __ATOMIC_RELAXED);
}

bool sim_clock_virtual()
{
	return __atomic_load_n(&on_platform_clock, __ATOMIC_ACQUIRE);
}

void sim_clock_to_real_time()
{
	if (!sim_clock_virtual())
		return;
	uint64_t now = __atomic_load_n(&platform_ns, __ATOMIC_RELAXED);
	uint64_t mono = sim_real_monotonic_ns();
	__atomic_store_n(&real_offset_ns, now > mono ? now - mono : 0, __ATOMIC_RELAXED);
	__atomic_store_n(&on_platform_clock, false, __ATOMIC_RELEASE);
}

uint64_t sim_clock_now()
{
	if (sim_clock_virtual())
		return __atomic_load_n(&platform_ns, __ATOMIC_RELAXED);
	return sim_real_monotonic_ns() + __atomic_load_n(&real_offset_ns, __ATOMIC_RELAXED);
}

uint64_t sim_clock_step(uint64_t step_ns)
{
	if (!sim_clock_virtual())
		return sim_clock_now();
	uint64_t now = __atomic_add_fetch(&platform_ns, step_ns, __ATOMIC_RELAXED);
	publish(now);
	return now;
}

void sim_clock_advance_to(uint64_t at)
{
	if (sim_clock_virtual()) {
		store_max(&platform_ns, at);
	} else {
		uint64_t mono = sim_real_monotonic_ns();
		if (at > mono)
			store_max(&real_offset_ns, at - mono);
	}
	publish(at);
}

void sim_clock_waited(uint64_t real_ns)
{
	if (sim_clock_virtual())
		publish(__atomic_add_fetch(&platform_ns, real_ns, __ATOMIC_RELAXED));
}

bool sim_clock_kept(clockid_t clock)
{
	for (const kept_clock &k : kept)
		if (k.id == clock)
			return true;
	return false;
}

uint64_t sim_clock_of(clockid_t clock, uint64_t mono_ns)
{
	for (const kept_clock &k : kept)
		if (k.id == clock)
			return mono_ns + (uint64_t)k.offset_ns;
	return mono_ns;
}

uint64_t sim_clock_to_monotonic(clockid_t clock, uint64_t clock_ns)
{
	for (const kept_clock &k : kept)
		if (k.id == clock)
			return clock_ns - (uint64_t)k.offset_ns;
	return clock_ns;
}

bool sim_clock_run_until(uint64_t until, bool (*ready)(void *), void *arg)
{
	if (ready && ready(arg))
		return true;
	sim_guard g;
	for (;;) {
		uint64_t now = sim_clock_now();
		uint64_t next = sim_device_thread_service(now);
		if (ready && ready(arg))
			return true;
		if (next == sim_idle || next > until)
			break;
		sim_clock_advance_to(next > now ? next : now + 1);
	}
	if (until == sim_idle)
		return false;
	sim_clock_advance_to(until);
	return false;
}
