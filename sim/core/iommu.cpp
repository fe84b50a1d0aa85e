// IOMMU address spaces: the mappings of one domain, its usable ranges as
// the attached devices allow them, and the page-table view the Intel
// IOMMU's debugfs gives of it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "core.h"

namespace {

constexpr uint64_t sz_4k = 1ull << 12, sz_2m = 1ull << 21, sz_1g = 1ull << 30;

// Collects the overlap of each pair of ranges, with last inclusive. [0, 0xffff] against [0x8000,
// 0x1ffff] gives [0x8000, 0xffff]; inputs with nothing in common give an empty list.
std::vector<sim_iova_range> intersect(const std::vector<sim_iova_range> &a,
				      const std::vector<sim_iova_range> &b)
{
	std::vector<sim_iova_range> out;
	for (const sim_iova_range &x : a)
		for (const sim_iova_range &y : b) {
			uint64_t s = std::max(x.start, y.start), l = std::min(x.last, y.last);
			if (s <= l)
				out.push_back({s, l});
		}
	std::sort(out.begin(), out.end(), [](auto &p, auto &q) { return p.start < q.start; });
	return out;
}

// The kernel's query of one mapping of a process (PROCMAP_QUERY on
// /proc/PID/maps, Linux 6.11), laid out as linux/fs.h has it: one
// mapping's bounds, access and page size for the price of a system call,
// where reading smaps walks the page tables of every mapping.
struct procmap_query {
	uint64_t size;
	uint64_t query_flags;
	uint64_t query_addr;
	uint64_t vma_start;
	uint64_t vma_end;
	uint64_t vma_flags;
	uint64_t vma_page_size;
	uint64_t vma_offset;
	uint64_t inode;
	uint32_t dev_major;
	uint32_t dev_minor;
	uint32_t vma_name_size;
	uint32_t build_id_size;
	uint64_t vma_name_addr;
	uint64_t build_id_addr;
};
static_assert(sizeof(procmap_query) == 104);
constexpr unsigned long procmap_query_request = _IOWR('f', 17, procmap_query);
constexpr uint64_t procmap_vma_readable = 0x01, procmap_vma_writable = 0x02;

enum class query { found, absent, unsupported };

// The mapping that holds addr (the ioctl itself, not the program's).
query procmap_find(int fd, uint64_t addr, procmap_query *q)
{
	*q = {};
	q->size = sizeof(*q);
	q->query_addr = addr;
	if (syscall(SYS_ioctl, fd, procmap_query_request, q) == 0)
		return query::found;
	return errno == ENOENT ? query::absent : query::unsupported;
}

} // namespace

io_space *io_space_new()
{
	return new io_space;
}

void io_space_get(io_space *s)
{
	s->refs++;
}

void io_space_put(io_space *s)
{
	if (--s->refs == 0)
		delete s;
}

// Starts with the full 64-bit span and narrows it by each attached device, so the result can
// become empty when the devices share no range.
std::vector<sim_iova_range> io_space_ranges(const io_space *s)
{
	std::vector<sim_iova_range> r = {{0, UINT64_MAX}};
	for (const sim_device *d : s->devices)
		r = intersect(r, sim_config_ranges(&d->cfg));
	return r;
}

// The first attached device with configured report ranges decides what the program is told.
// io_space_range_valid does not look at them, so the reported and the accepted ranges can differ.
std::vector<sim_iova_range> io_space_report_ranges(const io_space *s)
{
	for (const sim_device *d : s->devices)
		if (d->cfg.nr_report_ranges)
			return {d->cfg.report_ranges,
				d->cfg.report_ranges + d->cfg.nr_report_ranges};
	return io_space_ranges(s);
}

bool io_space_range_valid(const io_space *s, uint64_t first, uint64_t last)
{
	// The request must fit inside one range; two adjacent ranges do not combine.
	for (const sim_iova_range &r : io_space_ranges(s))
		if (first >= r.start && last <= r.last)
			return true;
	return false;
}

bool io_space_overlaps(const io_space *s, uint64_t first, uint64_t last)
{
	// Relies on areas not overlapping: of those starting at or before last, the highest also ends
	// last and is the only one to test. Ends are inclusive, so an area at 0x1000 of length 0x1000
	// ends at 0x1fff and leaves 0x2000 free.
	auto it = s->areas.upper_bound(last);
	if (it == s->areas.begin())
		return false;
	--it;
	return it->second.iova + it->second.length - 1 >= first;
}

uint64_t io_space_pgsizes(const io_space *s)
{
	return s->large_pages ? (sz_4k | sz_2m | sz_1g) : sz_4k;
}

void io_space_attach(io_space *s, sim_device *dev)
{
	if (std::find(s->devices.begin(), s->devices.end(), dev) == s->devices.end())
		s->devices.push_back(dev);
	dev->space = s;
}

void io_space_detach(io_space *s, sim_device *dev)
{
	s->devices.erase(std::remove(s->devices.begin(), s->devices.end(), dev), s->devices.end());
	// A device that has since moved to another space keeps that one.
	if (dev->space == s)
		dev->space = nullptr;
}

bool host_range_pinnable(uint64_t uva, uint64_t length, bool write)
{
	// Pinning needs every page mapped with the access the device will
	// make; an inaccessible reservation or a read-only mapping for a
	// writable DMA fails as get_user_pages fails.
	int fd = raw_open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	uint64_t at = uva & ~(sz_4k - 1), last = uva + length;
	procmap_query q;
	query found = query::found;
	while (at < last && (found = procmap_find(fd, at, &q)) == query::found) {
		if (!(q.vma_flags & procmap_vma_readable) ||
		    (write && !(q.vma_flags & procmap_vma_writable)))
			break;
		at = q.vma_end;
	}
	if (found != query::unsupported) {
		raw_close(fd);
		return at >= last;
	}
	// An older kernel: the text of every mapping.
	std::string text;
	char buf[16384];
	ssize_t n;
	while ((n = raw_read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, n);
	raw_close(fd);
	uint64_t cur = uva & ~(sz_4k - 1), end = uva + length;
	for (size_t pos = 0; pos < text.size() && cur < end;) {
		size_t eol = text.find('\n', pos);
		if (eol == std::string::npos)
			eol = text.size();
		unsigned long lo, hi;
		char perms[8] = "";
		if (sscanf(text.c_str() + pos, "%lx-%lx %7s", &lo, &hi, perms) == 3 && cur >= lo &&
		    cur < hi) {
			if (perms[0] != 'r' || (write && perms[1] != 'w'))
				return false;
			cur = hi;
		}
		pos = eol + 1;
	}
	return cur >= end;
}

uint64_t host_page_size(uint64_t uva)
{
	if (int maps = raw_open("/proc/self/maps", O_RDONLY | O_CLOEXEC); maps >= 0) {
		procmap_query q;
		query found = procmap_find(maps, uva, &q);
		raw_close(maps);
		if (found == query::found && q.vma_page_size)
			return q.vma_page_size;
		if (found == query::absent)
			return sz_4k;
	}
	// An older kernel: KernelPageSize in the mapping's smaps entry.
	int fd = raw_open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return sz_4k;
	std::string text;
	char buf[65536];
	ssize_t n;
	while ((n = raw_read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, n);
	raw_close(fd);
	bool inside = false;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t eol = text.find('\n', pos);
		if (eol == std::string::npos)
			eol = text.size();
		std::string_view line(text.data() + pos, eol - pos);
		unsigned long lo, hi;
		if (line.find('-') != std::string_view::npos &&
		    sscanf(std::string(line).c_str(), "%lx-%lx ", &lo, &hi) == 2 &&
		    line.find(':') > line.find(' '))
			inside = uva >= lo && uva < hi;
		else if (inside && line.substr(0, 15) == "KernelPageSize:") {
			unsigned long kb = 4;
			sscanf(std::string(line.substr(15)).c_str(), "%lu", &kb);
			return kb * 1024;
		}
		pos = eol + 1;
	}
	return sz_4k;
}

// Picks one page size for the whole area: the largest that the host page size allows and that
// divides IOVA, host address and length. With 2 MiB host pages and alignment, 4 MiB uses 2 MiB
// leaves, but 3 MiB falls back to 4 KiB.
uint64_t io_leaf_size(const io_space *s, uint64_t iova, uint64_t uva, uint64_t length)
{
	if (!s->large_pages)
		return sz_4k;
	uint64_t host = host_page_size(uva);
	for (uint64_t leaf : {sz_1g, sz_2m})
		if (leaf <= host && !(iova % leaf) && !(uva % leaf) && !(length % leaf))
			return leaf;
	return sz_4k;
}

std::string io_space_dump_intel(const io_space *s, const char *bdf)
{
	std::string out;
	char line[256];
	snprintf(line, sizeof(line), "Device %s @0x%llx\n", bdf, 0x1234000ull);
	out += line;
	out += "IOVA_PFN\t\tPML5E\t\t\tPML4E\t\t\tPDPE\t\t\tPDE\t\t\tPTE\n";
	if (s) {
		for (const auto &[iova0, a] : s->areas) {
			// One row per leaf; the table addresses are made up from the IOVA, and only the leaf
			// entry holds the host address. A 1 GiB leaf sits in pdpe and a 2 MiB leaf in pde,
			// with the levels below zero and left out of the row.
			for (uint64_t off = 0; off < a.length; off += a.leaf) {
				uint64_t iova = a.iova + off,
					 phys = (a.uva + off) & 0x000ffffffffff000ull;
				uint64_t pml4e = (0x7f0000000ull + ((iova >> 39) << 12)) | 3;
				uint64_t pdpe = a.leaf == sz_1g
							? ((phys & ~(sz_1g - 1)) | 0x83)
							: ((0x7e0000000ull +
							    ((iova >> 30 & 0x3ffff) << 12)) |
							   3);
				uint64_t pde = a.leaf == sz_1g ? 0
					       : a.leaf == sz_2m
						       ? ((phys & ~(sz_2m - 1)) | 0x83)
						       : ((0x7d0000000ull +
							   ((iova >> 21 & 0x7ffffff) << 12)) |
							  3);
				uint64_t pte = a.leaf == sz_4k ? (phys | 3) : 0;
				int n = snprintf(line, sizeof(line),
						 "0x%013llx |\t0x%016llx\t0x%016llx\t0x%016llx",
						 (unsigned long long)(iova >> 12), 0ull,
						 (unsigned long long)pml4e,
						 (unsigned long long)pdpe);
				if (pde) {
					n += snprintf(line + n, sizeof(line) - n, "\t0x%016llx",
						      (unsigned long long)pde);
					if (pte)
						n += snprintf(line + n, sizeof(line) - n,
							      "\t0x%016llx",
							      (unsigned long long)pte);
				}
				out.append(line, n);
				out += '\n';
			}
		}
	}
	out += '\n';
	return out;
}

// DMA on behalf of device models.

namespace {

// The area holding iova, or nullptr.
const io_area *area_at(const io_space *s, uint64_t iova)
{
	auto it = s->areas.upper_bound(iova);
	if (it == s->areas.begin())
		return nullptr;
	--it;
	return iova - it->second.iova < it->second.length ? &it->second : nullptr;
}

// Whether a holds [iova, iova + len) with the permission.
bool area_holds(const io_area *a, uint64_t iova, uint64_t len, bool write)
{
	return a && len <= a->length - (iova - a->iova) && (write ? a->write : a->read);
}

uint8_t *host_address(const io_area *a, uint64_t iova)
{
	return (uint8_t *)(a->uva + (iova - a->iova));
}

// The host address for [iova, iova + len) if one area holds all of it.
uint8_t *translate(sim_device *dev, uint64_t iova, size_t len, bool write, int *err)
{
	io_space *s = dev->space;
	if (!s) {
		*err = -ENODEV;
		return nullptr;
	}
	const io_area *a = area_at(s, iova);
	if (!area_holds(a, iova, len, write)) {
		*err = -EFAULT;
		return nullptr;
	}
	return host_address(a, iova);
}

// Walk [iova, iova + len) area by area: first only checking, so that a
// fault moves nothing, then moving. Host memory that is itself a BAR
// mapping (type1 accepts it) is reached as peer-to-peer MMIO. Most
// transfers lie in one area, which one look settles.
template <typename Fn> int dma_walk(sim_device *dev, uint64_t iova, size_t len, bool write, Fn &&fn)
{
	if (!sim_bus_master(dev))
		return -EPERM;
	io_space *s = dev->space;
	if (!s)
		return -ENODEV;
	if (const io_area *a = area_at(s, iova); len && area_holds(a, iova, len, write)) {
		fn(host_address(a, iova), 0, len);
		return 0;
	}
	for (int pass = 0; pass < 2; pass++) {
		for (size_t done = 0; done < len;) {
			const io_area *a = area_at(s, iova + done);
			if (!a)
				return -EFAULT;
			uint64_t in_area = a->length - (iova + done - a->iova);
			size_t chunk = std::min<uint64_t>(len - done, in_area);
			if (!area_holds(a, iova + done, chunk, write))
				return -EFAULT;
			if (pass == 1)
				fn(host_address(a, iova + done), done, chunk);
			done += chunk;
		}
	}
	return 0;
}

#if defined(__SANITIZE_THREAD__)
#define SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_TSAN 1
#endif
#endif

// The device's side of a DMA. The device thread's transfers and the
// program's polls of the same memory are ordered by the device's protocol
// (a completion record, a descriptor's done bit, a fence), as they are
// with hardware, and not by any lock: a ThreadSanitizer runtime must not
// see the device's accesses as the platform thread's, so there the copy is
// one it does not watch.
void device_copy(void *dst, const void *src, size_t n)
{
#ifdef SIM_TSAN
	asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
#else
	memcpy(dst, src, n);
#endif
}

void dma_copy(uint8_t *host, uint8_t *buf, size_t n, bool to_host)
{
	bar_mapping m;
	if (!host_range_is_mmio((uint64_t)host, n)) {
		if (to_host)
			device_copy(host, buf, n);
		else
			device_copy(buf, host, n);
		return;
	}
	// Byte by byte through whichever mapping holds each byte; peer-to-peer
	// transfers are small.
	for (size_t i = 0; i < n; i++) {
		if (sim_bar_mapping_find((uint64_t)host + i, &m))
			sim_bar_rw(m.dev, m.bar, to_host,
				   m.bar_offset + ((uint64_t)host + i - m.start), buf + i, 1);
		else if (to_host)
			host[i] = buf[i];
		else
			buf[i] = host[i];
	}
}

} // namespace

int sim_dma_read(sim_device *dev, uint64_t iova, void *buf, size_t len)
{
	return dma_walk(dev, iova, len, false, [&](uint8_t *host, size_t done, size_t n) {
		dma_copy(host, (uint8_t *)buf + done, n, false);
	});
}

int sim_dma_write(sim_device *dev, uint64_t iova, const void *buf, size_t len)
{
	return dma_walk(dev, iova, len, true, [&](uint8_t *host, size_t done, size_t n) {
		dma_copy(host, (uint8_t *)buf + done, n, true);
	});
}

int sim_dma_copy(sim_device *dev, uint64_t src, uint64_t dst, uint64_t len, uint64_t *done,
		 bool *write_failed)
{
	// Models run under the platform's lock, so one buffer serves them all
	// (and no thread of the program's carries it).
	static uint8_t bounce[sim_dma_copy_piece];
	*write_failed = false;
	for (*done = 0; *done < len;) {
		size_t n = std::min<uint64_t>(len - *done, sim_dma_copy_piece);
		int err = 0;
		// One area on each side, neither of them a BAR: memory to memory.
		// memmove, since a piece read whole and then written whole may
		// overlap itself.
		uint8_t *from = sim_bus_master(dev) ? translate(dev, src + *done, n, false, &err)
						    : nullptr;
		uint8_t *to = from ? translate(dev, dst + *done, n, true, &err) : nullptr;
#ifndef SIM_TSAN
		if (to && !host_range_is_mmio((uint64_t)from, n) &&
		    !host_range_is_mmio((uint64_t)to, n)) {
			memmove(to, from, n);
			*done += n;
			continue;
		}
#endif
		if ((err = sim_dma_read(dev, src + *done, bounce, n)))
			return err;
		if ((err = sim_dma_write(dev, dst + *done, bounce, n))) {
			*write_failed = true;
			return err;
		}
		*done += n;
	}
	return 0;
}

bool sim_dma_mapped(sim_device *dev, uint64_t iova, size_t len, bool write)
{
	// Runs the same checks with an empty callback, so a device without bus mastering also gets
	// false.
	return dma_walk(dev, iova, len, write, [](uint8_t *, size_t, size_t) {}) == 0;
}
