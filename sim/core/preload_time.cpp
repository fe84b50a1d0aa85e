// Time as the program sees it (clock.h): the clock readings, and every
// sleep and timed wait the program can make. A wait is run through at
// once when nothing but the platform's own work can end it: a sleep, a
// timed wait on a lock nobody else can release, a poll of descriptors
// only the platform makes ready (the devices' interrupt eventfds, the
// platform's own files) or of none. That holds only in a process on the
// platform clock that is not inside the platform (a handler that
// interrupted it), has no children (a wait of the runner's for its test,
// a pipe a child writes), no interval timer or POSIX timer of its own
// (whose signal a sleep may be waiting for) and no threads of its own
// (a process that starts one goes on in real time). Any other wait is
// real, and the platform clock moves on by its real length.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <span>

#include "clock.h"
#include "core.h"
#include "preload.h"

using namespace preload;

namespace {

constexpr uint64_t ns_per_us = 1000, ns_per_ms = 1000000;

// Set once the program creates a POSIX timer: its expiry may be what a
// sleep waits for.
constinit bool own_timers = false;

bool has_children()
{
	siginfo_t si;
	return syscall(SYS_waitid, P_ALL, 0, &si,
		       WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT, nullptr) == 0;
}

bool interval_timer_armed()
{
	itimerval t = {};
	if (syscall(SYS_getitimer, ITIMER_REAL, &t) != 0)
		return true;
	return t.it_value.tv_sec || t.it_value.tv_usec;
}

// Whether a wait that only the platform's work can end may be run through.
bool may_run_through()
{
	return active() && sim_clock_virtual() && !sim_lock_held() &&
	       !__atomic_load_n(&own_timers, __ATOMIC_RELAXED) && !has_children() &&
	       !interval_timer_armed();
}

bool platform_fd(int fd)
{
	if (fd < 0 || sim_fd_file(fd))
		return true;
	sim_guard g;
	return sim_device_eventfd(fd);
}

// A real wait, which the platform clock follows.
template <typename Wait> auto real_wait(Wait &&wait)
{
	uint64_t start = sim_real_monotonic_ns();
	auto result = wait();
	int saved = errno;
	if (active())
		sim_clock_waited(sim_real_monotonic_ns() - start);
	errno = saved;
	return result;
}

bool valid(const timespec *t)
{
	return t->tv_sec >= 0 && t->tv_nsec >= 0 && (uint64_t)t->tv_nsec < sim_ns_per_s;
}

// The end of a wait of ns from now, saturating.
uint64_t end_after(uint64_t ns)
{
	uint64_t now = sim_clock_now();
	return ns > sim_idle - now ? sim_idle - 1 : now + ns;
}

uint64_t span_ns(const timespec *t)
{
	if ((uint64_t)t->tv_sec > (sim_idle - 1) / sim_ns_per_s - 1)
		return sim_idle - 1;
	return sim_timespec_ns(*t);
}

// A sleep until end on the monotonic scale, run through.
void sleep_through(uint64_t end)
{
	sim_clock_run_until(end, nullptr, nullptr);
}

using ppoll_fn = int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *);

// A look at the descriptors without waiting, with the wait's signal mask
// (a signal it lets through ends the wait, as it would have).
struct poll_look {
	pollfd *fds;
	nfds_t n;
	const sigset_t *mask;
	int result;
	int error;
};

bool poll_ready(void *arg)
{
	auto *p = static_cast<poll_look *>(arg);
	timespec zero = {0, 0};
	p->result = (int)syscall(SYS_ppoll, p->fds, p->n, &zero, p->mask, p->mask ? _NSIG / 8 : 0);
	p->error = errno;
	return p->result != 0;
}

bool platform_fds(std::span<const pollfd> fds)
{
	for (const pollfd &p : fds)
		if (!platform_fd(p.fd))
			return false;
	return true;
}

// A poll that only the platform can end, until end (sim_idle: no
// timeout). Returns -2 when it must be waited for really after all (no
// timeout and no more work of the platform's).
int poll_through(pollfd *fds, nfds_t n, uint64_t end, const sigset_t *mask)
{
	poll_look look = {fds, n, mask, 0, 0};
	if (sim_clock_run_until(end, poll_ready, &look)) {
		errno = look.error;
		return look.result;
	}
	if (end == sim_idle)
		return -2;
	for (nfds_t i = 0; i < n; i++)
		fds[i].revents = 0;
	return 0;
}

// The descriptors of select's sets, for a look through poll.
struct select_sets {
	int nfds;
	fd_set *sets[3];
};

bool select_platform_fds(const select_sets &s)
{
	for (int fd = 0; fd < s.nfds; fd++)
		for (fd_set *set : s.sets)
			if (set && FD_ISSET(fd, set) && !platform_fd(fd))
				return false;
	return true;
}

struct select_look {
	select_sets s;
	fd_set in[3];
	const sigset_t *mask;
	int result;
	int error;
};

bool select_ready(void *arg)
{
	auto *p = static_cast<select_look *>(arg);
	fd_set out[3];
	fd_set *sets[3];
	for (int i = 0; i < 3; i++) {
		out[i] = p->in[i];
		sets[i] = p->s.sets[i] ? &out[i] : nullptr;
	}
	timespec zero = {0, 0};
	struct {
		const sigset_t *mask;
		size_t size;
	} mask = {p->mask, _NSIG / 8};
	p->result = (int)syscall(SYS_pselect6, p->s.nfds, sets[0], sets[1], sets[2], &zero,
				 p->mask ? &mask : nullptr);
	p->error = errno;
	if (p->result == 0)
		return false;
	if (p->result > 0)
		for (int i = 0; i < 3; i++)
			if (p->s.sets[i])
				*p->s.sets[i] = out[i];
	return true;
}

int select_through(const select_sets &s, uint64_t end, const sigset_t *mask)
{
	select_look look = {s, {}, mask, 0, 0};
	for (int i = 0; i < 3; i++)
		if (s.sets[i])
			look.in[i] = *s.sets[i];
	if (sim_clock_run_until(end, select_ready, &look)) {
		errno = look.error;
		return look.result;
	}
	if (end == sim_idle)
		return -2;
	for (fd_set *set : s.sets)
		if (set)
			FD_ZERO(set);
	return 0;
}

} // namespace

// ---- the clocks ----

EXPORT NO_TSAN int clock_gettime(clockid_t clock, timespec *tp)
{
	REAL(clock_gettime, int (*)(clockid_t, timespec *));
	if (!active() || !sim_clock_kept(clock))
		return real_clock_gettime(clock, tp);
	if (!sim_clock_virtual()) {
		int rc = real_clock_gettime(clock, tp);
		if (rc == 0)
			*tp = sim_ns_timespec(sim_timespec_ns(*tp) + sim_clock_real_offset());
		return rc;
	}
	*tp = sim_ns_timespec(sim_clock_of(clock, sim_clock_step(sim_clock_read_ns)));
	return 0;
}

// The C library declares the time never null, though the kernel takes a
// null one: this definition is the entry point under another name, so
// that the check stays.
EXPORT int sim_gettimeofday(struct timeval *tv, void *tz) __asm__("gettimeofday");
EXPORT NO_TSAN int sim_gettimeofday(struct timeval *tv, void *tz)
{
	REAL(gettimeofday, int (*)(struct timeval *, void *));
	if (!active())
		return real_gettimeofday(tv, tz);
	int rc = real_gettimeofday(tv, tz);
	if (rc == 0 && tv) {
		timespec t;
		clock_gettime(CLOCK_REALTIME, &t);
		tv->tv_sec = t.tv_sec;
		tv->tv_usec = t.tv_nsec / 1000;
	}
	return rc;
}

EXPORT NO_TSAN time_t time(time_t *out)
{
	REAL(time, time_t(*)(time_t *));
	if (!active())
		return real_time(out);
	timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	if (out)
		*out = t.tv_sec;
	return t.tv_sec;
}

// ---- sleeps ----

EXPORT NO_TSAN int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
	REAL(clock_nanosleep, int (*)(clockid_t, int, const timespec *, timespec *));
	if (!active())
		return real_clock_nanosleep(clock, flags, req, rem);
	if (!sim_clock_kept(clock) || !req || !valid(req))
		return real_wait([&] { return real_clock_nanosleep(clock, flags, req, rem); });
	uint64_t end = (flags & TIMER_ABSTIME)
			       ? sim_clock_to_monotonic(clock, sim_timespec_ns(*req))
			       : end_after(span_ns(req));
	if (may_run_through()) {
		sleep_through(end);
		return 0;
	}
	if (!(flags & TIMER_ABSTIME))
		return real_wait([&] { return real_clock_nanosleep(clock, flags, req, rem); });
	// An end on the platform's scale: as long a wait on the machine's.
	uint64_t now = sim_clock_now();
	timespec left = sim_ns_timespec(end > now ? end - now : 0);
	return real_wait([&] { return real_clock_nanosleep(CLOCK_MONOTONIC, 0, &left, nullptr); });
}

EXPORT NO_TSAN int nanosleep(const timespec *req, timespec *rem)
{
	REAL(nanosleep, int (*)(const timespec *, timespec *));
	if (!active())
		return real_nanosleep(req, rem);
	if (!req || !valid(req) || !may_run_through())
		return real_wait([&] { return real_nanosleep(req, rem); });
	sleep_through(end_after(span_ns(req)));
	return 0;
}

EXPORT NO_TSAN int usleep(useconds_t us)
{
	REAL(usleep, int (*)(useconds_t));
	if (!active())
		return real_usleep(us);
	if (!may_run_through())
		return real_wait([&] { return real_usleep(us); });
	sleep_through(end_after((uint64_t)us * ns_per_us));
	return 0;
}

EXPORT NO_TSAN unsigned int sleep(unsigned int seconds)
{
	REAL(sleep, unsigned int (*)(unsigned int));
	if (!active())
		return real_sleep(seconds);
	if (!may_run_through())
		return real_wait([&] { return real_sleep(seconds); });
	sleep_through(end_after((uint64_t)seconds * sim_ns_per_s));
	return 0;
}

// ---- polls ----

EXPORT NO_TSAN int poll(pollfd *fds, nfds_t n, int timeout_ms)
{
	REAL(poll, int (*)(pollfd *, nfds_t, int));
	if (!active())
		return real_poll(fds, n, timeout_ms);
	if (timeout_ms == 0 || !may_run_through() || !platform_fds({fds, n}))
		return real_wait([&] { return real_poll(fds, n, timeout_ms); });
	int rc = poll_through(fds, n, timeout_ms < 0 ? sim_idle : end_after(timeout_ms * ns_per_ms),
			      nullptr);
	if (rc == -2)
		return real_wait([&] { return real_poll(fds, n, timeout_ms); });
	return rc;
}

EXPORT NO_TSAN int __poll_chk(pollfd *fds, nfds_t n, int timeout_ms, size_t fds_len)
{
	REAL(__poll_chk, int (*)(pollfd *, nfds_t, int, size_t));
	if (fds_len / sizeof(*fds) < n)
		return real___poll_chk(fds, n, timeout_ms, fds_len);
	return poll(fds, n, timeout_ms);
}

EXPORT NO_TSAN int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
	REAL(ppoll, int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *));
	if (!active())
		return real_ppoll(fds, n, timeout, mask);
	if ((timeout && (!valid(timeout) || (!timeout->tv_sec && !timeout->tv_nsec))) ||
	    !may_run_through() || !platform_fds({fds, n}))
		return real_wait([&] { return real_ppoll(fds, n, timeout, mask); });
	int rc = poll_through(fds, n, timeout ? end_after(span_ns(timeout)) : sim_idle, mask);
	if (rc == -2)
		return real_wait([&] { return real_ppoll(fds, n, timeout, mask); });
	return rc;
}

EXPORT NO_TSAN int __ppoll_chk(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask,
			       size_t fds_len)
{
	REAL(__ppoll_chk, int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *, size_t));
	if (fds_len / sizeof(*fds) < n)
		return real___ppoll_chk(fds, n, timeout, mask, fds_len);
	return ppoll(fds, n, timeout, mask);
}

EXPORT NO_TSAN int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout)
{
	REAL(select, int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *));
	if (!active())
		return real_select(nfds, r, w, e, timeout);
	select_sets s = {nfds, {r, w, e}};
	bool zero = timeout && !timeout->tv_sec && !timeout->tv_usec;
	bool bad = timeout &&
		   (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000);
	if (zero || bad || nfds < 0 || nfds > FD_SETSIZE || !may_run_through() ||
	    !select_platform_fds(s))
		return real_wait([&] { return real_select(nfds, r, w, e, timeout); });
	uint64_t end = sim_idle;
	if (timeout)
		end = end_after((uint64_t)timeout->tv_sec * sim_ns_per_s +
				(uint64_t)timeout->tv_usec * ns_per_us);
	int rc = select_through(s, end, nullptr);
	if (rc == -2)
		return real_wait([&] { return real_select(nfds, r, w, e, timeout); });
	if (rc == 0 && timeout)
		*timeout = {0, 0};
	return rc;
}

EXPORT NO_TSAN int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const timespec *timeout,
			   const sigset_t *mask)
{
	REAL(pselect,
	     int (*)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *));
	if (!active())
		return real_pselect(nfds, r, w, e, timeout, mask);
	select_sets s = {nfds, {r, w, e}};
	bool zero = timeout && !timeout->tv_sec && !timeout->tv_nsec;
	if (zero || (timeout && !valid(timeout)) || nfds < 0 || nfds > FD_SETSIZE ||
	    !may_run_through() || !select_platform_fds(s))
		return real_wait([&] { return real_pselect(nfds, r, w, e, timeout, mask); });
	int rc = select_through(s, timeout ? end_after(span_ns(timeout)) : sim_idle, mask);
	if (rc == -2)
		return real_wait([&] { return real_pselect(nfds, r, w, e, timeout, mask); });
	return rc;
}

// ---- what puts a process on real time, or its sleeps out of reach ----

EXPORT NO_TSAN int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
				  void *(*start)(void *), void *arg)
{
	REAL(pthread_create,
	     int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *));
	if (active() && sim_clock_virtual()) {
		sim_clock_to_real_time();
		// The devices' work is the device thread's again.
		sim_guard g;
		sim_device_thread_request();
	}
	return real_pthread_create(thread, attr, start, arg);
}

EXPORT NO_TSAN int timer_create(clockid_t clock, struct sigevent *event, timer_t *timer)
{
	REAL(timer_create, int (*)(clockid_t, struct sigevent *, timer_t *));
	if (active())
		__atomic_store_n(&own_timers, true, __ATOMIC_RELAXED);
	return real_timer_create(clock, event, timer);
}
