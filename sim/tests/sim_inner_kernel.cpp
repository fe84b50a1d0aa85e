// Inside vfio-sim: the answers that depend on the kernel release played
// (--kernel, seen here as VFIO_SIM_KERNEL; unset for the newest). Each
// row gives the newest kernel's answer and 6.12's.
#include "sim_inner.h"

namespace {

enum class release { newest, v6_12, v6_1 };

release played()
{
	std::string k = env_or("VFIO_SIM_KERNEL", "");
	// Any setting other than empty or "6.12" counts as 6.1, so a further release needs its own
	// case here.
	return k.empty() ? release::newest : k == "6.12" ? release::v6_12 : release::v6_1;
}

// One request and its expected result, 0 or a negative errno, on each of the two kernels. The
// request gets a setup that is open but not yet bound.
struct cdev_row {
	const char *what;
	long (*request)(cdev_setup &s);
	long newest, v6_12;
};

// Places eight more bytes directly behind the bind record, so that argsz can claim more than the
// record holds and the kernel reads known data there. The iommufd is valid, which leaves size,
// flags or token as the cause of a refusal.
long bind_with(cdev_setup &s, uint32_t argsz, uint32_t flags, uint64_t token_ptr, uint64_t beyond)
{
	struct {
		vfio_device_bind_iommufd bind;
		uint64_t beyond;
	} rec = {{argsz, flags, s.iommufd, 0, token_ptr}, beyond};
	return io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &rec);
}

// Returns the result of the attach alone. A failure in the bind or the allocation is recorded as a
// test failure, but the function goes on.
long attach_with(cdev_setup &s, uint32_t flags)
{
	vfio_device_bind_iommufd bind = {sizeof(bind), 0, s.iommufd, 0, 0};
	EXPECT_EQ(0, io(s.dev, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	iommu_ioas_alloc alloc = {sizeof(alloc), 0, 0};
	EXPECT_EQ(0, io(s.iommufd, IOMMU_IOAS_ALLOC, &alloc));
	vfio_device_attach_iommufd_pt at = {sizeof(at), flags, alloc.out_ioas_id, 0};
	return io(s.dev, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at);
}

const cdev_row cdev_rows[] = {
	{"the 16-byte bind record",
	 [](cdev_setup &s) {
		 // This size stops just before the token pointer, after four 32-bit fields. Both kernels
		 // must go on accepting it.
		 return bind_with(s, offsetof(vfio_device_bind_iommufd, token_uuid_ptr), 0, 0, 0);
	 },
	 0, 0},
	{"bytes beyond the bind record",
	 [](cdev_setup &s) { return bind_with(s, sizeof(vfio_device_bind_iommufd) + 8, 0, 0, 1); },
	 -E2BIG, 0},
	{"the token flag (its pointer unreadable)",
	 [](cdev_setup &s) {
		 // Address 8 lies in the unmapped first page. The newest kernel knows the flag, follows
		 // the pointer and faults; 6.12 refuses the flag itself and never reads the pointer.
		 return bind_with(s, sizeof(vfio_device_bind_iommufd), VFIO_DEVICE_BIND_FLAG_TOKEN,
				  8, 0);
	 },
	 -EFAULT, -EINVAL},
	{"the 12-byte attach record", [](cdev_setup &s) { return attach_with(s, 0); }, 0, 0},
	{"the PASID flag on attach",
	 [](cdev_setup &s) { return attach_with(s, VFIO_DEVICE_ATTACH_PASID); }, -EOPNOTSUPP,
	 -EINVAL},
	{"the PASID flag on detach",
	 [](cdev_setup &s) {
		 // A plain attach comes first, so that the flag is the only thing wrong with the detach.
		 if (long rc = attach_with(s, 0))
			 return rc;
		 vfio_device_detach_iommufd_pt de = {sizeof(de), VFIO_DEVICE_DETACH_PASID, 0};
		 return io(s.dev, VFIO_DEVICE_DETACH_IOMMUFD_PT, &de);
	 },
	 -EOPNOTSUPP, -EINVAL},
};

} // namespace

TEST(Kernel, CdevRecords)
{
	if (played() == release::v6_1)
		GTEST_SKIP() << "no cdevs before 6.6";
	for (const cdev_row &r : cdev_rows) {
		// Each row binds the device, and a bound descriptor cannot bind again, so each row needs a
		// fresh setup.
		cdev_setup s;
		ASSERT_NO_FATAL_FAILURE(s.open_all());
		EXPECT_EQ(played() == release::newest ? r.newest : r.v6_12, r.request(s)) << r.what;
	}
}

TEST(Kernel, Type1RangesThatWrap)
{
	// The range below starts one page under 2^64 and is two pages long, so its end wraps. Only the
	// error code differs between releases; the range is refused on each.
	long expected = played() == release::newest ? -EOVERFLOW : -EINVAL;
	for (const vfio_mode &m : container_modes) {
		// The compatibility mode is built on iommufd, which 6.1 does not have.
		if (m.compat && played() == release::v6_1)
			continue;
		container_setup s;
		ASSERT_NO_FATAL_FAILURE(s.open_all(m));
		void *p = anon(2 * pg);
		// iommufd's compatibility layer has said EOVERFLOW from the start.
		EXPECT_EQ(m.compat ? -EOVERFLOW : expected,
			  map_dma(s.container, (uint64_t)p, 0ull - pg, 2 * pg))
			<< m.name;
		EXPECT_EQ(m.compat ? -EOVERFLOW : expected,
			  unmap_dma(s.container, 0ull - pg, 2 * pg))
			<< m.name;
		munmap(p, 2 * pg);
	}
}

// Before iommufd (6.2) there is no /dev/iommu; before cdevs (6.6) no
// /dev/vfio/devices, no vfio-dev in sysfs, and vfio-pci knows no bind or
// attach request.
TEST(Kernel, NoIommufdOrCdevsBeforeTheirRelease)
{
	bool old = played() == release::v6_1;
	struct stat st;
	EXPECT_EQ(old ? -1 : 0, stat("/dev/iommu", &st));
	EXPECT_EQ(old ? -1 : 0, stat("/dev/vfio/devices", &st));
	EXPECT_EQ(old ? -1 : 0, stat((sysfs + "/vfio-dev").c_str(), &st));
	int fd = open("/dev/iommu", O_RDWR);
	EXPECT_EQ(old, fd < 0);
	if (fd >= 0)
		close(fd);
	container_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all(container_modes[1]));
	vfio_device_bind_iommufd bind = {sizeof(bind), 0, s.container, 0, 0};
	// ENOTTY means the request is unknown. Newer kernels know it but refuse it with EINVAL on a
	// device that was opened through its group.
	EXPECT_EQ(old ? -ENOTTY : -EINVAL, io(s.device, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	vfio_device_attach_iommufd_pt at = {sizeof(at), 0, 1, 0};
	// On a descriptor from a group, attach is unknown on each release, so no case is needed.
	EXPECT_EQ(-ENOTTY, io(s.device, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at));
}
