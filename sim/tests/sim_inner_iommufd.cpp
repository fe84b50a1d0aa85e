// Inside vfio-sim: native iommufd with device cdevs.
#include "sim_inner.h"

TEST(Iommufd, BindAttachDetachAndRefusals)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	vfio_device_info di = {sizeof(di)};
	// An unbound cdev refuses even GET_INFO. The same request succeeds further down, once the bind
	// is done.
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_GET_INFO, &di));
	vfio_device_bind_iommufd bind = {sizeof(bind), 0, -2, 0, 0};
	// A negative number is refused with EINVAL, while an open descriptor that is no iommufd gives
	// EBADFD.
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	int null = open("/dev/null", O_RDWR);
	bind.iommufd = null;
	EXPECT_EQ(-EBADFD, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(null);
	bind = {sizeof(bind), 0, s.iommufd, 0, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	EXPECT_GT(bind.out_devid, 0u);
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	// The cdev path opens a device once: a second descriptor cannot bind.
	int second = open(cdev_path(bdf).c_str(), O_RDWR);
	ASSERT_GE(second, 0);
	// The record still names the good iommufd, so the refusal comes from the device being bound
	// already.
	EXPECT_EQ(-EINVAL, io(second, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(second);
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_GET_INFO, &di));

	iommu_ioas_alloc alloc = {sizeof(alloc), 0, 0};
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_ALLOC, &alloc));
	vfio_device_attach_iommufd_pt at = {sizeof(at), 0, UINT32_MAX, 0};
	// An id that names no object gives ENOENT. The device's own id does exist but is the wrong
	// kind of object to attach to, hence EINVAL below.
	EXPECT_EQ(-ENOENT, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	at.pt_id = bind.out_devid;
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	at.pt_id = alloc.out_ioas_id;
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	// The device is attached through a domain object of its own id.
	EXPECT_NE(alloc.out_ioas_id, at.pt_id);
	iommu_destroy destroy = {sizeof(destroy), alloc.out_ioas_id};
	// The attachment keeps the address space in use, so it cannot be destroyed before the detach.
	// The third attempt then finds the id gone.
	EXPECT_EQ(-EBUSY, io(s.iommufd, IOMMU_DESTROY, &destroy));
	vfio_device_detach_iommufd_pt de = {sizeof(de), 0, 0};
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_DETACH_IOMMUFD_PT, &de));
	EXPECT_EQ(0, io(s.iommufd, IOMMU_DESTROY, &destroy));
	EXPECT_EQ(-ENOENT, io(s.iommufd, IOMMU_DESTROY, &destroy));
}

// A group and the cdevs of its devices are two ways in that exclude each
// other: an open group keeps its cdevs from binding, a bound cdev keeps
// its group from opening.
TEST(Iommufd, AnOpenGroupAndABoundCdevExcludeEachOther)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	// The cdev is already open here but not bound. Only the bind shuts the group out, so this open
	// succeeds.
	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	vfio_device_bind_iommufd bind = {sizeof(bind), 0, s.iommufd, 0, 0};
	EXPECT_EQ(-EBUSY, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(g);
	// Closing the group lifts the block at once: the descriptor that was just refused can bind
	// without being reopened.
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	EXPECT_EQ(-1, open(group_path.c_str(), O_RDWR));
	EXPECT_EQ(EBUSY, errno);
	// A second bind fails and still leaves the group blocked.
	EXPECT_EQ(-EINVAL, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	EXPECT_EQ(-1, open(group_path.c_str(), O_RDWR));
	// The same in another process.
	pid_t child = fork();
	// The child answers through its exit code, because a test failure recorded in the child would
	// not reach the parent. A wait status of 0 means a normal exit with code 0.
	if (child == 0)
		_exit(open(group_path.c_str(), O_RDWR) < 0 && errno == EBUSY ? 0 : 1);
	int status = -1;
	waitpid(child, &status, 0);
	EXPECT_EQ(0, status);
	// The child has been reaped and its inherited copy is gone, so this close drops the last
	// reference, ends the bind and frees the group.
	close(s.dev);
	s.dev = -1;
	g = open(group_path.c_str(), O_RDWR);
	EXPECT_GE(g, 0) << strerror(errno);
	close(g);
}

TEST(Iommufd, IovaRangesQueryBySize)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	iommu_ioas_alloc alloc = {sizeof(alloc), 0, 0};
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_ALLOC, &alloc));
	iommu_iova_range r[4] = {};
	iommu_ioas_iova_ranges q = {sizeof(q), alloc.out_ioas_id, 4, 0, (uint64_t)r, 0};
	// An address space without devices spans everything.
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(1u, q.num_iovas);
	EXPECT_EQ(UINT64_MAX, r[0].last);
	s.ioas = alloc.out_ioas_id;
	vfio_device_bind_iommufd bind = {sizeof(bind), 0, s.iommufd, 0, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	vfio_device_attach_iommufd_pt at = {sizeof(at), 0, s.ioas, 0};
	ASSERT_EQ(0, io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
	// With room for no ranges the call fails, yet it writes the needed count, 2, back into q. The
	// next call uses that count as the capacity of r.
	q = {sizeof(q), s.ioas, 0, 0, 0, 0};
	EXPECT_EQ(-EMSGSIZE, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(2u, q.num_iovas);
	q.allowed_iovas = (uint64_t)r;
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	EXPECT_EQ(4096u, q.out_iova_alignment);
	// The gap runs from 0xfee00000 to 0xfeefffff, the x86 interrupt window. The second range ends
	// at the last 48-bit address.
	EXPECT_EQ(0xfedfffffu, r[0].last);
	EXPECT_EQ(0xfef00000u, r[1].start);
	EXPECT_EQ(0xffffffffffffull, r[1].last);
	q.__reserved = 1;
	EXPECT_EQ(-EOPNOTSUPP, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
	q = {sizeof(q), 999, 0, 0, 0, 0};
	EXPECT_EQ(-ENOENT, io(s.iommufd, IOMMU_IOAS_IOVA_RANGES, &q));
}

TEST(Iommufd, MapUnmapErrors)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	uint64_t va = (uint64_t)anon(4 * pg), n = 0;
	EXPECT_EQ(0, s.map(va, 0x100000, 2 * pg));
	// The first mapping covers two pages from 0x100000, so its second page is already taken at
	// 0x101000.
	EXPECT_EQ(-EEXIST, s.map(va, 0x101000, pg));
	EXPECT_EQ(-EINVAL, s.map(va, 0x200800, pg));
	EXPECT_EQ(-EINVAL, s.map(va, 0x200000, 0));
	// The start is one page below 2^64 and the length two pages, so the end wraps past zero.
	EXPECT_EQ(-EOVERFLOW, s.map(va, 0ull - pg, 2 * pg));
	EXPECT_EQ(-EINVAL, s.map(va, 0xfee00000, pg));
	// 0x17 sets bit 0x10 on top of the fixed-address, write and read flags (1, 2 and 4). An
	// unknown flag is refused, not ignored.
	EXPECT_EQ(-EOPNOTSUPP, s.map(va, 0x200000, pg, 0x17));
	EXPECT_EQ(-EOVERFLOW, s.unmap(0ull - pg, 2 * pg));
	// An unmap may not split a mapping: this range covers only the first of two pages.
	EXPECT_EQ(-ENOENT, s.unmap(0x100000, pg));
	EXPECT_EQ(-ENOENT, s.unmap(0x500000, pg));
	// Without a fixed address the kernel picks one.
	iommu_ioas_map m = {sizeof(m), 6, s.ioas, 0, va + 2 * pg, 2 * pg, 0};
	ASSERT_EQ(0, io(s.iommufd, IOMMU_IOAS_MAP, &m));
	EXPECT_EQ(0u, m.iova % pg);
	// The full span removes both two-page mappings, four pages in total. Repeated on the empty
	// space it succeeds with 0 bytes, unlike the smaller ranges above, which gave ENOENT.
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
	// The CPU can use this mapping, but it is device memory and not ordinary pages that could be
	// pinned for DMA.
	EXPECT_EQ(-EFAULT, s.map((uint64_t)bar, 0x40000000, pg));
	munmap(bar, 1 << 20);
}
