// Inside vfio-sim: the fault knobs.
#include "sim_inner.h"

// ---- fault knobs: each runs under the option its name gives ----

TEST(Knob, ViableOff)
{
	int c = open("/dev/vfio/vfio", O_RDWR);
	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	vfio_group_status st = {sizeof(st)};
	EXPECT_EQ(0, io(g, VFIO_GROUP_GET_STATUS, &st));
	// No flag at all: the group is neither viable nor tied to a container.
	EXPECT_EQ(0u, st.flags);
	EXPECT_EQ(-EBUSY, io(g, VFIO_GROUP_SET_CONTAINER, &c));
	// The group has to be closed before the cdev is tried. An open group makes the bind fail with
	// EBUSY too, which would hide what the knob does.
	close(g);
	close(c);
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	vfio_device_bind_iommufd bind = {sizeof(bind), 0, s.iommufd, 0, 0};
	EXPECT_EQ(-EBUSY, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
}

TEST(Knob, CapCycle)
{
	for (const vfio_mode &m : container_modes) {
		container_setup s;
		ASSERT_NO_FATAL_FAILURE(s.open_all(m));
		vfio_iommu_type1_info probe = {sizeof(probe)};
		// The first call passes only the fixed part and learns the full size from argsz. The
		// second passes a buffer of that size and receives the capabilities as well.
		ASSERT_EQ(0, io(s.container, VFIO_IOMMU_GET_INFO, &probe));
		std::vector<uint8_t> buf(probe.argsz);
		auto *info = (vfio_iommu_type1_info *)buf.data();
		info->argsz = probe.argsz;
		ASSERT_EQ(0, io(s.container, VFIO_IOMMU_GET_INFO, info));
		ASSERT_EQ(sizeof(*info), info->cap_offset) << m.name;
		auto *h = (vfio_info_cap_header *)(buf.data() + info->cap_offset);
		// The first capability names itself as the next one, so a walk that only stops at a next
		// of 0 would never end.
		EXPECT_EQ(info->cap_offset, h->next) << m.name;
	}
}

TEST(Knob, ReportRangesOverlap)
{
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(container_modes[1]));
	auto ranges = info_ranges(s.container);
	ASSERT_EQ(2u, ranges.size());
	// The end of a range is inclusive, so ranges overlap as soon as the first end reaches the
	// second start.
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
	iommu_ioas_iova_ranges q = {sizeof(q), s.ioas, 4, 0, (uint64_t)r, 0};
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	ASSERT_EQ(2u, q.num_iovas);
	// Here too last is inclusive: equal values mean that the two ranges share one address, not
	// that they are merely adjacent.
	EXPECT_EQ(r[0].last, r[1].start);
}

TEST(Knob, ConfigMmap)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	// Region 7 is config space, which without the knob can be read and written but not mapped.
	vfio_region_info r = {sizeof(r), 0, 7, 0, 0, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	EXPECT_TRUE(r.flags & VFIO_REGION_INFO_FLAG_MMAP);
}

TEST(Knob, NoVfioDev)
{
	struct stat st;
	// Both traces of the cdev must be gone, the sysfs directory and the device node, since a
	// program may look for either.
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
	// Exactly three resets fail and the fourth works, so a caller that retries needs at least four
	// attempts.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(-EAGAIN, io(s.dev, VFIO_DEVICE_RESET, nullptr));
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_RESET, nullptr));
}

TEST(Knob, SmallBarsNoMsiNoReset)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	vfio_region_info r = {sizeof(r), 0, 0, 0, 0, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	// BAR0 shrinks from 1 MiB to a single page, the smallest size that can still be mapped.
	EXPECT_EQ(pg, r.size);
	r = {sizeof(r), 0, 2, 0, 0, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	// An absent BAR is no error: the query succeeds and reports size 0.
	EXPECT_EQ(0u, r.size);
	r = {sizeof(r), 0, 4, 0, 0, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	EXPECT_EQ(256u, r.size);
	EXPECT_FALSE(r.flags & VFIO_REGION_INFO_FLAG_MMAP); // I/O ports
	vfio_irq_info irq = {sizeof(irq), 0, VFIO_PCI_MSI_IRQ_INDEX, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_IRQ_INFO, &irq));
	// Missing MSI shows as a count of 0, again with a successful query, so callers must check the
	// count and not just the return code.
	EXPECT_EQ(0u, irq.count);
	vfio_device_info di = {sizeof(di)};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_INFO, &di));
	// Only the PCI flag is left. Without the reset flag the request itself is refused with EINVAL,
	// which unlike EAGAIN is not worth retrying.
	EXPECT_EQ(VFIO_DEVICE_FLAGS_PCI, di.flags);
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_RESET, nullptr));
}

// An I/O BAR's resource file is read and written a port access at a time
// and cannot be mapped (x86 maps no ports).
TEST(Knob, SmallBarsIoResourceFile)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	vfio_region_info r = {sizeof(r), 0, 4, 0, 0, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_GET_REGION_INFO, &r));
	int fd = open((sysfs + "/resource4").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	uint32_t by_file = 0, by_vfio = 1;
	EXPECT_EQ(4, pread(fd, &by_file, 4, 0));
	EXPECT_EQ(4, pread(s.dev, &by_vfio, 4, r.offset));
	EXPECT_EQ(by_vfio, by_file);
	uint8_t three[3];
	errno = 0;
	EXPECT_EQ(-1, pread(fd, three, 3, 0));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(-1, pread(fd, &by_file, 4, r.size));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, pg, PROT_READ, MAP_SHARED, fd, 0));
	EXPECT_EQ(ENODEV, errno);
	close(fd);
	struct stat st;
	EXPECT_EQ(-1, stat((sysfs + "/resource2").c_str(), &st)) << "no BAR 2";
}
