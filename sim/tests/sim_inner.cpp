// Tests that run inside vfio-sim (sim_platform_test starts them with the
// device configuration each group needs) and speak to the simulated
// kernel through raw system calls only, as a program on a real kernel
// would. The device under test is SIM_BDF (default 0000:00:04.0), in
// IOMMU group SIM_GROUP (default 10).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/uapi.h"

using namespace sim_uapi;

namespace {

// Checks the simulated VFIO and iommufd interface from a program's side: sysfs, containers, native
// iommufd, regions and interrupts, trapped BAR accesses, processes and threads, SR-IOV tokens,
// fault knobs and the IOMMU debug view. The ioctl helpers fold failure into minus errno, so a test
// compares one number for success and refusal alike. container_setup reaches a device through its
// group and cdev_setup through its cdev; both close what they opened when they leave scope. env_or
// supplies the device names, with defaults for unset variables. Test groups expect contradictory
// configurations, so they cannot all pass in one run.
std::string env_or(const char *name, const char *dflt)
{
	const char *v = getenv(name);
	return v ? v : dflt;
}

// These globals are built before main, in the order written; sysfs uses bdf and must stay below
// it.
const std::string bdf = env_or("SIM_BDF", "0000:00:04.0");
const std::string group_path = "/dev/vfio/" + env_or("SIM_GROUP", "10");
const std::string sysfs = "/sys/bus/pci/devices/" + bdf;

// Equal to the smallest page the simulated IOMMU maps, so it serves as the unit for both memory
// and IOVAs.
constexpr uint64_t pg = 4096;

// A failed open returns the error text in angle brackets rather than an empty string, so a failed
// comparison shows the reason and cannot be mistaken for an empty file.
std::string read_text(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return std::string("<").append(strerror(errno)).append(">");
	// One read of up to 256 bytes is enough for a sysfs attribute; longer content would be cut.
	char buf[256];
	ssize_t n = read(fd, buf, sizeof(buf));
	close(fd);
	return std::string(buf, n > 0 ? n : 0);
}

// Returns the last component of a symlink's target, so a link to ../../kernel/iommu_groups/10
// gives "10". A missing path or one that is not a link gives an empty string.
std::string link_base(const std::string &path)
{
	char buf[256];
	// readlink writes no terminating zero, so one byte is kept free for it.
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
	if (n < 0)
		return "";
	buf[n] = 0;
	const char *slash = strrchr(buf, '/');
	return slash ? slash + 1 : buf;
}

// ioctl's result, or minus errno.
long io(int fd, unsigned long req, const void *arg)
{
	// The result can be a new descriptor as well as 0, so it is passed on unchanged when not
	// negative.
	long r = ioctl(fd, req, arg);
	return r < 0 ? -errno : r;
}

// For requests whose argument is the number itself, such as VFIO_SET_IOMMU; io passes a pointer.
long io_val(int fd, unsigned long req, unsigned long v)
{
	long r = ioctl(fd, req, v);
	return r < 0 ? -errno : r;
}

// Finds the device's node by listing its vfio-dev directory, because the number in vfioN depends
// on the platform and not on the PCI address. Without a directory or entry the result is empty,
// and opening that path fails.
std::string cdev_path(const std::string &dev)
{
	std::string dir = "/sys/bus/pci/devices/" + dev + "/vfio-dev";
	std::string name;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (!strncmp(e->d_name, "vfio", 4))
				name = e->d_name;
		closedir(d);
	}
	return name.empty() ? "" : "/dev/vfio/devices/" + name;
}

// One way to get a container. compat is true where /dev/iommu plays the container's part; several
// error codes depend on it.
struct vfio_mode {
	const char *name;
	const char *container;
	unsigned long type;
	bool compat;
};

// Tests outside the parameterized suite pick entries by position: 0 and 1 are the legacy
// container, 3 is iommufd with type1v2. Keep the order when adding modes.
constexpr vfio_mode container_modes[] = {
	{ "vfio_type1_iommu", "/dev/vfio/vfio", VFIO_TYPE1_IOMMU, false },
	{ "vfio_type1v2_iommu", "/dev/vfio/vfio", VFIO_TYPE1v2_IOMMU, false },
	{ "iommufd_compat_type1", "/dev/iommu", VFIO_TYPE1_IOMMU, true },
	{ "iommufd_compat_type1v2", "/dev/iommu", VFIO_TYPE1v2_IOMMU, true },
};

// A container with the device's group attached and the type set.
struct container_setup {
	// -1 marks a descriptor that is not open, which the destructor skips. A test that closes one
	// early must set it back to -1.
	int container = -1, group = -1, device = -1;
	// Follows the order the legacy container demands: attach the group, set the IOMMU type, then
	// ask for the device. A failed ASSERT leaves only this function, so callers wrap it in
	// ASSERT_NO_FATAL_FAILURE. name can carry options after the address, such as a VF token.
	void open_all(const vfio_mode &m, const std::string &name = "")
	{
		container = open(m.container, O_RDWR);
		ASSERT_GE(container, 0) << m.container;
		group = open(group_path.c_str(), O_RDWR);
		ASSERT_GE(group, 0) << strerror(errno);
		// The request takes a pointer to the container's descriptor, not the descriptor.
		ASSERT_EQ(0, io(group, VFIO_GROUP_SET_CONTAINER, &container));
		ASSERT_EQ(1, io_val(container, VFIO_CHECK_EXTENSION, m.type));
		ASSERT_EQ(0, io_val(container, VFIO_SET_IOMMU, m.type));
		device = io(group, VFIO_GROUP_GET_DEVICE_FD, (name.empty() ? bdf : name).c_str());
		ASSERT_GE(device, 0);
	}
	// Releases the device first, then its group, then the container, the reverse of how they were
	// acquired.
	~container_setup()
	{
		for (int fd : { device, group, container })
			if (fd >= 0)
				close(fd);
	}
};

// The default flags 3 are READ | WRITE.
long map_dma(int c, uint64_t vaddr, uint64_t iova, uint64_t size, uint32_t flags = 3)
{
	vfio_iommu_type1_dma_map m = { sizeof(m), flags, vaddr, iova, size };
	return io(c, VFIO_IOMMU_MAP_DMA, &m);
}

// unmapped receives the record's size field even when the call fails. MapErrors relies on that to
// see that a refused request leaves the field alone.
long unmap_dma(int c, uint64_t iova, uint64_t size, uint64_t *unmapped = nullptr, uint32_t flags = 0)
{
	vfio_iommu_type1_dma_unmap u = { sizeof(u), flags, iova, size };
	long r = io(c, VFIO_IOMMU_UNMAP_DMA, &u);
	if (unmapped)
		*unmapped = u.size;
	return r;
}

// Reads the usable IOVA ranges as a program must: ask with the bare record to learn the full size,
// ask again with a buffer that large, then follow the chain. chain, when given, collects the
// capability ids in the order met.
std::vector<vfio_iova_range> info_ranges(int c, std::vector<uint16_t> *chain = nullptr)
{
	vfio_iommu_type1_info probe = { sizeof(probe) };
	EXPECT_EQ(0, io(c, VFIO_IOMMU_GET_INFO, &probe));
	EXPECT_TRUE(probe.flags & VFIO_IOMMU_INFO_CAPS);
	EXPECT_GT(probe.argsz, sizeof(probe));
	// The bare record has no room for capabilities, so no offset may be given yet.
	EXPECT_EQ(0u, probe.cap_offset);
	std::vector<uint8_t> buf(probe.argsz);
	auto *info = (vfio_iommu_type1_info *)buf.data();
	info->argsz = probe.argsz;
	EXPECT_EQ(0, io(c, VFIO_IOMMU_GET_INFO, info));
	EXPECT_EQ(sizeof(*info), info->cap_offset);
	// The OR leaves the mask unchanged only if no other bit is set: 0x1000, 0x200000 and
	// 0x40000000 stand for 4 KiB, 2 MiB and 1 GiB pages.
	EXPECT_EQ(0x40201000u, info->iova_pgsizes | 0x40201000u);
	std::vector<vfio_iova_range> out;
	// Offsets count from the start of the buffer. The depth limit ends the walk even if the chain
	// loops.
	for (uint32_t off = info->cap_offset, depth = 0; off && depth < 16; depth++) {
		auto *h = (vfio_info_cap_header *)(buf.data() + off);
		if (chain)
			chain->push_back(h->id);
		if (h->id == VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE) {
			auto *r = (vfio_iommu_type1_info_cap_iova_range *)h;
			out.assign(r->iova_ranges, r->iova_ranges + r->nr_iovas);
		}
		off = h->next;
	}
	return out;
}

// The pages are not touched here, so a DMA map of them covers memory that has not been faulted in
// yet.
void *anon(size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_NE(MAP_FAILED, p);
	return p;
}

} // namespace

// ---- sysfs ----

TEST(Sysfs, DeviceAttributesAndLinks)
{
	EXPECT_EQ("0x1b36\n", read_text(sysfs + "/vendor"));
	EXPECT_EQ("0x0005\n", read_text(sysfs + "/device"));
	EXPECT_EQ("0x00ff00\n", read_text(sysfs + "/class"));
	EXPECT_EQ("vfio-pci", link_base(sysfs + "/driver"));
	EXPECT_EQ(env_or("SIM_GROUP", "10"), link_base(sysfs + "/iommu_group"));
	EXPECT_EQ("/dev/vfio/devices/vfio0", cdev_path(bdf));
	struct stat st;
	EXPECT_EQ(0, stat((sysfs + "/iommu_group/devices/" + bdf).c_str(), &st));
	EXPECT_EQ(0, access("/dev/iommu", F_OK));
	EXPECT_EQ(0, access(group_path.c_str(), F_OK));
	// realpath allocates the result, hence the free below. It resolves the link completely, where
	// link_base looks at its last component only.
	char *real = realpath((sysfs + "/iommu_group").c_str(), nullptr);
	ASSERT_NE(nullptr, real);
	EXPECT_EQ("/sys/kernel/iommu_groups/" + env_or("SIM_GROUP", "10"), real);
	free(real);
	// Reads the same attribute through stdio, since programs use fopen as well as open.
	FILE *f = fopen((sysfs + "/vendor").c_str(), "r");
	ASSERT_NE(nullptr, f);
	char line[32] = "";
	EXPECT_NE(nullptr, fgets(line, sizeof(line), f));
	fclose(f);
	EXPECT_STREQ("0x1b36\n", line);
}

// The refusal comes at open, not at the first write. A missing attribute gives ENOENT rather than
// EACCES, so a program can tell "not writable" from "not there".
TEST(Sysfs, ReadOnlyAttributesRefuseWriters)
{
	errno = 0;
	EXPECT_EQ(-1, open((sysfs + "/vendor").c_str(), O_WRONLY));
	EXPECT_EQ(EACCES, errno);
	EXPECT_EQ(-1, open((sysfs + "/sriov_numvfs").c_str(), O_RDONLY));  // no SR-IOV
	EXPECT_EQ(ENOENT, errno);
}

TEST(Sysfs, UnrelatedPathsPassThrough)
{
	char tmpl[] = "/tmp/sim-pass.XXXXXX";
	int fd = mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(5, write(fd, "hello", 5));
	int avail = -1;
	// An ioctl on an ordinary file has to reach the real kernel; only its success matters here.
	EXPECT_EQ(0, ioctl(fd, FIONREAD, &avail));
	close(fd);
	EXPECT_EQ("hello", read_text(tmpl));
	unlink(tmpl);
	// A PCI address the platform does not simulate is the machine's own.
	struct stat st;
	bool ours = stat("/sys/bus/pci/devices/0000:ff:1f.7", &st) == 0;
	EXPECT_FALSE(ours);
	EXPECT_EQ(0, stat("/proc/self/status", &st));
}

// ---- containers ----

class Container : public testing::TestWithParam<vfio_mode> {};

// Walks one container from empty to an open device and tries the wrong request at each stage. The
// order is the test: the same call is refused before its precondition holds and accepted after.
TEST_P(Container, SetupOrderAndRefusals)
{
	const vfio_mode &m = GetParam();
	int c = open(m.container, O_RDWR);
	ASSERT_GE(c, 0);
	EXPECT_EQ(VFIO_API_VERSION, io(c, VFIO_GET_API_VERSION, nullptr));
	EXPECT_EQ(1, io_val(c, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU));
	EXPECT_EQ(1, io_val(c, VFIO_CHECK_EXTENSION, VFIO_TYPE1v2_IOMMU));
	EXPECT_EQ(1, io_val(c, VFIO_CHECK_EXTENSION, VFIO_UNMAP_ALL));
	EXPECT_EQ(0, io_val(c, VFIO_CHECK_EXTENSION, VFIO_SPAPR_TCE_IOMMU));
	// No group yet: nothing to set the IOMMU for.
	EXPECT_EQ(m.compat ? -ENODEV : -EINVAL, io_val(c, VFIO_SET_IOMMU, m.type));
	vfio_iommu_type1_info info = { sizeof(info) };
	EXPECT_EQ(m.compat ? -ENODEV : -EINVAL, io(c, VFIO_IOMMU_GET_INFO, &info));

	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	// A group has one opener at a time, and g still holds it.
	EXPECT_EQ(-1, open(group_path.c_str(), O_RDWR));
	EXPECT_EQ(EBUSY, errno);
	vfio_group_status st = { sizeof(st) };
	EXPECT_EQ(0, io(g, VFIO_GROUP_GET_STATUS, &st));
	EXPECT_EQ(VFIO_GROUP_FLAGS_VIABLE, st.flags);
	// A descriptor number that is not open is refused and leaves the group without a container, so
	// the real attach below still works.
	int bad = -1;
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_SET_CONTAINER, &bad));
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str()));
	ASSERT_EQ(0, io(g, VFIO_GROUP_SET_CONTAINER, &c));
	// A group that already has a container cannot be given one again, not even the same one.
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_SET_CONTAINER, &c));
	EXPECT_EQ(0, io(g, VFIO_GROUP_GET_STATUS, &st));
	EXPECT_EQ(VFIO_GROUP_FLAGS_VIABLE | VFIO_GROUP_FLAGS_CONTAINER_SET, st.flags);
	if (!m.compat) {
		// The legacy container hands out devices only once its IOMMU is set.
		EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str()));
	}
	// 42 is no known type. The refusal must also leave the container unconfigured, as the next
	// line sets the real type.
	EXPECT_EQ(m.compat ? -EINVAL : -ENODEV, io_val(c, VFIO_SET_IOMMU, 42));
	EXPECT_EQ(0, io_val(c, VFIO_SET_IOMMU, m.type));
	// A configured legacy container refuses a second type; iommufd's
	// compatibility layer accepts it again.
	EXPECT_EQ(m.compat ? 0 : -EINVAL, io_val(c, VFIO_SET_IOMMU, m.type));
	// A device outside the group and a name with a stray character both count as not found. After
	// a space come options, and an unknown one is an invalid argument instead.
	EXPECT_EQ(-ENODEV, io(g, VFIO_GROUP_GET_DEVICE_FD, "0000:00:04.1"));
	EXPECT_EQ(-ENODEV, io(g, VFIO_GROUP_GET_DEVICE_FD, (bdf + "x").c_str()));
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, (bdf + " bogus=1").c_str()));
	int d = io(g, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str());
	ASSERT_GE(d, 0);
	// The device descriptor must not leak into a program started with exec.
	EXPECT_EQ(FD_CLOEXEC, fcntl(d, F_GETFD) & FD_CLOEXEC);
	vfio_device_info di = { sizeof(di) };
	EXPECT_EQ(0, io(d, VFIO_DEVICE_GET_INFO, &di));
	EXPECT_EQ(VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET, di.flags);
	EXPECT_EQ(9u, di.num_regions);
	EXPECT_EQ(5u, di.num_irqs);
	// A group-opened device is no cdev: it cannot bind.
	vfio_device_bind_iommufd bind = { sizeof(bind), 0, c, 0, 0 };
	EXPECT_EQ(-EINVAL, io(d, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(d);
	close(g);
	close(c);
}

// The hole between the two ranges, 0xfee00000 to 0xfeefffff, is the interrupt window. The second
// range ends at 2^48 - 1.
TEST_P(Container, IovaRangesThroughTheCapabilityChain)
{
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(GetParam()));
	std::vector<uint16_t> chain;
	auto ranges = info_ranges(s.container, &chain);
	ASSERT_EQ(2u, ranges.size());
	EXPECT_EQ(0u, ranges[0].start);
	EXPECT_EQ(0xfedfffffu, ranges[0].end);
	EXPECT_EQ(0xfef00000u, ranges[1].start);
	EXPECT_EQ(0xffffffffffffull, ranges[1].end);
	// The range capability is not the first one: a reader must walk.
	ASSERT_FALSE(chain.empty());
	EXPECT_NE(VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, chain.front());
	EXPECT_EQ(VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, chain.back());
	// 8 bytes end before iova_pgsizes, so the record is too short to be answered.
	vfio_iommu_type1_info tiny = { 8 };
	EXPECT_EQ(-EINVAL, io(s.container, VFIO_IOMMU_GET_INFO, &tiny));
}

// The first mapping covers 0x100000 to 0x101fff and stays until near the end, so the overlap and
// misaligned-unmap cases have something to hit. Refused maps at 0x200000 must leave that address
// free, as later cases use it again.
TEST_P(Container, MapErrors)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
	uint8_t *buf = (uint8_t *)anon(4 * pg);
	uint64_t va = (uint64_t)buf;
	EXPECT_EQ(0, map_dma(s.container, va, 0x100000, 2 * pg));
	EXPECT_EQ(-EEXIST, map_dma(s.container, va, 0x100000, pg));
	// Starts on the second mapped page and runs one page past it: a partial overlap is refused as
	// a whole.
	EXPECT_EQ(-EEXIST, map_dma(s.container, va, 0x101000, 2 * pg));
	// First the IOVA, then the memory address, is off its page boundary.
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0x200800, pg));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va + 1, 0x200000, pg));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0x200000, 0));
	// Neither read nor write: type1 refuses, iommufd's compat maps it.
	if (m.compat) {
		EXPECT_EQ(0, map_dma(s.container, va, 0x200000, pg, 0));
		EXPECT_EQ(0, unmap_dma(s.container, 0x200000, pg));
	} else {
		EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0x200000, pg, 0));
	}
	// 0 - pg is 0xfffffffffffff000; adding two pages wraps around to 0x1000.
	EXPECT_EQ(-EOVERFLOW, map_dma(s.container, va, 0ull - pg, 2 * pg));
	// The interrupt window and addresses beyond 48 bits are not usable.
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0xfee00000, pg));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 1ull << 48, pg));
	// Memory that is not mapped cannot be pinned.
	munmap(buf + 2 * pg, 2 * pg);
	// The upper half of the buffer was just returned to the system, while the address still looks
	// plausible.
	EXPECT_EQ(-EFAULT, map_dma(s.container, va + 2 * pg, 0x300000, pg));
	// A misaligned unmap: type1 refuses it, iommufd's type1 cannot cut
	// there, and its v2 finds no whole mapping inside. The record keeps
	// the requested size: no count comes back.
	long misaligned = m.compat && m.type == VFIO_TYPE1v2_IOMMU ? -ENOENT : -EINVAL;
	uint64_t n = 0;
	// n starts at 0, so reading 100 shows that the value comes from the untouched record.
	EXPECT_EQ(misaligned, unmap_dma(s.container, 0x100000, 100, &n));
	EXPECT_EQ(100u, n);
	EXPECT_EQ(-EOVERFLOW, unmap_dma(s.container, 0ull - pg, 2 * pg));
	EXPECT_EQ(misaligned, unmap_dma(s.container, 0x100800, pg));
	// The flag already means everything, so a size beside it is a contradiction.
	EXPECT_EQ(-EINVAL, unmap_dma(s.container, 0, pg, nullptr, VFIO_DMA_UNMAP_FLAG_ALL));
	// The whole mapping is still there after the refused unmaps, and its full size is reported.
	EXPECT_EQ(0, unmap_dma(s.container, 0x100000, 2 * pg, &n));
	EXPECT_EQ(2 * pg, n);
	munmap(buf, 2 * pg);
}

// The device may get no more access than the program has: PROT_NONE memory cannot be pinned at
// all, read-only memory for device reads alone. All three attempts use one IOVA, so the last
// success also shows that the failed ones left nothing mapped.
TEST_P(Container, OnlyAccessibleMemoryPins)
{
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(GetParam()));
	void *none = mmap(nullptr, pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *ro = mmap(nullptr, pg, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_EQ(-EFAULT, map_dma(s.container, (uint64_t)none, 0x100000, pg));
	EXPECT_EQ(-EFAULT, map_dma(s.container, (uint64_t)ro, 0x100000, pg, VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE));
	EXPECT_EQ(0, map_dma(s.container, (uint64_t)ro, 0x100000, pg, VFIO_DMA_MAP_FLAG_READ));
	munmap(none, pg);
	munmap(ro, pg);
}

// Unmaps the second of four mapped pages, 0x101000 to 0x101fff, where the four modes differ most.
// What the call did is then cross-checked by counting what is left.
TEST_P(Container, PartialUnmapFollowsTheType)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
	// n starts at 99, a value no correct answer has, so the count has to be written by the call.
	uint64_t va = (uint64_t)anon(4 * pg), n = 99;
	ASSERT_EQ(0, map_dma(s.container, va, 0x100000, 4 * pg));
	long rc = unmap_dma(s.container, 0x101000, pg, &n);
	if (m.type == VFIO_TYPE1v2_IOMMU) {
		// v2 refuses to bisect a mapping (iommufd: no whole area inside).
		EXPECT_EQ(m.compat ? -ENOENT : -EINVAL, rc);
	} else if (m.compat) {
		// iommufd's type1 mode cuts the mapping.
		EXPECT_EQ(0, rc);
		EXPECT_EQ(pg, n);
	} else {
		// Legacy v1: an unmap from inside a mapping removes nothing.
		EXPECT_EQ(0, rc);
		EXPECT_EQ(0u, n);
	}
	uint64_t all = 0;
	EXPECT_EQ(0, unmap_dma(s.container, 0, 0, &all, VFIO_DMA_UNMAP_FLAG_ALL));
	// Three pages remain where the cut succeeded; otherwise all four are still mapped.
	EXPECT_EQ(m.compat && m.type == VFIO_TYPE1_IOMMU ? 3 * pg : 4 * pg, all);
	// Nothing left: a v2 unmap reports zero bytes, iommufd reports ENOENT.
	rc = unmap_dma(s.container, 0x100000, 4 * pg, &n);
	EXPECT_EQ(m.compat ? -ENOENT : 0, rc);
	// With the ALL flag an empty space is success in each mode, unlike the ranged unmap above.
	EXPECT_EQ(0, unmap_dma(s.container, 0, 0, &all, VFIO_DMA_UNMAP_FLAG_ALL));
	EXPECT_EQ(0u, all);
}

// Maps the page that ends exactly at the last usable address, 0xfffffffff000 for a range ending at
// 0xffffffffffff. Range checks have to treat the end as inclusive here. The second round removes
// it with the ALL flag, which must reach the last page too.
TEST_P(Container, LastPageOfTheSpace)
{
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(GetParam()));
	auto ranges = info_ranges(s.container);
	ASSERT_FALSE(ranges.empty());
	uint64_t iova = ranges.back().end & ~(pg - 1), n = 0;
	uint64_t va = (uint64_t)anon(pg);
	EXPECT_EQ(0, map_dma(s.container, va, iova, pg));
	EXPECT_EQ(0, unmap_dma(s.container, iova, pg, &n));
	EXPECT_EQ(pg, n);
	EXPECT_EQ(0, map_dma(s.container, va, iova, pg));
	EXPECT_EQ(0, unmap_dma(s.container, 0, 0, &n, VFIO_DMA_UNMAP_FLAG_ALL));
	EXPECT_EQ(pg, n);
}

// Device memory has no ordinary pages behind it to pin. The legacy type1 container maps it all the
// same, iommufd's compatibility layer answers EFAULT.
TEST_P(Container, BarMemoryIsAcceptedOnlyByType1)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
	// Offset 0 on the device descriptor is the start of BAR 0.
	void *bar = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.device, 0);
	ASSERT_NE(MAP_FAILED, bar);
	long rc = map_dma(s.container, (uint64_t)bar, 0x40000000, 1 << 20);
	EXPECT_EQ(m.compat ? -EFAULT : 0, rc);
	if (!rc) {
		EXPECT_EQ(0, unmap_dma(s.container, 0x40000000, 1 << 20));
	}
	munmap(bar, 1 << 20);
}

// Runs each Container test once per mode and puts the mode's name into the test's name, so names
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Container, testing::ValuesIn(container_modes),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- native iommufd ----

struct cdev_setup {
	// -1 marks a descriptor that is not open.
	int dev = -1, iommufd = -1;
	// The address space that map and unmap work on. bind_attach sets it; a test that allocates its
	// own must store the id here.
	uint32_t ioas = 0;
	// Stops before binding, so tests can probe the unbound device. bind_attach completes the
	// setup.
	void open_all()
	{
		dev = open(cdev_path(bdf).c_str(), O_RDWR);
		ASSERT_GE(dev, 0);
		iommufd = open("/dev/iommu", O_RDWR);
		ASSERT_GE(iommufd, 0);
	}
	// The order is fixed: the device must belong to the iommufd before it can be attached to an
	// address space of that iommufd.
	void bind_attach()
	{
		vfio_device_bind_iommufd bind = { sizeof(bind), 0, iommufd, 0, 0 };
		ASSERT_EQ(0, io(dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
		iommu_ioas_alloc alloc = { sizeof(alloc), 0, 0 };
		ASSERT_EQ(0, io(iommufd, IOMMU_IOAS_ALLOC, &alloc));
		// Taken from the allocation because the attach below overwrites at.pt_id with another id.
		ioas = alloc.out_ioas_id;
		vfio_device_attach_iommufd_pt at = { sizeof(at), 0, ioas, 0 };
		ASSERT_EQ(0, io(dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	}
	// The default flags 7 are FIXED_IOVA | WRITEABLE | READABLE, so iova is used as given.
	long map(uint64_t va, uint64_t iova, uint64_t len, uint32_t flags = 7)
	{
		iommu_ioas_map m = { sizeof(m), flags, ioas, 0, va, len, iova };
		return io(iommufd, IOMMU_IOAS_MAP, &m);
	}
	// out receives the record's length after the call, which on success is the number of bytes
	// unmapped.
	long unmap(uint64_t iova, uint64_t len, uint64_t *out = nullptr)
	{
		iommu_ioas_unmap u = { sizeof(u), ioas, iova, len };
		long r = io(iommufd, IOMMU_IOAS_UNMAP, &u);
		if (out)
			*out = u.length;
		return r;
	}
	~cdev_setup()
	{
		if (dev >= 0)
			close(dev);
		if (iommufd >= 0)
			close(iommufd);
	}
};

// Follows one device from unbound to detached. Each refusal comes before the step that would make
// it succeed or after the step that makes it impossible, so the lines cannot be reordered freely.
TEST(Iommufd, BindAttachDetachAndRefusals)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	vfio_device_info di = { sizeof(di) };
	// A cdev answers nothing about the device until it is bound.
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_GET_INFO, &di));
	vfio_device_bind_iommufd bind = { sizeof(bind), 0, -2, 0, 0 };
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	int null = open("/dev/null", O_RDWR);
	bind.iommufd = null;
	// An open descriptor of the wrong kind gives EBADFD, while the negative number above gave
	// EINVAL.
	EXPECT_EQ(-EBADFD, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(null);
	bind = { sizeof(bind), 0, s.iommufd, 0, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	EXPECT_GT(bind.out_devid, 0u);
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	// The cdev path opens a device once: a second descriptor cannot bind.
	int second = open(cdev_path(bdf).c_str(), O_RDWR);
	ASSERT_GE(second, 0);
	EXPECT_EQ(-EINVAL, io(second, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(second);
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_GET_INFO, &di));

	iommu_ioas_alloc alloc = { sizeof(alloc), 0, 0 };
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_ALLOC, &alloc));
	vfio_device_attach_iommufd_pt at = { sizeof(at), 0, UINT32_MAX, 0 };
	// An id that does not exist gives ENOENT; the id of an object of the wrong kind, here the
	// device itself, gives EINVAL.
	EXPECT_EQ(-ENOENT, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	at.pt_id = bind.out_devid;
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	at.pt_id = alloc.out_ioas_id;
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	// The device is attached through a domain object of its own id.
	EXPECT_NE(alloc.out_ioas_id, at.pt_id);
	iommu_destroy destroy = { sizeof(destroy), alloc.out_ioas_id };
	// The attached device keeps the address space in use. After the detach the same request
	// succeeds, and once more finds nothing.
	EXPECT_EQ(-EBUSY, io(s.iommufd, IOMMU_DESTROY, &destroy));
	vfio_device_detach_iommufd_pt de = { sizeof(de), 0, 0 };
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_DETACH_IOMMUFD_PT, &de));
	EXPECT_EQ(0, io(s.iommufd, IOMMU_DESTROY, &destroy));
	EXPECT_EQ(-ENOENT, io(s.iommufd, IOMMU_DESTROY, &destroy));
}

// Asks for the usable ranges before and after a device joins the address space, since its IOMMU
// narrows them.
TEST(Iommufd, IovaRangesQueryBySize)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	iommu_ioas_alloc alloc = { sizeof(alloc), 0, 0 };
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_ALLOC, &alloc));
	iommu_iova_range r[4] = {};
	iommu_ioas_iova_ranges q = { sizeof(q), alloc.out_ioas_id, 4, 0, (uint64_t)r, 0 };
	// An address space without devices spans everything.
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(1u, q.num_iovas);
	EXPECT_EQ(UINT64_MAX, r[0].last);
	s.ioas = alloc.out_ioas_id;
	vfio_device_bind_iommufd bind = { sizeof(bind), 0, s.iommufd, 0, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	vfio_device_attach_iommufd_pt at = { sizeof(at), 0, s.ioas, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	q = { sizeof(q), s.ioas, 0, 0, 0, 0 };
	// A capacity of 0 is the way to ask how many entries are needed: the call fails but stores 2
	// in num_iovas.
	EXPECT_EQ(-EMSGSIZE, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(2u, q.num_iovas);
	// num_iovas still holds the 2 from the failed call and now serves as the capacity.
	q.allowed_iovas = (uint64_t)r;
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(4096u, q.out_iova_alignment);
	EXPECT_EQ(0xfedfffffu, r[0].last);
	EXPECT_EQ(0xfef00000u, r[1].start);
	EXPECT_EQ(0xffffffffffffull, r[1].last);
	// A non-zero reserved field is refused, so that it stays free for later meanings.
	q.__reserved = 1;
	EXPECT_EQ(-EOPNOTSUPP, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	q = { sizeof(q), 999, 0, 0, 0, 0 };
	EXPECT_EQ(-ENOENT, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
}

// The native counterpart of MapErrors, with iommufd's own error codes. The mapping at 0x100000
// spans two pages and stays until the final unmap.
TEST(Iommufd, MapUnmapErrors)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	uint64_t va = (uint64_t)anon(4 * pg), n = 0;
	EXPECT_EQ(0, s.map(va, 0x100000, 2 * pg));
	EXPECT_EQ(-EEXIST, s.map(va, 0x101000, pg));
	EXPECT_EQ(-EINVAL, s.map(va, 0x200800, pg));
	EXPECT_EQ(-EINVAL, s.map(va, 0x200000, 0));
	EXPECT_EQ(-EOVERFLOW, s.map(va, 0ull - pg, 2 * pg));
	EXPECT_EQ(-EINVAL, s.map(va, 0xfee00000, pg));
	// 0x17 is the usual 7 plus bit 0x10, which no flag here defines.
	EXPECT_EQ(-EOPNOTSUPP, s.map(va, 0x200000, pg, 0x17));
	EXPECT_EQ(-EOVERFLOW, s.unmap(0ull - pg, 2 * pg));
	// One page is half of the mapping. iommufd removes whole mappings only and finds none inside
	// the range.
	EXPECT_EQ(-ENOENT, s.unmap(0x100000, pg));
	EXPECT_EQ(-ENOENT, s.unmap(0x500000, pg));
	// Without a fixed address the kernel picks one.
	iommu_ioas_map m = { sizeof(m), 6, s.ioas, 0, va + 2 * pg, 2 * pg, 0 };
	// Flags 6 lack FIXED_IOVA, so the 0 in iova is no request for address 0; the chosen address
	// comes back in m.iova.
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_MAP, &m));
	EXPECT_EQ(0u, m.iova % pg);
	// Removes both mappings, two pages each. Repeated on the empty space it still succeeds with 0
	// bytes, where a ranged unmap gives ENOENT.
	EXPECT_EQ(0, s.unmap(0, UINT64_MAX, &n));
	EXPECT_EQ(4 * pg, n);
	EXPECT_EQ(0, s.unmap(0, UINT64_MAX, &n));
	EXPECT_EQ(0u, n);
}

TEST(Iommufd, BarMemoryIsRefused)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	void *bar = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	// Native iommufd refuses BAR memory, as its compatibility layer does.
	EXPECT_EQ(-EFAULT, s.map((uint64_t)bar, 0x40000000, pg));
	munmap(bar, 1 << 20);
}

// ---- the device ----

namespace {

// Gives each test a device freshly opened, bound and attached; the member s closes it afterwards,
// before the next test opens it. A fatal failure in SetUp keeps the test body from running.
struct device_fixture : testing::Test {
	cdev_setup s;
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(s.open_all());
		ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	}
	// Without rc the query must succeed. With rc the result is handed to the caller, for tests
	// that expect a refusal.
	vfio_region_info region(uint32_t index, long *rc = nullptr)
	{
		vfio_region_info r = { sizeof(r), 0, index, 0, 0, 0 };
		long x = io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r);
		if (rc)
			*rc = x;
		else
			EXPECT_EQ(0, x) << "region " << index;
		return r;
	}
	// Configuration space is region 7, so its bytes start at 7 << 40 on the descriptor. v starts
	// at 0, which leaves the upper bytes clear on a 1- or 2-byte read.
	uint32_t config(unsigned off, unsigned size)
	{
		uint32_t v = 0;
		EXPECT_EQ((ssize_t)size, pread(s.dev, &v, size, (7ull << 40) + off));
		return v;
	}
	void config_write(unsigned off, unsigned size, uint32_t v)
	{
		EXPECT_EQ((ssize_t)size, pwrite(s.dev, &v, size, (7ull << 40) + off));
	}
	// Builds the variable-length request: a 20-byte header and one 4-byte descriptor per vector.
	// count defaults to the number of descriptors; requests without data pass it explicitly, with
	// 0 to disable the index.
	long set_irqs(uint32_t flags, uint32_t index, uint32_t start, std::vector<int32_t> fds, uint32_t count = ~0u)
	{
		std::vector<uint8_t> buf(sizeof(vfio_irq_set) + 4 * fds.size());
		auto *irq = (vfio_irq_set *)buf.data();
		*irq = { (uint32_t)buf.size(), flags, index, start, count == ~0u ? (uint32_t)fds.size() : count };
		if (!fds.empty())
			memcpy(irq->data, fds.data(), 4 * fds.size());
		return io(s.dev, VFIO_DEVICE_SET_IRQS, irq);
	}
	// Reading an eventfd returns its count and sets it back to 0, so a second call reports new
	// signals only. The eventfd must be non-blocking, or an empty one would hang the test.
	uint64_t counter(int efd)
	{
		uint64_t v = 0;
		return read(efd, &v, 8) == 8 ? v : 0;
	}
};

} // namespace

using Device = device_fixture;

// Covers what a region query reports and then which parts of the descriptor can be mapped.
TEST_F(Device, Regions)
{
	vfio_region_info r = region(0);
	EXPECT_EQ(1u << 20, r.size);
	EXPECT_EQ(0u, r.offset);
	EXPECT_EQ(VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE | VFIO_REGION_INFO_FLAG_MMAP, r.flags);
	// The upper half of the 64-bit BAR0 is no region of its own.
	r = region(1);
	EXPECT_EQ(0u, r.size);
	EXPECT_EQ(0u, r.flags);
	EXPECT_EQ(1ull << 40, r.offset);
	// BAR2 holds the MSI-X table, which may be mapped: a capability says so.
	r = region(2);
	EXPECT_EQ(64u << 10, r.size);
	EXPECT_TRUE(r.flags & VFIO_REGION_INFO_FLAG_CAPS);
	// argsz asks for 8 bytes more, a capability header without payload. The record passed in has
	// no room for it, so cap_offset stays 0.
	EXPECT_EQ(sizeof(r) + 8, r.argsz);
	EXPECT_EQ(0u, r.cap_offset);
	r = region(7);
	EXPECT_EQ(4096u, r.size);
	EXPECT_EQ(VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE, r.flags);
	EXPECT_EQ(7ull << 40, r.offset);
	long rc;
	// 8 is the VGA region, which this device lacks; 9 is past the last index. Both are refused,
	// whereas the unused BAR 1 is answered with size 0.
	region(8, &rc);
	EXPECT_EQ(-EINVAL, rc);
	region(9, &rc);
	EXPECT_EQ(-EINVAL, rc);
	vfio_region_info small = { 16, 0, 0, 0, 0, 0 };
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &small));
	// Only mappable BARs map, shared, within their size.
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, pg, PROT_READ, MAP_SHARED, s.dev, 1ull << 40));
	// In turn: a private mapping, 2 MiB of a 1 MiB BAR, and configuration space.
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, pg, PROT_READ, MAP_PRIVATE, s.dev, 0));
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, 2 << 20, PROT_READ, MAP_SHARED, s.dev, 0));
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, pg, PROT_READ, MAP_SHARED, s.dev, 7ull << 40));
}

TEST_F(Device, IrqInfo)
{
	struct row {
		uint32_t index, count, flags;
	} rows[] = {
		{ VFIO_PCI_INTX_IRQ_INDEX, 1, VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_MASKABLE | VFIO_IRQ_INFO_AUTOMASKED },
		{ VFIO_PCI_MSI_IRQ_INDEX, 1, VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE },
		{ VFIO_PCI_MSIX_IRQ_INDEX, 32, VFIO_IRQ_INFO_EVENTFD },
		{ VFIO_PCI_ERR_IRQ_INDEX, 1, VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE },
		{ VFIO_PCI_REQ_IRQ_INDEX, 1, VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE },
	};
	for (const row &r : rows) {
		vfio_irq_info info = { sizeof(info), 0, r.index, 0 };
		EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_GET_IRQ_INFO, &info));
		EXPECT_EQ(r.count, info.count) << r.index;
		EXPECT_EQ(r.flags, info.flags) << r.index;
	}
	// 5 equals VFIO_PCI_NUM_IRQS, the first index that does not exist.
	vfio_irq_info bad = { sizeof(bad), 0, 5, 0 };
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
	// Bit 2 of the command register is bus mastering. It must be seen both set and cleared again.
	config_write(4, 2, cmd | 4);
	EXPECT_EQ(4u, config(4, 2) & 4);
	config_write(4, 2, cmd & ~4);
	EXPECT_EQ(0u, config(4, 2) & 4);
	// Vendor and device IDs are read-only; BAR sizing works.
	config_write(0, 4, 0xffffffff);
	EXPECT_EQ(0x00051b36u, config(0, 4));
	uint32_t bar0 = config(0x10, 4);
	EXPECT_EQ(0x4u, bar0 & 0xf);  // 64-bit memory
	config_write(0x10, 4, 0xffffffff);
	// After writing all ones, the bits that stay 0 give the size: 0xfff00000 leaves 20 low bits,
	// hence 1 MiB. The low nibble 4 is the read-only type.
	EXPECT_EQ(0xfff00004u, config(0x10, 4));
	// Puts the address back, since the sizing write replaced it.
	config_write(0x10, 4, bar0);
	// The capability list reaches MSI and MSI-X.
	EXPECT_EQ(0x10u, config(6, 2) & 0x10);
	bool msi = false, msix = false;
	// Each capability starts with its id byte, followed by the offset of the next one; 0 ends the
	// list. The count of 16 stops a list that loops.
	for (unsigned at = config(0x34, 1), n = 0; at && n < 16; at = config(at + 1, 1), n++) {
		msi |= config(at, 1) == 0x05;
		msix |= config(at, 1) == 0x11;
		if (config(at, 1) == 0x11) {
			// The MSI-X table size field holds the number of vectors minus one: 31 for 32.
			EXPECT_EQ(31u, config(at + 2, 2) & 0x7ff);
		}
	}
	EXPECT_TRUE(msi);
	EXPECT_TRUE(msix);
	char big[8];
	// 4096 is the first offset past configuration space.
	EXPECT_EQ(-1, pread(s.dev, big, 4, (7ull << 40) + 4096));
	EXPECT_EQ(EINVAL, errno);
}

// In the flags, 0x24 attaches eventfds and 0x21 carries no data: it fires vectors, or disables the
// index when count is 0. MSI and MSI-X exclude each other, so the MSI half starts only after MSI-X
// is disabled.
TEST_F(Device, MsixEventfdsAndTrigger)
{
	std::vector<int32_t> fds;
	for (int i = 0; i < 4; i++)
		fds.push_back(eventfd(0, EFD_NONBLOCK));
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 1));  // nothing enabled
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 0, fds));
	// The kernel holds the eventfds, not the program's numbers.
	int dup_fd = dup(fds[2]);
	close(fds[2]);
	fds[2] = dup_fd;
	// The original number is closed by now, so the signal arrives only if the eventfd itself was
	// kept. The duplicate reads the same counter.
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 2, {}, 1));
	EXPECT_EQ(0u, counter(fds[0]));
	EXPECT_EQ(1u, counter(fds[2]));
	EXPECT_EQ(0u, counter(fds[2]));
	// Another index cannot be switched while MSI-X is on.
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 0));
	int efd = eventfd(0, EFD_NONBLOCK);
	EXPECT_EQ(-EINVAL, set_irqs(0x24, VFIO_PCI_MSI_IRQ_INDEX, 0, { efd }));
	// Starting at 31, two vectors would need number 32, one past the last.
	EXPECT_EQ(-EINVAL, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 31, { efd, efd }));
	EXPECT_EQ(-EINVAL, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 4, { 0 }));  // not an eventfd
	// Count 0 disables MSI-X; the trigger after it finds nothing enabled.
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 0));
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 1));
	// MSI: one vector.
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSI_IRQ_INDEX, 0, { efd }));
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 1));
	EXPECT_EQ(1u, counter(efd));
	EXPECT_EQ(-EINVAL, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 1, {}, 1));
	// 0x09 asks to mask, which MSI does not offer. 0x23 names two data types at once and is
	// malformed.
	EXPECT_EQ(-ENOTTY, set_irqs(0x09, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 1));
	EXPECT_EQ(-EINVAL, set_irqs(0x23, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 1));
	EXPECT_EQ(0, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 0));
	for (int fd : fds)
		close(fd);
	close(efd);
}

// Hands the simulator pointers it cannot read or write. It has to answer with EFAULT as a kernel
// does, not crash inside the program.
TEST_F(Device, BadAddressesGiveEfault)
{
	vfio_device_info *nowhere = (vfio_device_info *)16;
	EXPECT_EQ(-EFAULT, io(s.dev, VFIO_DEVICE_GET_INFO, nowhere));
	EXPECT_EQ(-EFAULT, io(s.iommufd, IOMMU_IOAS_MAP, nowhere));
	// The eventfd array lies beyond a readable page.
	uint8_t *two = (uint8_t *)mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, two);
	// Leaves a readable page with a hole right behind it.
	munmap(two + pg, pg);
	// The header ends exactly at the page's end, so it can be read while its data array starts in
	// the hole.
	auto *irq = (vfio_irq_set *)(two + pg - sizeof(vfio_irq_set));
	*irq = { sizeof(*irq) + 4, 0x24, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1 };
	EXPECT_EQ(-EFAULT, io(s.dev, VFIO_DEVICE_SET_IRQS, irq));
	// The record is good; the array that the ranges should be written to is not.
	iommu_ioas_iova_ranges q = { sizeof(q), s.ioas, 2, 0, (uint64_t)(two + pg), 0 };
	EXPECT_EQ(-EFAULT, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(-1, pread(s.dev, two + pg, 4, 7ull << 40));
	EXPECT_EQ(EFAULT, errno);
	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	EXPECT_EQ(-EFAULT, io(g, VFIO_GROUP_GET_DEVICE_FD, two + pg));
	// Fills the page without a terminating zero. A name starting at byte 100 runs into the hole
	// before it ends, while one starting at byte 0 reaches the length limit first.
	memset(two, 'x', pg);
	EXPECT_EQ(-EFAULT, io(g, VFIO_GROUP_GET_DEVICE_FD, two + 100));  // no end before the hole
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, two));         // a page without an end
	close(g);
	munmap(two, pg);
}

TEST_F(Device, Reset)
{
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_RESET, nullptr));
}

// ---- trap-and-emulate ----

namespace {

// The volatile casts make each call one 32-bit access. Every access to a trapped BAR can have side
// effects, so none may be merged, split or dropped.
uint32_t rd32(volatile void *p) { return *(volatile uint32_t *)p; }
void wr32(volatile void *p, uint32_t v) { *(volatile uint32_t *)p = v; }

} // namespace

// Uses plain loads and stores on the mapped BAR, which the platform traps and passes to the device
// model. The widths vary because decoding a narrow access inside a wider register is the model's
// work.
TEST_F(Device, BarAccessesReachTheModel)
{
	auto *bar = (uint8_t *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	EXPECT_EQ(0x504c4e31u, rd32(bar + 0x00));
	// Two 16-bit reads, 0x4e31 at offset 0 and 0x504c at offset 2, must join to the same value as
	// the 32-bit read.
	EXPECT_EQ(0x504c4e31u, *(volatile uint16_t *)bar | (uint32_t)*(volatile uint16_t *)(bar + 2) << 16);
	EXPECT_EQ(0x31u, *(volatile uint8_t *)bar);
	wr32(bar + 0x00, 0);  // read-only
	EXPECT_EQ(0x504c4e31u, rd32(bar + 0x00));
	wr32(bar + 0x08, 0xdeadbeef);
	EXPECT_EQ(0xdeadbeefu, rd32(bar + 0x08));
	*(volatile uint64_t *)(bar + 0x10) = 0x0123456789abcdefull;
	EXPECT_EQ(0x0123456789abcdefull, *(volatile uint64_t *)(bar + 0x10));
	// The upper half of the 64-bit register at 0x10, read on its own.
	EXPECT_EQ(0x01234567u, rd32(bar + 0x14));
	*(volatile uint8_t *)(bar + 0x08) = 0x11;
	// A one-byte write replaces the lowest byte and keeps the other three: 0xdeadbeef becomes
	// 0xdeadbe11.
	EXPECT_EQ(0xdeadbe11u, rd32(bar + 0x08));
	// Write-1-to-clear.
	wr32(bar + 0x1c, 0x0f);
	// Bits written to 0x1c show up as set at 0x18. Writing 5 there clears bits 0 and 2, so 0xf
	// becomes 0xa.
	EXPECT_EQ(0x0fu, rd32(bar + 0x18));
	wr32(bar + 0x18, 0x05);
	EXPECT_EQ(0x0au, rd32(bar + 0x18));
	// A side effect on read.
	uint32_t a = rd32(bar + 0x20), b = rd32(bar + 0x20);
	// a is read first, as declarators are evaluated in order; the second read sees a value one
	// higher.
	EXPECT_EQ(a + 1, b);
	// The same registers through the descriptor.
	uint32_t v = 0;
	EXPECT_EQ(4, pread(s.dev, &v, 4, 0x08));
	EXPECT_EQ(0xdeadbe11u, v);
	// Memory beyond the register block keeps what is written.
	*(volatile uint64_t *)(bar + 0x1000) = 42;
	EXPECT_EQ(42u, *(volatile uint64_t *)(bar + 0x1000));
	// A second mapping at another address sees the same device.
	auto *again = (uint8_t *)mmap(nullptr, pg, PROT_READ, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, again);
	EXPECT_EQ(0xdeadbe11u, rd32(again + 0x08));
	munmap(again, pg);
	// A 64-byte direct store lands whole in the portal.
	alignas(64) uint64_t line[8];
	// Eight different words, so a missing or misplaced one would show.
	for (int i = 0; i < 8; i++)
		line[i] = 0x1111111111111111ull * (i + 1);
	void *portal = bar + 0x40;
	// Emitted as bytes, so the assembler need not know the instruction. The destination must be
	// 64-byte aligned, as 0x40 is. The memory clobber makes the compiler finish storing line
	// first.
	asm volatile(".byte 0x66, 0x0f, 0x38, 0xf8, 0x02" /* movdir64b (%rdx), %rax */
		     : : "a"(portal), "d"(line) : "memory");
	// The counter at 0x80 stands at 1: the 64 bytes arrived as one store, not as eight.
	EXPECT_EQ(1u, rd32(bar + 0x80));
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(line[i], *(volatile uint64_t *)(bar + 0x40 + 8 * i));
	// A reset returns the registers to their reset values.
	uint32_t resets = rd32(bar + 0x2c);
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_RESET, nullptr));
	EXPECT_EQ(0u, rd32(bar + 0x08));
	// The counter at 0x2c is not cleared by the reset but goes up by one, so it shows that the
	// reset reached the model.
	EXPECT_EQ(resets + 1, rd32(bar + 0x2c));
	munmap(bar, 1 << 20);
}

// Writing a vector number to 0x24 makes the device raise that vector; 0x28 counts the ones that
// reached an eventfd. Vector 5 has one and vector 6 does not, so the count stays at 1.
TEST_F(Device, DoorbellRaisesMsix)
{
	auto *bar = (uint8_t *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	int efd = eventfd(0, EFD_NONBLOCK);
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 5, { efd }));
	wr32(bar + 0x24, 5);
	EXPECT_EQ(1u, counter(efd));
	EXPECT_EQ(1u, rd32(bar + 0x28));
	wr32(bar + 0x24, 6);  // no eventfd there
	EXPECT_EQ(1u, rd32(bar + 0x28));
	close(efd);
	munmap(bar, 1 << 20);
}

// Once the BAR is unmapped, its address must fault like any other. The access runs in a child
// process, because the expected outcome is death by SIGSEGV.
TEST_F(Device, UnmappedBarAccessStillFaults)
{
	auto *bar = (uint8_t *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	munmap(bar, 1 << 20);
	EXPECT_EXIT(rd32(bar), testing::KilledBySignal(SIGSEGV), "");
}

// ---- processes and threads ----

TEST(Processes, ChildrenInheritTheState)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	uint64_t va = (uint64_t)anon(pg);
	ASSERT_EQ(0, s.map(va, 0x100000, pg));
	pid_t pid = fork();
	if (pid == 0) {
		// The child holds the same descriptors and mappings.
		uint64_t n = 0;
		// The order matters: the map must fail because the inherited mapping exists, then the
		// unmap removes it in the child.
		int ok = s.map(va, 0x100000, pg) == -EEXIST && s.unmap(0x100000, pg, &n) == 0 && n == pg;
		// _exit skips the destructors and the test framework's own shutdown, which belong to the
		// parent.
		_exit(ok ? 0 : 1);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The parent's state is its own.
	EXPECT_EQ(-EEXIST, s.map(va, 0x100000, pg));
}

TEST(Processes, BulkClosedDescriptorsAreForgotten)
{
	int c = open("/dev/vfio/vfio", O_RDWR);
	ASSERT_GE(c, 0);
	// Closes the descriptor without calling close, so tracking that watches close alone would miss
	// it.
	ASSERT_EQ(0, close_range(c, c, 0));
	// The number comes back for an ordinary file, which is no container.
	int f = open("/proc/self/status", O_RDONLY);
	// The kernel hands out the lowest free number, so the file gets the container's old one.
	ASSERT_EQ(c, f);
	EXPECT_EQ(-ENOTTY, io(f, VFIO_GET_API_VERSION, nullptr));
	close(f);
}

// The child must find the group busy because of the parent's open descriptor. The reopen at the
// end works because the child's inherited copy went away when it exited.
TEST(Processes, AGroupHasOneUserAcrossProcesses)
{
	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	pid_t pid = fork();
	if (pid == 0) {
		int again = open(group_path.c_str(), O_RDWR);
		_exit(again < 0 && errno == EBUSY ? 0 : 1);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(g);
	g = open(group_path.c_str(), O_RDWR);
	EXPECT_GE(g, 0);
	close(g);
}

// ---- SR-IOV and VF tokens (PF SIM_BDF with totalvfs=1, SIM_OTHER without SR-IOV) ----

namespace {

// Two different UUIDs: tok1 is the one set first, tok2 serves as the wrong one or as the
// replacement.
const char *tok1 = "3f6d2e18-7c41-4b95-a0e2-5d8c19f47b36";
const char *tok2 = "c1a9074e-62bd-4f3a-8e57-b20d6f913ac4";

// Turns UUID text into its 16 bytes in the order written, skipping the dashes: "3f6d" gives 0x3f,
// 0x6d. Text that ends before 16 bytes returns false.
bool uuid_bytes(const char *s, uint8_t out[16])
{
	int o = 0;
	for (const char *p = s; *p && o < 16;) {
		if (*p == '-') {
			p++;
			continue;
		}
		unsigned v;
		if (sscanf(p, "%2x", &v) != 1)
			return false;
		out[o++] = v;
		p += 2;
	}
	return o == 16;
}

// Returns the number of bytes written or minus errno. Success is therefore 2 for "1\n" and 1 for
// "1".
long write_attr(const std::string &path, const char *text)
{
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long rc = n < 0 ? -errno : n;
	close(fd);
	return rc;
}

// The VF is created once for the whole suite and removed at the end. Its address is looked up
// again for each test, because one test removes and recreates it.
struct sriov : testing::Test {
	std::string vf;
	static void SetUpTestSuite() { ASSERT_EQ(2, write_attr(sysfs + "/sriov_numvfs", "1\n")); }
	static void TearDownTestSuite() { write_attr(sysfs + "/sriov_numvfs", "0"); }
	void SetUp() override { vf = link_base(sysfs + "/virtfn0"); }
	std::string group_of(const std::string &dev)
	{
		return "/dev/vfio/" + link_base("/sys/bus/pci/devices/" + dev + "/iommu_group");
	}
};

} // namespace

using Sriov = sriov;

TEST_F(Sriov, NumvfsCreatesVfsBoundToVfioPci)
{
	EXPECT_EQ("1\n", read_text(sysfs + "/sriov_totalvfs"));
	EXPECT_EQ("1\n", read_text(sysfs + "/sriov_numvfs"));
	// Slot 4 function 0 is number 0x20 on the bus and slot 0x14 is 0xa0: the VF lies 128 functions
	// after its PF.
	ASSERT_EQ("0000:00:14.0", vf);
	const std::string vsys = "/sys/bus/pci/devices/" + vf;
	EXPECT_EQ("vfio-pci", link_base(vsys + "/driver"));
	EXPECT_EQ(bdf, link_base(vsys + "/physfn"));
	EXPECT_EQ("0x0006\n", read_text(vsys + "/device"));
	EXPECT_NE("", cdev_path(vf));
	EXPECT_NE(link_base(sysfs + "/iommu_group"), link_base(vsys + "/iommu_group"));
	// Already enabled: the same count is a no-op, another one is refused.
	EXPECT_EQ(1, write_attr(sysfs + "/sriov_numvfs", "1"));
	// The device offers one VF, so 2 is out of range; text that is no number is invalid instead.
	EXPECT_EQ(-ERANGE, write_attr(sysfs + "/sriov_numvfs", "2"));
	EXPECT_EQ(-EINVAL, write_attr(sysfs + "/sriov_numvfs", "one"));
	FILE *f = fopen((sysfs + "/sriov_numvfs").c_str(), "w");
	ASSERT_NE(nullptr, f);
	fprintf(f, "1\n");
	// stdio buffers the text, so the write happens at fclose and its error would appear there.
	EXPECT_EQ(0, fclose(f));
}

// Opening the PF with a token in its name sets that token; the VF can then be opened only by
// someone who names it. A missing or wrong token gives EACCES, a malformed one EINVAL.
TEST_F(Sriov, TokensThroughTheGroupName)
{
	container_setup pf;
	ASSERT_NO_FATAL_FAILURE(pf.open_all(container_modes[1], bdf + " vf_token=" + tok1));
	int vg = open(group_of(vf).c_str(), O_RDWR);
	ASSERT_GE(vg, 0);
	// The VF's group joins the container that the PF has already configured, so its type is set
	// and setting it again is refused.
	ASSERT_EQ(0, io(vg, VFIO_GROUP_SET_CONTAINER, &pf.container));
	EXPECT_EQ(-EINVAL, io_val(pf.container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU));
	EXPECT_EQ(-EACCES, io(vg, VFIO_GROUP_GET_DEVICE_FD, vf.c_str()));
	EXPECT_EQ(-EACCES, io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok2).c_str()));
	EXPECT_EQ(-EINVAL, io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=123").c_str()));
	int vd = io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok1).c_str());
	EXPECT_GE(vd, 0);
	// With a VF in use, the PF needs the current token too.
	EXPECT_EQ(-EACCES, io(pf.group, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str()));
	EXPECT_EQ(-EACCES, io(pf.group, VFIO_GROUP_GET_DEVICE_FD, (bdf + " vf_token=" + tok2).c_str()));
	// A second descriptor for the open PF is granted with the matching token.
	int again = io(pf.group, VFIO_GROUP_GET_DEVICE_FD, (bdf + " vf_token=" + tok1).c_str());
	EXPECT_GE(again, 0);
	close(again);
	close(vd);
	// The token outlives the PF's descriptors.
	close(pf.device);
	// Keeps the destructor from closing the same number twice.
	pf.device = -1;
	vd = io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok1).c_str());
	EXPECT_GE(vd, 0);
	close(vd);
	close(vg);
}

// Replaces the token set at open through VFIO_DEVICE_FEATURE, then shows that the VF accepts the
// new one and refuses the old.
TEST_F(Sriov, TokenFeatureOverridesTheToken)
{
	container_setup pf;
	ASSERT_NO_FATAL_FAILURE(pf.open_all(container_modes[3], bdf + " vf_token=" + tok1));
	// An 8-byte header and the 16 bytes of the UUID.
	std::vector<uint8_t> buf(sizeof(vfio_device_feature) + 16);
	auto *feat = (vfio_device_feature *)buf.data();
	feat->argsz = buf.size();
	feat->flags = VFIO_DEVICE_FEATURE_SET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	ASSERT_TRUE(uuid_bytes(tok2, feat->data));
	EXPECT_EQ(0, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	feat->flags = VFIO_DEVICE_FEATURE_GET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	// The token can be set but not read back. PROBE with SET, next, only asks whether setting is
	// supported.
	EXPECT_EQ(-EINVAL, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	feat->flags = VFIO_DEVICE_FEATURE_PROBE | VFIO_DEVICE_FEATURE_SET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	EXPECT_EQ(0, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	feat->flags = VFIO_DEVICE_FEATURE_SET | 1;
	// Feature 1 is not offered, which gives ENOTTY, unlike the unsupported operation on a known
	// feature above.
	EXPECT_EQ(-ENOTTY, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	int vg = open(group_of(vf).c_str(), O_RDWR);
	ASSERT_GE(vg, 0);
	ASSERT_EQ(0, io(vg, VFIO_GROUP_SET_CONTAINER, &pf.container));
	EXPECT_EQ(-EACCES, io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok1).c_str()));
	int vd = io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok2).c_str());
	ASSERT_GE(vd, 0);
	// A VF has no token of its own to set.
	feat->flags = VFIO_DEVICE_FEATURE_SET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	EXPECT_EQ(-ENOTTY, io(vd, VFIO_DEVICE_FEATURE, feat));
	close(vd);
	close(vg);
}

// The same rules on the cdev path, where the token travels as 16 raw bytes in the bind request.
// The PF stays bound throughout, and the VF is tried without a token, with the wrong one and with
// the right one.
TEST_F(Sriov, TokensThroughBind)
{
	uint8_t t1[16], t2[16];
	ASSERT_TRUE(uuid_bytes(tok1, t1));
	ASSERT_TRUE(uuid_bytes(tok2, t2));
	int iommufd = open("/dev/iommu", O_RDWR);
	int pf = open(cdev_path(bdf).c_str(), O_RDWR);
	ASSERT_GE(pf, 0);
	vfio_device_bind_iommufd bind = { sizeof(bind), VFIO_DEVICE_BIND_FLAG_TOKEN, iommufd, 0, (uint64_t)t1 };
	ASSERT_EQ(0, io(pf, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	struct row {
		bool token;
		const uint8_t *uuid;
		long expect;
	} rows[] = { { false, nullptr, -EACCES }, { true, t2, -EACCES }, { true, t1, 0 } };
	for (const row &r : rows) {
		// A fresh descriptor per attempt, closed again at the end of the round.
		int vfd = open(cdev_path(vf).c_str(), O_RDWR);
		ASSERT_GE(vfd, 0);
		vfio_device_bind_iommufd b = { sizeof(b), r.token ? VFIO_DEVICE_BIND_FLAG_TOKEN : 0u, iommufd, 0,
					       (uint64_t)r.uuid };
		EXPECT_EQ(r.expect, io(vfd, VFIO_DEVICE_BIND_IOMMUFD, &b)) << r.token;
		close(vfd);
	}
	close(pf);
	// A device that is neither PF nor VF takes no token.
	std::string other = env_or("SIM_OTHER", "0000:00:05.0");
	int od = open(cdev_path(other).c_str(), O_RDWR);
	ASSERT_GE(od, 0);
	// The record still carries the token flag and t1; an ordinary device refuses it as invalid.
	EXPECT_EQ(-EINVAL, io(od, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(od);
	close(iommufd);
}

TEST_F(Sriov, ZeroRemovesTheVfs)
{
	ASSERT_EQ(1, write_attr(sysfs + "/sriov_numvfs", "0"));
	EXPECT_EQ("0\n", read_text(sysfs + "/sriov_numvfs"));
	struct stat st;
	// lstat looks at the link itself, so a leftover link to a vanished device would still be
	// noticed.
	EXPECT_NE(0, lstat((sysfs + "/virtfn0").c_str(), &st));
	EXPECT_NE(0, stat(("/sys/bus/pci/devices/" + vf).c_str(), &st));
	// Creates the VF again for tests that run after this one.
	ASSERT_EQ(2, write_attr(sysfs + "/sriov_numvfs", "1\n"));
}

// ---- threads (devices SIM_DEVICES, space separated) ----

namespace {

// One thread's orders and its result. ok is written by the thread and read after the join, so it
// needs no lock.
struct thread_arg {
	std::string dev;
	int container;   // -1: cdev path
	int iommufd;
	uint32_t ioas;
	bool ok;
	pthread_barrier_t *barrier;
};

// Opens one device while the other threads open theirs. Failures are collected in ok rather than
// returned early: a thread that skipped the second barrier would leave the others waiting forever.
void *open_device(void *p)
{
	auto *a = (thread_arg *)p;
	// Lines the threads up so that the opens really collide.
	pthread_barrier_wait(a->barrier);
	int fd = -1, g = -1;
	if (a->container >= 0) {
		g = open(("/dev/vfio/" + link_base("/sys/bus/pci/devices/" + a->dev + "/iommu_group")).c_str(), O_RDWR);
		a->ok = g >= 0 && io(g, VFIO_GROUP_SET_CONTAINER, &a->container) == 0;
		// Whoever comes first sets the type; the others' requests fail.
		ioctl(a->container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU);
		fd = a->ok ? io(g, VFIO_GROUP_GET_DEVICE_FD, a->dev.c_str()) : -1;
	} else {
		fd = open(cdev_path(a->dev).c_str(), O_RDWR);
		vfio_device_bind_iommufd bind = { sizeof(bind), 0, a->iommufd, 0, 0 };
		vfio_device_attach_iommufd_pt at = { sizeof(at), 0, a->ioas, 0 };
		a->ok = fd >= 0 && io(fd, VFIO_DEVICE_BIND_IOMMUFD, &bind) == 0 &&
			io(fd, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at) == 0;
	}
	vfio_device_info info = { sizeof(info) };
	a->ok = a->ok && fd >= 0 && io(fd, VFIO_DEVICE_GET_INFO, &info) == 0;
	// Holds every device open until all threads have finished, so the devices are in use at the
	// same time before the first one closes.
	pthread_barrier_wait(a->barrier);
	if (fd >= 0)
		close(fd);
	if (g >= 0)
		close(g);
	return nullptr;
}

// Splits SIM_DEVICES at single spaces: "A B" gives A and B. Unset, it gives an empty list, which
// open_in_parallel refuses.
std::vector<std::string> devices_from_env()
{
	std::vector<std::string> out;
	std::string all = env_or("SIM_DEVICES", "");
	for (size_t pos = 0; pos < all.size();) {
		size_t sp = all.find(' ', pos);
		out.push_back(all.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
		pos = sp == std::string::npos ? all.size() : sp + 1;
	}
	return out;
}

// Shares one container, or one iommufd and IOAS, among a thread per device. The check for an empty
// list must come before the barrier, which cannot be created for zero threads.
void open_in_parallel(bool container)
{
	std::vector<std::string> devs = devices_from_env();
	ASSERT_FALSE(devs.empty());
	int c = open(container ? "/dev/vfio/vfio" : "/dev/iommu", O_RDWR);
	ASSERT_GE(c, 0);
	uint32_t ioas = 0;
	if (!container) {
		iommu_ioas_alloc alloc = { sizeof(alloc), 0, 0 };
		ASSERT_EQ(0, io(c, IOMMU_IOAS_ALLOC, &alloc));
		ioas = alloc.out_ioas_id;
	}
	pthread_barrier_t barrier;
	pthread_barrier_init(&barrier, nullptr, devs.size());
	// Sized once and not changed afterwards, because the threads hold pointers to the elements.
	std::vector<thread_arg> args(devs.size());
	std::vector<pthread_t> threads(devs.size());
	for (size_t i = 0; i < devs.size(); i++) {
		args[i] = { devs[i], container ? c : -1, c, ioas, false, &barrier };
		pthread_create(&threads[i], nullptr, open_device, &args[i]);
	}
	for (size_t i = 0; i < devs.size(); i++) {
		pthread_join(threads[i], nullptr);
		EXPECT_TRUE(args[i].ok) << devs[i];
	}
	pthread_barrier_destroy(&barrier);
	close(c);
}

} // namespace

TEST(Threads, ParallelOpensThroughGroups) { open_in_parallel(true); }
TEST(Threads, ParallelOpensThroughCdevs) { open_in_parallel(false); }

// ---- fault knobs: each runs under the option its name gives ----

TEST(Knob, ViableOff)
{
	int c = open("/dev/vfio/vfio", O_RDWR);
	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	vfio_group_status st = { sizeof(st) };
	EXPECT_EQ(0, io(g, VFIO_GROUP_GET_STATUS, &st));
	// The status query still works and shows the missing VIABLE flag; attaching is what fails,
	// through the group and through the cdev alike.
	EXPECT_EQ(0u, st.flags);
	EXPECT_EQ(-EBUSY, io(g, VFIO_GROUP_SET_CONTAINER, &c));
	close(g);
	close(c);
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	vfio_device_bind_iommufd bind = { sizeof(bind), 0, s.iommufd, 0, 0 };
	EXPECT_EQ(-EBUSY, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
}

TEST(Knob, CapCycle)
{
	for (const vfio_mode &m : container_modes) {
		// Declared inside the loop so that the group is released before the next mode opens it.
		container_setup s;
		ASSERT_NO_FATAL_FAILURE(s.open_all(m));
		vfio_iommu_type1_info probe = { sizeof(probe) };
		ASSERT_EQ(0, io(s.container, VFIO_IOMMU_GET_INFO, &probe));
		std::vector<uint8_t> buf(probe.argsz);
		auto *info = (vfio_iommu_type1_info *)buf.data();
		info->argsz = probe.argsz;
		ASSERT_EQ(0, io(s.container, VFIO_IOMMU_GET_INFO, info));
		ASSERT_EQ(sizeof(*info), info->cap_offset) << m.name;
		auto *h = (vfio_info_cap_header *)(buf.data() + info->cap_offset);
		// The first capability names itself as the next one, which traps a reader that follows the
		// chain without a limit.
		EXPECT_EQ(info->cap_offset, h->next) << m.name;
	}
}

TEST(Knob, ReportRangesOverlap)
{
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(container_modes[1]));
	auto ranges = info_ranges(s.container);
	ASSERT_EQ(2u, ranges.size());
	// Ends are inclusive, so an end at or past the next start is an overlap.
	EXPECT_GE(ranges[0].end, ranges[1].start);
	// Mapping still follows the real layout.
	EXPECT_EQ(-EINVAL, map_dma(s.container, (uint64_t)anon(pg), 0xfee00000, pg));
}

TEST(Knob, ReportRangesTouch)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	iommu_iova_range r[4];
	iommu_ioas_iova_ranges q = { sizeof(q), s.ioas, 4, 0, (uint64_t)r, 0 };
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	ASSERT_EQ(2u, q.num_iovas);
	// With inclusive ends, both ranges claim this one address.
	EXPECT_EQ(r[0].last, r[1].start);
}

TEST(Knob, ConfigMmap)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	vfio_region_info r = { sizeof(r), 0, 7, 0, 0, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	// The flag is normally absent for configuration space, as the Regions test checks.
	EXPECT_TRUE(r.flags & VFIO_REGION_INFO_FLAG_MMAP);
}

TEST(Knob, NoVfioDev)
{
	struct stat st;
	EXPECT_NE(0, stat((sysfs + "/vfio-dev").c_str(), &st));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(-1, open("/dev/vfio/devices/vfio0", O_RDWR));
	EXPECT_EQ(ENOENT, errno);
	// The group path still works.
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(container_modes[0]));
}

TEST(Knob, ResetEagain)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	// The configuration asks for three refusals. They are counted per attempt, so the fourth reset
	// succeeds.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(-EAGAIN, io(s.dev, VFIO_DEVICE_RESET, nullptr));
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_RESET, nullptr));
}

TEST(Knob, SmallBarsNoMsiNoReset)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	vfio_region_info r = { sizeof(r), 0, 0, 0, 0, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	// BAR 0 is a single page, BAR 2 is absent and so has size 0, and BAR 4 is a 256-byte port
	// range.
	EXPECT_EQ(pg, r.size);
	r = { sizeof(r), 0, 2, 0, 0, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	EXPECT_EQ(0u, r.size);
	r = { sizeof(r), 0, 4, 0, 0, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	EXPECT_EQ(256u, r.size);
	EXPECT_FALSE(r.flags & VFIO_REGION_INFO_FLAG_MMAP);  // I/O ports
	vfio_irq_info irq = { sizeof(irq), 0, VFIO_PCI_MSI_IRQ_INDEX, 0 };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_IRQ_INFO, &irq));
	// A missing interrupt type is answered with count 0, not with an error.
	EXPECT_EQ(0u, irq.count);
	vfio_device_info di = { sizeof(di) };
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_INFO, &di));
	// The RESET flag is gone, and the request itself is refused to match.
	EXPECT_EQ(VFIO_DEVICE_FLAGS_PCI, di.flags);
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_RESET, nullptr));
}

// ---- the Intel IOMMU debug view ----

namespace {

// Looks up the translation line for one IOVA in the debug view. Lines begin with the page frame
// number, so 0x100000 is searched as "0x0000000000100 " with 13 digits; the trailing space makes
// the whole number match. An unmapped address returns an empty string.
std::string dump_line(uint64_t iova)
{
	FILE *f = fopen(("/sys/kernel/debug/iommu/intel/" + bdf + "/domain_translation_struct").c_str(), "r");
	EXPECT_NE(nullptr, f);
	if (!f)
		return "";
	char pfn[32];
	snprintf(pfn, sizeof(pfn), "0x%013llx ", (unsigned long long)(iova >> 12));
	char line[512];
	std::string found;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, pfn, strlen(pfn)))
			found = line;
	fclose(f);
	return found;
}

// Counts the fields of a line, treating runs of blanks, tabs and bars as one separator: "a |\tb"
// has 2. The number of fields shows how deep the page table walk went.
unsigned tokens(const std::string &line)
{
	unsigned n = 0;
	bool in = false;
	for (char ch : line) {
		bool sep = ch == ' ' || ch == '\t' || ch == '|' || ch == '\n';
		n += !sep && !in;
		in = !sep;
	}
	return n;
}

} // namespace

// A 4 KiB page and a 2 MiB page are mapped in turn. The larger one ends its walk a level earlier,
// so its line has one field less.
TEST(Debugfs, LeavesFollowTheBackingPages)
{
	EXPECT_EQ(0, access("/sys/kernel/debug/iommu/intel", F_OK));
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	uint64_t va = (uint64_t)anon(pg);
	ASSERT_EQ(0, s.map(va, 0x100000, pg));
	std::string line = dump_line(0x100000);
	EXPECT_EQ(0u, line.find("0x0000000000100 |\t0x0000000000000000\t0x")) << line;
	EXPECT_EQ(6u, tokens(line)) << line;  // a 4 KiB PTE
	ASSERT_EQ(0, s.unmap(0x100000, pg));
	EXPECT_EQ("", dump_line(0x100000));
	void *huge = mmap(nullptr, 2 << 20, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (21 << MAP_HUGE_SHIFT), -1, 0);
	// Huge pages must have been reserved on the machine; without them the rest is skipped, not
	// failed.
	if (huge == MAP_FAILED)
		GTEST_SKIP() << "no 2 MiB huge pages";
	memset(huge, 0, 2 << 20);
	ASSERT_EQ(0, s.map((uint64_t)huge, 0x200000, 2 << 20));
	line = dump_line(0x200000);
	EXPECT_EQ(5u, tokens(line)) << line;  // a 2 MiB PDE leaf
	// This address is inside the 2 MiB mapping but has no line of its own, as one leaf covers it
	// all.
	EXPECT_EQ("", dump_line(0x201000));
	munmap(huge, 2 << 20);
}

// ---- the program's own fault handlers ----

#include <setjmp.h>

namespace {

// Shared between the test and its signal handler, which has no other way to pass anything back.
sigjmp_buf fault_jump;
void *fault_addr;

// Records the address and jumps out. Returning would run the faulting instruction again, and it
// would fault forever.
void on_fault(int, siginfo_t *si, void *)
{
	fault_addr = si->si_addr;
	siglongjmp(fault_jump, 1);
}

} // namespace

// The platform needs SIGSEGV to trap BAR accesses, and the program may install a handler for the
// same signal. Both must work at once: real faults go to the program's handler, BAR accesses to
// the model.
TEST_F(Device, ProgramFaultHandlersStillSeeTheirFaults)
{
	auto *bar = (uint8_t *)mmap(nullptr, pg, PROT_READ | PROT_WRITE, MAP_SHARED, s.dev, 0);
	ASSERT_NE(MAP_FAILED, bar);
	struct sigaction sa = {}, old = {};
	sa.sa_sigaction = on_fault;
	// Selects the three-argument handler, which receives the fault address.
	sa.sa_flags = SA_SIGINFO;
	ASSERT_EQ(0, sigaction(SIGSEGV, &sa, &old));
	// volatile hides the constant from the compiler, which could otherwise drop or rewrite the bad
	// access.
	volatile uintptr_t where = 16;
	// The 1 saves the signal mask. SIGSEGV is blocked while its handler runs, and without the
	// restore it would stay blocked after the jump, which would break the BAR access below.
	if (sigsetjmp(fault_jump, 1) == 0) {
		(void)*(volatile int *)where;
		ADD_FAILURE() << "no fault";
	}
	EXPECT_EQ((void *)16, fault_addr);
	// The device is still reachable while the program's handler is in place.
	EXPECT_EQ(0x504c4e31u, rd32(bar));
	struct sigaction now = {};
	ASSERT_EQ(0, sigaction(SIGSEGV, &old, &now));
	// Querying the handler must return the one the program installed, not one of the simulator's.
	EXPECT_EQ((void *)on_fault, (void *)now.sa_sigaction);
	munmap(bar, pg);
}
