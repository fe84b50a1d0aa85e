// The kernel release whose answers the simulated kernel gives. By default
// the newest's; `vfio-sim --kernel RELEASE` picks an older one, and every
// answer that changed since then is given as that release gave it. Each
// change is named here with the release that brought it.
//
// Checked against the uapi headers of the kernels Debian ships
// (linux-libc-dev 6.1.176 of bookworm, 6.12.117 of trixie, 7.2.13 of sid),
// which can only bound a release between two of them:
//   6.2 iommufd: linux/iommufd.h absent in 6.1, present in 6.12.
//   6.6 cdev: VFIO_DEVICE_BIND_IOMMUFD, ATTACH and DETACH_IOMMUFD_PT absent
//       in 6.1, present in 6.12.
//   6.15 attach flags: VFIO_DEVICE_ATTACH_PASID, DETACH_PASID and the pasid
//       fields absent in 6.12, present in 7.2.
//   6.17 bind flags: VFIO_DEVICE_BIND_FLAG_TOKEN and token_uuid_ptr absent
//       in 6.12, present in 7.2.
//   6.18 EOVERFLOW: a behaviour the headers do not describe; unconfirmed.
// The exact releases inside those bounds stay as remembered, unconfirmed.
#pragma once

#include <string_view>

struct sim_kernel_release {
	unsigned major = 0, minor = 0; // 0.0: the newest
};

// iommufd and /dev/iommu, with VFIO container compatibility.
constexpr sim_kernel_release sim_kernel_iommufd = {6, 2};
// Device cdevs (/dev/vfio/devices/vfioN), BIND_IOMMUFD, ATTACH and
// DETACH_IOMMUFD_PT.
constexpr sim_kernel_release sim_kernel_vfio_cdev = {6, 6};
// ATTACH/DETACH_IOMMUFD_PT take a PASID flag and field; before, any flag
// is EINVAL.
constexpr sim_kernel_release sim_kernel_attach_pasid = {6, 15};
// BIND_IOMMUFD takes a VF token flag and reads its record as
// copy_struct_from_user does (E2BIG for non-zero bytes beyond it);
// before, any flag is EINVAL and bytes beyond the record are ignored.
constexpr sim_kernel_release sim_kernel_bind_token = {6, 17};
// type1 MAP_DMA and UNMAP_DMA refuse a range that wraps past 2^64 with
// EOVERFLOW; before, with EINVAL.
constexpr sim_kernel_release sim_kernel_type1_eoverflow = {6, 18};

// "MAJOR.MINOR" or any release string that starts so
// (6.12.57+deb13-amd64).
bool sim_kernel_parse(std::string_view text, sim_kernel_release *out);

// The release the platform plays, from VFIO_SIM_KERNEL (the newest when
// unset).
sim_kernel_release sim_kernel();

// Whether the release played is older than r.
bool sim_kernel_before(sim_kernel_release r);
