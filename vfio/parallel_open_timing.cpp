// How long opening several devices at the same moment takes on one
// shared IOMMU: one thread per device, released together by a barrier.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "harness.h"
#include "libvfio/libvfio.h"

namespace {

// Both globals are filled in by main before harness_main runs, because the fixture sizes its
// arrays and barrier from nr_devices and each thread looks up its own entry in device_bdfs.
char **device_bdfs;
int nr_devices;

struct thread_args {
	struct iommu *iommu;
	int index;
	timespec start;
	timespec end;
	// Points at the fixture's single barrier. Its count is nr_devices, so every thread has to wait
	// on it the same number of times, which is twice in init_thread.
	pthread_barrier_t *barrier;
};

void *init_thread(void *arg)
{
	auto *args = (thread_args *)arg;

	// Holds each thread until all of them exist, so that the cost of creating threads stays out of
	// the figures. Each thread then reads the clock for itself, and the starts may differ
	// slightly.
	pthread_barrier_wait(args->barrier);
	clock_gettime(CLOCK_MONOTONIC, &args->start);
	vfio_pci_device *device = vfio_pci_device_init(device_bdfs[args->index], args->iommu);
	clock_gettime(CLOCK_MONOTONIC, &args->end);

	// No device closes before every one is open.
	pthread_barrier_wait(args->barrier);
	vfio_pci_device_cleanup(device);
	return NULL;
}

int64_t to_ns(const timespec &ts)
{
	return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

void print_time(const char *what, int64_t ns)
{
	// The padding to nine digits keeps the fraction right: 5000000 ns prints as 0.005000000s. The
	// casts are to unsigned types, so ns must not be negative.
	printf("%s: %lu.%09lus\n", what, (uint64_t)ns / 1000000000, (uint64_t)ns % 1000000000);
}

} // namespace

FIXTURE(parallel_open_timing)
{
	pthread_t *threads;
	pthread_barrier_t barrier;
	struct thread_args *thread_args;
	struct iommu *iommu;
};

FIXTURE_VARIANT(parallel_open_timing)
{
	const char *iommu_mode;
};

// Stringifying the argument makes the variant's name and the mode string passed to iommu_init the
// same word.
#define TIMING_VARIANT(mode)                            \
	FIXTURE_VARIANT_ADD(parallel_open_timing, mode) \
	{                                               \
		.iommu_mode = #mode,                    \
	}

TIMING_VARIANT(vfio_type1_iommu);
TIMING_VARIANT(vfio_type1v2_iommu);
TIMING_VARIANT(iommufd_compat_type1);
TIMING_VARIANT(iommufd_compat_type1v2);
TIMING_VARIANT(iommufd);

FIXTURE_SETUP(parallel_open_timing)
{
	self->iommu = iommu_init(variant->iommu_mode);
	self->threads = (pthread_t *)calloc_checked(nr_devices, sizeof(pthread_t));
	self->thread_args = (struct thread_args *)calloc_checked(nr_devices,
								 sizeof(struct thread_args));
	// Counts the device threads only. The main thread never waits here, so a count one higher
	// would leave every thread blocked.
	pthread_barrier_init(&self->barrier, NULL, nr_devices);

	for (int i = 0; i < nr_devices; i++) {
		self->thread_args[i].iommu = self->iommu;
		self->thread_args[i].index = i;
		self->thread_args[i].barrier = &self->barrier;
	}
}

FIXTURE_TEARDOWN(parallel_open_timing)
{
	iommu_cleanup(self->iommu);
	free(self->threads);
	free(self->thread_args);
}

TEST_F(parallel_open_timing, init)
{
	// Minimums start at the largest value and maximums at zero, so the first thread's figures
	// replace them all.
	int64_t earliest_start = INT64_MAX, latest_end = 0;
	int64_t min = INT64_MAX, max = 0, total = 0;

	for (int i = 0; i < nr_devices; i++)
		ASSERT_EQ(0, pthread_create(&self->threads[i], NULL, init_thread,
					    &self->thread_args[i]));

	for (int i = 0; i < nr_devices; i++) {
		const struct thread_args *args = &self->thread_args[i];

		// The thread writes its start and end times itself, so they may be read only after the
		// join.
		ASSERT_EQ(0, pthread_join(self->threads[i], NULL));

		int64_t start = to_ns(args->start), end = to_ns(args->end);
		int64_t d = end - start;

		// Wall time runs from the earliest start to the latest end, whichever threads those belong
		// to. Openings from 0 to 30 ms and from 10 to 50 ms give a wall time of 50, a minimum of
		// 30, a maximum of 40 and an average of 35.
		if (earliest_start >= start)
			earliest_start = start;
		if (latest_end <= end)
			latest_end = end;
		if (d <= min)
			min = d;
		if (d >= max)
			max = d;
		total += d;
	}

	print_time("Wall time", latest_end - earliest_start);
	print_time("Min init time (per device)", min);
	print_time("Max init time (per device)", max);
	print_time("Avg init time (per device)", total / nr_devices);
}

int main(int argc, char *argv[])
{
	device_bdfs = vfio_selftests_get_bdfs(&argc, argv, &nr_devices);

	printf("Testing parallel initialization of %d devices:\n", nr_devices);
	for (int i = 0; i < nr_devices; i++)
		printf("    %s\n", device_bdfs[i]);

	return harness_main(argc, argv);
}
