// A program that waits and reads the clocks, for the platform clock's
// tests. Prints "KEY VALUE" lines: real_ms is the machine's time the wait
// took (read with the raw system call, past the platform), the other
// *_ms the time each clock the program reads says it took.
//
//	clock_probe sleep WAY MS        sleep MS through WAY (nanosleep,
//	                                clock_nanosleep, clock_nanosleep_abs,
//	                                usleep, sleep, poll, ppoll, select,
//	                                pselect)
//	clock_probe pipe WRITER MS      poll a pipe for 10 s that WRITER (child,
//	                                orphan) writes after MS of real time
//	clock_probe thread MS           start and join a thread, then sleep MS
//	clock_probe fork MS             sleep MS, fork; the child tells its
//	                                clock against the parent's
//	clock_probe itimer MS           sleep 10 s with an interval timer of MS
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr long ns_per_ms = 1000000, ms_per_s = 1000;
constexpr int pipe_wait_ms = 10000;

long ms_of(const timespec &t)
{
	return (long)t.tv_sec * ms_per_s + t.tv_nsec / ns_per_ms;
}

long clock_ms(clockid_t c)
{
	timespec t;
	clock_gettime(c, &t);
	return ms_of(t);
}

long real_ms()
{
	timespec t;
	syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
	return ms_of(t);
}

// A wait of the machine's time, past the platform.
void real_sleep_ms(long ms)
{
	timespec t = {ms / ms_per_s, (ms % ms_per_s) * ns_per_ms};
	syscall(SYS_nanosleep, &t, nullptr);
}

long day_ms()
{
	timeval tv;
	gettimeofday(&tv, nullptr);
	return (long)tv.tv_sec * ms_per_s + tv.tv_usec / 1000;
}

struct readings {
	long real, mono, boot, realtime, day, coarse;
	time_t seconds;
};

readings read_all()
{
	return {real_ms(),
		clock_ms(CLOCK_MONOTONIC),
		clock_ms(CLOCK_BOOTTIME),
		clock_ms(CLOCK_REALTIME),
		day_ms(),
		clock_ms(CLOCK_MONOTONIC_COARSE),
		time(nullptr)};
}

void print_since(const readings &a)
{
	readings b = read_all();
	printf("real_ms %ld\nmonotonic_ms %ld\nboottime_ms %ld\nrealtime_ms %ld\n"
	       "gettimeofday_ms %ld\ncoarse_ms %ld\ntime_s %ld\n",
	       b.real - a.real, b.mono - a.mono, b.boot - a.boot, b.realtime - a.realtime,
	       b.day - a.day, b.coarse - a.coarse, (long)(b.seconds - a.seconds));
}

int sleep_by(std::string_view way, long ms)
{
	timespec span = {ms / ms_per_s, (ms % ms_per_s) * ns_per_ms};
	if (way == "nanosleep")
		return nanosleep(&span, nullptr);
	if (way == "clock_nanosleep")
		return clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr);
	if (way == "clock_nanosleep_abs") {
		timespec at;
		clock_gettime(CLOCK_REALTIME, &at);
		at.tv_sec += span.tv_sec;
		at.tv_nsec += span.tv_nsec;
		if (at.tv_nsec >= 1000000000) {
			at.tv_sec++;
			at.tv_nsec -= 1000000000;
		}
		return clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr);
	}
	if (way == "usleep")
		return usleep((useconds_t)(ms * 1000));
	if (way == "sleep")
		return (int)sleep((unsigned)(ms / ms_per_s));
	if (way == "poll")
		return poll(nullptr, 0, (int)ms);
	if (way == "ppoll")
		return ppoll(nullptr, 0, &span, nullptr);
	if (way == "select") {
		timeval tv = {ms / ms_per_s, (ms % ms_per_s) * 1000};
		return select(0, nullptr, nullptr, nullptr, &tv);
	}
	if (way == "pselect")
		return pselect(0, nullptr, nullptr, nullptr, &span, nullptr);
	fprintf(stderr, "clock_probe: no way %.*s\n", (int)way.size(), way.data());
	exit(2);
}

int pipe_written(std::string_view writer, long ms)
{
	int p[2];
	if (pipe(p))
		return 1;
	pid_t child = fork();
	if (child == 0) {
		close(p[0]);
		if (writer == "orphan" && fork() != 0)
			_exit(0);
		real_sleep_ms(ms);
		(void)!write(p[1], "x", 1);
		_exit(0);
	}
	close(p[1]);
	if (writer == "orphan")
		waitpid(child, nullptr, 0);
	readings start = read_all();
	pollfd pfd = {p[0], POLLIN, 0};
	int ready = poll(&pfd, 1, pipe_wait_ms);
	char c = 0;
	if (ready == 1)
		(void)!read(p[0], &c, 1);
	printf("ready %d\ndata %c\n", ready, c ? c : '-');
	print_since(start);
	if (writer == "child")
		waitpid(child, nullptr, 0);
	return 0;
}

void *nothing(void *)
{
	return nullptr;
}

int after_thread(long ms)
{
	long before = clock_ms(CLOCK_MONOTONIC);
	pthread_t t;
	if (pthread_create(&t, nullptr, nothing, nullptr))
		return 1;
	pthread_join(t, nullptr);
	printf("back_ms %ld\n", before - clock_ms(CLOCK_MONOTONIC));
	readings start = read_all();
	sleep_by("nanosleep", ms);
	print_since(start);
	return 0;
}

int forked(long ms)
{
	sleep_by("nanosleep", ms);
	timespec parent;
	clock_gettime(CLOCK_MONOTONIC, &parent);
	fflush(stdout);
	pid_t child = fork();
	if (child == 0) {
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		printf("child_after_parent_ms %ld\n", ms_of(now) - ms_of(parent));
		fflush(stdout);
		_exit(0);
	}
	int status;
	waitpid(child, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void on_alarm(int) {}

int with_itimer(long ms)
{
	signal(SIGALRM, on_alarm);
	itimerval t = {{0, 0}, {ms / ms_per_s, (ms % ms_per_s) * 1000}};
	setitimer(ITIMER_REAL, &t, nullptr);
	readings start = read_all();
	unsigned left = sleep(10);
	printf("left_s %u\n", left);
	print_since(start);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: clock_probe MODE ...\n");
		return 2;
	}
	std::string_view mode = argv[1];
	long ms = atol(argv[argc - 1]);
	if (mode == "sleep" && argc == 4) {
		readings start = read_all();
		int rc = sleep_by(argv[2], ms);
		printf("rc %d\n", rc);
		print_since(start);
		return 0;
	}
	if (mode == "pipe" && argc == 4)
		return pipe_written(argv[2], ms);
	if (mode == "thread")
		return after_thread(ms);
	if (mode == "fork")
		return forked(ms);
	if (mode == "itimer")
		return with_itimer(ms);
	fprintf(stderr, "usage: clock_probe MODE ...\n");
	return 2;
}
