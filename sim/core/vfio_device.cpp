// VFIO groups and devices (vfio-pci): opening by group name or cdev, VF
// tokens, info requests, config and BAR access, interrupts and reset.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "files.h"
#include "kernel.h"

using namespace sim_uapi;

// ---- VF tokens ----

std::string dev_state_path(const char *bdf, const char *suffix)
{
	return sim_state_root() + "/devices/" + bdf + suffix;
}

// Fails if the file is missing or holds fewer than 16 bytes; out is then not to be used.
bool read_token(const char *pf, uint8_t out[16])
{
	int fd = raw_open(dev_state_path(pf, ".token").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = raw_pread(fd, out, 16, 0) == 16;
	raw_close(fd);
	return ok;
}

void write_token(const char *pf, const uint8_t token[16])
{
	sim_write_file(dev_state_path(pf, ".token"), std::string_view((const char *)token, 16));
}

// Whether some process has a VF of this PF open.
bool vf_users(const char *pf)
{
	// Each open VF holds a shared lock on its PF's .vfusers file, so an exclusive attempt fails
	// while there is one. If the file cannot be opened, no users are reported.
	int fd = raw_open(dev_state_path(pf, ".vfusers").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool busy = raw_flock(fd, LOCK_EX | LOCK_NB) != 0;
	// Closing also drops the lock this probe may just have won.
	raw_close(fd);
	return busy;
}

// Opening a VF takes its PF's current token. A PF may be opened without one unless its VFs are in
// use. Any other device refuses a token. uuid is read only if has_token is set.
int validate_vf_token(sim_device *dev, bool has_token, const uint8_t *uuid)
{
	if (dev->cfg.physfn[0]) {
		if (!has_token)
			return -EACCES;
		uint8_t cur[16];
		if (!read_token(dev->cfg.physfn, cur) || memcmp(cur, uuid, 16))
			return -EACCES;
		return 0;
	}
	if (dev->cfg.total_vfs) {
		// With VFs in use the PF's opener must know the current token. Otherwise a token given
		// here becomes the new one, for later VF opens to match.
		if (vf_users(dev->cfg.bdf)) {
			if (!has_token)
				return -EACCES;
			uint8_t cur[16];
			if (!read_token(dev->cfg.bdf, cur) || memcmp(cur, uuid, 16))
				return -EACCES;
		} else if (has_token) {
			write_token(dev->cfg.bdf, uuid);
		}
		return 0;
	}
	return has_token ? -EINVAL : 0;
}

// Reads 36 characters, which the caller must guarantee; what follows them is the caller's to
// judge. A dash moves i by one and a byte by two, so "00112233-" gives four bytes and the dash at
// 8.
bool parse_uuid(const char *s, uint8_t out[16])
{
	static constexpr int dash_at[] = {8, 13, 18, 23};
	int o = 0;
	for (int i = 0; i < 36;) {
		if (std::find(std::begin(dash_at), std::end(dash_at), i) != std::end(dash_at)) {
			if (s[i] != '-')
				return false;
			i++;
			continue;
		}
		unsigned v;
		// Both digits are tested first because "%2x" alone would also take a blank, a sign or a
		// single digit.
		if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1]) ||
		    sscanf(s + i, "%2x", &v) != 1)
			return false;
		out[o++] = v;
		i += 2;
	}
	return true;
}

// ---- device files ----

int device_open_common(device_file *df, bool exclusive)
{
	sim_device *d = df->dev;
	// The lock on this file arbitrates between processes: group opens share it, while a cdev bind
	// needs it alone. It is held until device_release closes the descriptor.
	df->lock_fd = raw_open(dev_state_path(d->cfg.bdf, ".lock").c_str(), O_RDONLY | O_CLOEXEC);
	if (df->lock_fd < 0)
		return -ENODEV;
	if (raw_flock(df->lock_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) {
		raw_close(df->lock_fd);
		// Marks the descriptor as gone so that device_release does not close it again.
		df->lock_fd = -1;
		return exclusive ? -EINVAL : -EBUSY;
	}
	if (d->cfg.physfn[0]) {
		// This shared lock is what vf_users probes for. It is taken without LOCK_NB, so it waits
		// out a probe's brief exclusive lock instead of failing.
		df->vfusers_fd = raw_open(dev_state_path(d->cfg.physfn, ".vfusers").c_str(),
					  O_RDONLY | O_CLOEXEC);
		if (df->vfusers_fd >= 0)
			raw_flock(df->vfusers_fd, LOCK_SH);
	}
	// The first-open hook runs only when the count leaves 0; its counterpart runs in
	// device_release when the count returns there.
	if (d->open_count++ == 0)
		sim_device_first_open(d);
	// Tells device_release that this file has a share in open_count; a file whose open failed has
	// none to give back.
	df->counted = true;
	return 0;
}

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
	// The lock lives as long as this descriptor, so unblock_group ends it by closing.
	df->group_block_fd = fd;
	return 0;
}

void unblock_group(device_file *df)
{
	// Does nothing if no lock is held, so device_release can call it for any device file.
	if (df->group_block_fd >= 0)
		raw_close(df->group_block_fd);
	df->group_block_fd = -1;
}

// Undoes whatever part of an open or bind was reached; each field tells whether its step took
// place. That is why the error paths can simply put a half-built file.
void device_release(sim_file *f)
{
	auto *df = as<device_file>(f);
	if (df->ictx) {
		// Detaching and erasing the id both need the context, so its reference is dropped last.
		ictx_detach(df->ictx, df);
		df->ictx->objects.erase(df->devid);
		sim_file_put(df->ictx);
	}
	if (df->counted && --df->dev->open_count == 0)
		sim_device_last_close(df->dev);
	if (df->lock_fd >= 0)
		raw_close(df->lock_fd);
	if (df->vfusers_fd >= 0)
		raw_close(df->vfusers_fd);
	unblock_group(df);
	// This reference kept the group, and through it the container, alive while the device was
	// open.
	if (df->group)
		sim_file_put(df->group);
	delete df;
}

long device_get_info(device_file *df, vfio_device_info *user)
{
	vfio_device_info info = {};
	constexpr size_t minsz = offsetof(vfio_device_info, cap_offset);
	memcpy(&info, user, minsz);
	if (info.argsz < minsz)
		return -EINVAL;
	// The reset flag follows the same setting that makes device_ioctl accept or refuse
	// VFIO_DEVICE_RESET.
	info.flags = VFIO_DEVICE_FLAGS_PCI | (df->dev->cfg.reset ? VFIO_DEVICE_FLAGS_RESET : 0);
	info.num_regions = VFIO_PCI_NUM_REGIONS;
	info.num_irqs = VFIO_PCI_NUM_IRQS;
	// Stops at the caller's argsz and before pad, so a caller with a short record is not written
	// past its end.
	memcpy(user, &info, std::min<size_t>(info.argsz, offsetof(vfio_device_info, pad)));
	return 0;
}

long device_region_info(device_file *df, vfio_region_info *user)
{
	const sim_device_config &c = df->dev->cfg;
	vfio_region_info info = {};
	memcpy(&info, user, sizeof(info));
	if (info.argsz < sizeof(info))
		return -EINVAL;
	uint32_t argsz = info.argsz;
	// The region index is placed in the high bits of the file offset; device_rw and device_mmap
	// split it off again with the same shift.
	info.offset = (uint64_t)info.index << VFIO_PCI_OFFSET_SHIFT;
	info.flags = 0;
	info.size = 0;
	info.cap_offset = 0;
	bool msix_cap = false;
	switch (info.index) {
	case VFIO_PCI_CONFIG_REGION_INDEX:
		info.size = df->dev->config_size;
		info.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE |
			     (c.config_mmap ? VFIO_REGION_INFO_FLAG_MMAP : 0);
		break;
	case 0:
	case 1:
	case 2:
	case 3:
	case 4:
	case 5: {
		const sim_bar_config &b = c.bars[info.index];
		info.size = b.size;
		// An absent BAR is no error: it is reported with size 0 and no flags.
		if (!b.size)
			break;
		info.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
		if (!b.io && b.mmap) {
			info.flags |= VFIO_REGION_INFO_FLAG_MMAP;
			// The capability is offered only for the mappable BAR that holds the MSI-X table.
			msix_cap = c.msix_vectors && c.msix_bar == (int)info.index;
		}
		break;
	}
	case VFIO_PCI_ROM_REGION_INDEX:
		info.size = c.rom_size;
		info.flags = c.rom_size ? VFIO_REGION_INFO_FLAG_READ : 0;
		break;
	default:
		return -EINVAL;
	}
	if (msix_cap) {
		// The MSI-X table may be mapped: interrupt remapping isolates it.
		info.flags |= VFIO_REGION_INFO_FLAG_CAPS;
		size_t total = sizeof(info) + sizeof(vfio_info_cap_header);
		// As in finish_info, a short buffer gets the needed size and a cap_offset of 0, with the
		// CAPS flag telling that there is more.
		if (argsz < total) {
			info.argsz = total;
		} else {
			vfio_info_cap_header h = {VFIO_REGION_INFO_CAP_MSIX_MAPPABLE, 1, 0};
			memcpy((uint8_t *)user + sizeof(info), &h, sizeof(h));
			info.cap_offset = sizeof(info);
		}
	}
	memcpy(user, &info, sizeof(info));
	return 0;
}

long device_irq_info(device_file *df, vfio_irq_info *user)
{
	vfio_irq_info info;
	memcpy(&info, user, sizeof(info));
	if (info.argsz < sizeof(info) || info.index >= VFIO_PCI_NUM_IRQS)
		return -EINVAL;
	// The error interrupt exists only on PCIe devices.
	if (info.index == VFIO_PCI_ERR_IRQ_INDEX && !df->dev->cfg.pcie)
		return -EINVAL;
	info.flags = VFIO_IRQ_INFO_EVENTFD;
	info.count = sim_irq_count(df->dev, info.index);
	// INTx can be masked and masks itself when it fires. MSI, error and request interrupts are
	// marked as not resizable, which leaves MSI-X as the one whose vector set may grow.
	if (info.index == VFIO_PCI_INTX_IRQ_INDEX)
		info.flags |= VFIO_IRQ_INFO_MASKABLE | VFIO_IRQ_INFO_AUTOMASKED;
	else if (info.index != VFIO_PCI_MSIX_IRQ_INDEX)
		info.flags |= VFIO_IRQ_INFO_NORESIZE;
	memcpy(user, &info, sizeof(info));
	return 0;
}

long device_set_irqs(device_file *df, vfio_irq_set *user)
{
	vfio_irq_set hdr;
	memcpy(&hdr, user, sizeof(hdr));
	unsigned max = sim_irq_count(df->dev, hdr.index);
	// The count test keeps start + count from wrapping: start 1 with count 0xffffffff would add up
	// to 0 and pass the range check below.
	if (hdr.argsz < sizeof(hdr) || hdr.index >= VFIO_PCI_NUM_IRQS ||
	    hdr.count >= UINT32_MAX - hdr.start ||
	    (hdr.flags & ~(VFIO_IRQ_SET_DATA_TYPE_MASK | VFIO_IRQ_SET_ACTION_TYPE_MASK)))
		return -EINVAL;
	// start must be valid even for a count of 0, so an index without interrupts refuses every
	// request.
	if (hdr.start >= max || hdr.start + hdr.count > max)
		return -EINVAL;
	size_t size;
	// Finds the bytes per interrupt that follow the header. Three eventfds need 12 bytes;
	// DATA_NONE needs none.
	switch (hdr.flags & VFIO_IRQ_SET_DATA_TYPE_MASK) {
	case VFIO_IRQ_SET_DATA_NONE:
		size = 0;
		break;
	case VFIO_IRQ_SET_DATA_BOOL:
		size = 1;
		break;
	case VFIO_IRQ_SET_DATA_EVENTFD:
		size = 4;
		break;
	default:
		return -EINVAL;
	}
	// The product is formed in 64 bits so that a large count cannot wrap to a small size.
	if (size && hdr.argsz - sizeof(hdr) < (uint64_t)hdr.count * size)
		return -EINVAL;
	// The helpers get a private copy, and an unreadable source turns into EFAULT here instead of a
	// fault.
	std::vector<uint8_t> copy(size * hdr.count);
	if (!sim_user_read(copy.data(), user->data, copy.size()))
		return -EFAULT;
	const void *data = copy.data();
	uint32_t action = hdr.flags & VFIO_IRQ_SET_ACTION_TYPE_MASK;
	sim_device *d = df->dev;
	switch (hdr.index) {
	case VFIO_PCI_INTX_IRQ_INDEX:
		// Masking and unmasking INTx is accepted without effect.
		if (action == VFIO_IRQ_SET_ACTION_MASK || action == VFIO_IRQ_SET_ACTION_UNMASK)
			return 0;
		if (action == VFIO_IRQ_SET_ACTION_TRIGGER)
			return sim_set_single_trigger(d, &d->intx, true, hdr.count, hdr.flags,
						      data);
		break;
	case VFIO_PCI_MSI_IRQ_INDEX:
	case VFIO_PCI_MSIX_IRQ_INDEX:
		if (action == VFIO_IRQ_SET_ACTION_TRIGGER)
			return sim_set_msi_trigger(d, hdr.index, hdr.start, hdr.count, hdr.flags,
						   data);
		break;
	case VFIO_PCI_ERR_IRQ_INDEX:
	case VFIO_PCI_REQ_IRQ_INDEX:
		if (action == VFIO_IRQ_SET_ACTION_TRIGGER)
			return sim_set_single_trigger(d,
						      hdr.index == VFIO_PCI_ERR_IRQ_INDEX ? &d->err
											  : &d->req,
						      false, hdr.count, hdr.flags, data);
		break;
	}
	// Reached for an action the index does not support, and also when no action bit or several are
	// set, since the tests above compare for equality.
	return -ENOTTY;
}

long device_feature(device_file *df, vfio_device_feature *user)
{
	vfio_device_feature feature;
	memcpy(&feature, user, sizeof(feature));
	if (feature.argsz < sizeof(feature))
		return -EINVAL;
	if (feature.flags & ~(VFIO_DEVICE_FEATURE_MASK | VFIO_DEVICE_FEATURE_SET |
			      VFIO_DEVICE_FEATURE_GET | VFIO_DEVICE_FEATURE_PROBE))
		return -EINVAL;
	// SET and GET exclude each other, except in a probe, which may ask about both.
	if (!(feature.flags & VFIO_DEVICE_FEATURE_PROBE) &&
	    (feature.flags & VFIO_DEVICE_FEATURE_SET) && (feature.flags & VFIO_DEVICE_FEATURE_GET))
		return -EINVAL;
	if ((feature.flags & VFIO_DEVICE_FEATURE_MASK) != VFIO_DEVICE_FEATURE_PCI_VF_TOKEN)
		return -ENOTTY;
	sim_device *d = df->dev;
	// Only a PF with VFs has a token to set.
	if (!d->cfg.total_vfs || d->cfg.physfn[0])
		return -ENOTTY;
	// The token can be set, never read back.
	if (feature.flags & VFIO_DEVICE_FEATURE_GET)
		return -EINVAL;
	// A probe ends here: the feature is supported and nothing is changed.
	if (feature.flags & VFIO_DEVICE_FEATURE_PROBE)
		return 0;
	if (!(feature.flags & VFIO_DEVICE_FEATURE_SET))
		return -EINVAL;
	// The 16 token bytes must fit behind the header.
	if (feature.argsz - sizeof(feature) < 16)
		return -EINVAL;
	write_token(d->cfg.bdf, user->data);
	return 0;
}

// The record as copy_struct_from_user takes it: the fixed part, and any
// bytes beyond the fields known here zero.
long bind_record(const vfio_device_bind_iommufd *user, vfio_device_bind_iommufd *bind,
		 uint32_t *user_size)
{
	// The size comes first, as it decides how much of the record may be read.
	memcpy(user_size, user, 4);
	constexpr size_t minsz = offsetof(vfio_device_bind_iommufd, token_uuid_ptr);
	if (*user_size < minsz)
		return -EINVAL;
	if (sim_kernel_before(sim_kernel_bind_token)) {
		// The fixed part only; whatever follows is not looked at.
		memcpy(bind, user, minsz);
		return bind->flags ? -EINVAL : 0;
	}
	// A shorter record leaves the missing fields at the zeros device_bind put there.
	memcpy(bind, user, std::min<size_t>(*user_size, sizeof(*bind)));
	// A nonzero byte out here asks for something unknown to this layout, so it is refused rather
	// than ignored.
	for (size_t i = sizeof(*bind); i < *user_size; i++)
		if (((const uint8_t *)user)[i])
			return -E2BIG;
	return 0;
}

// Runs with the group node locked by device_bind, which also undoes that lock on failure. The
// device file is changed only after all checks have passed.
long bind_blocked(device_file *df, const vfio_device_bind_iommufd &bind, uint32_t user_size)
{
	if (df->access_granted)
		return -EINVAL;
	int rc;
	if (bind.flags & VFIO_DEVICE_BIND_FLAG_TOKEN) {
		// The flag promises a token pointer, so the record must be long enough to contain it.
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
		// Tells a closed descriptor (EBADF) from an open one that is not simulated (EBADFD).
		if (raw_fcntl(bind.iommufd, F_GETFD, 0) < 0)
			return -EBADF;
		return -EBADFD;
	}
	if (f->ops != &iommufd_ops)
		return -EBADFD;
	if (!df->dev->cfg.viable)
		return -EBUSY;
	// Exclusive: the bind fails while any other open of the device exists, in this process or
	// another.
	if ((rc = device_open_common(df, true)))
		return rc;
	auto *ctx = as<iommufd_file>(f);
	sim_file_get(ctx);
	df->ictx = ctx;
	df->devid = ictx_add(ctx, {OBJ_DEVICE, nullptr, 0, 0, df->dev});
	// Set last, because ioctls other than bind, reads, writes and mmap are refused until it is
	// true.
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
	// A device opened through a group got its context there and cannot be bound again.
	if (df->group)
		return -EINVAL;
	// Remembers whether this call took the lock. A second bind on a bound file fails, and must not
	// drop the lock that the first one still relies on.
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
	// Before the kernel that added PASIDs the flag is unknown and gives EINVAL; from then on it is
	// known but not supported, so the answer is EOPNOTSUPP.
	if (attach.flags &
	    ~(sim_kernel_before(sim_kernel_attach_pasid) ? 0 : VFIO_DEVICE_ATTACH_PASID))
		return -EINVAL;
	if (attach.flags & VFIO_DEVICE_ATTACH_PASID)
		return -EOPNOTSUPP;
	uint32_t pt = attach.pt_id;
	// pt is passed by address and written back afterwards, so the caller sees the id as
	// ictx_attach left it.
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

long device_ioctl(sim_file *f, unsigned long req, void *arg)
{
	auto *df = as<device_file>(f);
	// A kernel without cdevs does not know these requests, so they get ENOTTY ahead of any other
	// check.
	if (sim_kernel_before(sim_kernel_vfio_cdev) &&
	    (req == VFIO_DEVICE_BIND_IOMMUFD || req == VFIO_DEVICE_ATTACH_IOMMUFD_PT ||
	     req == VFIO_DEVICE_DETACH_IOMMUFD_PT))
		return -ENOTTY;
	if (req == VFIO_DEVICE_BIND_IOMMUFD) {
		if (!arg)
			return -EFAULT;
		return device_bind(df, (vfio_device_bind_iommufd *)arg);
	}
	// Bind is the one request allowed before access is granted.
	if (!df->access_granted)
		return -EINVAL;
	// Reset takes no argument, so it is handled before the null check.
	if (req == VFIO_DEVICE_RESET) {
		sim_device *d = df->dev;
		if (!d->cfg.reset)
			return -EINVAL;
		// Makes the first resets fail: with a count of 2, the third call is the one that resets
		// the device.
		if (d->reset_eagain_left) {
			d->reset_eagain_left--;
			return -EAGAIN;
		}
		sim_device_reset(d);
		return 0;
	}
	if (!arg)
		return -EFAULT;
	switch (req) {
	case VFIO_DEVICE_GET_INFO:
		return device_get_info(df, (vfio_device_info *)arg);
	case VFIO_DEVICE_GET_REGION_INFO:
		return device_region_info(df, (vfio_region_info *)arg);
	case VFIO_DEVICE_GET_IRQ_INFO:
		return device_irq_info(df, (vfio_irq_info *)arg);
	case VFIO_DEVICE_SET_IRQS:
		return device_set_irqs(df, (vfio_irq_set *)arg);
	case VFIO_DEVICE_FEATURE:
		return device_feature(df, (vfio_device_feature *)arg);
	// Requests of the cdev path only: on a device of a group they are
	// no request at all.
	case VFIO_DEVICE_ATTACH_IOMMUFD_PT:
		return df->group ? -ENOTTY
				 : device_attach(df, (vfio_device_attach_iommufd_pt *)arg);
	case VFIO_DEVICE_DETACH_IOMMUFD_PT:
		return df->group ? -ENOTTY
				 : device_detach(df, (vfio_device_detach_iommufd_pt *)arg);
	}
	return -ENOTTY;
}

ssize_t device_rw(sim_file *f, bool write, void *buf, size_t count, off_t pos)
{
	auto *df = as<device_file>(f);
	if (!df->access_granted)
		return -EINVAL;
	// Reverses the offset from device_region_info: high bits give the region, low bits the
	// position in it.
	unsigned index = (uint64_t)pos >> VFIO_PCI_OFFSET_SHIFT;
	uint64_t off = (uint64_t)pos & ((1ull << VFIO_PCI_OFFSET_SHIFT) - 1);
	sim_device *d = df->dev;
	switch (index) {
	case VFIO_PCI_CONFIG_REGION_INDEX:
		return sim_config_rw(d, write, off, buf, count);
	case 0:
	case 1:
	case 2:
	case 3:
	case 4:
	case 5:
		if (!d->cfg.bars[index].size)
			return -EINVAL;
		return sim_bar_rw(d, index, write, off, buf, count);
	case VFIO_PCI_ROM_REGION_INDEX:
		if (write || !d->cfg.rom_size || off >= d->cfg.rom_size)
			return -EINVAL;
		// Reads are cut at the end of the ROM: with size 0x1000, 0x40 bytes at 0xff0 return 0x10.
		// The content reads as zeros.
		count = std::min<uint64_t>(count, d->cfg.rom_size - off);
		memset(buf, 0, count);
		return count;
	}
	return -EINVAL;
}

ssize_t device_pread(sim_file *f, void *buf, size_t count, off_t pos)
{
	return device_rw(f, false, buf, count, pos);
}
ssize_t device_pwrite(sim_file *f, const void *buf, size_t count, off_t pos)
{
	// The cast lets both directions share device_rw, whose ROM branch fills buf but refuses writes
	// first.
	return device_rw(f, true, const_cast<void *>(buf), count, pos);
}

// Only checks the request and reports which device and BAR it concerns; no mapping is made here.
int device_mmap(sim_file *f, size_t length, int, int flags, off_t offset, sim_device **dev,
		int *bar)
{
	auto *df = as<device_file>(f);
	if (!df->access_granted)
		return -EINVAL;
	unsigned index = (uint64_t)offset >> VFIO_PCI_OFFSET_SHIFT;
	uint64_t start = (uint64_t)offset & ((1ull << VFIO_PCI_OFFSET_SHIFT) - 1);
	// Config space and ROM cannot be mapped, so only BAR indexes get past this and may index bars.
	if (index >= VFIO_PCI_NUM_REGIONS || !(flags & MAP_SHARED) ||
	    index >= VFIO_PCI_ROM_REGION_INDEX)
		return -EINVAL;
	const sim_bar_config &b = df->dev->cfg.bars[index];
	if (!b.size || b.io || !b.mmap)
		return -EINVAL;
	// A BAR smaller than a page can still be mapped as a whole one: with 4 KiB pages, size 0x100
	// rounds up to 0x1000.
	uint64_t phys_len = (b.size + page - 1) & ~(page - 1);
	if (start + length > phys_len)
		return -EINVAL;
	*dev = df->dev;
	*bar = index;
	return 0;
}

// ---- groups ----

bool group_matches(sim_device *d, const char *name, bool *has_token, uint8_t uuid[16], int *err)
{
	// Accepts "BDF" or "BDF vf_token=UUID". A true result with *err set means that the name fits
	// but its options are bad, so the caller stops looking instead of trying the next device.
	size_t len = strlen(d->cfg.bdf);
	*has_token = false;
	*err = 0;
	if (strncmp(d->cfg.bdf, name, len))
		return false;
	const char *p = name + len;
	if (!*p)
		return true;
	// Refuses a longer name that merely begins with this BDF.
	if (*p != ' ')
		return false;
	while (*p) {
		if (*p == ' ') {
			p++;
			continue;
		}
		// A second vf_token falls through to the error branch, like any unknown option.
		if (!*has_token && !strncmp(p, "vf_token=", 9)) {
			p += 9;
			// The length test supplies the 36 characters parse_uuid reads.
			if (strlen(p) < 36 || !parse_uuid(p, uuid)) {
				*err = -EINVAL;
				return true;
			}
			*has_token = true;
			p += 36;
		} else {
			*err = -EINVAL;
			return true;
		}
	}
	return true;
}

long group_get_device_fd(group_file *g, const char *name)
{
	char buf[4096];
	// Works on a terminated copy; a name longer than 4095 characters is cut.
	snprintf(buf, sizeof(buf), "%s", name);
	sim_device *d = nullptr;
	bool has_token = false;
	uint8_t uuid[16];
	for (sim_device *cand : g->devices) {
		int err;
		if (group_matches(cand, buf, &has_token, uuid, &err)) {
			if (err)
				return err;
			d = cand;
			break;
		}
	}
	if (!d)
		return -ENODEV;
	int rc = validate_vf_token(d, has_token, uuid);
	if (rc)
		return rc;
	// The device needs an address space: from an iommufd context, or from a container whose IOMMU
	// type is set, since the space is created only then.
	if (!g->container && !g->ictx)
		return -EINVAL;
	if (g->container && !g->container->type)
		return -EINVAL;
	// From here on a failure only has to put df, and device_release takes back the steps already
	// done, including the group reference.
	auto *df = new device_file;
	df->ops = &device_ops;
	df->dev = d;
	df->group = g;
	sim_file_get(g);
	// Shared, so one device can be opened several times through its group while a cdev bind stays
	// shut out.
	if ((rc = device_open_common(df, false))) {
		sim_file_put(df);
		return rc;
	}
	if (g->ictx) {
		// iommufd's compatibility: the device binds to the context and
		// attaches to the compat IOAS.
		iommufd_file *ctx = g->ictx;
		sim_file_get(ctx);
		df->ictx = ctx;
		df->devid = ictx_add(ctx, {OBJ_DEVICE, nullptr, 0, 0, d});
		uint32_t pt = ctx->compat_ioas;
		if ((rc = ictx_attach(ctx, df, &pt))) {
			sim_file_put(df);
			return rc;
		}
	} else {
		d->space = g->container->space;
	}
	df->access_granted = true;
	return sim_fd_install(df, dev_state_path(d->cfg.bdf, ".lock"), O_CLOEXEC);
}

void group_unset(group_file *g)
{
	if (g->container) {
		container_file *c = g->container;
		// Detach while the space still exists; container_unset below may put it.
		if (c->space)
			for (sim_device *d : g->devices)
				io_space_detach(c->space, d);
		// The group must leave the list first, because container_unset acts only when the list is
		// empty.
		c->groups.erase(std::remove(c->groups.begin(), c->groups.end(), g),
				c->groups.end());
		container_unset(c);
		g->container = nullptr;
		// Put last, as this may be the reference that keeps the container alive.
		sim_file_put(c);
	}
	if (g->ictx) {
		sim_file_put(g->ictx);
		g->ictx = nullptr;
	}
}

long group_ioctl(sim_file *f, unsigned long req, void *arg)
{
	auto *g = as<group_file>(f);
	switch (req) {
	case VFIO_GROUP_GET_STATUS: {
		if (!arg)
			return -EFAULT;
		vfio_group_status st;
		memcpy(&st, arg, sizeof(st));
		if (st.argsz < sizeof(st))
			return -EINVAL;
		st.flags = 0;
		// An iommufd context counts as a container in the status flags.
		if (g->container || g->ictx)
			st.flags = VFIO_GROUP_FLAGS_CONTAINER_SET | VFIO_GROUP_FLAGS_VIABLE;
		else if (g->viable())
			st.flags = VFIO_GROUP_FLAGS_VIABLE;
		memcpy(arg, &st, sizeof(st));
		return 0;
	}
	case VFIO_GROUP_SET_CONTAINER: {
		if (!arg)
			return -EFAULT;
		int fd = *(int *)arg;
		if (fd < 0)
			return -EINVAL;
		if (g->container || g->ictx)
			return -EINVAL;
		sim_file *target = sim_fd_file(fd);
		if (!target)
			return raw_fcntl(fd, F_GETFD, 0) < 0 ? -EBADF : -EBADFD;
		if (!g->viable())
			return -EBUSY;
		if (target->ops == &container_ops) {
			auto *c = as<container_file>(target);
			sim_file_get(c);
			c->groups.push_back(g);
			g->container = c;
			// Without a space yet, attaching is left to VFIO_SET_IOMMU.
			if (c->space)
				container_attach_devices(c, g);
			return 0;
		}
		if (target->ops == &iommufd_ops) {
			auto *ctx = as<iommufd_file>(target);
			// Made once per context, so groups that join the same iommufd later share it.
			if (!compat_ioas(ctx))
				ctx->compat_ioas = ictx_add(ctx, {OBJ_IOAS, io_space_new(), 0, 0,
								  nullptr});
			sim_file_get(ctx);
			g->ictx = ctx;
			return 0;
		}
		return -EBADFD;
	}
	case VFIO_GROUP_UNSET_CONTAINER:
		if (!g->container && !g->ictx)
			return -EINVAL;
		// The group cannot leave its container while one of its devices is open in this process.
		for (sim_device *d : g->devices)
			if (d->open_count)
				return -EBUSY;
		group_unset(g);
		return 0;
	case VFIO_GROUP_GET_DEVICE_FD:
		if (!arg)
			return -EFAULT;
		return group_get_device_fd(g, (const char *)arg);
	}
	return -ENOTTY;
}

void group_release(sim_file *f)
{
	auto *g = as<group_file>(f);
	// The lock is released only after the teardown, so the next user cannot get in halfway through
	// it.
	group_unset(g);
	if (g->lock_fd >= 0)
		raw_close(g->lock_fd);
	delete g;
}

const sim_file_ops group_ops = {"vfio-group", group_ioctl, nullptr,
				nullptr,      nullptr,     group_release};
const sim_file_ops device_ops = {"vfio-device", device_ioctl, device_pread,
				 device_pwrite, device_mmap,  device_release};

// Maps a /dev path to its file below the root; an empty result means the path is not simulated.
std::string sim_node_backing(std::string_view path)
{
	const std::string &root = sim_state_root();
	if (root.empty())
		return {};
	if (path == "/dev/vfio/vfio" || path == "/dev/iommu")
		return root + std::string(path);
	// More than 22 characters means at least one behind "/dev/vfio/devices/vfio".
	if (path.substr(0, 18) == "/dev/vfio/devices/" && path.size() > 22 &&
	    path.substr(18, 4) == "vfio")
		return root + std::string(path);
	// Group nodes are named by digits alone, so other names below /dev/vfio are left to the
	// system.
	if (path.substr(0, 10) == "/dev/vfio/" && path.size() > 10 &&
	    path.find_first_not_of("0123456789", 10) == std::string_view::npos)
		return root + std::string(path);
	return {};
}

// A path that matches none of the names tested is taken for a group, so only paths that
// sim_node_backing accepts belong here. fd is used by the group case alone.
sim_file *sim_node_open(std::string_view path, int fd, int *err)
{
	const std::string &root = sim_state_root();
	if (path == "/dev/vfio/vfio") {
		auto *c = new container_file;
		c->ops = &container_ops;
		return c;
	}
	if (path == "/dev/iommu") {
		auto *ctx = new iommufd_file;
		ctx->ops = &iommufd_ops;
		return ctx;
	}
	if (path.substr(0, 18) == "/dev/vfio/devices/") {
		std::string bdf;
		sim_read_file(root + std::string(path), &bdf);
		sim_device *d = sim_device_get(bdf);
		if (!d) {
			*err = -ENODEV;
			return nullptr;
		}
		// No lock is taken and no access granted yet; both wait for VFIO_DEVICE_BIND_IOMMUFD.
		auto *df = new device_file;
		df->ops = &device_ops;
		df->dev = d;
		return df;
	}
	// A group: one user at a time, in any process.
	if (raw_flock(fd, LOCK_EX | LOCK_NB)) {
		*err = -EBUSY;
		return nullptr;
	}
	auto *g = new group_file;
	g->ops = &group_ops;
	g->number = atoi(std::string(path.substr(10)).c_str());
	// The duplicate shares the open file and thus its lock, which stays held even if fd is closed.
	// Asking for 256 or above keeps it off the low descriptor numbers.
	g->lock_fd = raw_fcntl(fd, F_DUPFD_CLOEXEC, 256);
	std::string gdir = root + "/sys/kernel/iommu_groups/" + std::to_string(g->number) +
			   "/devices";
	if (DIR *d = opendir(gdir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				if (sim_device *dev = sim_device_get(e->d_name))
					g->devices.push_back(dev);
		closedir(d);
	}
	// readdir gives no fixed order, so sorting by BDF makes the device order the same on every
	// run.
	std::sort(g->devices.begin(), g->devices.end(),
		  [](sim_device *a, sim_device *b) { return strcmp(a->cfg.bdf, b->cfg.bdf) < 0; });
	return g;
}

std::string sim_debugfs_dump(std::string_view bdf)
{
	sim_device *d = sim_device_get(bdf);
	if (!d)
		return {};
	return io_space_dump_intel(d->space, d->cfg.bdf);
}
