/*
 * Registers and unregisters address ranges with a userfaultfd, turning three flags into mode bits
 * and a failed ioctl into a negated errno.
 */
#include "mm/uffd.h"

#include <errno.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>

// The ioctl request numbers encode these sizes, so a structure of another size would make a
// different request.
static_assert(sizeof(uffdio_register) == 32);
static_assert(sizeof(uffdio_range) == 16);

int uffd_register_range_ioctls(int uffd, void *start, uint64_t len, bool missing, bool wp,
			       bool minor, uint64_t *ioctls)
{
	uffdio_register reg = {};
	reg.range.start = (uintptr_t)start;
	reg.range.len = len;
	reg.mode = (missing ? UFFDIO_REGISTER_MODE_MISSING : 0) |
		   (wp ? UFFDIO_REGISTER_MODE_WP : 0) | (minor ? UFFDIO_REGISTER_MODE_MINOR : 0);
	if (ioctl(uffd, UFFDIO_REGISTER, &reg) < 0)
		return -errno;
	// The kernel fills this in on success; after a failure the caller's value is untouched.
	if (ioctls)
		*ioctls = reg.ioctls;
	return 0;
}

int uffd_register_range(int uffd, void *start, uint64_t len, bool missing, bool wp, bool minor)
{
	return uffd_register_range_ioctls(uffd, start, len, missing, wp, minor, nullptr);
}

int uffd_unregister_range(int uffd, void *start, uint64_t len)
{
	uffdio_range range = {(uintptr_t)start, len};
	if (ioctl(uffd, UFFDIO_UNREGISTER, &range) < 0)
		return -errno;
	return 0;
}
