// Inside vfio-sim: VFIO containers, legacy and through iommufd.
#include "sim_inner.h"

class Container : public testing::TestWithParam<vfio_mode> {};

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
	vfio_iommu_type1_info info = {sizeof(info)};
	EXPECT_EQ(m.compat ? -ENODEV : -EINVAL, io(c, VFIO_IOMMU_GET_INFO, &info));

	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	EXPECT_EQ(-1, open(group_path.c_str(), O_RDWR));
	EXPECT_EQ(EBUSY, errno);
	vfio_group_status st = {sizeof(st)};
	EXPECT_EQ(0, io(g, VFIO_GROUP_GET_STATUS, &st));
	EXPECT_EQ(VFIO_GROUP_FLAGS_VIABLE, st.flags);
	int bad = -1;
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_SET_CONTAINER, &bad));
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str()));
	ASSERT_EQ(0, io(g, VFIO_GROUP_SET_CONTAINER, &c));
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_SET_CONTAINER, &c));
	EXPECT_EQ(0, io(g, VFIO_GROUP_GET_STATUS, &st));
	EXPECT_EQ(VFIO_GROUP_FLAGS_VIABLE | VFIO_GROUP_FLAGS_CONTAINER_SET, st.flags);
	if (!m.compat) {
		// The legacy container hands out devices only once its IOMMU is set.
		EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str()));
	}
	EXPECT_EQ(m.compat ? -EINVAL : -ENODEV, io_val(c, VFIO_SET_IOMMU, 42));
	EXPECT_EQ(0, io_val(c, VFIO_SET_IOMMU, m.type));
	// A configured legacy container refuses a second type; iommufd's
	// compatibility layer accepts it again.
	EXPECT_EQ(m.compat ? 0 : -EINVAL, io_val(c, VFIO_SET_IOMMU, m.type));
	EXPECT_EQ(-ENODEV, io(g, VFIO_GROUP_GET_DEVICE_FD, "0000:00:04.1"));
	EXPECT_EQ(-ENODEV, io(g, VFIO_GROUP_GET_DEVICE_FD, (bdf + "x").c_str()));
	EXPECT_EQ(-EINVAL, io(g, VFIO_GROUP_GET_DEVICE_FD, (bdf + " bogus=1").c_str()));
	int d = io(g, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str());
	ASSERT_GE(d, 0);
	EXPECT_EQ(FD_CLOEXEC, fcntl(d, F_GETFD) & FD_CLOEXEC);
	vfio_device_info di = {sizeof(di)};
	EXPECT_EQ(0, io(d, VFIO_DEVICE_GET_INFO, &di));
	EXPECT_EQ(VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET, di.flags);
	EXPECT_EQ(9u, di.num_regions);
	EXPECT_EQ(5u, di.num_irqs);
	// A group-opened device is no cdev: it cannot bind.
	vfio_device_bind_iommufd bind = {sizeof(bind), 0, c, 0, 0};
	EXPECT_EQ(-EINVAL, io(d, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	// Attaching and detaching are requests of the cdev path only: on a
	// device of a group, vfio-pci knows no such request.
	vfio_device_attach_iommufd_pt at = {sizeof(at), 0, 1, 0};
	EXPECT_EQ(-ENOTTY, io(d, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	vfio_device_detach_iommufd_pt de = {sizeof(de), 0, 0};
	EXPECT_EQ(-ENOTTY, io(d, VFIO_DEVICE_DETACH_IOMMUFD_PT, &de));
	close(d);
	close(g);
	close(c);
}

// A caller with room for the fixed part only learns that capabilities
// follow and how much room they need, whatever argsz it gave.
TEST_P(Container, InfoTellsAShortBufferWhatItNeeds)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
	for (uint32_t argsz : {16u, 20u}) {
		vfio_iommu_type1_info info = {argsz};
		info.cap_offset = 0xdead;
		ASSERT_EQ(0, io(s.container, VFIO_IOMMU_GET_INFO, &info)) << argsz;
		EXPECT_EQ(VFIO_IOMMU_INFO_PGSIZES | VFIO_IOMMU_INFO_CAPS, info.flags) << argsz;
		EXPECT_GT(info.argsz, sizeof(info)) << argsz;
		// Only argsz bytes are the kernel's to write.
		EXPECT_EQ(argsz < 20 ? 0xdeadu : 0u, info.cap_offset) << argsz;
	}
}

// How many more mappings the container takes: type1's dma_entry_limit
// (65535 by default), while iommufd counts none.
TEST_P(Container, DmaAvailCapability)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
	std::vector<uint8_t> buf(4096);
	auto *info = (vfio_iommu_type1_info *)buf.data();
	info->argsz = buf.size();
	ASSERT_EQ(0, io(s.container, VFIO_IOMMU_GET_INFO, info));
	const vfio_iommu_type1_info_dma_avail *avail = nullptr;
	for (uint32_t off = info->cap_offset, depth = 0; off && depth < 16; depth++) {
		auto *h = (vfio_info_cap_header *)(buf.data() + off);
		if (h->id == VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL)
			avail = (const vfio_iommu_type1_info_dma_avail *)h;
		off = h->next;
	}
	ASSERT_NE(nullptr, avail);
	EXPECT_EQ(m.compat ? UINT32_MAX : 65535u, avail->avail);
	void *p = anon(pg);
	ASSERT_EQ(0, map_dma(s.container, (uint64_t)p, 0x100000, pg));
	ASSERT_EQ(0, io(s.container, VFIO_IOMMU_GET_INFO, info));
	EXPECT_EQ(m.compat ? UINT32_MAX : 65534u, avail->avail);
	munmap(p, pg);
}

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
	vfio_iommu_type1_info tiny = {8};
	EXPECT_EQ(-EINVAL, io(s.container, VFIO_IOMMU_GET_INFO, &tiny));
}

TEST_P(Container, MapErrors)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
	uint8_t *buf = (uint8_t *)anon(4 * pg);
	uint64_t va = (uint64_t)buf;
	EXPECT_EQ(0, map_dma(s.container, va, 0x100000, 2 * pg));
	EXPECT_EQ(-EEXIST, map_dma(s.container, va, 0x100000, pg));
	EXPECT_EQ(-EEXIST, map_dma(s.container, va, 0x101000, 2 * pg));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0x200800, pg));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va + 1, 0x200000, pg));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0x200000, 0));
	// A new vaddr is for a mapping whose vaddr was given up: type1 finds
	// none to update at an unmapped IOVA, and a live mapping's vaddr
	// cannot be replaced; iommufd's compat knows no such flag.
	EXPECT_EQ(m.compat ? -EINVAL : -ENOENT,
		  map_dma(s.container, va, 0x200000, pg, VFIO_DMA_MAP_FLAG_VADDR));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0x100000, 2 * pg, VFIO_DMA_MAP_FLAG_VADDR));
	// Neither read nor write: type1 refuses, iommufd's compat maps it.
	if (m.compat) {
		EXPECT_EQ(0, map_dma(s.container, va, 0x200000, pg, 0));
		EXPECT_EQ(0, unmap_dma(s.container, 0x200000, pg));
	} else {
		EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0x200000, pg, 0));
	}
	EXPECT_EQ(-EOVERFLOW, map_dma(s.container, va, 0ull - pg, 2 * pg));
	// The interrupt window and addresses beyond 48 bits are not usable.
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 0xfee00000, pg));
	EXPECT_EQ(-EINVAL, map_dma(s.container, va, 1ull << 48, pg));
	// Memory that is not mapped cannot be pinned.
	munmap(buf + 2 * pg, 2 * pg);
	EXPECT_EQ(-EFAULT, map_dma(s.container, va + 2 * pg, 0x300000, pg));
	// A misaligned unmap: type1 refuses it, iommufd's type1 cannot cut
	// there, and its v2 finds no whole mapping inside. The record keeps
	// the requested size: no count comes back.
	long misaligned = m.compat && m.type == VFIO_TYPE1v2_IOMMU ? -ENOENT : -EINVAL;
	uint64_t n = 0;
	EXPECT_EQ(misaligned, unmap_dma(s.container, 0x100000, 100, &n));
	EXPECT_EQ(100u, n);
	EXPECT_EQ(-EOVERFLOW, unmap_dma(s.container, 0ull - pg, 2 * pg));
	EXPECT_EQ(misaligned, unmap_dma(s.container, 0x100800, pg));
	EXPECT_EQ(-EINVAL, unmap_dma(s.container, 0, pg, nullptr, VFIO_DMA_UNMAP_FLAG_ALL));
	EXPECT_EQ(0, unmap_dma(s.container, 0x100000, 2 * pg, &n));
	EXPECT_EQ(2 * pg, n);
	munmap(buf, 2 * pg);
}

TEST_P(Container, OnlyAccessibleMemoryPins)
{
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(GetParam()));
	void *none = mmap(nullptr, pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *ro = mmap(nullptr, pg, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_EQ(-EFAULT, map_dma(s.container, (uint64_t)none, 0x100000, pg));
	EXPECT_EQ(-EFAULT, map_dma(s.container, (uint64_t)ro, 0x100000, pg,
				   VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE));
	EXPECT_EQ(0, map_dma(s.container, (uint64_t)ro, 0x100000, pg, VFIO_DMA_MAP_FLAG_READ));
	munmap(none, pg);
	munmap(ro, pg);
}

TEST_P(Container, PartialUnmapFollowsTheType)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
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
	EXPECT_EQ(m.compat && m.type == VFIO_TYPE1_IOMMU ? 3 * pg : 4 * pg, all);
	// Nothing left: a v2 unmap reports zero bytes, iommufd reports ENOENT.
	rc = unmap_dma(s.container, 0x100000, 4 * pg, &n);
	EXPECT_EQ(m.compat ? -ENOENT : 0, rc);
	EXPECT_EQ(0, unmap_dma(s.container, 0, 0, &all, VFIO_DMA_UNMAP_FLAG_ALL));
	EXPECT_EQ(0u, all);
}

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

TEST_P(Container, BarMemoryIsAcceptedOnlyByType1)
{
	const vfio_mode &m = GetParam();
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(m));
	void *bar = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, s.device, 0);
	ASSERT_NE(MAP_FAILED, bar);
	long rc = map_dma(s.container, (uint64_t)bar, 0x40000000, 1 << 20);
	EXPECT_EQ(m.compat ? -EFAULT : 0, rc);
	if (!rc) {
		EXPECT_EQ(0, unmap_dma(s.container, 0x40000000, 1 << 20));
	}
	munmap(bar, 1 << 20);
}

INSTANTIATE_TEST_SUITE_P(Modes, Container, testing::ValuesIn(container_modes),
			 [](const auto &info) { return std::string(info.param.name); });
