// Interrupt bookkeeping of a device: which eventfds exist and what the
// kernel is asked. This binary answers ioctl itself (its definition
// takes the place of the C library's for the library linked into it).
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"

namespace {

// Mirrors the five leading 32-bit fields of vfio_irq_set, 20 bytes in all. The order must stay the
// same, because the fake ioctl fills it with memcpy.
struct irq_header {
	uint32_t argsz, flags, index, start, count;
};

// One recorded request; fds stays empty unless the request carried eventfds.
struct set_irqs {
	irq_header header;
	std::vector<int> fds;
};

std::vector<set_irqs> requests;
std::vector<int> reset_answers; // errno per VFIO_DEVICE_RESET, 0 = success
int resets;

} // namespace

// Needs C linkage and a place outside the unnamed namespace, or the library's calls would not
// resolve to it. Interrupt requests are recorded and succeed, resets follow reset_answers, and
// anything else fails.
extern "C" int ioctl(int, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);

	if (request == VFIO_DEVICE_SET_IRQS) {
		set_irqs r;
		memcpy(&r.header, arg, sizeof(r.header));
		if (r.header.flags & VFIO_IRQ_SET_DATA_EVENTFD) {
			r.fds.resize(r.header.count);
			// The eventfds follow the fixed part of vfio_irq_set directly, one int per vector, so
			// count gives their number.
			memcpy(r.fds.data(), (char *)arg + sizeof(vfio_irq_set),
			       r.header.count * sizeof(int));
		}
		requests.push_back(r);
		return 0;
	}
	if (request == VFIO_DEVICE_RESET) {
		int i = resets++;
		// Resets beyond the scripted answers succeed, so a retry loop comes to an end.
		int err = i < (int)reset_answers.size() ? reset_answers[i] : 0;
		if (err) {
			// Failure follows the C library's convention of -1 with the reason in errno.
			errno = err;
			return -1;
		}
		return 0;
	}
	errno = ENOTTY;
	return -1;
}

namespace {

const char *const access_src = "vfio/lib/vfio_pci_access.cpp";

class irq : public ::testing::Test {
protected:
	iommu mmu = {};
	vfio_pci_device *device;

	void SetUp() override
	{
		requests.clear();
		reset_answers.clear();
		resets = 0;
		device = vfio_pci_device_alloc("0000:00:04.0", &mmu);
		// A negative value marks a vector without an eventfd. A slot holding 0 would pass for an
		// open descriptor.
		for (int &fd : device->msi_eventfds)
			fd = -1;
	}
	void TearDown() override
	{
		// Most tests leave their eventfds open, and the slots have to be read before the device
		// that holds them is freed.
		for (int fd : device->msi_eventfds)
			if (fd >= 0)
				close(fd);
		vfio_pci_device_free(device);
	}
	int open_slots() const
	{
		int n = 0;
		for (int fd : device->msi_eventfds)
			n += fd >= 0;
		return n;
	}
};

TEST_F(irq, enabling_sixteen_vectors_hands_sixteen_eventfds_over_at_once)
{
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 16);

	EXPECT_EQ(16, open_slots());
	ASSERT_EQ(1u, requests.size());
	const auto &r = requests[0];
	EXPECT_EQ(84u, r.header.argsz); // 20 + 16 x 4
	// 0x20 asks for the trigger action and 0x04 says that the data is eventfds.
	EXPECT_EQ(0x24u, r.header.flags);
	EXPECT_EQ((uint32_t)VFIO_PCI_MSIX_IRQ_INDEX, r.header.index);
	EXPECT_EQ(0u, r.header.start);
	EXPECT_EQ(16u, r.header.count);
	// Position i in the request belongs to vector start + i, so the order has to match the slots.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(device->msi_eventfds[i], r.fds[i]);
}

TEST_F(irq, a_vector_with_an_eventfd_cannot_be_enabled_again)
{
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 4);
	int line = source_line(access_src, "VFIO_CHECK_LT(device->msi_eventfds[i], 0);");
	char observed[64];
	// Vector 3 already has a descriptor from the first call, whose number is known only at run
	// time.
	snprintf(observed, sizeof(observed), "%#lx < 0", (unsigned long)device->msi_eventfds[3]);
	EXPECT_EXIT((errno = 0, vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 3, 1)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("vfio_pci_access.cpp", line,
					       "device->msi_eventfds[i] < 0", observed, 0)));
}

TEST_F(irq, disabling_one_index_closes_every_eventfd)
{
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 8);
	// Copied first, because disabling resets the slots and the numbers would be lost.
	std::vector<int> fds(device->msi_eventfds, device->msi_eventfds + 8);

	// The vectors were enabled as MSI-X but are disabled as MSI. Both kinds share one table of
	// eventfds, so all eight are closed and only the index in the request differs.
	vfio_pci_irq_disable(device, VFIO_PCI_MSI_IRQ_INDEX);

	EXPECT_EQ(0, open_slots());
	for (int fd : fds)
		EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << fd; // closed
	ASSERT_EQ(2u, requests.size());
	const auto &r = requests[1];
	EXPECT_EQ(20u, r.header.argsz);
	// 0x20 is again the trigger action, now with 0x01 for no data; with a count of 0 this turns
	// the index off.
	EXPECT_EQ(0x21u, r.header.flags);
	EXPECT_EQ((uint32_t)VFIO_PCI_MSI_IRQ_INDEX, r.header.index);
	EXPECT_EQ(0u, r.header.count);
}

TEST_F(irq, restore_hands_the_same_eventfds_over_again)
{
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 2);
	// Restore takes the descriptors already in the slots, so both requests carry the same numbers
	// and no slot is added.
	vfio_pci_irq_restore(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 2);
	ASSERT_EQ(2u, requests.size());
	EXPECT_EQ(requests[0].fds, requests[1].fds);
	EXPECT_EQ(2, open_slots());
}

TEST_F(irq, restore_of_a_vector_without_eventfd_fails)
{
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1);
	int line = source_line(access_src, "\"vector %d eventfd not allocated\\n\"");
	// Vector 0 has its eventfd, so the check passes once and fails at vector 1, where the -1 in
	// the slot prints as 0xffffffffffffffff.
	EXPECT_EXIT((errno = 0, vfio_pci_irq_restore(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 2)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("vfio_pci_access.cpp", line,
					       "device->msi_eventfds[i] >= 0",
					       "0xffffffffffffffff >= 0", 0,
					       "vector 1 eventfd not allocated\n")));
}

TEST_F(irq, only_msi_and_msix_are_accepted)
{
	int line = source_line(access_src, "VFIO_CHECK_TRUE(index == VFIO_PCI_MSI_IRQ_INDEX");
	// Enable and disable must fail at the same line with the same text, so one expected report
	// serves both. INTx has index 0, the number in the message.
	std::string report = check_report(
		"vfio_pci_access.cpp", line,
		"false != (index == VFIO_PCI_MSI_IRQ_INDEX || index == VFIO_PCI_MSIX_IRQ_INDEX)",
		"0 != 0", 0, "Unsupported IRQ index: 0\n");
	EXPECT_EXIT((errno = 0, vfio_pci_irq_enable(device, VFIO_PCI_INTX_IRQ_INDEX, 0, 1)),
		    ::testing::ExitedWithCode(1), ::testing::Eq(report));
	EXPECT_EXIT((errno = 0, vfio_pci_irq_disable(device, VFIO_PCI_INTX_IRQ_INDEX)),
		    ::testing::ExitedWithCode(1), ::testing::Eq(report));
}

TEST_F(irq, vectors_past_the_table_are_refused)
{
	int line = source_line(access_src, "VFIO_CHECK_LE((uint64_t)vector + count");
	// 2040 + 9 is 2049, or 0x801, one more than the 0x800 slots of the table.
	EXPECT_EXIT((errno = 0, vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 2040, 9)),
		    ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report(
			    "vfio_pci_access.cpp", line,
			    "(uint64_t)vector + count <= (uint64_t)VFIO_PCI_MSI_VECTORS_MAX",
			    "0x801 <= 0x800", 0)));
	EXPECT_EQ(0, open_slots());
}

// Does without the fixture, whose TearDown would use the device again after the cleanup.
TEST(irq_cleanup, closing_the_device_closes_each_eventfd_once)
{
	iommu mmu = {};
	vfio_pci_device *device = vfio_pci_device_alloc("0000:00:04.0", &mmu);
	for (int &fd : device->msi_eventfds)
		fd = -1;
	// The cleanup closes device->fd, so it needs a real descriptor; the requests themselves go to
	// the fake ioctl.
	device->fd = open("/dev/null", O_RDWR);
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 3);
	vfio_pci_irq_enable(device, VFIO_PCI_MSI_IRQ_INDEX, 10, 1);
	// Taken before the cleanup, since the device must not be read after it. Slot 10 shows that a
	// gap in the table does not end the closing early.
	std::vector<int> fds = {device->fd, device->msi_eventfds[0], device->msi_eventfds[1],
				device->msi_eventfds[2], device->msi_eventfds[10]};

	// A failed close would end the process with a report.
	vfio_pci_device_cleanup(device);
	for (int fd : fds)
		EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << fd;
}

TEST_F(irq, trigger_asks_for_one_vector_without_data)
{
	// No vector was enabled, so a trigger does not depend on an eventfd in the slot.
	vfio_pci_irq_trigger(device, VFIO_PCI_MSIX_IRQ_INDEX, 5);
	ASSERT_EQ(1u, requests.size());
	EXPECT_EQ(20u, requests[0].header.argsz);
	EXPECT_EQ(0x21u, requests[0].header.flags);
	EXPECT_EQ(5u, requests[0].header.start);
	EXPECT_EQ(1u, requests[0].header.count);
}

TEST_F(irq, reset_retries_while_busy)
{
	// Three busy answers use up the script and the fourth call succeeds, hence 4 resets.
	reset_answers = {EAGAIN, EAGAIN, EAGAIN};
	vfio_pci_device_reset(device);
	EXPECT_EQ(4, resets);
}

TEST_F(irq, reset_gives_up_at_once_on_another_error)
{
	// EAGAIN is retried and EIO ends the loop. The report shows r as the negated errno: -5 prints
	// as 0xfffffffffffffffb.
	reset_answers = {EAGAIN, EIO};
	int line = source_line(access_src, "\"ioctl(device->fd, VFIO_DEVICE_RESET) failed\\n\"");
	EXPECT_EXIT(vfio_pci_device_reset(device), ::testing::ExitedWithCode(1),
		    ::testing::Eq(check_report("vfio_pci_access.cpp", line, "r == 0",
					       "0xfffffffffffffffb == 0", EIO,
					       "ioctl(device->fd, VFIO_DEVICE_RESET) failed\n")));
}

} // namespace
