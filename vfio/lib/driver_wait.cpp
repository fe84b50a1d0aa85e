// The drivers' sleeps, counted on request (see libvfio/driver_wait.h).
#include "libvfio/driver_wait.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int log_unopened = -2;
constexpr int log_off = -1;
constexpr uint64_t ns_per_s = 1000000000;
// A cause and a 20-digit count, a space and the newline.
constexpr size_t line_max = 96;

std::atomic<int> log_fd {log_unopened};

int driver_wait_log()
{
	int fd = log_fd.load(std::memory_order_acquire);
	if (fd != log_unopened)
		return fd;
	const char *path = getenv("PLEX_DRIVER_WAITS");
	int opened = log_off;
	if (path && *path)
		opened = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (opened < 0)
		opened = log_off;
	// Two threads may get here at once: one descriptor is kept.
	if (!log_fd.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) {
		if (opened >= 0)
			close(opened);
		return fd;
	}
	return opened;
}

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * ns_per_s + (uint64_t)ts.tv_nsec;
}

} // namespace

void vfio_driver_wait_us(const char *cause, unsigned int us)
{
	int fd = driver_wait_log();
	if (fd < 0) {
		usleep(us);
		return;
	}

	uint64_t start = now_ns();
	usleep(us);
	uint64_t slept = now_ns() - start;

	char line[line_max];
	int n = snprintf(line, sizeof(line), "%s %lu\n", cause, (unsigned long)slept);
	if (n > 0 && (size_t)n < sizeof(line)) {
		ssize_t w = write(fd, line, (size_t)n);
		(void)w;
	}
}
