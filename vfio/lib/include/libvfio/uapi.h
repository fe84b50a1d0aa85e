// The kernel's VFIO and iommufd request records and numbers, as the
// kernel publishes them. We carry our own copy because the installed
// headers predate the cdev, iommufd and VF-token interfaces; the layouts
// are pinned below so that a typo cannot silently change what we send.
//
// Flag values used inside library checks are macros: the checks print
// their source text after expansion, and the kernel writes them that way.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- request numbers -------------------------------------------------------

// Every VFIO and iommufd request is an _IO() number: type ';', no size.
constexpr unsigned long vfio_io(unsigned nr)
{
	// The type byte 0x3b sits in bits 8 to 15 and nr in the low byte, so vfio_io(100), with 100
	// being 0x64, gives 0x3b64. nr has to stay below 256, or it would spill into the type.
	return (0x3bUL << 8) | nr;
}

// Each number is spelled twice, as a literal here and as a base plus index in the asserts below. A
// wrong digit in either one stops the build.
constexpr unsigned long VFIO_GET_API_VERSION = 0x3b64;
constexpr unsigned long VFIO_CHECK_EXTENSION = 0x3b65;
constexpr unsigned long VFIO_SET_IOMMU = 0x3b66;
constexpr unsigned long VFIO_GROUP_GET_STATUS = 0x3b67;
constexpr unsigned long VFIO_GROUP_SET_CONTAINER = 0x3b68;
// The numbers have gaps: 0x3b69 is passed over here. A new entry takes its number from the kernel,
// not from the line above it.
constexpr unsigned long VFIO_GROUP_GET_DEVICE_FD = 0x3b6a;
constexpr unsigned long VFIO_DEVICE_GET_INFO = 0x3b6b;
constexpr unsigned long VFIO_DEVICE_GET_REGION_INFO = 0x3b6c;
constexpr unsigned long VFIO_DEVICE_GET_IRQ_INFO = 0x3b6d;
constexpr unsigned long VFIO_DEVICE_SET_IRQS = 0x3b6e;
constexpr unsigned long VFIO_DEVICE_RESET = 0x3b6f;
constexpr unsigned long VFIO_IOMMU_GET_INFO = 0x3b70;
constexpr unsigned long VFIO_IOMMU_MAP_DMA = 0x3b71;
constexpr unsigned long VFIO_IOMMU_UNMAP_DMA = 0x3b72;
constexpr unsigned long VFIO_DEVICE_FEATURE = 0x3b75;
constexpr unsigned long VFIO_DEVICE_BIND_IOMMUFD = 0x3b76;
constexpr unsigned long VFIO_DEVICE_ATTACH_IOMMUFD_PT = 0x3b77;
constexpr unsigned long VFIO_DEVICE_DETACH_IOMMUFD_PT = 0x3b78;

// These share the type byte with the VFIO requests. They cannot collide with those above, whose
// highest index is 120 (0x78), while these begin at 0x81.
constexpr unsigned long IOMMU_IOAS_ALLOC = 0x3b81;
constexpr unsigned long IOMMU_IOAS_IOVA_RANGES = 0x3b84;
constexpr unsigned long IOMMU_IOAS_MAP = 0x3b85;
constexpr unsigned long IOMMU_IOAS_UNMAP = 0x3b86;

// VFIO numbers from VFIO_BASE (100), iommufd from its own base (0x80).
static_assert(VFIO_GET_API_VERSION == vfio_io(100 + 0));
static_assert(VFIO_CHECK_EXTENSION == vfio_io(100 + 1));
static_assert(VFIO_SET_IOMMU == vfio_io(100 + 2));
static_assert(VFIO_GROUP_GET_STATUS == vfio_io(100 + 3));
static_assert(VFIO_GROUP_SET_CONTAINER == vfio_io(100 + 4));
static_assert(VFIO_GROUP_GET_DEVICE_FD == vfio_io(100 + 6));
static_assert(VFIO_DEVICE_GET_INFO == vfio_io(100 + 7));
static_assert(VFIO_DEVICE_GET_REGION_INFO == vfio_io(100 + 8));
static_assert(VFIO_DEVICE_GET_IRQ_INFO == vfio_io(100 + 9));
static_assert(VFIO_DEVICE_SET_IRQS == vfio_io(100 + 10));
static_assert(VFIO_DEVICE_RESET == vfio_io(100 + 11));
static_assert(VFIO_IOMMU_GET_INFO == vfio_io(100 + 12));
static_assert(VFIO_IOMMU_MAP_DMA == vfio_io(100 + 13));
static_assert(VFIO_IOMMU_UNMAP_DMA == vfio_io(100 + 14));
// 100 + 17 is 117, or 0x75, which matches the literal 0x3b75; indices 15 and 16 have no constant
// here.
static_assert(VFIO_DEVICE_FEATURE == vfio_io(100 + 17));
static_assert(VFIO_DEVICE_BIND_IOMMUFD == vfio_io(100 + 18));
static_assert(VFIO_DEVICE_ATTACH_IOMMUFD_PT == vfio_io(100 + 19));
static_assert(VFIO_DEVICE_DETACH_IOMMUFD_PT == vfio_io(100 + 20));
static_assert(IOMMU_IOAS_ALLOC == vfio_io(0x80 + 1));
static_assert(IOMMU_IOAS_IOVA_RANGES == vfio_io(0x80 + 4));
static_assert(IOMMU_IOAS_MAP == vfio_io(0x80 + 5));
static_assert(IOMMU_IOAS_UNMAP == vfio_io(0x80 + 6));

// iommu_init compares a container's answer with a literal 0, so the two must agree.
constexpr int VFIO_API_VERSION = 0;
constexpr unsigned long VFIO_TYPE1_IOMMU = 1;
constexpr unsigned long VFIO_TYPE1v2_IOMMU = 3;

// ---- flags -------------------------------------------------------------------

#define VFIO_GROUP_FLAGS_VIABLE (1 << 0)

#define VFIO_DEVICE_FLAGS_RESET (1 << 0)

#define VFIO_REGION_INFO_FLAG_READ (1 << 0)
#define VFIO_REGION_INFO_FLAG_WRITE (1 << 1)
#define VFIO_REGION_INFO_FLAG_MMAP (1 << 2)

// Read and write are meant from the device's side: READ lets the device read the memory, WRITE
// lets it store there.
#define VFIO_DMA_MAP_FLAG_READ (1 << 0)
#define VFIO_DMA_MAP_FLAG_WRITE (1 << 1)
// Has the same bit value as VFIO_DMA_MAP_FLAG_WRITE, but belongs to the unmap request. It goes
// with an iova and size of 0, as __iommu_unmap_all passes them.
#define VFIO_DMA_UNMAP_FLAG_ALL (1 << 1)

// Says that cap_offset in the reply means something; iommu_info_iova_ranges does not look at the
// offset while this bit is clear.
#define VFIO_IOMMU_INFO_CAPS (1 << 1)
// A capability id to compare with the header's id field, not a bit to test in flags.
#define VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE 1

// A request combines one DATA kind with one ACTION. Installing eventfds, for example, is
// DATA_EVENTFD | ACTION_TRIGGER, 0x4 | 0x20 = 0x24.
#define VFIO_IRQ_SET_DATA_NONE (1 << 0)
#define VFIO_IRQ_SET_DATA_BOOL (1 << 1)
#define VFIO_IRQ_SET_DATA_EVENTFD (1 << 2)
#define VFIO_IRQ_SET_ACTION_MASK (1 << 3)
#define VFIO_IRQ_SET_ACTION_UNMASK (1 << 4)
#define VFIO_IRQ_SET_ACTION_TRIGGER (1 << 5)

// The low 16 bits of flags carry the feature number and the bits above them the operation, so
// setting the VF token (feature 0) is 0x20000 | 0.
#define VFIO_DEVICE_FEATURE_MASK 0xffff
#define VFIO_DEVICE_FEATURE_GET (1 << 16)
#define VFIO_DEVICE_FEATURE_SET (1 << 17)
#define VFIO_DEVICE_FEATURE_PROBE (1 << 18)
#define VFIO_DEVICE_FEATURE_PCI_VF_TOKEN 0

#define VFIO_DEVICE_BIND_FLAG_TOKEN (1 << 0)

// Without this bit the kernel picks the address itself. __iommu_map needs it, because later
// lookups and unmaps use the region's own iova.
#define IOMMU_IOAS_MAP_FIXED_IOVA (1 << 0)
// The bits are not those of the VFIO map flags: here writing is 2 and reading is 4, there reading
// is 1 and writing is 2. Never pass one set to the other interface.
#define IOMMU_IOAS_MAP_WRITEABLE (1 << 1)
#define IOMMU_IOAS_MAP_READABLE (1 << 2)

// Region and interrupt indices of a vfio-pci device.
enum {
	// BAR n has region index n, so the six BARs can index an array directly.
	VFIO_PCI_BAR0_REGION_INDEX = 0,
	VFIO_PCI_BAR5_REGION_INDEX = 5,
	VFIO_PCI_ROM_REGION_INDEX = 6,
	VFIO_PCI_CONFIG_REGION_INDEX = 7,
};

enum {
	VFIO_PCI_INTX_IRQ_INDEX = 0,
	VFIO_PCI_MSI_IRQ_INDEX = 1,
	VFIO_PCI_MSIX_IRQ_INDEX = 2,
};

// ---- records -------------------------------------------------------------------

#define VFIO_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type)
// Size alone would miss two swapped fields of equal width; pinning the offsets catches that.
#define VFIO_FIELD(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)

// argsz leads the VFIO request records. The request number carries no size, so the caller states
// here how much room it provides.
struct vfio_group_status {
	uint32_t argsz;
	uint32_t flags;
};
VFIO_LAYOUT(vfio_group_status, 8);
VFIO_FIELD(vfio_group_status, flags, 4);

struct vfio_device_info {
	uint32_t argsz;
	uint32_t flags;
	uint32_t num_regions;
	uint32_t num_irqs;
	uint32_t cap_offset;
	uint32_t pad;
};
VFIO_LAYOUT(vfio_device_info, 24);
VFIO_FIELD(vfio_device_info, num_regions, 8);
VFIO_FIELD(vfio_device_info, num_irqs, 12);
VFIO_FIELD(vfio_device_info, cap_offset, 16);

struct vfio_region_info {
	uint32_t argsz;
	uint32_t flags;
	uint32_t index;
	uint32_t cap_offset;
	uint64_t size;
	// Where the region begins within the device descriptor, for reads, writes and mmap on it.
	uint64_t offset;
};
VFIO_LAYOUT(vfio_region_info, 32);
VFIO_FIELD(vfio_region_info, index, 8);
VFIO_FIELD(vfio_region_info, cap_offset, 12);
VFIO_FIELD(vfio_region_info, size, 16);
VFIO_FIELD(vfio_region_info, offset, 24);

struct vfio_irq_info {
	uint32_t argsz;
	uint32_t flags;
	uint32_t index;
	uint32_t count;
};
VFIO_LAYOUT(vfio_irq_info, 16);
VFIO_FIELD(vfio_irq_info, index, 8);
VFIO_FIELD(vfio_irq_info, count, 12);

// Followed by `count` 32-bit eventfds when the data is an eventfd array.
struct vfio_irq_set {
	uint32_t argsz;
	uint32_t flags;
	uint32_t index;
	uint32_t start;
	uint32_t count;
	// The eventfds start at byte 20, directly after count. A request with three of them needs 20 +
	// 3 * 4 = 32 bytes, and argsz has to say so.
	uint8_t data[];
};
VFIO_LAYOUT(vfio_irq_set, 20);
VFIO_FIELD(vfio_irq_set, index, 8);
VFIO_FIELD(vfio_irq_set, start, 12);
VFIO_FIELD(vfio_irq_set, count, 16);
VFIO_FIELD(vfio_irq_set, data, 20);

struct vfio_iommu_type1_dma_map {
	uint32_t argsz;
	uint32_t flags;
	uint64_t vaddr;
	uint64_t iova;
	uint64_t size;
};
VFIO_LAYOUT(vfio_iommu_type1_dma_map, 32);
VFIO_FIELD(vfio_iommu_type1_dma_map, vaddr, 8);
VFIO_FIELD(vfio_iommu_type1_dma_map, iova, 16);
VFIO_FIELD(vfio_iommu_type1_dma_map, size, 24);

struct vfio_iommu_type1_dma_unmap {
	uint32_t argsz;
	uint32_t flags;
	uint64_t iova;
	// Goes both ways: the length to unmap on entry, the number of bytes really unmapped on return,
	// which unmap_request reads back.
	uint64_t size;
};
VFIO_LAYOUT(vfio_iommu_type1_dma_unmap, 24);
VFIO_FIELD(vfio_iommu_type1_dma_unmap, iova, 8);
VFIO_FIELD(vfio_iommu_type1_dma_unmap, size, 16);

// The capability chain follows in the same buffer; offsets count from
// the start of this record.
struct vfio_iommu_type1_info {
	uint32_t argsz;
	uint32_t flags;
	// A bitmap of page sizes: bit n set stands for pages of 2^n bytes, so bit 12 is 4 KiB.
	uint64_t iova_pgsizes;
	uint32_t cap_offset;
	uint32_t pad;
};
VFIO_LAYOUT(vfio_iommu_type1_info, 24);
VFIO_FIELD(vfio_iommu_type1_info, iova_pgsizes, 8);
VFIO_FIELD(vfio_iommu_type1_info, cap_offset, 16);

struct vfio_info_cap_header {
	uint16_t id;
	uint16_t version;
	// Counted from the start of the whole reply, not from this header; 0 ends the chain.
	uint32_t next;
};
VFIO_LAYOUT(vfio_info_cap_header, 8);
VFIO_FIELD(vfio_info_cap_header, version, 2);
VFIO_FIELD(vfio_info_cap_header, next, 4);

struct vfio_iova_range {
	uint64_t start;
	uint64_t end; // inclusive
};
VFIO_LAYOUT(vfio_iova_range, 16);

struct vfio_iommu_type1_info_cap_iova_range {
	vfio_info_cap_header header;
	uint32_t nr_iovas;
	uint32_t reserved;
	// n ranges take 16 + 16 * n bytes counted from the header, so three need 64.
	vfio_iova_range iova_ranges[];
};
VFIO_LAYOUT(vfio_iommu_type1_info_cap_iova_range, 16);
VFIO_FIELD(vfio_iommu_type1_info_cap_iova_range, nr_iovas, 8);
VFIO_FIELD(vfio_iommu_type1_info_cap_iova_range, iova_ranges, 16);

struct vfio_device_bind_iommufd {
	uint32_t argsz;
	uint32_t flags;
	int32_t iommufd;
	uint32_t out_devid;
	// A user-space address held as an integer, which the kernel reads only when
	// VFIO_DEVICE_BIND_FLAG_TOKEN is set.
	uint64_t token_uuid_ptr;
};
VFIO_LAYOUT(vfio_device_bind_iommufd, 24);
VFIO_FIELD(vfio_device_bind_iommufd, iommufd, 8);
VFIO_FIELD(vfio_device_bind_iommufd, out_devid, 12);
VFIO_FIELD(vfio_device_bind_iommufd, token_uuid_ptr, 16);

struct vfio_device_attach_iommufd_pt {
	uint32_t argsz;
	uint32_t flags;
	// Takes the id of an IOAS as well as that of a hardware page table.
	uint32_t pt_id;
	uint32_t pasid;
};
VFIO_LAYOUT(vfio_device_attach_iommufd_pt, 16);
VFIO_FIELD(vfio_device_attach_iommufd_pt, pt_id, 8);
VFIO_FIELD(vfio_device_attach_iommufd_pt, pasid, 12);

struct vfio_device_detach_iommufd_pt {
	uint32_t argsz;
	uint32_t flags;
	uint32_t pasid;
};
VFIO_LAYOUT(vfio_device_detach_iommufd_pt, 12);
VFIO_FIELD(vfio_device_detach_iommufd_pt, pasid, 8);

// Feature payload follows; for the PCI VF token it is the 16-byte UUID.
struct vfio_device_feature {
	uint32_t argsz;
	uint32_t flags;
	uint8_t data[];
};
VFIO_LAYOUT(vfio_device_feature, 8);
VFIO_FIELD(vfio_device_feature, data, 8);

struct iommu_ioas_alloc {
	// In the iommufd records size does the job that argsz does in the VFIO ones.
	uint32_t size;
	uint32_t flags;
	uint32_t out_ioas_id;
};
VFIO_LAYOUT(iommu_ioas_alloc, 12);
VFIO_FIELD(iommu_ioas_alloc, out_ioas_id, 8);

struct iommu_ioas_map {
	uint32_t size;
	uint32_t flags;
	uint32_t ioas_id;
	// Keeps user_va on an 8-byte boundary at offset 16. It must be sent as 0.
	uint32_t __reserved;
	uint64_t user_va;
	uint64_t length;
	uint64_t iova;
};
VFIO_LAYOUT(iommu_ioas_map, 40);
VFIO_FIELD(iommu_ioas_map, ioas_id, 8);
VFIO_FIELD(iommu_ioas_map, user_va, 16);
VFIO_FIELD(iommu_ioas_map, length, 24);
VFIO_FIELD(iommu_ioas_map, iova, 32);

struct iommu_ioas_unmap {
	uint32_t size;
	// There is no flags field here, so ioas_id sits at offset 4 and not at 8 as in the map record.
	uint32_t ioas_id;
	uint64_t iova;
	uint64_t length;
};
VFIO_LAYOUT(iommu_ioas_unmap, 24);
VFIO_FIELD(iommu_ioas_unmap, ioas_id, 4);
VFIO_FIELD(iommu_ioas_unmap, iova, 8);
VFIO_FIELD(iommu_ioas_unmap, length, 16);

struct iommu_iova_range {
	uint64_t start;
	// Being inclusive, it can express a range that reaches the very top of the 64-bit space, where
	// an exclusive end would wrap to 0.
	uint64_t last;
};
VFIO_LAYOUT(iommu_iova_range, 16);
VFIO_FIELD(iommu_iova_range, last, 8);

struct iommu_ioas_iova_ranges {
	uint32_t size;
	uint32_t ioas_id;
	// On entry the room in the caller's array, counted in ranges; on return the number of ranges
	// there are.
	uint32_t num_iovas;
	uint32_t __reserved;
	uint64_t allowed_iovas;
	uint64_t out_iova_alignment;
};
VFIO_LAYOUT(iommu_ioas_iova_ranges, 32);
VFIO_FIELD(iommu_ioas_iova_ranges, ioas_id, 4);
VFIO_FIELD(iommu_ioas_iova_ranges, num_iovas, 8);
VFIO_FIELD(iommu_ioas_iova_ranges, allowed_iovas, 16);
VFIO_FIELD(iommu_ioas_iova_ranges, out_iova_alignment, 24);

#undef VFIO_LAYOUT
#undef VFIO_FIELD
