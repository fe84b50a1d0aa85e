// The files of the simulated kernel and what its parts share: the VFIO
// container with the type1 driver (type1.cpp), iommufd natively and as a
// VFIO container (iommufd.cpp), VFIO groups (vfio_group.cpp), devices
// (vfio_device.cpp) with their cdevs (vfio_cdev.cpp) and VF tokens
// (vfio_token.cpp), and the SR-IOV sysfs control (sriov.cpp).
#pragma once

#include <string.h>

#include <algorithm>

#include "core.h"
#include "sim/uapi.h"

constexpr uint64_t page = 4096;

inline bool add_overflows(uint64_t a, uint64_t b, uint64_t *out)
{
	return __builtin_add_overflow(a, b, out);
}

template <typename T> T *as(sim_file *f)
{
	return static_cast<T *>(f);
}

struct group_file;

struct container_file : sim_file {
	std::vector<group_file *> groups;
	unsigned long type = 0;
	io_space *space = nullptr;
	uint32_t dma_avail = 65535;
	bool v2() const { return type == sim_uapi::VFIO_TYPE1v2_IOMMU; }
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

enum obj_type { OBJ_IOAS, OBJ_HWPT, OBJ_DEVICE };

struct iommufd_object {
	obj_type type;
	io_space *space = nullptr; // IOAS and HWPT
	uint32_t ioas = 0;         // HWPT: its IOAS
	unsigned users = 0;        // IOAS: HWPTs; HWPT: attached devices
	sim_device *dev = nullptr; // DEVICE
};

struct iommufd_file : sim_file {
	std::map<uint32_t, iommufd_object> objects;
	uint32_t next_id = 1;
	uint32_t compat_ioas = 0;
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
	int group_block_fd = -1; // while bound: the group cannot be opened
	bool counted = false;
};

extern const sim_file_ops container_ops, iommufd_ops, group_ops, device_ops, sysfs_attr_ops;

// A capability chain as vfio builds it: each header 8-byte aligned and
// linked from the one before.
struct cap_builder {
	std::vector<uint8_t> buf;
	size_t last = SIZE_MAX;
	void *add(size_t size, uint16_t id, uint16_t version)
	{
		size = (size + 7) & ~size_t(7);
		size_t at = buf.size();
		buf.resize(at + size);
		auto *h = (sim_uapi::vfio_info_cap_header *)&buf[at];
		h->id = id;
		h->version = version;
		h->next = 0;
		if (last != SIZE_MAX)
			((sim_uapi::vfio_info_cap_header *)&buf[last])->next = at;
		last = at;
		return h;
	}
};

// type1.cpp
int space_map(io_space *s, uint64_t iova, uint64_t uva, uint64_t length, bool read, bool write,
	      bool allow_mmio);
void add_iova_cap(cap_builder *caps, const std::vector<sim_iova_range> &ranges);
bool cap_cycle(const io_space *s);
long finish_info(sim_uapi::vfio_iommu_type1_info *user, sim_uapi::vfio_iommu_type1_info info,
		 cap_builder &caps, bool cycle, bool always_size);
void container_attach_devices(container_file *c, group_file *g);
void container_unset(container_file *c);

// iommufd.cpp
iommufd_object *ictx_get(iommufd_file *ctx, uint32_t id, int type);
uint32_t ictx_add(iommufd_file *ctx, const iommufd_object &o);
int ictx_attach(iommufd_file *ctx, device_file *df, uint32_t *pt_id);
void ictx_detach(iommufd_file *ctx, device_file *df);
iommufd_object *compat_ioas(iommufd_file *ctx);

// vfio_token.cpp
std::string dev_state_path(const char *bdf, const char *suffix);
void write_token(const char *pf, const uint8_t token[16]);
int validate_vf_token(sim_device *dev, bool has_token, const uint8_t *uuid);
bool parse_uuid(const char *s, uint8_t out[16]);

// vfio_device.cpp
int device_open_common(device_file *df, bool exclusive);

// vfio_cdev.cpp
void unblock_group(device_file *df);
long device_bind(device_file *df, sim_uapi::vfio_device_bind_iommufd *user);
long device_attach(device_file *df, sim_uapi::vfio_device_attach_iommufd_pt *user);
long device_detach(device_file *df, sim_uapi::vfio_device_detach_iommufd_pt *user);
