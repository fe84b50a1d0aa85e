// VFIO devices (vfio-pci): opening, info requests, config and BAR access,
// interrupts, features and reset. Groups are in vfio_group.cpp, the cdev
// binding in vfio_cdev.cpp, VF tokens in vfio_token.cpp.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <algorithm>

#include "files.h"
#include "kernel.h"

using namespace sim_uapi;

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

const sim_file_ops device_ops = {"vfio-device", device_ioctl, device_pread,
				 device_pwrite, device_mmap,  device_release};
