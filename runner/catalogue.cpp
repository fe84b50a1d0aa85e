#include "catalogue.h"

#include <array>

#include "user_catalogue.h"

namespace {

constexpr const char *one_plain[] = {"plain"};
constexpr const char *pf_with_vfs[] = {"plain,totalvfs=1"};
constexpr const char *four_plain[] = {"plain", "plain", "plain", "plain"};
// The simulated DMA engines, with what a dma_engine_check run on each
// takes here over its five IOMMU modes: the 82576's and the Falcon's
// resets wait as their hardware requires.
constexpr sim_dma_kind dma_kinds[] = {
	{.kind = "ioat", .expected_s = 2},
	{.kind = "dsa", .expected_s = 2},
	{.kind = "igb", .expected_s = 95},
	{.kind = "nv_falcon", .expected_s = 60},
};

// dma_engine_check copies from IOVAs it never mapped, on purpose: the
// IOMMU reports each such fault (Intel's DMAR, AMD-Vi, the SMMU).
constexpr const char *iommu_faults[] = {"DMAR: DRHD: handling fault status", "DMAR: [DMA Read",
					"DMAR: [DMA Write", "IO_PAGE_FAULT", "arm-smmu"};

// procfs_ns_option_check asks for a new pid namespace on a procfs that
// exists already; the kernel refuses it and says so in its log.
constexpr const char *procfs_refusals[] = {"proc: cannot reconfigure pidns for existing procfs"};

constexpr const char *reset_sock = "/tmp/af_reset_on_close_check.sock";

constexpr unsigned dev = TOUCH_DEVICE;

// What the programs need of the kernel and the machine, by feature name
// (the runner's probes know each name). The iommufd modes are the
// variants named after them.
constexpr const char iommufd_variants[] = "*.iommufd*.*";
constexpr program_need iommufd_modes[] = {{.feature = "iommufd", .tests = iommufd_variants}};
constexpr program_need iommufd_and_pools[] = {
	{.feature = "iommufd", .tests = iommufd_variants},
	{.feature = "hugepages_2M", .tests = "*.*hugetlb_2mb.*", .on_sim = true},
	{.feature = "hugepages_1G", .tests = "*.*hugetlb_1gb.*", .on_sim = true},
};
constexpr program_need cdev[] = {{.feature = "iommufd"}, {.feature = "vfio_cdev"}};
constexpr program_need privileged[] = {{.feature = "root", .on_sim = true}};
constexpr program_need ns_procfs[] = {
	{.feature = "root", .on_sim = true},
	{.feature = "mount_ns", .on_sim = true},
	{.feature = "root_mount", .on_sim = true},
};
// A running payload's file refuses writers with ETXTBSY only where
// writers are possible at all.
constexpr program_need writable_binary[] = {{.feature = "writable_programs", .on_sim = true}};
// ruleset_trace makes its mounts private in a mount namespace of its own,
// which a chroot's / refuses.
constexpr program_need trace_events[] = {
	{.feature = "root", .on_sim = true},
	{.feature = "root_mount", .on_sim = true},
	{.feature = "landlock_trace", .on_sim = true},
};
// The huge-page programs resize the pools.
constexpr program_need pools[] = {{.feature = "hugepage_pools", .on_sim = true}};

// dma_engine_check's gigabyte of test memory, which under emulation also
// needs transparent huge pages to be set up within a test's time.
constexpr int dma_guest_mem_mib = 3072;

// Table order is run order and report order. The huge-page programs
// resize the pools that iova_map_check's huge-page variants draw from, so
// that one is marked as touching them too: run beside a resize it would
// skip where a serial run passes. iova_map_check also reads the IOMMU's
// page tables where the platform shows them, which the simulator does on
// request.
constexpr program_entry programs[] = {
	{.name = "dma_engine_check",
	 .group = "vfio",
	 .kind = KIND_VFIO_DMA,
	 .touches = dev,
	 .timeout_s = 900,
	 .expected_s = 60,
	 .kernel_log_expected = iommu_faults,
	 .guest_mem_mib = dma_guest_mem_mib,
	 .guest_thp = true,
	 .needs = iommufd_modes,
	 .default_iommu_mode = true},
	{.name = "iova_map_check",
	 .group = "vfio",
	 .kind = KIND_VFIO_ONE,
	 .touches = dev | TOUCH_HUGETLB,
	 .timeout_s = 600,
	 .expected_s = 20,
	 .sim_devices = one_plain,
	 .sim_option = "--intel-iommu-debugfs",
	 .guest_hugepages = "2M:1,1G:1",
	 .needs = iommufd_and_pools},
	{.name = "device_region_check",
	 .group = "vfio",
	 .kind = KIND_VFIO_ONE,
	 .touches = dev,
	 .timeout_s = 300,
	 .expected_s = 1,
	 .sim_devices = one_plain,
	 .needs = iommufd_modes,
	 .default_iommu_mode = true},
	{.name = "ioas_bind_check",
	 .group = "vfio",
	 .kind = KIND_VFIO_ONE,
	 .touches = dev,
	 .timeout_s = 300,
	 .expected_s = 1,
	 .sim_devices = one_plain,
	 .needs = cdev},
	{.name = "vf_token_check",
	 .group = "vfio",
	 .kind = KIND_VFIO_ONE,
	 .touches = dev,
	 .timeout_s = 300,
	 .expected_s = 5,
	 .sim_devices = pf_with_vfs,
	 .needs = iommufd_modes},
	{.name = "bar_dma_map_check",
	 .group = "vfio",
	 .kind = KIND_VFIO_ONE,
	 .touches = dev,
	 .timeout_s = 300,
	 .expected_s = 1,
	 .sim_devices = one_plain,
	 .needs = iommufd_modes},
	{.name = "parallel_open_timing",
	 .group = "vfio",
	 .kind = KIND_VFIO_ALL,
	 .touches = dev,
	 .timeout_s = 300,
	 .expected_s = 5,
	 .sim_devices = four_plain,
	 .timing = true,
	 .needs = iommufd_modes},
	{.name = "peek_cursor_check",
	 .group = "net",
	 .kind = KIND_TAP,
	 .timeout_s = 300,
	 .expected_s = 1},
	{.name = "inq_cmsg_check",
	 .group = "net",
	 .kind = KIND_TAP,
	 .timeout_s = 300,
	 .expected_s = 1},
	{.name = "reset_on_close_check",
	 .group = "net",
	 .kind = KIND_TAP,
	 .touches = TOUCH_TMP_PATH,
	 .tmp_path = reset_sock,
	 .timeout_s = 300,
	 .expected_s = 3},
	{.name = "splice_csum_check",
	 .group = "net",
	 .kind = KIND_TAP,
	 .timeout_s = 300,
	 .expected_s = 5,
	 .plain_tap = true},
	{.name = "huge_map_check",
	 .group = "mm",
	 .kind = KIND_TAP,
	 .touches = TOUCH_HUGETLB,
	 .timeout_s = 600,
	 .expected_s = 10,
	 .needs = pools,
	 .plain_tap = true},
	{.name = "huge_remap_check",
	 .group = "mm",
	 .kind = KIND_TAP,
	 .touches = TOUCH_HUGETLB,
	 .timeout_s = 600,
	 .expected_s = 10,
	 .needs = pools,
	 .plain_tap = true},
	{.name = "huge_sysv_check",
	 .group = "mm",
	 .kind = KIND_TAP,
	 .touches = TOUCH_HUGETLB | TOUCH_SYSV,
	 .timeout_s = 600,
	 .expected_s = 10,
	 .needs = pools,
	 .plain_tap = true},
	{.name = "procfs_ns_option_check",
	 .group = "fs",
	 .kind = KIND_TAP,
	 .timeout_s = 300,
	 .expected_s = 1,
	 .kernel_log_expected = procfs_refusals,
	 .needs = ns_procfs},
	{.name = "tmpfile_owner_check",
	 .group = "fs",
	 .kind = KIND_TAP,
	 .timeout_s = 300,
	 .expected_s = 1,
	 .needs = privileged},
	{.name = "write_hint_check",
	 .group = "fs",
	 .kind = KIND_TAP,
	 .timeout_s = 300,
	 .expected_s = 1,
	 .needs = privileged},
	{.name = "sb_stat_check",
	 .group = "fs",
	 .kind = KIND_TAP,
	 .timeout_s = 300,
	 .expected_s = 1},
	{.name = "ruleset_trace",
	 .group = "tracing",
	 .kind = KIND_TAP,
	 .touches = TOUCH_TRACEFS,
	 .timeout_s = 600,
	 .expected_s = 5,
	 .needs = trace_events},
	{.name = "exec_identity_probe",
	 .group = "exec",
	 .kind = KIND_LOADER_PROBE,
	 .timeout_s = 30,
	 .expected_s = 1,
	 .needs = writable_binary},
	{.name = "interp_redirect_stub",
	 .group = "exec",
	 .kind = KIND_LOADER_STUB,
	 .timeout_s = 30,
	 .expected_s = 1},
};

constexpr const char *groups[] = {"vfio", "net", "mm", "fs", "tracing", "exec"};

// Every program belongs to a known group.
consteval bool groups_complete()
{
	for (const auto &p : programs) {
		bool found = false;
		for (const char *g : groups)
			found |= std::string_view(g) == p.group;
		if (!found)
			return false;
	}
	return true;
}
static_assert(groups_complete());

} // namespace

std::span<const program_entry> catalogue_programs(void)
{
	return programs;
}

const program_entry *catalogue_find(std::string_view name)
{
	for (const auto &p : programs)
		if (name == p.name)
			return &p;
	return user_catalogue_find(name);
}

bool catalogue_is_group(std::string_view name)
{
	for (const char *g : groups)
		if (name == g)
			return true;
	return user_catalogue_is_group(name);
}

std::span<const char *const> catalogue_groups(void)
{
	return groups;
}

std::span<const sim_dma_kind> catalogue_sim_dma_kinds(void)
{
	return dma_kinds;
}

bool catalogue_static_conflict(const program_entry &a, const program_entry &b)
{
	constexpr unsigned global = TOUCH_HUGETLB | TOUCH_SYSV | TOUCH_TRACEFS;
	if (a.touches & b.touches & global)
		return true;
	return (a.touches & b.touches & TOUCH_TMP_PATH) &&
	       std::string_view(a.tmp_path) == b.tmp_path;
}

std::string catalogue_touches_text(const program_entry &p)
{
	constexpr struct {
		unsigned bit;
		const char *name;
	} names[] = {
		{.bit = TOUCH_HUGETLB, .name = "hugetlb"},
		{.bit = TOUCH_SYSV, .name = "sysv"},
		{.bit = TOUCH_TRACEFS, .name = "tracefs"},
	};
	std::string out;
	for (const auto &n : names)
		if (p.touches & n.bit)
			out.append(out.empty() ? "" : ",").append(n.name);
	if (p.touches & TOUCH_TMP_PATH)
		out.append(out.empty() ? "" : ",").append(p.tmp_path);
	return out;
}
