// Device cdevs (/dev/vfio/devices/vfioN): binding to an iommufd context
// and attaching to its page tables, and the group a bound cdev blocks.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>

#include <algorithm>

#include "files.h"
#include "kernel.h"

using namespace sim_uapi;

// A bound cdev keeps its group from being opened, and an open group keeps
// its devices' cdevs from being bound: a shared lock on the group node
// against the group user's exclusive one, in any process.
int block_group(device_file *df)
{
	std::string node = sim_state_root() + "/dev/vfio/" +
			   std::to_string(df->dev->cfg.iommu_group);
	int fd = raw_open(node.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -ENODEV;
	if (raw_flock(fd, LOCK_SH | LOCK_NB)) {
		raw_close(fd);
		return -EBUSY;
	}
	df->group_block_fd = fd;
	return 0;
}

void unblock_group(device_file *df)
{
	if (df->group_block_fd >= 0)
		raw_close(df->group_block_fd);
	df->group_block_fd = -1;
}

// The record as copy_struct_from_user takes it: the fixed part, and any
// bytes beyond the fields known here zero.
long bind_record(const vfio_device_bind_iommufd *user, vfio_device_bind_iommufd *bind,
		 uint32_t *user_size)
{
	memcpy(user_size, user, 4);
	constexpr size_t minsz = offsetof(vfio_device_bind_iommufd, token_uuid_ptr);
	if (*user_size < minsz)
		return -EINVAL;
	if (sim_kernel_before(sim_kernel_bind_token)) {
		// The fixed part only; whatever follows is not looked at.
		memcpy(bind, user, minsz);
		return bind->flags ? -EINVAL : 0;
	}
	memcpy(bind, user, std::min<size_t>(*user_size, sizeof(*bind)));
	for (size_t i = sizeof(*bind); i < *user_size; i++)
		if (((const uint8_t *)user)[i])
			return -E2BIG;
	return 0;
}

long bind_blocked(device_file *df, const vfio_device_bind_iommufd &bind, uint32_t user_size)
{
	if (df->access_granted)
		return -EINVAL;
	int rc;
	if (bind.flags & VFIO_DEVICE_BIND_FLAG_TOKEN) {
		if (user_size < sizeof(bind))
			return -EINVAL;
		uint8_t uuid[16];
		if (!sim_user_read(uuid, (const void *)bind.token_uuid_ptr, sizeof(uuid)))
			return -EFAULT;
		rc = validate_vf_token(df->dev, true, uuid);
	} else {
		rc = validate_vf_token(df->dev, false, nullptr);
	}
	if (rc)
		return rc;
	sim_file *f = sim_fd_file(bind.iommufd);
	if (!f) {
		if (raw_fcntl(bind.iommufd, F_GETFD, 0) < 0)
			return -EBADF;
		return -EBADFD;
	}
	if (f->ops != &iommufd_ops)
		return -EBADFD;
	if (!df->dev->cfg.viable)
		return -EBUSY;
	if ((rc = device_open_common(df, true)))
		return rc;
	auto *ctx = as<iommufd_file>(f);
	sim_file_get(ctx);
	df->ictx = ctx;
	df->devid = ictx_add(ctx, {OBJ_DEVICE, nullptr, 0, 0, df->dev});
	df->access_granted = true;
	return 0;
}

long device_bind(device_file *df, vfio_device_bind_iommufd *user)
{
	vfio_device_bind_iommufd bind = {};
	uint32_t user_size = 0;
	if (long rc = bind_record(user, &bind, &user_size))
		return rc;
	if (bind.iommufd < 0 || (bind.flags & ~VFIO_DEVICE_BIND_FLAG_TOKEN))
		return -EINVAL;
	if (df->group)
		return -EINVAL;
	bool blocked_here = df->group_block_fd < 0;
	if (blocked_here)
		if (int rc = block_group(df))
			return rc;
	long rc = bind_blocked(df, bind, user_size);
	if (rc && blocked_here)
		unblock_group(df);
	if (!rc)
		user->out_devid = df->devid;
	return rc;
}

long device_attach(device_file *df, vfio_device_attach_iommufd_pt *user)
{
	vfio_device_attach_iommufd_pt attach = {};
	constexpr size_t minsz = offsetof(vfio_device_attach_iommufd_pt, pasid);
	memcpy(&attach, user, minsz);
	if (attach.argsz < minsz)
		return -EINVAL;
	if (attach.flags &
	    ~(sim_kernel_before(sim_kernel_attach_pasid) ? 0 : VFIO_DEVICE_ATTACH_PASID))
		return -EINVAL;
	if (attach.flags & VFIO_DEVICE_ATTACH_PASID)
		return -EOPNOTSUPP;
	uint32_t pt = attach.pt_id;
	int rc = ictx_attach(df->ictx, df, &pt);
	if (rc)
		return rc;
	user->pt_id = pt;
	return 0;
}

long device_detach(device_file *df, vfio_device_detach_iommufd_pt *user)
{
	vfio_device_detach_iommufd_pt detach = {};
	constexpr size_t minsz = offsetof(vfio_device_detach_iommufd_pt, pasid);
	memcpy(&detach, user, minsz);
	if (detach.argsz < minsz)
		return -EINVAL;
	if (detach.flags &
	    ~(sim_kernel_before(sim_kernel_attach_pasid) ? 0 : VFIO_DEVICE_DETACH_PASID))
		return -EINVAL;
	if (detach.flags & VFIO_DEVICE_DETACH_PASID)
		return -EOPNOTSUPP;
	ictx_detach(df->ictx, df);
	return 0;
}
