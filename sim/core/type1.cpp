// The legacy VFIO container and the type1 IOMMU driver behind it.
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

// ---- mappings shared by type1 and iommufd ----

int space_map(io_space *s, uint64_t iova, uint64_t uva, uint64_t length, bool read, bool write,
	      bool allow_mmio)
{
	// MMIO is accepted only if the caller allows it, and then skips the pinning test, which
	// applies to ordinary memory alone.
	if (!allow_mmio && host_range_is_mmio(uva, length))
		return -EFAULT;
	if (!host_range_is_mmio(uva, length) && !host_range_pinnable(uva, length, write))
		return -EFAULT;
	io_area a = {iova, length, uva, read, write, 4096};
	a.leaf = io_leaf_size(s, iova, uva, length);
	// emplace leaves an existing entry with the same iova untouched, so the caller must have ruled
	// out overlaps first, as type1_map does.
	s->areas.emplace(iova, a);
	return 0;
}

// ---- VFIO_IOMMU_GET_INFO ----

void add_iova_cap(cap_builder *caps, const std::vector<sim_iova_range> &ranges)
{
	// The record ends in an array, so the space asked for includes one entry per range.
	auto *cap = (vfio_iommu_type1_info_cap_iova_range *)
			    caps->add(sizeof(vfio_iommu_type1_info_cap_iova_range) +
					      ranges.size() * sizeof(vfio_iova_range),
				      VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, 1);
	cap->nr_iovas = ranges.size();
	for (size_t i = 0; i < ranges.size(); i++)
		cap->iova_ranges[i] = {ranges[i].start, ranges[i].last};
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
long finish_info(vfio_iommu_type1_info *user, vfio_iommu_type1_info info, cap_builder &caps,
		 bool cycle, bool always_size)
{
	// The final copy never exceeds the size the caller declared, nor the record itself.
	size_t minsz = std::min<size_t>(info.argsz, sizeof(info));
	if (!caps.buf.empty()) {
		info.flags |= VFIO_IOMMU_INFO_CAPS;
		size_t total = sizeof(info) + caps.buf.size();
		// Too little room: only the needed size is reported and the offset stays 0, so the caller
		// can retry. With a 24-byte record and 96 bytes of capabilities, argsz 24 becomes 120.
		if (info.argsz < total) {
			info.argsz = total;
			info.cap_offset = 0;
		} else {
			// Inside the buffer next counts from the buffer's start, but the caller counts from
			// the record's. Each nonzero link therefore grows by sizeof(info), while 0 stays 0 and
			// ends the chain.
			for (size_t at = 0; at < caps.buf.size();) {
				auto *h = (vfio_info_cap_header *)&caps.buf[at];
				size_t next = h->next;
				h->next = next ? next + sizeof(info) : 0;
				if (!next)
					break;
				at = next;
			}
			// Must come after the loop above, which needs the true links to reach the end.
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
	// Only the part before cap_offset is read, so a caller with the shorter, older record is
	// accepted; the remaining fields stay zero.
	memcpy(&info, user, minsz);
	if (info.argsz < minsz)
		return -EINVAL;
	info.flags = VFIO_IOMMU_INFO_PGSIZES;
	info.iova_pgsizes = io_space_pgsizes(c->space);
	// The chain is built whatever the argsz: a caller with room for the
	// fixed part only learns from the flag and argsz that there is more.
	cap_builder caps;
	{
		auto *mig = (vfio_iommu_type1_info_cap_migration *)
				    caps.add(sizeof(vfio_iommu_type1_info_cap_migration),
					     VFIO_IOMMU_TYPE1_INFO_CAP_MIGRATION, 1);
		mig->flags = 0;
		mig->pgsize_bitmap = page;
		mig->max_dirty_bitmap_size = 0x10000000;
		auto *avail = (vfio_iommu_type1_info_dma_avail *)
				      caps.add(sizeof(vfio_iommu_type1_info_dma_avail),
					       VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL, 1);
		avail->avail = c->dma_avail;
		add_iova_cap(&caps, io_space_report_ranges(c->space));
	}
	return finish_info(user, info, caps, cap_cycle(c->space), false);
}

// A range that wraps past 2^64.
long wrap_answer()
{
	return sim_kernel_before(sim_kernel_type1_eoverflow) ? -EINVAL : -EOVERFLOW;
}

// The order of the checks decides which error is seen when several apply: an overlap wins over an
// exhausted mapping count, and that over an iova outside the valid ranges.
long type1_map(container_file *c, vfio_iommu_type1_dma_map *user)
{
	vfio_iommu_type1_dma_map map;
	memcpy(&map, user, sizeof(map));
	if (map.argsz < sizeof(map) ||
	    (map.flags &
	     ~(VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE | VFIO_DMA_MAP_FLAG_VADDR)))
		return -EINVAL;
	bool set_vaddr = map.flags & VFIO_DMA_MAP_FLAG_VADDR;
	bool prot = map.flags & (VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE);
	// Exactly one of the two must be asked for: access rights or a new vaddr.
	if ((prot && set_vaddr) || (!prot && !set_vaddr))
		return -EINVAL;
	// A low bit set in any of the three survives the OR. Size 0x1800 leaves 0x800 and is refused,
	// whatever the two addresses are.
	if (!map.size || ((map.size | map.iova | map.vaddr) & (page - 1)))
		return -EINVAL;
	uint64_t iova_end, vaddr_end;
	// Ends are inclusive, so a mapping may reach the very top: iova 0xfffffffffffff000 with size
	// 0x1000 ends at UINT64_MAX without overflow.
	if (add_overflows(map.iova, map.size - 1, &iova_end) ||
	    add_overflows(map.vaddr, map.size - 1, &vaddr_end))
		return wrap_answer();
	// A new vaddr is taken only for a mapping whose vaddr was given up,
	// which none here is.
	if (set_vaddr)
		return io_space_overlaps(c->space, map.iova, iova_end) ? -EINVAL : -ENOENT;
	if (io_space_overlaps(c->space, map.iova, iova_end))
		return -EEXIST;
	if (!c->dma_avail)
		return -ENOSPC;
	if (!io_space_range_valid(c->space, map.iova, iova_end))
		return -EINVAL;
	int rc = space_map(c->space, map.iova, map.vaddr, map.size,
			   map.flags & VFIO_DMA_MAP_FLAG_READ, map.flags & VFIO_DMA_MAP_FLAG_WRITE,
			   true);
	// One unit per mapping, whatever its size; type1_unmap gives it back for each mapping it
	// erases.
	if (!rc)
		c->dma_avail--;
	return rc;
}

long type1_unmap(container_file *c, vfio_iommu_type1_dma_unmap *user)
{
	vfio_iommu_type1_dma_unmap unmap;
	memcpy(&unmap, user, sizeof(unmap));
	if (unmap.argsz < sizeof(unmap) ||
	    (unmap.flags & ~(VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP | VFIO_DMA_UNMAP_FLAG_ALL |
			     VFIO_DMA_UNMAP_FLAG_VADDR)))
		return -EINVAL;
	// These flags are known but not supported here.
	if (unmap.flags & (VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP | VFIO_DMA_UNMAP_FLAG_VADDR))
		return -EINVAL;
	bool all = unmap.flags & VFIO_DMA_UNMAP_FLAG_ALL;
	// With the ALL flag iova_end keeps this value, so the range is the whole address space.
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
			rc = wrap_answer();
			goto out;
		}
	}
	if (iova & (page - 1))
		goto out;
	// Both ends of the range must fall on mapping edges or in a gap. With 0x1000-0x2fff mapped,
	// unmapping 0x1000 bytes at 0x1000 ends at 0x1fff, inside the mapping, and fails before
	// anything is removed.
	if (c->v2() && !all) {
		// v2 refuses to split a mapping.
		auto contains = [&](uint64_t x) -> const io_area * {
			// upper_bound gives the first mapping starting after x, so the one before it is the
			// only candidate. Comparing the distance with the length avoids an end address that
			// could wrap.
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
	// The map is ordered by iova, so the walk can stop at the first mapping beyond the range. An
	// empty range succeeds with 0 bytes unmapped.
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
	// The caller passes null for a container without an IOMMU type, so coherency is claimed only
	// once a type is set.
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
		c->dma_avail = sim_type1_dma_entry_limit();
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
	// container_unset nulls the pointer after its put, so the space is not released twice.
	if (c->space)
		io_space_put(c->space);
	delete c;
}

const sim_file_ops container_ops = {"vfio-container", container_ioctl, nullptr,
				    nullptr,          nullptr,         container_release};
