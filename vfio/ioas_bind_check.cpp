// The cdev interface of a VFIO device with iommufd, one raw request at a
// time: no information before binding, no bad or second bind, and
// attaching to and detaching from an I/O address space.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "harness.h"
#include "libvfio/libvfio.h"

namespace {

// Small wrappers fill in one request structure each and return the plain ioctl result, 0 on
// success and -1 on failure, which the tests compare with 0. The fixture opens the device's cdev
// and /dev/iommu but does not bind them, so each test starts from an unbound device and makes its
// own bind when it needs one. Attaching takes an ID that the IOAS allocation wrote into the
// caller's structure. main must set cdev_path before the harness starts.
const char *cdev_path;
const char *iommu_dev_path = "/dev/iommu";

int vfio_device_get_info_ioctl(int cdev_fd)
{
	// argsz tells the kernel how large the caller's structure is, and so how much of it may be
	// filled.
	vfio_device_info info = {.argsz = sizeof(info)};
	return ioctl(cdev_fd, VFIO_DEVICE_GET_INFO, &info);
}

int vfio_device_bind_iommufd_ioctl(int cdev_fd, int iommufd)
{
	struct vfio_device_bind_iommufd bind_args = {
		.argsz = sizeof(bind_args),
		.flags = 0,
		.iommufd = iommufd,
		.out_devid = 0,
		.token_uuid_ptr = 0,
	};
	return ioctl(cdev_fd, VFIO_DEVICE_BIND_IOMMUFD, &bind_args);
}

// The caller owns alloc_args and reads the new ID from out_ioas_id, which means something only
// after a return of 0.
int vfio_device_ioas_alloc_ioctl(int iommufd, iommu_ioas_alloc *alloc_args)
{
	*alloc_args = {.size = sizeof(*alloc_args), .flags = 0, .out_ioas_id = 0};
	return ioctl(iommufd, IOMMU_IOAS_ALLOC, alloc_args);
}

int vfio_device_attach_iommufd_pt_ioctl(int cdev_fd, uint32_t pt_id)
{
	struct vfio_device_attach_iommufd_pt attach_args = {
		.argsz = sizeof(attach_args),
		.flags = 0,
		.pt_id = pt_id,
		.pasid = 0,
	};
	return ioctl(cdev_fd, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &attach_args);
}

int vfio_device_detach_iommufd_pt_ioctl(int cdev_fd)
{
	vfio_device_detach_iommufd_pt detach_args = {
		.argsz = sizeof(detach_args),
		.flags = 0,
		.pasid = 0,
	};
	return ioctl(cdev_fd, VFIO_DEVICE_DETACH_IOMMUFD_PT, &detach_args);
}

} // namespace

FIXTURE(vfio_cdev)
{
	int cdev_fd;
	int iommufd;
};

FIXTURE_SETUP(vfio_cdev)
{
	ASSERT_LE(0, (self->cdev_fd = open(cdev_path, O_RDWR, 0)));
	ASSERT_LE(0, (self->iommufd = open(iommu_dev_path, O_RDWR, 0)));
}

FIXTURE_TEARDOWN(vfio_cdev)
{
	// Closing the cdev also ends its binding, so no test unbinds by hand.
	ASSERT_EQ(0, close(self->cdev_fd));
	ASSERT_EQ(0, close(self->iommufd));
}

TEST_F(vfio_cdev, bind)
{
	ASSERT_EQ(0, vfio_device_bind_iommufd_ioctl(self->cdev_fd, self->iommufd));
	ASSERT_EQ(0, vfio_device_get_info_ioctl(self->cdev_fd));
}

TEST_F(vfio_cdev, get_info_without_bind_fails)
{
	ASSERT_NE(0, vfio_device_get_info_ioctl(self->cdev_fd));
}

TEST_F(vfio_cdev, bind_bad_iommufd_fails)
{
	// Valid descriptors are never negative, so -2 cannot name an open iommufd.
	ASSERT_NE(0, vfio_device_bind_iommufd_ioctl(self->cdev_fd, -2));
}

TEST_F(vfio_cdev, repeated_bind_fails)
{
	ASSERT_EQ(0, vfio_device_bind_iommufd_ioctl(self->cdev_fd, self->iommufd));
	ASSERT_NE(0, vfio_device_bind_iommufd_ioctl(self->cdev_fd, self->iommufd));
}

TEST_F(vfio_cdev, attach_detatch_pt)
{
	iommu_ioas_alloc alloc_args;

	// The order matters: the device must be bound to this iommufd before an IOAS of the same
	// iommufd can be attached to it.
	ASSERT_EQ(0, vfio_device_bind_iommufd_ioctl(self->cdev_fd, self->iommufd));
	ASSERT_EQ(0, vfio_device_ioas_alloc_ioctl(self->iommufd, &alloc_args));
	ASSERT_EQ(0, vfio_device_attach_iommufd_pt_ioctl(self->cdev_fd, alloc_args.out_ioas_id));
	ASSERT_EQ(0, vfio_device_detach_iommufd_pt_ioctl(self->cdev_fd));
}

TEST_F(vfio_cdev, attach_invalid_pt_fails)
{
	ASSERT_EQ(0, vfio_device_bind_iommufd_ioctl(self->cdev_fd, self->iommufd));
	// The bind above succeeds and no IOAS was allocated, so the failure comes from the ID and not
	// from an unbound device.
	ASSERT_NE(0, vfio_device_attach_iommufd_pt_ioctl(self->cdev_fd, UINT32_MAX));
}

int main(int argc, char *argv[])
{
	const char *bdf = vfio_selftests_get_bdf(&argc, argv);

	cdev_path = vfio_pci_cdev_path(bdf);
	printf("Using cdev device %s\n", cdev_path);

	return harness_main(argc, argv);
}
