// The simulated kernel's files: the VFIO container, groups and devices,
// iommufd (native and as a VFIO container) and the SR-IOV sysfs control.
// Each request is answered as vfio, vfio_iommu_type1, vfio-pci and iommufd
// answer it, errors included.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core.h"
#include "sim/uapi.h"

using namespace sim_uapi;

namespace {

constexpr uint64_t page = 4096;

bool add_overflows(uint64_t a, uint64_t b, uint64_t *out) { return __builtin_add_overflow(a, b, out); }

template <typename T>
T *as(sim_file *f) { return static_cast<T *>(f); }

// ---- mappings shared by type1 and iommufd ----

int space_map(io_space *s, uint64_t iova, uint64_t uva, uint64_t length, bool read, bool write, bool allow_mmio)
{
	if (!allow_mmio && host_range_is_mmio(uva, length))
		return -EFAULT;
	if (!host_range_is_mmio(uva, length) && !host_range_pinnable(uva, length, write))
		return -EFAULT;
	io_area a = { iova, length, uva, read, write, 4096 };
	a.leaf = io_leaf_size(s, iova, uva, length);
	s->areas.emplace(iova, a);
	return 0;
}

// ---- the VFIO container (/dev/vfio/vfio) with the type1 driver ----

struct group_file;

struct container_file : sim_file {
	std::vector<group_file *> groups;
	unsigned long type = 0;
	io_space *space = nullptr;
	uint32_t dma_avail = 65535;
	bool v2() const { return type == VFIO_TYPE1v2_IOMMU; }
};

struct iommufd_file;

struct group_file : sim_file {
	int number;
	std::vector<sim_device *> devices;
	container_file *container = nullptr;
	iommufd_file *ictx = nullptr;
	int lock_fd = -1;
	bool viable() const
	{
		for (sim_device *d : devices)
			if (!d->cfg.viable)
				return false;
		return true;
	}
};

// ---- iommufd ----

enum obj_type { OBJ_IOAS, OBJ_HWPT, OBJ_DEVICE };

struct iommufd_object {
	obj_type type;
	io_space *space = nullptr;  // IOAS and HWPT
	uint32_t ioas = 0;          // HWPT: its IOAS
	unsigned users = 0;         // IOAS: HWPTs; HWPT: attached devices
	sim_device *dev = nullptr;  // DEVICE
};

struct iommufd_file : sim_file {
	std::map<uint32_t, iommufd_object> objects;
	uint32_t next_id = 1;
	uint32_t compat_ioas = 0;
	bool compat_type_set = false;
};

struct device_file : sim_file {
	sim_device *dev;
	group_file *group = nullptr;
	bool access_granted = false;
	iommufd_file *ictx = nullptr;
	uint32_t devid = 0;
	uint32_t hwpt = 0;
	int lock_fd = -1;
	int vfusers_fd = -1;
	bool counted = false;
};

extern const sim_file_ops container_ops, iommufd_ops, group_ops, device_ops, sysfs_attr_ops;

iommufd_object *ictx_get(iommufd_file *ctx, uint32_t id, int type)
{
	auto it = ctx->objects.find(id);
	if (it == ctx->objects.end() || (type >= 0 && it->second.type != type))
		return nullptr;
	return &it->second;
}

uint32_t ictx_add(iommufd_file *ctx, const iommufd_object &o)
{
	uint32_t id = ctx->next_id++;
	ctx->objects.emplace(id, o);
	return id;
}

uint32_t ioas_alignment(const io_space *s) { return s->devices.empty() ? 1 : page; }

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
			iommufd_object h = { OBJ_HWPT, o->space, *pt_id, 0, nullptr };
			io_space_get(o->space);
			o->users++;
			hwpt_id = ictx_add(ctx, h);
		}
	} else if (o->type == OBJ_HWPT) {
		hwpt_id = *pt_id;
	} else {
		return -EINVAL;
	}
	if (df->hwpt == hwpt_id) {
		*pt_id = hwpt_id;
		return 0;
	}
	iommufd_object *h = ictx_get(ctx, hwpt_id, OBJ_HWPT);
	if (df->hwpt) {
		// Replace the current domain.
		iommufd_object *old = ictx_get(ctx, df->hwpt, OBJ_HWPT);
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
	if (at <= a.iova || at >= a.iova + a.length)
		return 0;
	if (at % page)
		return -EINVAL;
	io_area tail = a;
	tail.iova = at;
	tail.uva = a.uva + (at - a.iova);
	tail.length = a.iova + a.length - at;
	it->second.length = at - a.iova;
	s->areas.emplace(at, tail);
	return 0;
}

int iopt_map(io_space *s, uint64_t *iova, bool fixed, uint64_t uva, uint64_t length, bool read, bool write)
{
	if (!length)
		return -EINVAL;
	uint64_t align = ioas_alignment(s);
	if (!fixed) {
		uint64_t want = page;
		while (want < length && want < (1ull << 30))
			want <<= 1;
		while (want > page && (uva % want))
			want >>= 1;
		bool found = false;
		for (const sim_iova_range &r : io_space_ranges(s)) {
			uint64_t cand = (r.start + want - 1) & ~(want - 1);
			while (!found && cand >= r.start && cand <= r.last && r.last - cand >= length - 1) {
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

// ---- VFIO_IOMMU_GET_INFO ----

struct cap_builder {
	std::vector<uint8_t> buf;
	size_t last = SIZE_MAX;
	void *add(size_t size, uint16_t id, uint16_t version)
	{
		size = (size + 7) & ~size_t(7);
		size_t at = buf.size();
		buf.resize(at + size);
		auto *h = (vfio_info_cap_header *)&buf[at];
		h->id = id;
		h->version = version;
		h->next = 0;
		if (last != SIZE_MAX)
			((vfio_info_cap_header *)&buf[last])->next = at;
		last = at;
		return h;
	}
};

void add_iova_cap(cap_builder *caps, const std::vector<sim_iova_range> &ranges)
{
	auto *cap = (vfio_iommu_type1_info_cap_iova_range *)caps->add(
		sizeof(vfio_iommu_type1_info_cap_iova_range) + ranges.size() * sizeof(vfio_iova_range),
		VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, 1);
	cap->nr_iovas = ranges.size();
	for (size_t i = 0; i < ranges.size(); i++)
		cap->iova_ranges[i] = { ranges[i].start, ranges[i].last };
}

bool cap_cycle(const io_space *s)
{
	for (const sim_device *d : s->devices)
		if (d->cfg.cap_cycle)
			return true;
	return false;
}

// Shift the chain to its place after the info record and hand it out the
// way vfio_info_cap_shift does; with the cycle knob the first header
// points at itself.
long finish_info(vfio_iommu_type1_info *user, vfio_iommu_type1_info info, cap_builder &caps, bool cycle,
		 bool always_size)
{
	size_t minsz = std::min<size_t>(info.argsz, sizeof(info));
	if (!caps.buf.empty()) {
		info.flags |= VFIO_IOMMU_INFO_CAPS;
		size_t total = sizeof(info) + caps.buf.size();
		if (info.argsz < total) {
			info.argsz = total;
			info.cap_offset = 0;
		} else {
			for (size_t at = 0; at < caps.buf.size();) {
				auto *h = (vfio_info_cap_header *)&caps.buf[at];
				size_t next = h->next;
				h->next = next ? next + sizeof(info) : 0;
				if (!next)
					break;
				at = next;
			}
			if (cycle)
				((vfio_info_cap_header *)&caps.buf[0])->next = sizeof(info);
			memcpy((uint8_t *)user + sizeof(info), caps.buf.data(), caps.buf.size());
			info.cap_offset = sizeof(info);
			if (always_size)
				info.argsz = total;
		}
	}
	memcpy(user, &info, minsz);
	return 0;
}

long type1_get_info(container_file *c, vfio_iommu_type1_info *user)
{
	vfio_iommu_type1_info info = {};
	constexpr size_t minsz = offsetof(vfio_iommu_type1_info, cap_offset);
	memcpy(&info, user, minsz);
	if (info.argsz < minsz)
		return -EINVAL;
	info.flags = VFIO_IOMMU_INFO_PGSIZES;
	info.iova_pgsizes = io_space_pgsizes(c->space);
	cap_builder caps;
	if (info.argsz >= offsetof(vfio_iommu_type1_info, pad)) {
		auto *mig = (vfio_iommu_type1_info_cap_migration *)caps.add(
			sizeof(vfio_iommu_type1_info_cap_migration), VFIO_IOMMU_TYPE1_INFO_CAP_MIGRATION, 1);
		mig->flags = 0;
		mig->pgsize_bitmap = page;
		mig->max_dirty_bitmap_size = 0x10000000;
		auto *avail = (vfio_iommu_type1_info_dma_avail *)caps.add(sizeof(vfio_iommu_type1_info_dma_avail),
									   VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL, 1);
		avail->avail = c->dma_avail;
		add_iova_cap(&caps, io_space_report_ranges(c->space));
	}
	return finish_info(user, info, caps, cap_cycle(c->space), false);
}

long type1_map(container_file *c, vfio_iommu_type1_dma_map *user)
{
	vfio_iommu_type1_dma_map map;
	memcpy(&map, user, sizeof(map));
	if (map.argsz < sizeof(map) ||
	    (map.flags & ~(VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE | VFIO_DMA_MAP_FLAG_VADDR)))
		return -EINVAL;
	bool set_vaddr = map.flags & VFIO_DMA_MAP_FLAG_VADDR;
	bool prot = map.flags & (VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE);
	if ((prot && set_vaddr) || (!prot && !set_vaddr))
		return -EINVAL;
	if (!map.size || ((map.size | map.iova | map.vaddr) & (page - 1)))
		return -EINVAL;
	uint64_t iova_end, vaddr_end;
	if (add_overflows(map.iova, map.size - 1, &iova_end) || add_overflows(map.vaddr, map.size - 1, &vaddr_end))
		return -EOVERFLOW;
	if (io_space_overlaps(c->space, map.iova, iova_end))
		return -EEXIST;
	if (set_vaddr)
		return -EINVAL;
	if (!c->dma_avail)
		return -ENOSPC;
	if (!io_space_range_valid(c->space, map.iova, iova_end))
		return -EINVAL;
	int rc = space_map(c->space, map.iova, map.vaddr, map.size, map.flags & VFIO_DMA_MAP_FLAG_READ,
			   map.flags & VFIO_DMA_MAP_FLAG_WRITE, true);
	if (!rc)
		c->dma_avail--;
	return rc;
}

long type1_unmap(container_file *c, vfio_iommu_type1_dma_unmap *user)
{
	vfio_iommu_type1_dma_unmap unmap;
	memcpy(&unmap, user, sizeof(unmap));
	if (unmap.argsz < sizeof(unmap) ||
	    (unmap.flags & ~(VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP | VFIO_DMA_UNMAP_FLAG_ALL | VFIO_DMA_UNMAP_FLAG_VADDR)))
		return -EINVAL;
	if (unmap.flags & (VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP | VFIO_DMA_UNMAP_FLAG_VADDR))
		return -EINVAL;
	bool all = unmap.flags & VFIO_DMA_UNMAP_FLAG_ALL;
	uint64_t iova = unmap.iova, iova_end = UINT64_MAX, unmapped = 0;
	long rc = -EINVAL;
	io_space *s = c->space;
	if (all) {
		if (unmap.iova || unmap.size)
			goto out;
	} else {
		if (!unmap.size || (unmap.size & (page - 1)))
			goto out;
		if (add_overflows(unmap.iova, unmap.size - 1, &iova_end)) {
			rc = -EOVERFLOW;
			goto out;
		}
	}
	if (iova & (page - 1))
		goto out;
	if (c->v2() && !all) {
		// v2 refuses to split a mapping.
		auto contains = [&](uint64_t x) -> const io_area * {
			auto it = s->areas.upper_bound(x);
			if (it == s->areas.begin())
				return nullptr;
			--it;
			return x - it->second.iova < it->second.length ? &it->second : nullptr;
		};
		if (const io_area *a = contains(iova); a && a->iova != iova)
			goto out;
		if (const io_area *a = contains(iova_end); a && a->iova + a->length - 1 != iova_end)
			goto out;
	}
	rc = 0;
	for (auto it = s->areas.begin(); it != s->areas.end();) {
		const io_area &a = it->second;
		if (a.iova + a.length - 1 < iova) {
			++it;
			continue;
		}
		if (a.iova > iova_end)
			break;
		// v1 unmaps a mapping whose first page lies in the range and
		// stops at one that starts before it.
		if (!c->v2() && iova > a.iova)
			break;
		unmapped += a.length;
		c->dma_avail++;
		it = s->areas.erase(it);
	}
out:
	// The count goes back only with success.
	if (!rc)
		user->size = unmapped;
	return rc;
}

long type1_check_extension(container_file *c, unsigned long ext)
{
	switch (ext) {
	case VFIO_TYPE1_IOMMU:
	case VFIO_TYPE1v2_IOMMU:
	case VFIO_UNMAP_ALL:
	case VFIO_UPDATE_VADDR:
		return 1;
	case VFIO_DMA_CC_IOMMU:
		return c && c->space ? 1 : 0;
	}
	return 0;
}

void container_attach_devices(container_file *c, group_file *g)
{
	for (sim_device *d : g->devices)
		io_space_attach(c->space, d);
}

long container_ioctl(sim_file *f, unsigned long req, void *arg)
{
	auto *c = as<container_file>(f);
	switch (req) {
	case VFIO_GET_API_VERSION:
		return VFIO_API_VERSION;
	case VFIO_CHECK_EXTENSION:
		return type1_check_extension(c->type ? c : nullptr, (unsigned long)arg);
	case VFIO_SET_IOMMU: {
		unsigned long type = (unsigned long)arg;
		if (c->groups.empty() || c->type)
			return -EINVAL;
		if (type != VFIO_TYPE1_IOMMU && type != VFIO_TYPE1v2_IOMMU)
			return -ENODEV;
		c->type = type;
		c->space = io_space_new();
		c->dma_avail = 65535;
		for (group_file *g : c->groups)
			container_attach_devices(c, g);
		return 0;
	}
	}
	if (!c->type)
		return -EINVAL;
	if (!arg)
		return -EFAULT;
	switch (req) {
	case VFIO_IOMMU_GET_INFO:
		return type1_get_info(c, (vfio_iommu_type1_info *)arg);
	case VFIO_IOMMU_MAP_DMA:
		return type1_map(c, (vfio_iommu_type1_dma_map *)arg);
	case VFIO_IOMMU_UNMAP_DMA:
		return type1_unmap(c, (vfio_iommu_type1_dma_unmap *)arg);
	}
	return -ENOTTY;
}

void container_unset(container_file *c)
{
	if (!c->groups.empty() || !c->type)
		return;
	// The last group left: the container returns to the unset state and
	// its mappings go with the IOMMU driver.
	c->type = 0;
	io_space_put(c->space);
	c->space = nullptr;
}

void container_release(sim_file *f)
{
	auto *c = as<container_file>(f);
	if (c->space)
		io_space_put(c->space);
	delete c;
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
	auto *avail = (vfio_iommu_type1_info_dma_avail *)caps.add(sizeof(vfio_iommu_type1_info_dma_avail),
								   VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL, 1);
	avail->avail = 65535;
	add_iova_cap(&caps, io_space_report_ranges(ioas->space));
	// iommufd fills what fits and always reports the full size.
	size_t total = sizeof(info) + caps.buf.size();
	if (info.argsz < total) {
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
	if (map.argsz < sizeof(map) || (map.flags & ~(VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE)))
		return -EINVAL;
	iommufd_object *ioas = compat_ioas(ctx);
	if (!ioas)
		return -ENODEV;
	uint64_t iova = map.iova;
	return iopt_map(ioas->space, &iova, true, map.vaddr, map.size, map.flags & VFIO_DMA_MAP_FLAG_READ,
			map.flags & VFIO_DMA_MAP_FLAG_WRITE);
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
		ctx->compat_type_set = true;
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
template <typename T>
int ucmd_in(void *arg, T *cmd, size_t min_size)
{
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

template <typename T>
void ucmd_out(void *arg, const T *cmd)
{
	uint32_t user_size;
	memcpy(&user_size, arg, sizeof(user_size));
	memcpy(arg, cmd, std::min<size_t>(user_size, sizeof(*cmd)));
}

long iommufd_ioctl(sim_file *f, unsigned long req, void *arg)
{
	auto *ctx = as<iommufd_file>(f);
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
		if (o->type == OBJ_DEVICE || o->users)
			return -EBUSY;
		if (o->type == OBJ_HWPT)
			if (iommufd_object *ioas = ictx_get(ctx, o->ioas, OBJ_IOAS))
				ioas->users--;
		if (ctx->compat_ioas == cmd.id)
			ctx->compat_ioas = 0;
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
		cmd.out_ioas_id = ictx_add(ctx, { OBJ_IOAS, io_space_new(), 0, 0, nullptr });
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
		uint32_t max = cmd.num_iovas;
		cmd.num_iovas = 0;
		cmd.out_iova_alignment = ioas_alignment(ioas->space);
		for (const sim_iova_range &r : ranges) {
			if (cmd.num_iovas < max) {
				if (!cmd.allowed_iovas)
					return -EFAULT;
				iommu_iova_range e = { r.start, r.last };
				memcpy((uint8_t *)cmd.allowed_iovas + cmd.num_iovas * sizeof(e), &e, sizeof(e));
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
		if ((cmd.flags & ~(IOMMU_IOAS_MAP_FIXED_IOVA | IOMMU_IOAS_MAP_WRITEABLE | IOMMU_IOAS_MAP_READABLE)) ||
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
		rc = iopt_map(ioas->space, &iova, cmd.flags & IOMMU_IOAS_MAP_FIXED_IOVA, cmd.user_va, cmd.length,
			      cmd.flags & IOMMU_IOAS_MAP_READABLE, cmd.flags & IOMMU_IOAS_MAP_WRITEABLE);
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
	for (auto &[id, o] : ctx->objects)
		if (o.space)
			io_space_put(o.space);
	delete ctx;
}

// ---- VF tokens ----

std::string dev_state_path(const char *bdf, const char *suffix)
{
	return sim_state_root() + "/devices/" + bdf + suffix;
}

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
	int fd = raw_open(dev_state_path(pf, ".vfusers").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool busy = raw_flock(fd, LOCK_EX | LOCK_NB) != 0;
	raw_close(fd);
	return busy;
}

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

bool parse_uuid(const char *s, uint8_t out[16])
{
	static constexpr int dash_at[] = { 8, 13, 18, 23 };
	int o = 0;
	for (int i = 0; i < 36;) {
		if (std::find(std::begin(dash_at), std::end(dash_at), i) != std::end(dash_at)) {
			if (s[i] != '-')
				return false;
			i++;
			continue;
		}
		unsigned v;
		if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1]) || sscanf(s + i, "%2x", &v) != 1)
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
	df->lock_fd = raw_open(dev_state_path(d->cfg.bdf, ".lock").c_str(), O_RDONLY | O_CLOEXEC);
	if (df->lock_fd < 0)
		return -ENODEV;
	if (raw_flock(df->lock_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) {
		raw_close(df->lock_fd);
		df->lock_fd = -1;
		return exclusive ? -EINVAL : -EBUSY;
	}
	if (d->cfg.physfn[0]) {
		df->vfusers_fd = raw_open(dev_state_path(d->cfg.physfn, ".vfusers").c_str(), O_RDONLY | O_CLOEXEC);
		if (df->vfusers_fd >= 0)
			raw_flock(df->vfusers_fd, LOCK_SH);
	}
	if (d->open_count++ == 0)
		sim_device_first_open(d);
	df->counted = true;
	return 0;
}

void device_release(sim_file *f)
{
	auto *df = as<device_file>(f);
	if (df->ictx) {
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
	info.flags = VFIO_DEVICE_FLAGS_PCI | (df->dev->cfg.reset ? VFIO_DEVICE_FLAGS_RESET : 0);
	info.num_regions = VFIO_PCI_NUM_REGIONS;
	info.num_irqs = VFIO_PCI_NUM_IRQS;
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
	case 0: case 1: case 2: case 3: case 4: case 5: {
		const sim_bar_config &b = c.bars[info.index];
		info.size = b.size;
		if (!b.size)
			break;
		info.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
		if (!b.io && b.mmap) {
			info.flags |= VFIO_REGION_INFO_FLAG_MMAP;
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
		if (argsz < total) {
			info.argsz = total;
		} else {
			vfio_info_cap_header h = { VFIO_REGION_INFO_CAP_MSIX_MAPPABLE, 1, 0 };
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
	if (info.index == VFIO_PCI_ERR_IRQ_INDEX && !df->dev->cfg.pcie)
		return -EINVAL;
	info.flags = VFIO_IRQ_INFO_EVENTFD;
	info.count = sim_irq_count(df->dev, info.index);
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
	if (hdr.argsz < sizeof(hdr) || hdr.index >= VFIO_PCI_NUM_IRQS || hdr.count >= UINT32_MAX - hdr.start ||
	    (hdr.flags & ~(VFIO_IRQ_SET_DATA_TYPE_MASK | VFIO_IRQ_SET_ACTION_TYPE_MASK)))
		return -EINVAL;
	if (hdr.start >= max || hdr.start + hdr.count > max)
		return -EINVAL;
	size_t size;
	switch (hdr.flags & VFIO_IRQ_SET_DATA_TYPE_MASK) {
	case VFIO_IRQ_SET_DATA_NONE: size = 0; break;
	case VFIO_IRQ_SET_DATA_BOOL: size = 1; break;
	case VFIO_IRQ_SET_DATA_EVENTFD: size = 4; break;
	default: return -EINVAL;
	}
	if (size && hdr.argsz - sizeof(hdr) < (uint64_t)hdr.count * size)
		return -EINVAL;
	const void *data = user->data;
	uint32_t action = hdr.flags & VFIO_IRQ_SET_ACTION_TYPE_MASK;
	sim_device *d = df->dev;
	switch (hdr.index) {
	case VFIO_PCI_INTX_IRQ_INDEX:
		if (action == VFIO_IRQ_SET_ACTION_MASK || action == VFIO_IRQ_SET_ACTION_UNMASK)
			return 0;
		if (action == VFIO_IRQ_SET_ACTION_TRIGGER)
			return sim_set_single_trigger(d, &d->intx, true, hdr.count, hdr.flags, data);
		break;
	case VFIO_PCI_MSI_IRQ_INDEX:
	case VFIO_PCI_MSIX_IRQ_INDEX:
		if (action == VFIO_IRQ_SET_ACTION_TRIGGER)
			return sim_set_msi_trigger(d, hdr.index, hdr.start, hdr.count, hdr.flags, data);
		break;
	case VFIO_PCI_ERR_IRQ_INDEX:
	case VFIO_PCI_REQ_IRQ_INDEX:
		if (action == VFIO_IRQ_SET_ACTION_TRIGGER)
			return sim_set_single_trigger(d, hdr.index == VFIO_PCI_ERR_IRQ_INDEX ? &d->err : &d->req, false,
						      hdr.count, hdr.flags, data);
		break;
	}
	return -ENOTTY;
}

long device_feature(device_file *df, vfio_device_feature *user)
{
	vfio_device_feature feature;
	memcpy(&feature, user, sizeof(feature));
	if (feature.argsz < sizeof(feature))
		return -EINVAL;
	if (feature.flags & ~(VFIO_DEVICE_FEATURE_MASK | VFIO_DEVICE_FEATURE_SET | VFIO_DEVICE_FEATURE_GET |
			      VFIO_DEVICE_FEATURE_PROBE))
		return -EINVAL;
	if (!(feature.flags & VFIO_DEVICE_FEATURE_PROBE) && (feature.flags & VFIO_DEVICE_FEATURE_SET) &&
	    (feature.flags & VFIO_DEVICE_FEATURE_GET))
		return -EINVAL;
	if ((feature.flags & VFIO_DEVICE_FEATURE_MASK) != VFIO_DEVICE_FEATURE_PCI_VF_TOKEN)
		return -ENOTTY;
	sim_device *d = df->dev;
	if (!d->cfg.total_vfs || d->cfg.physfn[0])
		return -ENOTTY;
	// The token can be set, never read back.
	if (feature.flags & VFIO_DEVICE_FEATURE_GET)
		return -EINVAL;
	if (feature.flags & VFIO_DEVICE_FEATURE_PROBE)
		return 0;
	if (!(feature.flags & VFIO_DEVICE_FEATURE_SET))
		return -EINVAL;
	if (feature.argsz - sizeof(feature) < 16)
		return -EINVAL;
	write_token(d->cfg.bdf, user->data);
	return 0;
}

long device_bind(device_file *df, vfio_device_bind_iommufd *user)
{
	uint32_t user_size;
	memcpy(&user_size, user, 4);
	constexpr size_t minsz = offsetof(vfio_device_bind_iommufd, token_uuid_ptr);
	if (user_size < minsz)
		return -EINVAL;
	vfio_device_bind_iommufd bind = {};
	memcpy(&bind, user, std::min<size_t>(user_size, sizeof(bind)));
	for (size_t i = sizeof(bind); i < user_size; i++)
		if (((uint8_t *)user)[i])
			return -E2BIG;
	if (bind.iommufd < 0 || (bind.flags & ~VFIO_DEVICE_BIND_FLAG_TOKEN))
		return -EINVAL;
	if (df->group)
		return -EINVAL;
	if (df->access_granted)
		return -EINVAL;
	int rc;
	if (bind.flags & VFIO_DEVICE_BIND_FLAG_TOKEN) {
		if (user_size < sizeof(bind))
			return -EINVAL;
		if (!bind.token_uuid_ptr)
			return -EFAULT;
		rc = validate_vf_token(df->dev, true, (const uint8_t *)bind.token_uuid_ptr);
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
	df->devid = ictx_add(ctx, { OBJ_DEVICE, nullptr, 0, 0, df->dev });
	user->out_devid = df->devid;
	df->access_granted = true;
	return 0;
}

long device_attach(device_file *df, vfio_device_attach_iommufd_pt *user)
{
	vfio_device_attach_iommufd_pt attach = {};
	constexpr size_t minsz = offsetof(vfio_device_attach_iommufd_pt, pasid);
	memcpy(&attach, user, minsz);
	if (attach.argsz < minsz)
		return -EINVAL;
	if (attach.flags & ~VFIO_DEVICE_ATTACH_PASID)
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
	if (detach.flags & ~VFIO_DEVICE_DETACH_PASID)
		return -EINVAL;
	if (detach.flags & VFIO_DEVICE_DETACH_PASID)
		return -EOPNOTSUPP;
	ictx_detach(df->ictx, df);
	return 0;
}

long device_ioctl(sim_file *f, unsigned long req, void *arg)
{
	auto *df = as<device_file>(f);
	if (req == VFIO_DEVICE_BIND_IOMMUFD) {
		if (!arg)
			return -EFAULT;
		return device_bind(df, (vfio_device_bind_iommufd *)arg);
	}
	if (!df->access_granted)
		return -EINVAL;
	if (req == VFIO_DEVICE_RESET) {
		sim_device *d = df->dev;
		if (!d->cfg.reset)
			return -EINVAL;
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
	case VFIO_DEVICE_ATTACH_IOMMUFD_PT:
		return df->group ? -EINVAL : device_attach(df, (vfio_device_attach_iommufd_pt *)arg);
	case VFIO_DEVICE_DETACH_IOMMUFD_PT:
		return df->group ? -EINVAL : device_detach(df, (vfio_device_detach_iommufd_pt *)arg);
	}
	return -ENOTTY;
}

ssize_t device_rw(sim_file *f, bool write, void *buf, size_t count, off_t pos)
{
	auto *df = as<device_file>(f);
	if (!df->access_granted)
		return -EINVAL;
	unsigned index = (uint64_t)pos >> VFIO_PCI_OFFSET_SHIFT;
	uint64_t off = (uint64_t)pos & ((1ull << VFIO_PCI_OFFSET_SHIFT) - 1);
	sim_device *d = df->dev;
	switch (index) {
	case VFIO_PCI_CONFIG_REGION_INDEX:
		return sim_config_rw(d, write, off, buf, count);
	case 0: case 1: case 2: case 3: case 4: case 5:
		if (!d->cfg.bars[index].size)
			return -EINVAL;
		return sim_bar_rw(d, index, write, off, buf, count);
	case VFIO_PCI_ROM_REGION_INDEX:
		if (write || !d->cfg.rom_size || off >= d->cfg.rom_size)
			return -EINVAL;
		count = std::min<uint64_t>(count, d->cfg.rom_size - off);
		memset(buf, 0, count);
		return count;
	}
	return -EINVAL;
}

ssize_t device_pread(sim_file *f, void *buf, size_t count, off_t pos) { return device_rw(f, false, buf, count, pos); }
ssize_t device_pwrite(sim_file *f, const void *buf, size_t count, off_t pos)
{
	return device_rw(f, true, const_cast<void *>(buf), count, pos);
}

int device_mmap(sim_file *f, size_t length, int, int flags, off_t offset, sim_device **dev, int *bar)
{
	auto *df = as<device_file>(f);
	if (!df->access_granted)
		return -EINVAL;
	unsigned index = (uint64_t)offset >> VFIO_PCI_OFFSET_SHIFT;
	uint64_t start = (uint64_t)offset & ((1ull << VFIO_PCI_OFFSET_SHIFT) - 1);
	if (index >= VFIO_PCI_NUM_REGIONS || !(flags & MAP_SHARED) || index >= VFIO_PCI_ROM_REGION_INDEX)
		return -EINVAL;
	const sim_bar_config &b = df->dev->cfg.bars[index];
	if (!b.size || b.io || !b.mmap)
		return -EINVAL;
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
	size_t len = strlen(d->cfg.bdf);
	*has_token = false;
	*err = 0;
	if (strncmp(d->cfg.bdf, name, len))
		return false;
	const char *p = name + len;
	if (!*p)
		return true;
	if (*p != ' ')
		return false;
	while (*p) {
		if (*p == ' ') {
			p++;
			continue;
		}
		if (!*has_token && !strncmp(p, "vf_token=", 9)) {
			p += 9;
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
	if (!g->container && !g->ictx)
		return -EINVAL;
	if (g->container && !g->container->type)
		return -EINVAL;
	auto *df = new device_file;
	df->ops = &device_ops;
	df->dev = d;
	df->group = g;
	sim_file_get(g);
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
		df->devid = ictx_add(ctx, { OBJ_DEVICE, nullptr, 0, 0, d });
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
		if (c->space)
			for (sim_device *d : g->devices)
				io_space_detach(c->space, d);
		c->groups.erase(std::remove(c->groups.begin(), c->groups.end(), g), c->groups.end());
		container_unset(c);
		g->container = nullptr;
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
			if (c->space)
				container_attach_devices(c, g);
			return 0;
		}
		if (target->ops == &iommufd_ops) {
			auto *ctx = as<iommufd_file>(target);
			if (!compat_ioas(ctx))
				ctx->compat_ioas = ictx_add(ctx, { OBJ_IOAS, io_space_new(), 0, 0, nullptr });
			sim_file_get(ctx);
			g->ictx = ctx;
			return 0;
		}
		return -EBADFD;
	}
	case VFIO_GROUP_UNSET_CONTAINER:
		if (!g->container && !g->ictx)
			return -EINVAL;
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
	group_unset(g);
	if (g->lock_fd >= 0)
		raw_close(g->lock_fd);
	delete g;
}

// ---- sriov_numvfs ----

struct sysfs_attr_file : sim_file {
	std::string pf;
};

std::string read_attr(const std::string &path)
{
	std::string s;
	sim_read_file(path, &s);
	return s;
}

int next_free(const std::string &dir, const char *prefix)
{
	int max = -1;
	if (DIR *d = opendir(dir.c_str())) {
		size_t plen = strlen(prefix);
		while (dirent *e = readdir(d)) {
			if (strncmp(e->d_name, prefix, plen))
				continue;
			char *end;
			long v = strtol(e->d_name + plen, &end, 10);
			if (end != e->d_name + plen && !*end && v > max)
				max = v;
		}
		closedir(d);
	}
	return max + 1;
}

ssize_t sriov_numvfs_write(sim_file *f, const void *buf, size_t count, off_t)
{
	auto *a = as<sysfs_attr_file>(f);
	const std::string &root = sim_state_root();
	std::string text((const char *)buf, count);
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	uint64_t n;
	if (!sim_parse_u64(text, &n) || n > 0xffff)
		return -EINVAL;
	sim_device *pf = sim_device_get(a->pf);
	if (!pf)
		return -ENODEV;
	const std::string dir = root + "/sys/devices/pci0000:00/" + a->pf;
	unsigned cur = strtoul(read_attr(dir + "/sriov_numvfs").c_str(), nullptr, 10);
	if (n > pf->cfg.total_vfs)
		return -ERANGE;
	if (n == cur)
		return count;
	std::string spec;
	sim_read_file(root + "/devices/" + a->pf + ".conf", &spec);
	if (n == 0) {
		for (unsigned i = 0; i < cur; i++) {
			char target[64];
			ssize_t len = raw_readlink((dir + "/virtfn" + std::to_string(i)).c_str(), target, sizeof(target) - 1);
			if (len <= 3)
				continue;
			target[len] = 0;
			sim_device_config cfg;
			std::string err, vspec;
			if (sim_read_file(root + "/devices/" + (target + 3) + ".conf", &vspec) &&
			    sim_config_parse(target + 3, vspec, &cfg, &err))
				sim_tree_remove_device(root, &cfg);
		}
	} else {
		if (cur)
			return -EBUSY;
		unsigned seg, bus, dv, fn;
		sscanf(a->pf.c_str(), "%x:%x:%x.%x", &seg, &bus, &dv, &fn);
		unsigned rid = bus << 8 | dv << 3 | fn;
		for (unsigned i = 0; i < n; i++) {
			unsigned vrid = rid + pf->cfg.vf_offset + pf->cfg.vf_stride * i;
			char vbdf[16];
			snprintf(vbdf, sizeof(vbdf), "%04x:%02x:%02x.%x", seg, (vrid >> 8) & 0xff, (vrid >> 3) & 0x1f,
				 vrid & 7);
			struct stat st;
			if (stat((root + "/devices/" + vbdf + ".conf").c_str(), &st) == 0)
				return -EBUSY;
			char extra[160];
			snprintf(extra, sizeof(extra), ",totalvfs=0,device=0x%04x,physfn=%s,vf_index=%u,iommu_group=%d",
				 pf->cfg.vf_device, a->pf.c_str(), i,
				 next_free(root + "/sys/kernel/iommu_groups", ""));
			std::string vspec = spec + extra, err;
			sim_device_config cfg;
			if (!sim_config_parse(vbdf, vspec, &cfg, &err) ||
			    !sim_tree_add_device(root, &cfg, vspec, next_free(root + "/dev/vfio/devices", "vfio"), &err)) {
				sim_log(pf, "cannot create VF %s: %s", vbdf, err.c_str());
				return -ENOMEM;
			}
		}
	}
	sim_write_file(dir + "/sriov_numvfs", std::to_string(n) + "\n");
	if (pf->sriov_cap) {
		pf->config[pf->sriov_cap + 0x10] = n;
		pf->config[pf->sriov_cap + 0x11] = n >> 8;
		pf->config[pf->sriov_cap + 8] = n ? 0x09 : 0;
	}
	return count;
}

void attr_release(sim_file *f) { delete as<sysfs_attr_file>(f); }

const sim_file_ops container_ops = { "vfio-container", container_ioctl, nullptr, nullptr, nullptr, container_release };
const sim_file_ops iommufd_ops = { "iommufd", iommufd_ioctl, nullptr, nullptr, nullptr, iommufd_release };
const sim_file_ops group_ops = { "vfio-group", group_ioctl, nullptr, nullptr, nullptr, group_release };
const sim_file_ops device_ops = { "vfio-device", device_ioctl, device_pread, device_pwrite, device_mmap, device_release };
const sim_file_ops sysfs_attr_ops = { "sysfs", nullptr, nullptr, sriov_numvfs_write, nullptr, attr_release };

} // namespace

std::string sim_node_backing(std::string_view path)
{
	const std::string &root = sim_state_root();
	if (root.empty())
		return {};
	if (path == "/dev/vfio/vfio" || path == "/dev/iommu")
		return root + std::string(path);
	if (path.substr(0, 18) == "/dev/vfio/devices/" && path.size() > 22 && path.substr(18, 4) == "vfio")
		return root + std::string(path);
	if (path.substr(0, 10) == "/dev/vfio/" && path.size() > 10 &&
	    path.find_first_not_of("0123456789", 10) == std::string_view::npos)
		return root + std::string(path);
	return {};
}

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
	g->lock_fd = raw_fcntl(fd, F_DUPFD_CLOEXEC, 256);
	std::string gdir = root + "/sys/kernel/iommu_groups/" + std::to_string(g->number) + "/devices";
	if (DIR *d = opendir(gdir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				if (sim_device *dev = sim_device_get(e->d_name))
					g->devices.push_back(dev);
		closedir(d);
	}
	std::sort(g->devices.begin(), g->devices.end(),
		  [](sim_device *a, sim_device *b) { return strcmp(a->cfg.bdf, b->cfg.bdf) < 0; });
	return g;
}

sim_file *sim_sysfs_attr_open(std::string_view path)
{
	constexpr std::string_view prefix = "/sys/bus/pci/devices/";
	constexpr std::string_view attr = "/sriov_numvfs";
	if (path.substr(0, prefix.size()) != prefix || path.size() <= prefix.size() + attr.size() ||
	    path.substr(path.size() - attr.size()) != attr)
		return nullptr;
	std::string_view bdf = path.substr(prefix.size(), path.size() - prefix.size() - attr.size());
	if (bdf.find('/') != std::string_view::npos)
		return nullptr;
	auto *a = new sysfs_attr_file;
	a->ops = &sysfs_attr_ops;
	a->pf = bdf;
	return a;
}

std::string sim_debugfs_dump(std::string_view bdf)
{
	sim_device *d = sim_device_get(bdf);
	if (!d)
		return {};
	return io_space_dump_intel(d->space, d->cfg.bdf);
}
