// The VFIO and iommufd request records and numbers, as the kernel
// publishes them. The installed headers predate device cdevs and several
// iommufd requests, so the simulator carries its own copy; every record
// is pinned to the kernel's layout by static_asserts.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sim_uapi {

// Supplies the request numbers, flags and record layouts that a program and the simulated kernel
// exchange through ioctl. vfio_io builds a number from type ';' (0x3b) in the second byte and the
// request in the low byte, so vfio_io(100) is 0x3b64. No record size is encoded there; the request
// records carry their length in a first field instead, argsz for VFIO and size for iommufd, which
// the caller fills before the call. Flags and indices stand next to the record they belong to. The
// static_asserts stop the build when an edit moves a checked field or changes a record's size.
constexpr unsigned long vfio_io(unsigned nr)
{
	// nr is not masked: a number above 255 would run into the type byte.
	return (0x3bUL << 8) | nr;
}

// VFIO container, group and device requests (type ';', base 100).
constexpr unsigned long VFIO_GET_API_VERSION = vfio_io(100);
// This request and VFIO_SET_IOMMU take the number itself as the ioctl argument, not a pointer to
// it.
constexpr unsigned long VFIO_CHECK_EXTENSION = vfio_io(101);
constexpr unsigned long VFIO_SET_IOMMU = vfio_io(102);
constexpr unsigned long VFIO_GROUP_GET_STATUS = vfio_io(103);
constexpr unsigned long VFIO_GROUP_SET_CONTAINER = vfio_io(104);
constexpr unsigned long VFIO_GROUP_UNSET_CONTAINER = vfio_io(105);
constexpr unsigned long VFIO_GROUP_GET_DEVICE_FD = vfio_io(106);
constexpr unsigned long VFIO_DEVICE_GET_INFO = vfio_io(107);
constexpr unsigned long VFIO_DEVICE_GET_REGION_INFO = vfio_io(108);
constexpr unsigned long VFIO_DEVICE_GET_IRQ_INFO = vfio_io(109);
constexpr unsigned long VFIO_DEVICE_SET_IRQS = vfio_io(110);
constexpr unsigned long VFIO_DEVICE_RESET = vfio_io(111);
constexpr unsigned long VFIO_DEVICE_GET_PCI_HOT_RESET_INFO = vfio_io(112);
// Shares number 112 with the hot reset request. The two are told apart by the descriptor: a device
// answers one, a container the other.
constexpr unsigned long VFIO_IOMMU_GET_INFO = vfio_io(112);
constexpr unsigned long VFIO_IOMMU_MAP_DMA = vfio_io(113);
constexpr unsigned long VFIO_IOMMU_UNMAP_DMA = vfio_io(114);
constexpr unsigned long VFIO_DEVICE_FEATURE = vfio_io(117);
constexpr unsigned long VFIO_DEVICE_BIND_IOMMUFD = vfio_io(118);
constexpr unsigned long VFIO_DEVICE_ATTACH_IOMMUFD_PT = vfio_io(119);
constexpr unsigned long VFIO_DEVICE_DETACH_IOMMUFD_PT = vfio_io(120);

constexpr int VFIO_API_VERSION = 0;

// Extensions and IOMMU types.
constexpr unsigned long VFIO_TYPE1_IOMMU = 1;
constexpr unsigned long VFIO_SPAPR_TCE_IOMMU = 2;
// Differs from type 1 on unmap: version 2 refuses a range that would cut a mapping in two.
constexpr unsigned long VFIO_TYPE1v2_IOMMU = 3;
constexpr unsigned long VFIO_DMA_CC_IOMMU = 4;
constexpr unsigned long VFIO_EEH = 5;
constexpr unsigned long VFIO_TYPE1_NESTING_IOMMU = 6;
constexpr unsigned long VFIO_SPAPR_TCE_v2_IOMMU = 7;
constexpr unsigned long VFIO_NOIOMMU_IOMMU = 8;
constexpr unsigned long VFIO_UNMAP_ALL = 9;
constexpr unsigned long VFIO_UPDATE_VADDR = 10;

// Head of one link in a capability chain. next counts from the start of the info record, not from
// this header, and 0 ends the chain.
struct vfio_info_cap_header {
	uint16_t id;
	uint16_t version;
	uint32_t next;
};
static_assert(sizeof(vfio_info_cap_header) == 8);
static_assert(offsetof(vfio_info_cap_header, next) == 4);

struct vfio_group_status {
	uint32_t argsz;
	uint32_t flags;
};
static_assert(sizeof(vfio_group_status) == 8);
constexpr uint32_t VFIO_GROUP_FLAGS_VIABLE = 1u << 0;
constexpr uint32_t VFIO_GROUP_FLAGS_CONTAINER_SET = 1u << 1;

// cap_offset means something only when VFIO_DEVICE_FLAGS_CAPS is set. The explicit pad brings the
// six 32-bit fields to 24 bytes, a multiple of 8.
struct vfio_device_info {
	uint32_t argsz;
	uint32_t flags;
	uint32_t num_regions;
	uint32_t num_irqs;
	uint32_t cap_offset;
	uint32_t pad;
};
static_assert(sizeof(vfio_device_info) == 24);
static_assert(offsetof(vfio_device_info, cap_offset) == 16);
constexpr uint32_t VFIO_DEVICE_FLAGS_RESET = 1u << 0;
constexpr uint32_t VFIO_DEVICE_FLAGS_PCI = 1u << 1;
constexpr uint32_t VFIO_DEVICE_FLAGS_CAPS = 1u << 7;

// The caller sets argsz and index, the kernel fills in the rest. offset is the position on the
// device descriptor to use with pread, pwrite and mmap; size 0 marks a region that does not exist.
struct vfio_region_info {
	uint32_t argsz;
	uint32_t flags;
	uint32_t index;
	uint32_t cap_offset;
	uint64_t size;
	uint64_t offset;
};
static_assert(sizeof(vfio_region_info) == 32);
static_assert(offsetof(vfio_region_info, size) == 16);
static_assert(offsetof(vfio_region_info, offset) == 24);
constexpr uint32_t VFIO_REGION_INFO_FLAG_READ = 1u << 0;
constexpr uint32_t VFIO_REGION_INFO_FLAG_WRITE = 1u << 1;
constexpr uint32_t VFIO_REGION_INFO_FLAG_MMAP = 1u << 2;
constexpr uint32_t VFIO_REGION_INFO_FLAG_CAPS = 1u << 3;
constexpr uint16_t VFIO_REGION_INFO_CAP_MSIX_MAPPABLE = 3;

constexpr unsigned VFIO_PCI_BAR0_REGION_INDEX = 0;
constexpr unsigned VFIO_PCI_ROM_REGION_INDEX = 6;
constexpr unsigned VFIO_PCI_CONFIG_REGION_INDEX = 7;
constexpr unsigned VFIO_PCI_VGA_REGION_INDEX = 8;
constexpr unsigned VFIO_PCI_NUM_REGIONS = 9;
// A region's offset is its index shifted by this, which gives each one 1 TiB of file offsets:
// configuration space, index 7, starts at 7 << 40.
constexpr unsigned VFIO_PCI_OFFSET_SHIFT = 40;

// count is the number of vectors the index offers; 0 means the device lacks that interrupt type.
struct vfio_irq_info {
	uint32_t argsz;
	uint32_t flags;
	uint32_t index;
	uint32_t count;
};
static_assert(sizeof(vfio_irq_info) == 16);
constexpr uint32_t VFIO_IRQ_INFO_EVENTFD = 1u << 0;
constexpr uint32_t VFIO_IRQ_INFO_MASKABLE = 1u << 1;
constexpr uint32_t VFIO_IRQ_INFO_AUTOMASKED = 1u << 2;
// Vectors cannot be added to the index while it is enabled; it has to be disabled and set up
// again.
constexpr uint32_t VFIO_IRQ_INFO_NORESIZE = 1u << 3;

constexpr unsigned VFIO_PCI_INTX_IRQ_INDEX = 0;
constexpr unsigned VFIO_PCI_MSI_IRQ_INDEX = 1;
constexpr unsigned VFIO_PCI_MSIX_IRQ_INDEX = 2;
constexpr unsigned VFIO_PCI_ERR_IRQ_INDEX = 3;
constexpr unsigned VFIO_PCI_REQ_IRQ_INDEX = 4;
constexpr unsigned VFIO_PCI_NUM_IRQS = 5;

// A 20-byte header with the payload directly behind it. argsz covers both: four eventfds of 4
// bytes make 20 + 16 = 36.
struct vfio_irq_set {
	uint32_t argsz;
	uint32_t flags;
	uint32_t index;
	uint32_t start;
	uint32_t count;
	uint8_t data[];
};
static_assert(sizeof(vfio_irq_set) == 20);
static_assert(offsetof(vfio_irq_set, data) == 20);
// A request combines one DATA bit with one ACTION bit. DATA_EVENTFD with ACTION_TRIGGER is 0x24
// and attaches eventfds; DATA_NONE with ACTION_TRIGGER is 0x21 and fires vectors, or disables the
// index when count is 0.
constexpr uint32_t VFIO_IRQ_SET_DATA_NONE = 1u << 0;
constexpr uint32_t VFIO_IRQ_SET_DATA_BOOL = 1u << 1;
constexpr uint32_t VFIO_IRQ_SET_DATA_EVENTFD = 1u << 2;
constexpr uint32_t VFIO_IRQ_SET_ACTION_MASK = 1u << 3;
constexpr uint32_t VFIO_IRQ_SET_ACTION_UNMASK = 1u << 4;
constexpr uint32_t VFIO_IRQ_SET_ACTION_TRIGGER = 1u << 5;
constexpr uint32_t VFIO_IRQ_SET_DATA_TYPE_MASK = 0x7;
constexpr uint32_t VFIO_IRQ_SET_ACTION_TYPE_MASK = 0x38;

// Read in two calls: when the capabilities do not fit, the kernel writes the needed size to argsz
// and leaves cap_offset 0. In iova_pgsizes, bit n set stands for pages of 2^n bytes.
struct vfio_iommu_type1_info {
	uint32_t argsz;
	uint32_t flags;
	uint64_t iova_pgsizes;
	uint32_t cap_offset;
	uint32_t pad;
};
static_assert(sizeof(vfio_iommu_type1_info) == 24);
static_assert(offsetof(vfio_iommu_type1_info, iova_pgsizes) == 8);
static_assert(offsetof(vfio_iommu_type1_info, cap_offset) == 16);
constexpr uint32_t VFIO_IOMMU_INFO_PGSIZES = 1u << 0;
constexpr uint32_t VFIO_IOMMU_INFO_CAPS = 1u << 1;

constexpr uint16_t VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE = 1;
constexpr uint16_t VFIO_IOMMU_TYPE1_INFO_CAP_MIGRATION = 2;
constexpr uint16_t VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL = 3;

// end is the last usable address, not the one after it.
struct vfio_iova_range {
	uint64_t start;
	uint64_t end;
};
static_assert(sizeof(vfio_iova_range) == 16);

// Takes 16 bytes plus 16 for each range, so two ranges need 48.
struct vfio_iommu_type1_info_cap_iova_range {
	vfio_info_cap_header header;
	uint32_t nr_iovas;
	uint32_t reserved;
	vfio_iova_range iova_ranges[];
};
static_assert(sizeof(vfio_iommu_type1_info_cap_iova_range) == 16);
static_assert(offsetof(vfio_iommu_type1_info_cap_iova_range, iova_ranges) == 16);

// The three leading parts end at byte 12, and the compiler inserts 4 bytes to align pgsize_bitmap;
// the assert on offset 16 holds that gap in place.
struct vfio_iommu_type1_info_cap_migration {
	vfio_info_cap_header header;
	uint32_t flags;
	uint64_t pgsize_bitmap;
	uint64_t max_dirty_bitmap_size;
};
static_assert(sizeof(vfio_iommu_type1_info_cap_migration) == 32);
static_assert(offsetof(vfio_iommu_type1_info_cap_migration, pgsize_bitmap) == 16);

struct vfio_iommu_type1_info_dma_avail {
	vfio_info_cap_header header;
	uint32_t avail;
};
static_assert(sizeof(vfio_iommu_type1_info_dma_avail) == 12);

// vaddr, iova and size must be page aligned, and the flags say what the device may do with the
// memory.
struct vfio_iommu_type1_dma_map {
	uint32_t argsz;
	uint32_t flags;
	uint64_t vaddr;
	uint64_t iova;
	uint64_t size;
};
static_assert(sizeof(vfio_iommu_type1_dma_map) == 32);
static_assert(offsetof(vfio_iommu_type1_dma_map, size) == 24);
constexpr uint32_t VFIO_DMA_MAP_FLAG_READ = 1u << 0;
constexpr uint32_t VFIO_DMA_MAP_FLAG_WRITE = 1u << 1;
constexpr uint32_t VFIO_DMA_MAP_FLAG_VADDR = 1u << 2;

// size goes both ways: the bytes to unmap on entry, the bytes really unmapped after success.
struct vfio_iommu_type1_dma_unmap {
	uint32_t argsz;
	uint32_t flags;
	uint64_t iova;
	uint64_t size;
	uint8_t data[];
};
static_assert(sizeof(vfio_iommu_type1_dma_unmap) == 24);
static_assert(offsetof(vfio_iommu_type1_dma_unmap, size) == 16);
constexpr uint32_t VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP = 1u << 0;
// Unmaps the whole space; iova and size must both be 0 with it.
constexpr uint32_t VFIO_DMA_UNMAP_FLAG_ALL = 1u << 1;
constexpr uint32_t VFIO_DMA_UNMAP_FLAG_VADDR = 1u << 2;

// The low 16 bits of flags name the feature, the bits above say what to do with it. A VF token
// puts 16 bytes in data, so argsz is 24.
struct vfio_device_feature {
	uint32_t argsz;
	uint32_t flags;
	uint8_t data[];
};
static_assert(sizeof(vfio_device_feature) == 8);
constexpr uint32_t VFIO_DEVICE_FEATURE_MASK = 0xffff;
constexpr uint32_t VFIO_DEVICE_FEATURE_GET = 1u << 16;
constexpr uint32_t VFIO_DEVICE_FEATURE_SET = 1u << 17;
constexpr uint32_t VFIO_DEVICE_FEATURE_PROBE = 1u << 18;
constexpr uint32_t VFIO_DEVICE_FEATURE_PCI_VF_TOKEN = 0;

// token_uuid_ptr is the address of 16 raw UUID bytes, read when VFIO_DEVICE_BIND_FLAG_TOKEN is
// set. The kernel returns the device's object id in out_devid.
struct vfio_device_bind_iommufd {
	uint32_t argsz;
	uint32_t flags;
	int32_t iommufd;
	uint32_t out_devid;
	uint64_t token_uuid_ptr;
};
static_assert(sizeof(vfio_device_bind_iommufd) == 24);
static_assert(offsetof(vfio_device_bind_iommufd, out_devid) == 12);
static_assert(offsetof(vfio_device_bind_iommufd, token_uuid_ptr) == 16);
constexpr uint32_t VFIO_DEVICE_BIND_FLAG_TOKEN = 1u << 0;

// pt_id names an IOAS or page table on entry and is overwritten with the id of the object actually
// attached, so keep the IOAS id elsewhere.
struct vfio_device_attach_iommufd_pt {
	uint32_t argsz;
	uint32_t flags;
	uint32_t pt_id;
	uint32_t pasid;
};
static_assert(sizeof(vfio_device_attach_iommufd_pt) == 16);
constexpr uint32_t VFIO_DEVICE_ATTACH_PASID = 1u << 0;

struct vfio_device_detach_iommufd_pt {
	uint32_t argsz;
	uint32_t flags;
	uint32_t pasid;
};
static_assert(sizeof(vfio_device_detach_iommufd_pt) == 12);
constexpr uint32_t VFIO_DEVICE_DETACH_PASID = 1u << 0;

// iommufd requests (type ';', base 0x80); the number carries no size.
constexpr unsigned IOMMUFD_CMD_BASE = 0x80;
constexpr unsigned long IOMMU_DESTROY = vfio_io(0x80);
constexpr unsigned long IOMMU_IOAS_ALLOC = vfio_io(0x81);
constexpr unsigned long IOMMU_IOAS_ALLOW_IOVAS = vfio_io(0x82);
constexpr unsigned long IOMMU_IOAS_COPY = vfio_io(0x83);
constexpr unsigned long IOMMU_IOAS_IOVA_RANGES = vfio_io(0x84);
constexpr unsigned long IOMMU_IOAS_MAP = vfio_io(0x85);
constexpr unsigned long IOMMU_IOAS_UNMAP = vfio_io(0x86);
constexpr unsigned long IOMMU_OPTION = vfio_io(0x87);
constexpr unsigned long IOMMU_VFIO_IOAS = vfio_io(0x88);

struct iommu_destroy {
	uint32_t size;
	uint32_t id;
};
static_assert(sizeof(iommu_destroy) == 8);

struct iommu_ioas_alloc {
	uint32_t size;
	uint32_t flags;
	uint32_t out_ioas_id;
};
static_assert(sizeof(iommu_ioas_alloc) == 12);

// last is inclusive, which lets a range reach UINT64_MAX without overflow.
struct iommu_iova_range {
	uint64_t start;
	uint64_t last;
};
static_assert(sizeof(iommu_iova_range) == 16);

// num_iovas is the capacity of the array at allowed_iovas on entry and the number of ranges on
// return. Too small a capacity gives EMSGSIZE with the count still filled in.
struct iommu_ioas_iova_ranges {
	uint32_t size;
	uint32_t ioas_id;
	uint32_t num_iovas;
	uint32_t __reserved;
	uint64_t allowed_iovas;
	uint64_t out_iova_alignment;
};
static_assert(sizeof(iommu_ioas_iova_ranges) == 32);
static_assert(offsetof(iommu_ioas_iova_ranges, allowed_iovas) == 16);
static_assert(offsetof(iommu_ioas_iova_ranges, out_iova_alignment) == 24);

// iova is an input with IOMMU_IOAS_MAP_FIXED_IOVA; without that flag the kernel chooses an address
// and writes it here.
struct iommu_ioas_map {
	uint32_t size;
	uint32_t flags;
	uint32_t ioas_id;
	uint32_t __reserved;
	uint64_t user_va;
	uint64_t length;
	uint64_t iova;
};
static_assert(sizeof(iommu_ioas_map) == 40);
static_assert(offsetof(iommu_ioas_map, user_va) == 16);
static_assert(offsetof(iommu_ioas_map, iova) == 32);
constexpr uint32_t IOMMU_IOAS_MAP_FIXED_IOVA = 1u << 0;
constexpr uint32_t IOMMU_IOAS_MAP_WRITEABLE = 1u << 1;
constexpr uint32_t IOMMU_IOAS_MAP_READABLE = 1u << 2;

// length returns the bytes unmapped. An iova of 0 with length UINT64_MAX means the whole space.
struct iommu_ioas_unmap {
	uint32_t size;
	uint32_t ioas_id;
	uint64_t iova;
	uint64_t length;
};
static_assert(sizeof(iommu_ioas_unmap) == 24);
static_assert(offsetof(iommu_ioas_unmap, iova) == 8);

struct iommu_vfio_ioas {
	uint32_t size;
	uint32_t ioas_id;
	uint16_t op;
	uint16_t __reserved;
};
static_assert(sizeof(iommu_vfio_ioas) == 12);
constexpr uint16_t IOMMU_VFIO_IOAS_GET = 0;
constexpr uint16_t IOMMU_VFIO_IOAS_SET = 1;
constexpr uint16_t IOMMU_VFIO_IOAS_CLEAR = 2;

} // namespace sim_uapi
