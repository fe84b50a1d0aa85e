// IOMMU modes, DMA mapping and the usable IOVA ranges.
#include "libvfio/libvfio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

// Native iommufd's character device.
static constexpr char iommufd_path[] = "/dev/iommu";

// Opens an address space through either a VFIO container or native iommufd and keeps a list of
// what is mapped in it. iommu_init chooses by mode, and from then on a nonzero iommufd field
// selects the native request. Map and unmap ask the kernel first and change the list only on
// success; __iommu_to_iova answers from that list alone. The range query also has two kernel
// paths, which meet in iova_ranges_sort_and_check. The double-underscore calls return 0 or a
// negative errno, and their plain twins treat an error as a failed check.
const iommu_mode iommu_modes[5] = {
	{"vfio_type1_iommu", "/dev/vfio/vfio", VFIO_TYPE1_IOMMU},
	{"vfio_type1v2_iommu", "/dev/vfio/vfio", VFIO_TYPE1v2_IOMMU},
	{"iommufd_compat_type1", "/dev/iommu", VFIO_TYPE1_IOMMU},
	{"iommufd_compat_type1v2", "/dev/iommu", VFIO_TYPE1v2_IOMMU},
	{"iommufd", nullptr, 0},
};

// Programs that do not vary the mode use this one. VFIO_SELFTESTS_IOMMU_MODE
// names another for kernels without iommufd (a distribution kernel in a
// guest, say); a name that is no mode fails in iommu_init like any other.
static const char *initial_iommu_mode(void)
{
	const char *mode = getenv("VFIO_SELFTESTS_IOMMU_MODE");
	// A variable that is set but empty counts as unset.
	return mode && *mode ? mode : "iommufd";
}

// Evaluated once during static initialization, so a setenv in main no longer changes it.
const char *default_iommu_mode = initial_iommu_mode();

namespace {

void list_init(list_head *head)
{
	// An empty list is a head that points to itself, which is why adding and removing need no null
	// checks.
	head->next = head->prev = head;
}

void list_add_front(list_head *head, list_head *item)
{
	item->next = head->next;
	item->prev = head;
	// Must run before head->next is overwritten: it reaches the old first item through that
	// pointer.
	head->next->prev = item;
	head->next = item;
}

void list_del_init(list_head *item)
{
	item->prev->next = item->next;
	item->next->prev = item->prev;
	// Pointing the item at itself marks it as unmapped and makes a second removal harmless.
	list_init(item);
}

dma_region *region_of(list_head *link)
{
	// Valid only for a link that sits inside a dma_region. The list head does not, so loops must
	// stop before passing it here.
	return reinterpret_cast<dma_region *>(reinterpret_cast<char *>(link) -
					      offsetof(dma_region, link));
}

const iommu_mode *lookup_iommu_mode(const char *iommu_mode)
{
	if (!iommu_mode)
		iommu_mode = default_iommu_mode;
	for (const auto &mode : iommu_modes)
		if (!strcmp(iommu_mode, mode.name))
			return &mode;
	VFIO_FAIL("Unrecognized IOMMU mode: %s\n", iommu_mode);
}

uint32_t iommufd_ioas_alloc(int iommufd)
{
	iommu_ioas_alloc args = {.size = sizeof(args), .flags = 0, .out_ioas_id = 0};
	VFIO_CHECK_IOCTL(iommufd, IOMMU_IOAS_ALLOC, &args);
	return args.out_ioas_id;
}

int errno_result(int ret)
{
	// errno is read right after the ioctl in the argument, so no other call may come between the
	// two.
	return ret ? -errno : 0;
}

} // namespace

iommu *iommu_init(const char *iommu_mode)
{
	auto *iommu = (struct iommu *)calloc_checked(1, sizeof(struct iommu));
	list_init(&iommu->dma_regions);
	iommu->mode = lookup_iommu_mode(iommu_mode);

	if (const char *container_path = iommu->mode->container_path) {
		iommu->container_fd = open(container_path, O_RDWR);
		VFIO_CHECK_GE(iommu->container_fd, 0, "open(%s) failed\n", container_path);

		int version = ioctl(iommu->container_fd, VFIO_GET_API_VERSION);
		VFIO_CHECK_EQ(version, 0, "Unsupported version: %d\n", version);
	} else {
		// A descriptor 0 would read as "not native" everywhere else.
		iommu->iommufd = open(iommufd_path, O_RDWR);
		VFIO_CHECK_GT(iommu->iommufd, 0, "open(%s) failed\n", iommufd_path);
		iommu->ioas_id = iommufd_ioas_alloc(iommu->iommufd);
	}
	return iommu;
}

void iommu_cleanup(iommu *iommu)
{
	// Closing the descriptor also ends the mappings behind it. The dma_region records belong to
	// the callers and are not touched, so one still linked would keep pointers into the freed
	// head; unmap regions first.
	if (iommu->iommufd)
		VFIO_CHECK_EQ(close(iommu->iommufd), 0);
	else
		VFIO_CHECK_EQ(close(iommu->container_fd), 0);
	free(iommu);
}

int __iommu_map(iommu *iommu, dma_region *region)
{
	int ret;
	if (iommu->iommufd) {
		iommu_ioas_map args = {
			.size = sizeof(args),
			.flags = IOMMU_IOAS_MAP_FIXED_IOVA | IOMMU_IOAS_MAP_WRITEABLE |
				 IOMMU_IOAS_MAP_READABLE,
			.ioas_id = iommu->ioas_id,
			.__reserved = 0,
			.user_va = (uint64_t)region->vaddr,
			.length = region->size,
			.iova = region->iova,
		};
		ret = errno_result(ioctl(iommu->iommufd, IOMMU_IOAS_MAP, &args));
	} else {
		vfio_iommu_type1_dma_map args = {
			.argsz = sizeof(args),
			.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE,
			.vaddr = (uint64_t)region->vaddr,
			.iova = region->iova,
			.size = region->size,
		};
		ret = errno_result(ioctl(iommu->container_fd, VFIO_IOMMU_MAP_DMA, &args));
	}
	// A refused region stays off the list, and its link is left as it was.
	if (ret)
		return ret;
	// The list holds the caller's own record, so that must stay alive and in place until it is
	// unmapped, and must not be added twice.
	list_add_front(&iommu->dma_regions, &region->link);
	return 0;
}

void iommu_map(iommu *iommu, dma_region *region)
{
	VFIO_CHECK_EQ(__iommu_map(iommu, region), 0);
}

namespace {

// One unmap request over [iova, iova + size); the kernel's count of
// unmapped bytes lands in *unmapped.
int unmap_request(iommu *iommu, uint64_t iova, uint64_t size, uint32_t flags, uint64_t *unmapped)
{
	int ret;
	// flags reaches only the container request; the iommufd record has no field for it.
	if (iommu->iommufd) {
		iommu_ioas_unmap args = {
			.size = sizeof(args),
			.ioas_id = iommu->ioas_id,
			.iova = iova,
			.length = size,
		};
		ret = errno_result(ioctl(iommu->iommufd, IOMMU_IOAS_UNMAP, &args));
		*unmapped = args.length;
	} else {
		vfio_iommu_type1_dma_unmap args = {
			.argsz = sizeof(args),
			.flags = flags,
			.iova = iova,
			.size = size,
		};
		ret = errno_result(ioctl(iommu->container_fd, VFIO_IOMMU_UNMAP_DMA, &args));
		*unmapped = args.size;
	}
	return ret;
}

} // namespace

int __iommu_unmap(iommu *iommu, dma_region *region, uint64_t *unmapped)
{
	uint64_t count;
	// Uses the region's current iova and size, so these must not change between map and unmap.
	int ret = unmap_request(iommu, region->iova, region->size, 0, &count);
	if (ret)
		return ret;
	if (unmapped)
		*unmapped = count;
	list_del_init(&region->link);
	return 0;
}

void iommu_unmap(iommu *iommu, dma_region *region)
{
	// The text is the one C sources print for the null count.
	int ret = __iommu_unmap(iommu, region, nullptr);
	if (ret) {
		vfio_report_compare(__FILE_NAME__, __LINE__,
				    "__iommu_unmap(iommu, region, ((void *)0)) == 0",
				    vfio_observed(ret), "==", 0);
		vfio_report_end();
	}
}

int __iommu_unmap_all(iommu *iommu, uint64_t *unmapped)
{
	uint64_t count;
	// "Everything" is spelled in two ways: iommufd takes iova 0 with length UINT64_MAX, a
	// container takes the ALL flag with both at 0.
	int ret = iommu->iommufd ? unmap_request(iommu, 0, UINT64_MAX, 0, &count)
				 : unmap_request(iommu, 0, 0, VFIO_DMA_UNMAP_FLAG_ALL, &count);
	if (ret)
		return ret;
	if (unmapped)
		*unmapped = count;
	// Removes the first item until the head points to itself again. Each step writes to the
	// neighbouring region, so the mapped records must all still exist.
	while (iommu->dma_regions.next != &iommu->dma_regions)
		list_del_init(iommu->dma_regions.next);
	return 0;
}

int __iommu_to_iova(iommu *iommu, void *vaddr, uint64_t *iova)
{
	uint64_t addr = (uint64_t)vaddr;
	for (list_head *l = iommu->dma_regions.next; l != &iommu->dma_regions; l = l->next) {
		const dma_region *region = region_of(l);
		uint64_t start = (uint64_t)region->vaddr;
		// The end is exclusive. A region at vaddr 0x10000 with size 0x1000 and iova 0x400000 turns
		// 0x10800 into 0x400800 but does not match 0x11000. If regions overlap, the newest wins,
		// as it stands first in the list.
		if (start <= addr && addr < start + region->size) {
			// A null iova turns the call into a plain test of whether the address is mapped.
			if (iova)
				*iova = addr - start + region->iova;
			return 0;
		}
	}
	return -ENOENT;
}

uint64_t iommu_to_iova(iommu *iommu, void *vaddr)
{
	uint64_t iova = 0;
	int ret = __iommu_to_iova(iommu, vaddr, &iova);
	VFIO_CHECK_EQ(ret, 0, "%p is not mapped into the iommu\n", vaddr);
	return iova;
}

// ---- IOVA ranges ------------------------------------------------------------------

namespace {

iova_range *iommufd_iova_ranges(iommu *iommu, uint32_t *nranges)
{
	iommu_ioas_iova_ranges query = {
		.size = sizeof(query),
		.ioas_id = iommu->ioas_id,
		.num_iovas = 0,
		.__reserved = 0,
		.allowed_iovas = 0,
		.out_iova_alignment = 0,
	};

	// Asked with no room, the kernel answers with the count it needs.
	int ret = ioctl(iommu->iommufd, IOMMU_IOAS_IOVA_RANGES, &query);
	// Failure is the expected answer to this first call, and EMSGSIZE the only accepted reason.
	VFIO_CHECK_EQ(ret, -1);
	VFIO_CHECK_EQ(errno, EMSGSIZE);
	VFIO_CHECK_GT(query.num_iovas, 0);

	auto *ranges = (iova_range *)calloc_checked(query.num_iovas, sizeof(iova_range));
	query.allowed_iovas = (uint64_t)ranges;
	// num_iovas still holds the count from the first call and now states the array's room.
	VFIO_CHECK_IOCTL(iommu->iommufd, IOMMU_IOAS_IOVA_RANGES, &query);
	*nranges = query.num_iovas;
	return ranges;
}

// Walks the chain from *cap_offset to the header with the given id and
// leaves *cap_offset at it; 0 when the chain has none. Headers are
// copied out, since the kernel only promises 4-byte alignment.
void walk_caps(const uint8_t *buf, uint32_t bufsz, uint32_t *cap_offset, uint16_t id)
{
	// Every header takes 8 bytes, so a longer chain must revisit one.
	uint32_t max_depth = (bufsz - sizeof(vfio_iommu_type1_info)) / sizeof(vfio_info_cap_header);
	uint32_t depth = 0;
	while (*cap_offset) {
		vfio_info_cap_header hdr_copy, *hdr = &hdr_copy;
		// This check has to come before the next one, whose unsigned subtraction would wrap for an
		// offset beyond the buffer.
		VFIO_CHECK_LT(*cap_offset, bufsz);
		VFIO_CHECK_GE(bufsz - *cap_offset, sizeof(*hdr));
		memcpy(hdr, buf + *cap_offset, sizeof(*hdr));
		depth++;
		// With bufsz 88 the limit is (88 - 24) / 8 = 8 headers, so a looping chain stops at the
		// ninth step.
		VFIO_CHECK_LE(depth, max_depth, "Capability chain contains a cycle\n");
		if (hdr->id == id)
			return;
		*cap_offset = hdr->next;
	}
}

iova_range *container_iova_ranges(iommu *iommu, uint32_t *nranges)
{
	int container_fd = iommu->container_fd;
	auto *info = (vfio_iommu_type1_info *)malloc_checked(sizeof(vfio_iommu_type1_info));
	memset(info, 0, sizeof(*info));
	// The first call offers room for the fixed record only; the kernel replies in argsz with the
	// size the full answer needs.
	info->argsz = sizeof(*info);
	VFIO_CHECK_IOCTL(container_fd, VFIO_IOMMU_GET_INFO, info);
	VFIO_CHECK_GE(info->argsz, sizeof(*info));

	// Kept apart from the reply, because the second call may write a different argsz while the
	// memory held stays this size.
	uint32_t bufsz = info->argsz;
	info = (vfio_iommu_type1_info *)realloc(info, bufsz);
	VFIO_CHECK_NOT_NULL(info);
	// Clears the grown buffer too, so bytes the kernel leaves unwritten read as 0.
	memset(info, 0, bufsz);
	info->argsz = bufsz;
	VFIO_CHECK_IOCTL(container_fd, VFIO_IOMMU_GET_INFO, info);
	VFIO_CHECK_GE(info->argsz, sizeof(*info));

	iova_range *ranges = iommu_info_iova_ranges(info, bufsz, nranges);
	free(info);
	return ranges;
}

} // namespace

iova_range *iommu_info_iova_ranges(const void *info_buf, uint32_t bufsz, uint32_t *nranges)
{
	const auto *buf = (const uint8_t *)info_buf;
	vfio_iommu_type1_info info_copy, *info = &info_copy;
	VFIO_CHECK_GE(bufsz, sizeof(*info));
	// Copied out because info_buf may have any alignment.
	memcpy(info, buf, sizeof(*info));

	uint32_t cap_offset = 0;
	if (info->flags & VFIO_IOMMU_INFO_CAPS) {
		cap_offset = info->cap_offset;
		// A smaller offset would point into the fixed record itself. Zero is let through and means
		// an empty chain.
		if (cap_offset)
			VFIO_CHECK_GE(cap_offset, sizeof(*info));
		walk_caps(buf, bufsz, &cap_offset, VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE);
	}
	// Offset 0 means that the capability was not found, or that the reply announced no chain; the
	// null made from it fails the next check.
	const void *hdr = cap_offset ? buf + cap_offset : nullptr;
	VFIO_CHECK_NOT_NULL(hdr);

	vfio_iommu_type1_info_cap_iova_range range_copy, *cap_range = &range_copy;
	// walk_caps vouches only for the 8-byte header, while this capability's fixed part takes 16.
	VFIO_CHECK_GE(bufsz - cap_offset, sizeof(*cap_range));
	memcpy(cap_range, hdr, sizeof(*cap_range));
	// The limit below divides the room rather than multiplying the count, so a huge count cannot
	// overflow. With bufsz 88 and cap_offset 24, 48 bytes follow the fixed part, enough for three
	// ranges.
	VFIO_CHECK_GT(cap_range->nr_iovas, 0);
	// The ranges must lie inside what the kernel filled in.
	VFIO_CHECK_LE(cap_range->nr_iovas,
		      (bufsz - cap_offset - sizeof(*cap_range)) / sizeof(vfio_iova_range));

	auto *ranges = (iova_range *)calloc_checked(cap_range->nr_iovas, sizeof(iova_range));
	const uint8_t *pairs = buf + cap_offset + sizeof(*cap_range);
	for (uint32_t i = 0; i < cap_range->nr_iovas; i++) {
		vfio_iova_range r;
		memcpy(&r, pairs + i * sizeof(r), sizeof(r));
		// Both ends are inclusive on either side, so the values carry over unchanged.
		ranges[i] = {r.start, r.end};
	}
	*nranges = cap_range->nr_iovas;
	return ranges;
}

void iova_ranges_sort_and_check(iova_range *ranges, uint32_t *nranges)
{
	VFIO_CHECK_GT(*nranges, 0);
	std::sort(ranges, ranges + *nranges,
		  [](const iova_range &a, const iova_range &b) { return a.start < b.start; });

	// The comparison is strict, so a range whose start equals its last is rejected too.
	VFIO_CHECK_LT(ranges[0].start, ranges[0].last);
	for (uint32_t i = 1; i < *nranges; i++) {
		VFIO_CHECK_LT(ranges[i].start, ranges[i].last);
		// After sorting, comparing neighbours is enough to prove that no two ranges overlap. A
		// range ending at 0xfff may be followed by one starting at 0x1000, but not by one starting
		// at 0xfff.
		VFIO_CHECK_LT(ranges[i - 1].last, ranges[i].start);
	}
}

iova_range *iommu_iova_ranges(iommu *iommu, uint32_t *nranges)
{
	iova_range *ranges = iommu->iommufd ? iommufd_iova_ranges(iommu, nranges)
					    : container_iova_ranges(iommu, nranges);
	// Both paths hand over ranges as the kernel ordered them, so sorting and checking happen here
	// once for the two.
	iova_ranges_sort_and_check(ranges, nranges);
	return ranges;
}
