// Inside vfio-sim, the device: regions, interrupts, config space, BAR
// accesses trapped into the model, and the program's own fault handlers.
#include <setjmp.h>

#include "sim_inner.h"

TEST_F(Device, Regions)
{
	vfio_region_info r = region(0);
	EXPECT_EQ(1u << 20, r.size);
	EXPECT_EQ(0u, r.offset);
	EXPECT_EQ(VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE |
			  VFIO_REGION_INFO_FLAG_MMAP,
		  r.flags);
	// The upper half of the 64-bit BAR0 is no region of its own.
	r = region(1);
	EXPECT_EQ(0u, r.size);
	EXPECT_EQ(0u, r.flags);
	EXPECT_EQ(1ull << 40, r.offset);
	// BAR2 holds the MSI-X table, which may be mapped: a capability says so.
	r = region(2);
	EXPECT_EQ(64u << 10, r.size);
	EXPECT_TRUE(r.flags & VFIO_REGION_INFO_FLAG_CAPS);
	EXPECT_EQ(sizeof(r) + 8, r.argsz);
	EXPECT_EQ(0u, r.cap_offset);
	r = region(7);
	EXPECT_EQ(4096u, r.size);
	EXPECT_EQ(VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE, r.flags);
	EXPECT_EQ(7ull << 40, r.offset);
	long rc;
	region(8, &rc);
	EXPECT_EQ(-EINVAL, rc);
	region(9, &rc);
	EXPECT_EQ(-EINVAL, rc);
	vfio_region_info small = {16, 0, 0, 0, 0, 0};
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &small));
	// Only mappable BARs map, shared, within their size.
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, pg, PROT_READ, MAP_SHARED, s.dev, 1ull << 40));
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, pg, PROT_READ, MAP_PRIVATE, s.dev, 0));
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, 2 << 20, PROT_READ, MAP_SHARED, s.dev, 0));
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, pg, PROT_READ, MAP_SHARED, s.dev, 7ull << 40));
}

TEST_F(Device, IrqInfo)
{
	struct row {
		uint32_t index, count, flags;
	} rows[] = {
		{VFIO_PCI_INTX_IRQ_INDEX, 1,
		 VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_MASKABLE | VFIO_IRQ_INFO_AUTOMASKED},
		{VFIO_PCI_MSI_IRQ_INDEX, 1, VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE},
		{VFIO_PCI_MSIX_IRQ_INDEX, 32, VFIO_IRQ_INFO_EVENTFD},
		{VFIO_PCI_ERR_IRQ_INDEX, 1, VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE},
		{VFIO_PCI_REQ_IRQ_INDEX, 1, VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE},
	};
	for (const row &r : rows) {
		vfio_irq_info info = {sizeof(info), 0, r.index, 0};
		EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_GET_IRQ_INFO, &info));
		EXPECT_EQ(r.count, info.count) << r.index;
		EXPECT_EQ(r.flags, info.flags) << r.index;
	}
	vfio_irq_info bad = {sizeof(bad), 0, 5, 0};
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_GET_IRQ_INFO, &bad));
}

TEST_F(Device, ConfigSpace)
{
	EXPECT_EQ(0x1b36u, config(0, 2));
	EXPECT_EQ(0x0005u, config(2, 2));
	EXPECT_EQ(0x00051b36u, config(0, 4));
	uint16_t cmd = config(4, 2);
	// Memory decoding is on, bus mastering is off on a fresh device.
	EXPECT_EQ(0x2u, cmd & 0x6u);
	config_write(4, 2, cmd | 4);
	EXPECT_EQ(4u, config(4, 2) & 4);
	config_write(4, 2, cmd & ~4);
	EXPECT_EQ(0u, config(4, 2) & 4);
	// Vendor and device IDs are read-only; BAR sizing works.
	config_write(0, 4, 0xffffffff);
	EXPECT_EQ(0x00051b36u, config(0, 4));
	uint32_t bar0 = config(0x10, 4);
	EXPECT_EQ(0x4u, bar0 & 0xf); // 64-bit memory
	config_write(0x10, 4, 0xffffffff);
	EXPECT_EQ(0xfff00004u, config(0x10, 4));
	config_write(0x10, 4, bar0);
	// The capability list reaches MSI and MSI-X.
	EXPECT_EQ(0x10u, config(6, 2) & 0x10);
	bool msi = false, msix = false;
	for (unsigned at = config(0x34, 1), n = 0; at && n < 16; at = config(at + 1, 1), n++) {
		msi |= config(at, 1) == 0x05;
		msix |= config(at, 1) == 0x11;
		if (config(at, 1) == 0x11) {
			EXPECT_EQ(31u, config(at + 2, 2) & 0x7ff);
		}
	}
	EXPECT_TRUE(msi);
	EXPECT_TRUE(msix);
	char big[8];
	EXPECT_EQ(-1, pread(s.dev, big, 4, (7ull << 40) + 4096));
	EXPECT_EQ(EINVAL, errno);
}

TEST_F(Device, MsixEventfdsAndTrigger)
{
	std::vector<int32_t> fds;
	for (int i = 0; i < 4; i++)
		fds.push_back(eventfd(0, EFD_NONBLOCK));
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 1)); // nothing enabled
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 0, fds));
	// The kernel holds the eventfds, not the program's numbers.
	int dup_fd = dup(fds[2]);
	close(fds[2]);
	fds[2] = dup_fd;
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 2, {}, 1));
	EXPECT_EQ(0u, counter(fds[0]));
	EXPECT_EQ(1u, counter(fds[2]));
	EXPECT_EQ(0u, counter(fds[2]));
	// Another index cannot be switched while MSI-X is on.
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 0));
	int efd = eventfd(0, EFD_NONBLOCK);
	EXPECT_EQ(-EINVAL, set_irqs(0x24, VFIO_PCI_MSI_IRQ_INDEX, 0, {efd}));
	EXPECT_EQ(-EINVAL, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 31, {efd, efd}));
	EXPECT_EQ(-EINVAL, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 4, {0})); // not an eventfd
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 0));
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 1));
	// MSI: one vector.
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSI_IRQ_INDEX, 0, {efd}));
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 1));
	EXPECT_EQ(1u, counter(efd));
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 1, {}, 1));
	EXPECT_EQ(-ENOTTY, set_irqs(0x09, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 1));
	EXPECT_EQ(-EINVAL, set_irqs(0x23, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 1));
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 0));
	for (int fd : fds)
		close(fd);
	close(efd);
}

TEST_F(Device, BadAddressesGiveEfault)
{
	vfio_device_info *nowhere = (vfio_device_info *)16;
	EXPECT_EQ(-EFAULT, io(s.dev, VFIO_DEVICE_GET_INFO, nowhere));
	EXPECT_EQ(-EFAULT, io(s.iommufd, IOMMU_IOAS_MAP, nowhere));
	// The eventfd array lies beyond a readable page.
	uint8_t *two = (uint8_t *)mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, two);
	munmap(two + pg, pg);
	auto *irq = (vfio_irq_set *)(two + pg - sizeof(vfio_irq_set));
	*irq = {sizeof(*irq) + 4, 0x24, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1};
	EXPECT_EQ(-EFAULT, io(s.dev, VFIO_DEVICE_SET_IRQS, irq));
	iommu_ioas_iova_ranges q = {sizeof(q), s.ioas, 2, 0, (uint64_t)(two + pg), 0};
	EXPECT_EQ(-EFAULT, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(-1, pread(s.dev, two + pg, 4, 7ull << 40));
	EXPECT_EQ(EFAULT, errno);
	// The bound cdev keeps the group closed.
	close(s.dev);
	s.dev = -1;
	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	EXPECT_EQ(-EFAULT, io(g, VFIO_GROUP_GET_DEVICE_FD, two + pg));
	memset(two, 'x', pg);
	EXPECT_EQ(-EFAULT, io(g, VFIO_GROUP_GET_DEVICE_FD, two + 100)); // no end before the hole
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, two));       // a page without an end
	close(g);
	munmap(two, pg);
}

TEST_F(Device, Reset)
{
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_RESET, nullptr));
}

// ---- trap-and-emulate ----

TEST_F(Device, BarAccessesReachTheModel)
{
	auto *bar = (uint8_t *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	EXPECT_EQ(0x504c4e31u, rd32(bar + 0x00));
	EXPECT_EQ(0x504c4e31u,
		  *(volatile uint16_t *)bar | (uint32_t) * (volatile uint16_t *)(bar + 2) << 16);
	EXPECT_EQ(0x31u, *(volatile uint8_t *)bar);
	wr32(bar + 0x00, 0); // read-only
	EXPECT_EQ(0x504c4e31u, rd32(bar + 0x00));
	wr32(bar + 0x08, 0xdeadbeef);
	EXPECT_EQ(0xdeadbeefu, rd32(bar + 0x08));
	*(volatile uint64_t *)(bar + 0x10) = 0x0123456789abcdefull;
	EXPECT_EQ(0x0123456789abcdefull, rd64(bar + 0x10));
	EXPECT_EQ(0x01234567u, rd32(bar + 0x14));
	*(volatile uint8_t *)(bar + 0x08) = 0x11;
	EXPECT_EQ(0xdeadbe11u, rd32(bar + 0x08));
	// Write-1-to-clear.
	wr32(bar + 0x1c, 0x0f);
	EXPECT_EQ(0x0fu, rd32(bar + 0x18));
	wr32(bar + 0x18, 0x05);
	EXPECT_EQ(0x0au, rd32(bar + 0x18));
	// A side effect on read.
	uint32_t a = rd32(bar + 0x20), b = rd32(bar + 0x20);
	EXPECT_EQ(a + 1, b);
	// The same registers through the descriptor.
	uint32_t v = 0;
	EXPECT_EQ(4, pread(s.dev, &v, 4, 0x08));
	EXPECT_EQ(0xdeadbe11u, v);
	// Memory beyond the register block keeps what is written.
	*(volatile uint64_t *)(bar + 0x1000) = 42;
	EXPECT_EQ(42u, rd64(bar + 0x1000));
	// A second mapping at another address sees the same device.
	auto *again = (uint8_t *)mmap(nullptr, pg, PROT_READ, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, again);
	EXPECT_EQ(0xdeadbe11u, rd32(again + 0x08));
	munmap(again, pg);
	// A 64-byte direct store lands whole in the portal.
	alignas(64) uint64_t line[8];
	for (int i = 0; i < 8; i++)
		line[i] = 0x1111111111111111ull * (i + 1);
	void *portal = bar + 0x40;
	asm volatile(".byte 0x66, 0x0f, 0x38, 0xf8, 0x02" /* movdir64b (%rdx), %rax */
		     :
		     : "a"(portal), "d"(line)
		     : "memory");
	EXPECT_EQ(1u, rd32(bar + 0x80));
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(line[i], rd64(bar + 0x40 + 8 * i));
	// A reset returns the registers to their reset values.
	uint32_t resets = rd32(bar + 0x2c);
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_RESET, nullptr));
	EXPECT_EQ(0u, rd32(bar + 0x08));
	EXPECT_EQ(resets + 1, rd32(bar + 0x2c));
	munmap(bar, 1 << 20);
}

TEST_F(Device, DoorbellRaisesMsix)
{
	auto *bar = (uint8_t *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	int efd = eventfd(0, EFD_NONBLOCK);
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 5, {efd}));
	wr32(bar + 0x24, 5);
	EXPECT_EQ(1u, counter(efd));
	EXPECT_EQ(1u, rd32(bar + 0x28));
	wr32(bar + 0x24, 6); // no eventfd there
	EXPECT_EQ(1u, rd32(bar + 0x28));
	close(efd);
	munmap(bar, 1 << 20);
}

TEST_F(Device, UnmappedBarAccessStillFaults)
{
	auto *bar = (uint8_t *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	munmap(bar, 1 << 20);
	EXPECT_EXIT(rd32(bar), testing::KilledBySignal(SIGSEGV), "");
}

// An access the trap path cannot emulate ends the program with the
// instruction, the address and the BAR, and never gives a made-up value,
// even when the program has a SIGSEGV handler of its own.
namespace {

void on_any_fault(int)
{
	_exit(3);
}

void with_own_handler(void (*access)(uint8_t *), uint8_t *bar)
{
	signal(SIGSEGV, on_any_fault);
	access(bar);
	_exit(0);
}

struct unemulated_case {
	const char *what;
	void (*access)(uint8_t *bar);
	const char *offset, *bytes;
};

const unemulated_case unemulated_cases[] = {
	{"rep movsl",
	 [](uint8_t *bar) {
		 uint32_t src[4] = {1, 2, 3, 4};
		 void *dst = bar + 0x1000, *from = src;
		 size_t n = 4;
		 asm volatile("rep movsl" : "+D"(dst), "+S"(from), "+c"(n) : : "memory");
	 },
	 "0x1000", "f3 a5"},
	{"rep stosl",
	 [](uint8_t *bar) {
		 void *dst = bar + 0x2000;
		 size_t n = 2;
		 asm volatile("rep stosl" : "+D"(dst), "+c"(n) : "a"(0x5a5a5a5a) : "memory");
	 },
	 "0x2000", "f3 ab"},
	{"movups store",
	 [](uint8_t *bar) {
		 void *dst = bar + 0x3000;
		 asm volatile("xorps %%xmm0, %%xmm0\n\tmovups %%xmm0, (%0)"
			      :
			      : "r"(dst)
			      : "xmm0", "memory");
	 },
	 "0x3000", "0f 11"},
	{"load across the BAR's end",
	 [](uint8_t *bar) {
		 // Written out: a misaligned load is no C++ the sanitizers accept.
		 uint32_t v;
		 asm volatile("mov (%1), %0" : "=a"(v) : "d"(bar + (1 << 20) - 2) : "memory");
	 },
	 "0xffffe", "8b 02"},
};

} // namespace

TEST_F(Device, UnemulatedAccessesEndTheProgramWithWhatTheyWere)
{
	auto *bar = (uint8_t *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	// Memory past the register block: what a store would change.
	for (unsigned off : {0x1000, 0x2000, 0x3000})
		wr32(bar + off, 0x600d);
	for (const unemulated_case &c : unemulated_cases) {
		char addr[32];
		snprintf(addr, sizeof(addr), "0x%lx",
			 (unsigned long)(bar + strtoul(c.offset, nullptr, 16)));
		std::string want = std::string("vfio-sim: cannot emulate the access to ") + addr +
				   " \\(BAR 0 of " + bdf + " at offset " + c.offset +
				   "\\) by the instruction at 0x[0-9a-f]+: " + c.bytes;
		EXPECT_EXIT(with_own_handler(c.access, bar), testing::KilledBySignal(SIGSEGV), want)
			<< c.what;
	}
	// The model saw none of it.
	for (unsigned off : {0x1000, 0x2000, 0x3000})
		EXPECT_EQ(0x600du, rd32(bar + off)) << off;
	munmap(bar, 1 << 20);
}

// ---- the program's own fault handlers ----

namespace {

sigjmp_buf fault_jump;
void *fault_addr;

void on_fault(int, siginfo_t *si, void *)
{
	fault_addr = si->si_addr;
	siglongjmp(fault_jump, 1);
}

} // namespace

TEST_F(Device, ProgramFaultHandlersStillSeeTheirFaults)
{
	auto *bar = (uint8_t *)mmap(nullptr, pg, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	struct sigaction sa = {}, old = {};
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO;
	ASSERT_EQ(0, sigaction(SIGSEGV, &sa, &old));
	volatile uintptr_t where = 16;
	if (sigsetjmp(fault_jump, 1) == 0) {
		(void)*(volatile int *)where;
		ADD_FAILURE() << "no fault";
	}
	EXPECT_EQ((void *)16, fault_addr);
	// The device is still reachable while the program's handler is in place.
	EXPECT_EQ(0x504c4e31u, rd32(bar));
	struct sigaction now = {};
	ASSERT_EQ(0, sigaction(SIGSEGV, &old, &now));
	EXPECT_EQ((void *)on_fault, (void *)now.sa_sigaction);
	munmap(bar, pg);
}
