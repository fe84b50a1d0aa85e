// iommufd: I/O address spaces, their automatic domains and the devices
// bound to a context, natively and through its VFIO container
// compatibility.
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

using namespace sim_uapi;

// A type of -1 accepts any object. The pointer stays valid while other objects are added or
// erased, since std::map nodes do not move, and dies with its own entry.
iommufd_object *ictx_get(iommufd_file *ctx, uint32_t id, int type)
{
	auto it = ctx->objects.find(id);
	if (it == ctx->objects.end() || (type >= 0 && it->second.type != type))
		return nullptr;
	return &it->second;
}

// Ids start at 1, which leaves 0 free to mean no domain or no compatibility IOAS. The table takes
// over the caller's reference on o.space; none is taken here.
uint32_t ictx_add(iommufd_file *ctx, const iommufd_object &o)
{
	uint32_t id = ctx->next_id++;
	ctx->objects.emplace(id, o);
	return id;
}

uint32_t ioas_alignment(const io_space *s)
{
	return s->devices.empty() ? 1 : page;
}

// Attach a bound device to an IOAS (through its automatic domain) or to a
// domain; returns the domain's id in *pt_id.
int ictx_attach(iommufd_file *ctx, device_file *df, uint32_t *pt_id)
{
	iommufd_object *o = ictx_get(ctx, *pt_id, -1);
	if (!o)
		return -ENOENT;
	uint32_t hwpt_id = 0;
	if (o->type == OBJ_IOAS) {
		for (auto &[id, h] : ctx->objects)
			if (h.type == OBJ_HWPT && h.ioas == *pt_id)
				hwpt_id = id;
		if (!hwpt_id) {
			// The domain uses the IOAS's own space, so mappings made through the IOAS apply to its
			// devices at once. It holds a reference of its own, and the user count keeps the IOAS
			// from being destroyed under it.
			iommufd_object h = {OBJ_HWPT, o->space, *pt_id, 0, nullptr};
			io_space_get(o->space);
			o->users++;
			hwpt_id = ictx_add(ctx, h);
		}
	} else if (o->type == OBJ_HWPT) {
		hwpt_id = *pt_id;
	} else {
		return -EINVAL;
	}
	// Attaching again to the current domain must not touch the counts.
	if (df->hwpt == hwpt_id) {
		*pt_id = hwpt_id;
		return 0;
	}
	iommufd_object *h = ictx_get(ctx, hwpt_id, OBJ_HWPT);
	if (df->hwpt) {
		// Replace the current domain.
		iommufd_object *old = ictx_get(ctx, df->hwpt, OBJ_HWPT);
		// The old domain may drop to zero users here; its entry is erased by the sweep below, once
		// the device is in the new one.
		if (old) {
			io_space_detach(old->space, df->dev);
			old->users--;
		}
	}
	io_space_attach(h->space, df->dev);
	h->users++;
	df->hwpt = hwpt_id;
	*pt_id = hwpt_id;
	// Drop an automatic domain left without devices.
	for (auto it = ctx->objects.begin(); it != ctx->objects.end();) {
		if (it->second.type == OBJ_HWPT && !it->second.users && it->first != hwpt_id) {
			if (iommufd_object *ioas = ictx_get(ctx, it->second.ioas, OBJ_IOAS))
				ioas->users--;
			io_space_put(it->second.space);
			it = ctx->objects.erase(it);
		} else {
			++it;
		}
	}
	return 0;
}

// The last device to leave takes the domain with it. The mappings survive while the IOAS keeps its
// own reference on the space; a device without a domain is left alone.
void ictx_detach(iommufd_file *ctx, device_file *df)
{
	if (!df->hwpt)
		return;
	iommufd_object *h = ictx_get(ctx, df->hwpt, OBJ_HWPT);
	df->hwpt = 0;
	if (!h)
		return;
	io_space_detach(h->space, df->dev);
	if (--h->users == 0) {
		uint32_t id = 0;
		// Objects do not store their id, so the key is found by address.
		for (auto &[k, v] : ctx->objects)
			if (&v == h)
				id = k;
		if (iommufd_object *ioas = ictx_get(ctx, h->ioas, OBJ_IOAS))
			ioas->users--;
		io_space_put(h->space);
		ctx->objects.erase(id);
	}
}

// iommufd's unmap of [iova, last]: every area must lie wholly inside.
int iopt_unmap(io_space *s, uint64_t iova, uint64_t last, uint64_t *unmapped)
{
	// Works from the top down, removing the highest area that starts at or before last until one
	// ends below iova. With one-page areas at 0x1000 and 0x3000, unmapping 0x1000 to 0x3fff
	// removes 0x3000, then 0x1000, and reports 0x2000 bytes. rc stays -ENOENT when nothing was
	// found.
	int rc = -ENOENT;
	uint64_t bytes = 0;
	for (;;) {
		auto it = s->areas.upper_bound(last);
		if (it == s->areas.begin())
			break;
		--it;
		const io_area &a = it->second;
		if (a.iova + a.length - 1 < iova)
			break;
		// An area that sticks out stops the walk. Areas already removed stay removed, and
		// *unmapped counts them.
		if (a.iova < iova || a.iova + a.length - 1 > last) {
			rc = -ENOENT;
			*unmapped = bytes;
			return rc;
		}
		bytes += a.length;
		s->areas.erase(it);
	}
	if (bytes)
		rc = 0;
	*unmapped = bytes;
	return rc;
}

// Split areas so that an unmap may start or end inside a mapping (type1
// emulation with large pages disabled).
int iopt_cut(io_space *s, uint64_t at)
{
	auto it = s->areas.upper_bound(at);
	if (it == s->areas.begin())
		return 0;
	--it;
	io_area a = it->second;
	// A hole or an existing boundary needs no cut, so alignment matters only inside an area.
	if (at <= a.iova || at >= a.iova + a.length)
		return 0;
	if (at % page)
		return -EINVAL;
	// Cutting a 0x4000-byte area at 0x10000 at the address 0x11000 leaves 0x1000 bytes in place
	// and adds a tail of 0x3000 bytes whose host address is 0x1000 further on. The access rights
	// are copied.
	io_area tail = a;
	tail.iova = at;
	tail.uva = a.uva + (at - a.iova);
	tail.length = a.iova + a.length - at;
	it->second.length = at - a.iova;
	s->areas.emplace(at, tail);
	return 0;
}

int iopt_map(io_space *s, uint64_t *iova, bool fixed, uint64_t uva, uint64_t length, bool read,
	     bool write)
{
	// Later steps use length - 1, which would wrap for 0.
	if (!length)
		return -EINVAL;
	uint64_t align = ioas_alignment(s);
	if (!fixed) {
		// Chooses the alignment for a free IOVA: a power of two that covers the length, up to 1
		// GiB, halved until the host address is a multiple of it. A length of 3 MiB with a host
		// address aligned to 2 MiB but not 4 MiB gives 4 MiB, then 2 MiB.
		uint64_t want = page;
		while (want < length && want < (1ull << 30))
			want <<= 1;
		while (want > page && (uva % want))
			want >>= 1;
		bool found = false;
		for (const sim_iova_range &r : io_space_ranges(s)) {
			// Rounding up can wrap past 64 bits, which cand >= r.start catches; comparing r.last -
			// cand with length - 1 keeps the end from overflowing.
			uint64_t cand = (r.start + want - 1) & ~(want - 1);
			while (!found && cand >= r.start && cand <= r.last &&
			       r.last - cand >= length - 1) {
				if (!io_space_overlaps(s, cand, cand + length - 1)) {
					found = true;
					*iova = cand;
				} else {
					cand += want;
				}
			}
			if (found)
				break;
		}
		if (!found)
			return -ENOSPC;
	}
	uint64_t last;
	// With no device attached align is 1, so this and the uva test below pass for any address.
	if (*iova & (align - 1))
		return -EINVAL;
	if (add_overflows(*iova, length - 1, &last))
		return -EOVERFLOW;
	if (!io_space_range_valid(s, *iova, last))
		return -EINVAL;
	if (io_space_overlaps(s, *iova, last))
		return -EEXIST;
	if ((uva % page) & (align - 1))
		return -EINVAL;
	return space_map(s, *iova, uva, length, read, write, false);
}

// ---- iommufd as a VFIO container ----

iommufd_object *compat_ioas(iommufd_file *ctx)
{
	return ctx->compat_ioas ? ictx_get(ctx, ctx->compat_ioas, OBJ_IOAS) : nullptr;
}

long compat_get_info(iommufd_file *ctx, vfio_iommu_type1_info *user)
{
	vfio_iommu_type1_info info = {};
	constexpr size_t minsz = offsetof(vfio_iommu_type1_info, cap_offset);
	// Only the fixed part is read, because argsz has yet to show how much the caller provides.
	memcpy(&info, user, minsz);
	if (info.argsz < minsz)
		return -EINVAL;
	iommufd_object *ioas = compat_ioas(ctx);
	if (!ioas)
		return -ENODEV;
	info.flags = VFIO_IOMMU_INFO_PGSIZES;
	info.iova_pgsizes = io_space_pgsizes(ioas->space);
	info.cap_offset = 0;
	cap_builder caps;
	auto *avail = (vfio_iommu_type1_info_dma_avail *)caps.add(
		sizeof(vfio_iommu_type1_info_dma_avail), VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL, 1);
	// iommufd does not count mappings against a limit.
	avail->avail = UINT32_MAX;
	add_iova_cap(&caps, io_space_report_ranges(ioas->space));
	// iommufd fills what fits and always reports the full size.
	size_t total = sizeof(info) + caps.buf.size();
	if (info.argsz < total) {
		// The caller's size is saved first: it bounds the copy, while argsz now reports the size
		// needed.
		uint32_t argsz = info.argsz;
		info.argsz = total;
		info.flags |= VFIO_IOMMU_INFO_CAPS;
		memcpy(user, &info, std::min<size_t>(argsz, sizeof(info)));
		return 0;
	}
	return finish_info(user, info, caps, cap_cycle(ioas->space), true);
}

long compat_map(iommufd_file *ctx, vfio_iommu_type1_dma_map *user)
{
	vfio_iommu_type1_dma_map map;
	memcpy(&map, user, sizeof(map));
	if (map.argsz < sizeof(map) ||
	    (map.flags & ~(VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE)))
		return -EINVAL;
	iommufd_object *ioas = compat_ioas(ctx);
	if (!ioas)
		return -ENODEV;
	uint64_t iova = map.iova;
	return iopt_map(ioas->space, &iova, true, map.vaddr, map.size,
			map.flags & VFIO_DMA_MAP_FLAG_READ, map.flags & VFIO_DMA_MAP_FLAG_WRITE);
}

long compat_unmap(iommufd_file *ctx, vfio_iommu_type1_dma_unmap *user)
{
	vfio_iommu_type1_dma_unmap unmap;
	memcpy(&unmap, user, sizeof(unmap));
	if (unmap.argsz < sizeof(unmap) || (unmap.flags & ~VFIO_DMA_UNMAP_FLAG_ALL))
		return -EINVAL;
	iommufd_object *ioas = compat_ioas(ctx);
	if (!ioas)
		return -ENODEV;
	uint64_t unmapped = 0;
	long rc;
	if (unmap.flags & VFIO_DMA_UNMAP_FLAG_ALL) {
		// Unmap-all takes no range, and finding nothing to unmap counts as success.
		if (unmap.iova || unmap.size)
			return -EINVAL;
		rc = iopt_unmap(ioas->space, 0, UINT64_MAX, &unmapped);
		if (rc == -ENOENT)
			rc = 0;
	} else {
		uint64_t last;
		if (!unmap.size)
			return -EINVAL;
		if (add_overflows(unmap.iova, unmap.size - 1, &last))
			return -EOVERFLOW;
		// Without large pages an unmap may split mappings, so both ends are cut before iopt_unmap
		// demands whole areas. Unmapping 0x1000 bytes at 0x11000 from a 0x4000-byte area at
		// 0x10000 leaves areas at 0x10000 and 0x12000. The second cut is skipped at the top of the
		// address space, where last + 1 would wrap to 0.
		if (!ioas->space->large_pages) {
			rc = iopt_cut(ioas->space, unmap.iova);
			if (!rc && last != UINT64_MAX)
				rc = iopt_cut(ioas->space, last + 1);
			if (rc)
				return rc;
		}
		rc = iopt_unmap(ioas->space, unmap.iova, last, &unmapped);
	}
	if (rc)
		return rc;
	user->size = unmapped;
	return 0;
}

long compat_ioctl(iommufd_file *ctx, unsigned long req, void *arg)
{
	// These requests carry a plain value or nothing in arg, so they are handled before the null
	// test.
	switch (req) {
	case VFIO_GET_API_VERSION:
		return VFIO_API_VERSION;
	case VFIO_CHECK_EXTENSION:
		switch ((unsigned long)arg) {
		case VFIO_TYPE1_IOMMU:
		case VFIO_TYPE1v2_IOMMU:
		case VFIO_UNMAP_ALL:
			return 1;
		case VFIO_DMA_CC_IOMMU:
			return compat_ioas(ctx) ? 1 : -ENODEV;
		}
		return 0;
	case VFIO_SET_IOMMU: {
		unsigned long type = (unsigned long)arg;
		if (type != VFIO_TYPE1_IOMMU && type != VFIO_TYPE1v2_IOMMU)
			return -EINVAL;
		iommufd_object *ioas = compat_ioas(ctx);
		if (!ioas)
			return -ENODEV;
		// type1 cannot split large IOPTEs; iommufd emulates it by
		// not using them. A repeated SET_IOMMU is accepted.
		if (type == VFIO_TYPE1_IOMMU)
			ioas->space->large_pages = false;
		return 0;
	}
	}
	if (!arg)
		return -EFAULT;
	switch (req) {
	case VFIO_IOMMU_GET_INFO:
		return compat_get_info(ctx, (vfio_iommu_type1_info *)arg);
	case VFIO_IOMMU_MAP_DMA:
		return compat_map(ctx, (vfio_iommu_type1_dma_map *)arg);
	case VFIO_IOMMU_UNMAP_DMA:
		return compat_unmap(ctx, (vfio_iommu_type1_dma_unmap *)arg);
	}
	return -ENOTTY;
}

// ---- native iommufd ----

// Copy a request the way copy_struct_from_user does: shorter than the
// minimum is EINVAL, longer with non-zero trailing bytes is E2BIG.
template <typename T> int ucmd_in(void *arg, T *cmd, size_t min_size)
{
	// Requests begin with their own size. Fields beyond a shorter size read as zero.
	uint32_t user_size;
	memcpy(&user_size, arg, sizeof(user_size));
	if (user_size < min_size)
		return -EINVAL;
	memset(cmd, 0, sizeof(*cmd));
	memcpy(cmd, arg, std::min<size_t>(user_size, sizeof(*cmd)));
	for (size_t i = sizeof(*cmd); i < user_size; i++)
		if (((uint8_t *)arg)[i])
			return -E2BIG;
	return 0;
}

template <typename T> void ucmd_out(void *arg, const T *cmd)
{
	uint32_t user_size;
	memcpy(&user_size, arg, sizeof(user_size));
	memcpy(arg, cmd, std::min<size_t>(user_size, sizeof(*cmd)));
}

long iommufd_ioctl(sim_file *f, unsigned long req, void *arg)
{
	auto *ctx = as<iommufd_file>(f);
	// VFIO requests use the same type byte, 0x3b, so the command number decides; whatever lies
	// outside iommufd's range goes to the VFIO compatibility side.
	unsigned nr = req & 0xff;
	if ((req >> 8 & 0xff) != 0x3b || nr < IOMMUFD_CMD_BASE || nr > IOMMUFD_CMD_BASE + 0x20)
		return compat_ioctl(ctx, req, arg);
	if (!arg)
		return -EFAULT;
	int rc;
	switch (req) {
	case IOMMU_DESTROY: {
		iommu_destroy cmd;
		if ((rc = ucmd_in(arg, &cmd, sizeof(cmd))))
			return rc;
		iommufd_object *o = ictx_get(ctx, cmd.id, -1);
		if (!o)
			return -ENOENT;
		// A device object cannot be destroyed this way, and users protects an IOAS with domains or
		// a domain with devices.
		if (o->type == OBJ_DEVICE || o->users)
			return -EBUSY;
		if (o->type == OBJ_HWPT)
			if (iommufd_object *ioas = ictx_get(ctx, o->ioas, OBJ_IOAS))
				ioas->users--;
		if (ctx->compat_ioas == cmd.id)
			ctx->compat_ioas = 0;
		// The space is put before the erase, which ends the life of o.
		io_space_put(o->space);
		ctx->objects.erase(cmd.id);
		return 0;
	}
	case IOMMU_IOAS_ALLOC: {
		iommu_ioas_alloc cmd;
		if ((rc = ucmd_in(arg, &cmd, sizeof(cmd))))
			return rc;
		if (cmd.flags)
			return -EOPNOTSUPP;
		// The object takes over the reference that io_space_new starts with.
		cmd.out_ioas_id = ictx_add(ctx, {OBJ_IOAS, io_space_new(), 0, 0, nullptr});
		ucmd_out(arg, &cmd);
		return 0;
	}
	case IOMMU_IOAS_IOVA_RANGES: {
		iommu_ioas_iova_ranges cmd;
		if ((rc = ucmd_in(arg, &cmd, sizeof(cmd))))
			return rc;
		if (cmd.__reserved)
			return -EOPNOTSUPP;
		iommufd_object *ioas = ictx_get(ctx, cmd.ioas_id, OBJ_IOAS);
		if (!ioas)
			return -ENOENT;
		std::vector<sim_iova_range> ranges = io_space_report_ranges(ioas->space);
		// Counting goes on after the program's array is full, so it learns the size to retry with:
		// three ranges and room for one write one entry, set num_iovas to 3 and return -EMSGSIZE.
		uint32_t max = cmd.num_iovas;
		cmd.num_iovas = 0;
		cmd.out_iova_alignment = ioas_alignment(ioas->space);
		for (const sim_iova_range &r : ranges) {
			if (cmd.num_iovas < max) {
				iommu_iova_range e = {r.start, r.last};
				if (!sim_user_write((uint8_t *)cmd.allowed_iovas +
							    cmd.num_iovas * sizeof(e),
						    &e, sizeof(e)))
					return -EFAULT;
			}
			cmd.num_iovas++;
		}
		ucmd_out(arg, &cmd);
		return cmd.num_iovas > max ? -EMSGSIZE : 0;
	}
	case IOMMU_IOAS_MAP: {
		iommu_ioas_map cmd;
		if ((rc = ucmd_in(arg, &cmd, sizeof(cmd))))
			return rc;
		if ((cmd.flags & ~(IOMMU_IOAS_MAP_FIXED_IOVA | IOMMU_IOAS_MAP_WRITEABLE |
				   IOMMU_IOAS_MAP_READABLE)) ||
		    cmd.__reserved)
			return -EOPNOTSUPP;
		if (cmd.iova >= UINT64_MAX || cmd.length >= UINT64_MAX)
			return -EOVERFLOW;
		if (!(cmd.flags & (IOMMU_IOAS_MAP_WRITEABLE | IOMMU_IOAS_MAP_READABLE)))
			return -EINVAL;
		iommufd_object *ioas = ictx_get(ctx, cmd.ioas_id, OBJ_IOAS);
		if (!ioas)
			return -ENOENT;
		uint64_t iova = cmd.iova;
		rc = iopt_map(ioas->space, &iova, cmd.flags & IOMMU_IOAS_MAP_FIXED_IOVA,
			      cmd.user_va, cmd.length, cmd.flags & IOMMU_IOAS_MAP_READABLE,
			      cmd.flags & IOMMU_IOAS_MAP_WRITEABLE);
		if (rc)
			return rc;
		cmd.iova = iova;
		ucmd_out(arg, &cmd);
		return 0;
	}
	case IOMMU_IOAS_UNMAP: {
		iommu_ioas_unmap cmd;
		if ((rc = ucmd_in(arg, &cmd, sizeof(cmd))))
			return rc;
		iommufd_object *ioas = ictx_get(ctx, cmd.ioas_id, OBJ_IOAS);
		if (!ioas)
			return -ENOENT;
		uint64_t unmapped = 0, last;
		// This pair means everything and must be tested first, since the checks below refuse a
		// length of UINT64_MAX. An empty space is no error here.
		if (cmd.iova == 0 && cmd.length == UINT64_MAX) {
			rc = iopt_unmap(ioas->space, 0, UINT64_MAX, &unmapped);
			if (rc == -ENOENT)
				rc = 0;
		} else {
			if (cmd.iova >= UINT64_MAX || cmd.length >= UINT64_MAX)
				return -EOVERFLOW;
			if (!cmd.length)
				return -EINVAL;
			if (add_overflows(cmd.iova, cmd.length - 1, &last))
				return -EOVERFLOW;
			rc = iopt_unmap(ioas->space, cmd.iova, last, &unmapped);
		}
		if (rc)
			return rc;
		cmd.length = unmapped;
		ucmd_out(arg, &cmd);
		return 0;
	}
	case IOMMU_VFIO_IOAS: {
		iommu_vfio_ioas cmd;
		if ((rc = ucmd_in(arg, &cmd, sizeof(cmd))))
			return rc;
		if (cmd.__reserved)
			return -EOPNOTSUPP;
		switch (cmd.op) {
		case IOMMU_VFIO_IOAS_GET:
			if (!compat_ioas(ctx))
				return -ENODEV;
			cmd.ioas_id = ctx->compat_ioas;
			ucmd_out(arg, &cmd);
			return 0;
		case IOMMU_VFIO_IOAS_SET:
			if (!ictx_get(ctx, cmd.ioas_id, OBJ_IOAS))
				return -ENOENT;
			ctx->compat_ioas = cmd.ioas_id;
			return 0;
		case IOMMU_VFIO_IOAS_CLEAR:
			ctx->compat_ioas = 0;
			return 0;
		}
		return -EOPNOTSUPP;
	}
	}
	return -ENOTTY;
}

void iommufd_release(sim_file *f)
{
	auto *ctx = as<iommufd_file>(f);
	// An IOAS and its domain each hold a reference on the space they share, so one put per object
	// is needed to release it.
	for (auto &[id, o] : ctx->objects)
		if (o.space)
			io_space_put(o.space);
	delete ctx;
}

const sim_file_ops iommufd_ops = {"iommufd", iommufd_ioctl, nullptr,
				  nullptr,   nullptr,       iommufd_release};
