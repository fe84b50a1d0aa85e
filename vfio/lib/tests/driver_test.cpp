// The driver framework's choice of driver, its call-order rules and the
// chunked copy, against a driver of our own.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"
#include "vfio_pci_driver.h"

namespace {

const char *const driver_src = "vfio/lib/vfio_pci_driver.cpp";

// Shared record between the fake operations and the tests: the operations add to it, and
// wait_results scripts what successive waits return.
struct fake_log {
	std::vector<std::pair<uint64_t, uint64_t>> starts; // (size, count)
	int waits = 0;
	std::vector<int> wait_results;
	int probes = 0;
} log;

// A probe result of 0 claims the device, and a negative errno declines it. Both fakes count the
// call, so a test can tell a declined driver from one that was not asked.
int accept(vfio_pci_device *)
{
	log.probes++;
	return 0;
}
int refuse(vfio_pci_device *)
{
	log.probes++;
	return -EINVAL;
}
// The limits are kept small so that tests can step just past them: 0x1000 bytes per copy and 4
// copies per start.
void init(vfio_pci_device *device)
{
	device->driver.max_memcpy_size = 0x1000;
	device->driver.max_memcpy_count = 4;
}
void remove_(vfio_pci_device *) {}
// No data moves and the addresses are dropped; only the shape of the request is kept.
void memcpy_start(vfio_pci_device *, uint64_t, uint64_t, uint64_t size, uint64_t count)
{
	log.starts.push_back({size, count});
}
int memcpy_wait(vfio_pci_device *)
{
	// Waits past the end of the script succeed, so an empty wait_results means that every copy
	// works.
	int i = log.waits++;
	return i < (int)log.wait_results.size() ? log.wait_results[i] : 0;
}
void send_msi(vfio_pci_device *) {}

constexpr vfio_pci_driver_ops full = {"full",       accept,      init,    remove_,
				      memcpy_start, memcpy_wait, send_msi};
// The null entry is the operation this driver lacks.
constexpr vfio_pci_driver_ops no_msi = {"no_msi",     accept,      init,   remove_,
					memcpy_start, memcpy_wait, nullptr};
constexpr vfio_pci_driver_ops refusing = {"refusing",   refuse,      init,    remove_,
					  memcpy_start, memcpy_wait, send_msi};
constexpr vfio_pci_driver_ops accepting = {"accepting",  accept,      init,    remove_,
					   memcpy_start, memcpy_wait, send_msi};

class driver : public ::testing::Test {
protected:
	iommu mmu = {};
	vfio_pci_device *device;
	char scratch[64];

	void SetUp() override
	{
		// The log outlives each test, so counts from an earlier one would carry over without this.
		log = {};
		device = vfio_pci_device_alloc("0000:00:04.0", &mmu);
	}
	void TearDown() override { vfio_pci_device_free(device); }

	// A device whose driver was probed and given its scratch region.
	void with(const vfio_pci_driver_ops *ops)
	{
		// Setting ops directly skips probing, so log.probes stays 0. The region is filled in
		// because init refuses to run without it.
		device->driver.ops = ops;
		device->driver.region.vaddr = scratch;
		device->driver.region.size = sizeof(scratch);
	}

	// Runs op in a child process and compares its whole report. The needle must match the source
	// text of the check that should fail. State changed by op is lost with the child, so one test
	// can call this many times on the same device.
	void expect_report(void (*op)(vfio_pci_device *), const char *needle,
			   const char *expression, const char *observed, const char *message = "")
	{
		int line = source_line(driver_src, needle);
		vfio_pci_device *d = device;
		EXPECT_EXIT((errno = 0, op(d)), ::testing::ExitedWithCode(1),
			    ::testing::Eq(check_report("vfio_pci_driver.cpp", line, expression,
						       observed, 0, message)));
	}
};

// These wrappers give the operations one signature, so that expect_report can take any of them as
// a plain function pointer.
void do_init(vfio_pci_device *d)
{
	vfio_pci_driver_init(d);
}
void do_remove(vfio_pci_device *d)
{
	vfio_pci_driver_remove(d);
}
void do_wait(vfio_pci_device *d)
{
	vfio_pci_driver_memcpy_wait(d);
}
void do_send_msi(vfio_pci_device *d)
{
	vfio_pci_driver_send_msi(d);
}
void do_start(vfio_pci_device *d)
{
	// Size and count are within the limits set by init, which leaves the call-order rules as the
	// reason to fail.
	vfio_pci_driver_memcpy_start(d, 0, 0x1000, 0x1000, 1);
}
void do_probe(vfio_pci_device *d)
{
	// An empty list is enough, because the check for an existing driver fails first.
	vfio_pci_driver_probe_from(d, {});
}

TEST_F(driver, every_driver_is_probed_and_the_last_match_wins)
{
	// Two entries accept. The later one replaces the earlier, and the refusal after it must not
	// clear the choice.
	const vfio_pci_driver_ops *list[] = {&full, &refusing, &accepting, &refusing};
	vfio_pci_driver_probe_from(device, list);
	EXPECT_EQ(&accepting, device->driver.ops);
	EXPECT_EQ(4, log.probes);
}

TEST_F(driver, no_match_leaves_the_device_without_driver)
{
	const vfio_pci_driver_ops *list[] = {&refusing, &refusing};
	vfio_pci_driver_probe_from(device, list);
	EXPECT_EQ(nullptr, device->driver.ops);
	EXPECT_EQ(2, log.probes);
}

TEST_F(driver, probing_twice_fails)
{
	with(&full);
	char observed[64];
	// The report prints the address of the ops table, which is known only at run time.
	snprintf(observed, sizeof(observed), "0 == %#lx", (unsigned long)&full);
	expect_report(do_probe, "VFIO_CHECK_NULL(device->driver.ops);",
		      "((void *)0) == device->driver.ops", observed);
}

TEST_F(driver, no_driver_fails_every_operation)
{
	with(nullptr);
	// No init has set the limits here. At their maximum they cannot make do_start fail for its
	// size or count in place of the missing driver.
	device->driver.max_memcpy_size = device->driver.max_memcpy_count = UINT64_MAX;
	for (auto op : {do_init, do_remove, do_wait, do_send_msi, do_start})
		expect_report(op, "VFIO_CHECK_NOT_NULL(driver->ops);", "((void *)0) != driver->ops",
			      "0 != 0");
}

TEST_F(driver, init_needs_the_scratch_region)
{
	device->driver.ops = &full;
	expect_report(do_init, "VFIO_CHECK_NOT_NULL(driver->region.vaddr);",
		      "((void *)0) != driver->region.vaddr", "0 != 0");
}

TEST_F(driver, missing_operation_is_named)
{
	with(&no_msi);
	// Init succeeds with an operation missing; the gap is reported when that operation is called.
	vfio_pci_driver_init(device);
	expect_report(do_send_msi, "\"Driver has no %s()\\n\"", "((void *)0) != op", "0 != 0",
		      "Driver has no send_msi()\n");
}

TEST_F(driver, call_order)
{
	// The first rule wants initialized to be 0 for init and 1 for the other operations. The second
	// wants a copy in progress for memcpy_wait and none for the rest. In the reports the left side
	// is the device's state and the right side is what the operation needs.
	const char *init_rule = "VFIO_CHECK_EQ(driver->initialized, op != driver->ops->init);";
	const char *init_text = "driver->initialized == op != driver->ops->init";
	const char *copy_rule =
		"VFIO_CHECK_EQ(driver->memcpy_in_progress, op == driver->ops->memcpy_wait);";
	const char *copy_text = "driver->memcpy_in_progress == op == driver->ops->memcpy_wait";

	with(&full);
	// Before init: only init.
	expect_report(do_remove, init_rule, init_text, "0 == 0x1");
	expect_report(do_wait, init_rule, init_text, "0 == 0x1");
	expect_report(do_send_msi, init_rule, init_text, "0 == 0x1");

	vfio_pci_driver_init(device);
	EXPECT_TRUE(device->driver.initialized);
	expect_report(do_init, init_rule, init_text, "0x1 == 0");
	expect_report(do_wait, copy_rule, copy_text, "0 == 0x1");

	// From here until the wait a copy is in flight, and even another start is refused.
	vfio_pci_driver_memcpy_start(device, 0, 0x1000, 0x1000, 4);
	EXPECT_TRUE(device->driver.memcpy_in_progress);
	expect_report(do_remove, copy_rule, copy_text, "0x1 == 0");
	expect_report(do_send_msi, copy_rule, copy_text, "0x1 == 0");
	expect_report(do_start, copy_rule, copy_text, "0x1 == 0");

	EXPECT_EQ(0, vfio_pci_driver_memcpy_wait(device));
	EXPECT_FALSE(device->driver.memcpy_in_progress);

	// Remove has to clear initialized, or the init that follows would fail the first rule.
	for (int i = 0; i < 10; i++) {
		vfio_pci_driver_remove(device);
		vfio_pci_driver_init(device);
	}
	vfio_pci_driver_send_msi(device);
}

TEST_F(driver, size_limit_is_checked_before_count)
{
	with(&full);
	vfio_pci_driver_init(device);
	int line = source_line(driver_src, "VFIO_CHECK_LE(size, driver->max_memcpy_size);");
	vfio_pci_device *d = device;
	// Both arguments are over their limits, 0x1001 against 0x1000 and 5 against 4, and the report
	// must name the size.
	EXPECT_EXIT((errno = 0, vfio_pci_driver_memcpy_start(d, 0, 0, 0x1001, 5)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("vfio_pci_driver.cpp", line,
					       "size <= driver->max_memcpy_size",
					       "0x1001 <= 0x1000", 0)));
	line = source_line(driver_src, "VFIO_CHECK_LE(count, driver->max_memcpy_count);");
	// A size exactly at the limit passes, so the count is now what fails.
	EXPECT_EXIT((errno = 0, vfio_pci_driver_memcpy_start(d, 0, 0, 0x1000, 5)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("vfio_pci_driver.cpp", line,
					       "count <= driver->max_memcpy_count", "0x5 <= 0x4",
					       0)));
}

// chunks lists the sizes of the starts expected, in order, and wait_results feeds the fake waits.
struct chunk_case {
	uint64_t size;
	std::vector<int> wait_results;
	std::vector<uint64_t> chunks;
	int result;
};

// 0x1001 bytes become a full 0x1000 copy and one of a single byte. In the last row the second wait
// returns -5, so the third chunk is not started and -5 is the result.
const chunk_case chunk_cases[] = {
	{0, {}, {}, 0},
	{0x1000, {}, {0x1000}, 0},
	{0x1001, {}, {0x1000, 1}, 0},
	{0x3000, {0, -5}, {0x1000, 0x1000}, -5}, // stops at the failed chunk
};

TEST_F(driver, copy_is_split_into_single_copies_the_engine_takes)
{
	with(&full);
	vfio_pci_driver_init(device);
	for (const auto &c : chunk_cases) {
		// The device stays initialized across rows, so only the log starts afresh.
		log.starts.clear();
		log.waits = 0;
		log.wait_results = c.wait_results;
		EXPECT_EQ(c.result, vfio_pci_driver_memcpy(device, 0x10000, 0x20000, c.size));
		// This must stop the test on a mismatch, because the loop below indexes starts by the
		// expected count.
		ASSERT_EQ(c.chunks.size(), log.starts.size()) << c.size;
		for (size_t i = 0; i < c.chunks.size(); i++) {
			EXPECT_EQ(c.chunks[i], log.starts[i].first);
			// The count stays 1 although the fake engine would take 4 copies at once.
			EXPECT_EQ(1u, log.starts[i].second);
		}
		// The flag must be clear after a failed chunk too, or the next start would be refused.
		EXPECT_FALSE(device->driver.memcpy_in_progress);
	}
}

} // namespace
