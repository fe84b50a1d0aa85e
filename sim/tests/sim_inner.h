// What the tests that run inside vfio-sim share: the device under test
// (SIM_BDF, default 0000:00:04.0, in IOMMU group SIM_GROUP, default 10),
// raw-ioctl helpers that give minus errno, and the setups of a container,
// a cdev and a device with its IOMMU attached.
#pragma once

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

namespace inner {

inline std::string env_or(const char *name, const char *dflt)
{
	// A variable that is set but empty still wins over the default: only an unset one falls back
	// to dflt.
	const char *v = getenv(name);
	return v ? v : dflt;
}

inline const std::string bdf = env_or("SIM_BDF", "0000:00:04.0");
inline const std::string group_path = "/dev/vfio/" + env_or("SIM_GROUP", "10");
inline const std::string sysfs = "/sys/bus/pci/devices/" + bdf;

constexpr uint64_t pg = 4096;

// Makes a single read of at most 256 bytes and keeps any trailing newline. A failed open yields
// the error text in angle brackets, so a comparison in a test prints the reason; a failed read
// yields an empty string.
inline std::string read_text(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return std::string("<").append(strerror(errno)).append(">");
	char buf[256];
	ssize_t n = read(fd, buf, sizeof(buf));
	close(fd);
	return std::string(buf, n > 0 ? n : 0);
}

inline std::string link_base(const std::string &path)
{
	char buf[256];
	// readlink adds no terminator, so one byte is held back for the zero stored at buf[n].
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
	if (n < 0)
		return "";
	buf[n] = 0;
	const char *slash = strrchr(buf, '/');
	return slash ? slash + 1 : buf;
}

// ioctl's result, or minus errno.
inline long io(int fd, unsigned long req, const void *arg)
{
	long r = ioctl(fd, req, arg);
	return r < 0 ? -errno : r;
}

// Passes the argument itself, where io passes a pointer to it: VFIO_CHECK_EXTENSION and
// VFIO_SET_IOMMU take a plain number.
inline long io_val(int fd, unsigned long req, unsigned long v)
{
	long r = ioctl(fd, req, v);
	return r < 0 ? -errno : r;
}

inline std::string cdev_path(const std::string &dev)
{
	std::string dir = "/sys/bus/pci/devices/" + dev + "/vfio-dev";
	std::string name;
	if (DIR *d = opendir(dir.c_str())) {
		// The prefix test skips "." and "..". An entry vfio0 gives /dev/vfio/devices/vfio0;
		// without a match the result is empty, and opening that fails.
		while (dirent *e = readdir(d))
			if (!strncmp(e->d_name, "vfio", 4))
				name = e->d_name;
		closedir(d);
	}
	return name.empty() ? "" : "/dev/vfio/devices/" + name;
}

struct vfio_mode {
	const char *name;
	const char *container;
	unsigned long type;
	bool compat;
};

// The names become gtest parameter names, so they must be unique and hold only letters, digits and
// underscores.
constexpr vfio_mode container_modes[] = {
	{"vfio_type1_iommu", "/dev/vfio/vfio", VFIO_TYPE1_IOMMU, false},
	{"vfio_type1v2_iommu", "/dev/vfio/vfio", VFIO_TYPE1v2_IOMMU, false},
	{"iommufd_compat_type1", "/dev/iommu", VFIO_TYPE1_IOMMU, true},
	{"iommufd_compat_type1v2", "/dev/iommu", VFIO_TYPE1v2_IOMMU, true},
};

// A container with the device's group attached and the type set.
struct container_setup {
	int container = -1, group = -1, device = -1;
	// The order is fixed: the group joins the container before the IOMMU type is set, and a legacy
	// container gives out the device only after that. A failed ASSERT leaves just this function,
	// so callers wrap it in ASSERT_NO_FATAL_FAILURE.
	void open_all(const vfio_mode &m, const std::string &name = "")
	{
		container = open(m.container, O_RDWR);
		ASSERT_GE(container, 0) << m.container;
		group = open(group_path.c_str(), O_RDWR);
		ASSERT_GE(group, 0) << strerror(errno);
		ASSERT_EQ(0, io(group, VFIO_GROUP_SET_CONTAINER, &container));
		ASSERT_EQ(1, io_val(container, VFIO_CHECK_EXTENSION, m.type));
		ASSERT_EQ(0, io_val(container, VFIO_SET_IOMMU, m.type));
		device = io(group, VFIO_GROUP_GET_DEVICE_FD, (name.empty() ? bdf : name).c_str());
		ASSERT_GE(device, 0);
	}
	~container_setup()
	{
		// Descriptors still at -1 are skipped, so a setup that stopped halfway is also released.
		for (int fd : {device, group, container})
			if (fd >= 0)
				close(fd);
	}
};

// The default flags 3 are read (1) plus write (2).
inline long map_dma(int c, uint64_t vaddr, uint64_t iova, uint64_t size, uint32_t flags = 3)
{
	vfio_iommu_type1_dma_map m = {sizeof(m), flags, vaddr, iova, size};
	return io(c, VFIO_IOMMU_MAP_DMA, &m);
}

inline long unmap_dma(int c, uint64_t iova, uint64_t size, uint64_t *unmapped = nullptr,
		      uint32_t flags = 0)
{
	vfio_iommu_type1_dma_unmap u = {sizeof(u), flags, iova, size};
	long r = io(c, VFIO_IOMMU_UNMAP_DMA, &u);
	// The kernel writes the number of bytes unmapped back into size; when it refuses the request,
	// the requested size may still stand there, so check the result first.
	if (unmapped)
		*unmapped = u.size;
	return r;
}

// Asks twice: the first call has room for the fixed part only and learns the full argsz, the
// second fetches the capabilities into a buffer of that size.
inline std::vector<vfio_iova_range> info_ranges(int c, std::vector<uint16_t> *chain = nullptr)
{
	vfio_iommu_type1_info probe = {sizeof(probe)};
	EXPECT_EQ(0, io(c, VFIO_IOMMU_GET_INFO, &probe));
	EXPECT_TRUE(probe.flags & VFIO_IOMMU_INFO_CAPS);
	EXPECT_GT(probe.argsz, sizeof(probe));
	EXPECT_EQ(0u, probe.cap_offset);
	std::vector<uint8_t> buf(probe.argsz);
	auto *info = (vfio_iommu_type1_info *)buf.data();
	info->argsz = probe.argsz;
	EXPECT_EQ(0, io(c, VFIO_IOMMU_GET_INFO, info));
	EXPECT_EQ(sizeof(*info), info->cap_offset);
	// Passes if no page size other than 4 KiB, 2 MiB and 1 GiB is reported: 0x1000 alone passes,
	// 0x2000 would add a bit and fail.
	EXPECT_EQ(0x40201000u, info->iova_pgsizes | 0x40201000u);
	std::vector<vfio_iova_range> out;
	// Offsets count from the start of the info structure and 0 ends the chain. The depth limit
	// stops a chain that loops.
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

inline void *anon(size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_NE(MAP_FAILED, p);
	return p;
}

// Call open_all, then bind_attach, then map or unmap, which use the ioas id that bind_attach
// stores.
struct cdev_setup {
	int dev = -1, iommufd = -1;
	uint32_t ioas = 0;
	void open_all()
	{
		dev = open(cdev_path(bdf).c_str(), O_RDWR);
		ASSERT_GE(dev, 0);
		iommufd = open("/dev/iommu", O_RDWR);
		ASSERT_GE(iommufd, 0);
	}
	void bind_attach()
	{
		// The device must be bound to the iommufd before it can be attached to an address space
		// allocated there.
		vfio_device_bind_iommufd bind = {sizeof(bind), 0, iommufd, 0, 0};
		ASSERT_EQ(0, io(dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
		iommu_ioas_alloc alloc = {sizeof(alloc), 0, 0};
		ASSERT_EQ(0, io(iommufd, IOMMU_IOAS_ALLOC, &alloc));
		ioas = alloc.out_ioas_id;
		vfio_device_attach_iommufd_pt at = {sizeof(at), 0, ioas, 0};
		ASSERT_EQ(0, io(dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	}
	long map(uint64_t va, uint64_t iova, uint64_t len, uint32_t flags = 7)
	{
		// Flags 7 are fixed IOVA (1), writeable (2) and readable (4); without the first the kernel
		// would pick the IOVA itself. Length comes before iova here, unlike in map_dma.
		iommu_ioas_map m = {sizeof(m), flags, ioas, 0, va, len, iova};
		return io(iommufd, IOMMU_IOAS_MAP, &m);
	}
	long unmap(uint64_t iova, uint64_t len, uint64_t *out = nullptr)
	{
		iommu_ioas_unmap u = {sizeof(u), ioas, iova, len};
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

struct device_fixture : testing::Test {
	cdev_setup s;
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(s.open_all());
		ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	}
	vfio_region_info region(uint32_t index, long *rc = nullptr)
	{
		vfio_region_info r = {sizeof(r), 0, index, 0, 0, 0};
		long x = io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r);
		// With rc the caller judges the result, so refusals can be tested; without it a failure is
		// reported here.
		if (rc)
			*rc = x;
		else
			EXPECT_EQ(0, x) << "region " << index;
		return r;
	}
	uint32_t config(unsigned off, unsigned size)
	{
		uint32_t v = 0;
		// vfio-pci takes the region index from bit 40 of the offset upwards, and 7 is config
		// space: off 4 becomes 0x70000000004. Size may be at most 4; a shorter read leaves the
		// upper bytes of v zero.
		EXPECT_EQ((ssize_t)size, pread(s.dev, &v, size, (7ull << 40) + off));
		return v;
	}
	void config_write(unsigned off, unsigned size, uint32_t v)
	{
		EXPECT_EQ((ssize_t)size, pwrite(s.dev, &v, size, (7ull << 40) + off));
	}
	long set_irqs(uint32_t flags, uint32_t index, uint32_t start, std::vector<int32_t> fds,
		      uint32_t count = ~0u)
	{
		// The header is followed by four bytes per descriptor. An explicit count overrides
		// fds.size(), so a request can carry a count without any descriptors.
		std::vector<uint8_t> buf(sizeof(vfio_irq_set) + 4 * fds.size());
		auto *irq = (vfio_irq_set *)buf.data();
		*irq = {(uint32_t)buf.size(), flags, index, start,
			count == ~0u ? (uint32_t)fds.size() : count};
		if (!fds.empty())
			memcpy(irq->data, fds.data(), 4 * fds.size());
		return io(s.dev, VFIO_DEVICE_SET_IRQS, irq);
	}
	uint64_t counter(int efd)
	{
		uint64_t v = 0;
		// Reading an ordinary eventfd returns its count and resets it to zero. With nothing
		// pending, a nonblocking one gives 0 here, while a blocking one would wait.
		return read(efd, &v, 8) == 8 ? v : 0;
	}
};

using Device = device_fixture;

// A plain load, as a driver's register read is: a compiler may otherwise
// fold a volatile load into the instruction that uses it (clang turns a
// comparison with one into a cmp from memory), which the trap decoder does
// not emulate.
inline uint32_t rd32(volatile void *p)
{
	uint32_t v;
	asm volatile("movl %1, %0" : "=r"(v) : "m"(*(volatile uint32_t *)p) : "memory");
	return v;
}
inline uint64_t rd64(volatile void *p)
{
	uint64_t v;
	// One movq keeps the load a single 8-byte access, and the memory clobber stops the compiler
	// from moving other memory accesses across it.
	asm volatile("movq %1, %0" : "=r"(v) : "m"(*(volatile uint64_t *)p) : "memory");
	return v;
}
inline void wr32(volatile void *p, uint32_t v)
{
	*(volatile uint32_t *)p = v;
}

} // namespace inner

using namespace inner;
