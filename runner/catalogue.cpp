#include "catalogue.h"

#include <array>

namespace {

constexpr const char *one_plain[] = {"plain"};
constexpr const char *pf_with_vfs[] = {"plain,totalvfs=1"};
constexpr const char *four_plain[] = {"plain", "plain", "plain", "plain"};
constexpr const char *dma_kinds[] = {"ioat", "dsa", "igb", "nv_falcon"};

constexpr const char *reset_sock = "/tmp/af_reset_on_close_check.sock";

constexpr unsigned dev = TOUCH_DEVICE;

// Table order is run order and report order. The huge-page programs
// resize the pools that iova_map_check's huge-page variants draw from, so
// that one is marked as touching them too: run beside a resize it would
// skip where a serial run passes. iova_map_check also reads the IOMMU's
// page tables where the platform shows them, which the simulator does on
// request.
constexpr program_entry programs[] = {
	{"dma_engine_check", "vfio", KIND_VFIO_DMA, dev, nullptr, 900, {}},
	{"iova_map_check", "vfio", KIND_VFIO_ONE, dev | TOUCH_HUGETLB, nullptr, 600, one_plain,
	 "--intel-iommu-debugfs"},
	{"device_region_check", "vfio", KIND_VFIO_ONE, dev, nullptr, 300, one_plain},
	{"ioas_bind_check", "vfio", KIND_VFIO_ONE, dev, nullptr, 300, one_plain},
	{"vf_token_check", "vfio", KIND_VFIO_ONE, dev, nullptr, 300, pf_with_vfs},
	{"bar_dma_map_check", "vfio", KIND_VFIO_ONE, dev, nullptr, 300, one_plain},
	{"parallel_open_timing", "vfio", KIND_VFIO_ALL, dev, nullptr, 300, four_plain},
	{"peek_cursor_check", "net", KIND_TAP, 0, nullptr, 300, {}},
	{"inq_cmsg_check", "net", KIND_TAP, 0, nullptr, 300, {}},
	{"reset_on_close_check", "net", KIND_TAP, TOUCH_TMP_PATH, reset_sock, 300, {}},
	{"splice_csum_check", "net", KIND_TAP, 0, nullptr, 300, {}},
	{"huge_map_check", "mm", KIND_TAP, TOUCH_HUGETLB, nullptr, 600, {}},
	{"huge_remap_check", "mm", KIND_TAP, TOUCH_HUGETLB, nullptr, 600, {}},
	{"huge_sysv_check", "mm", KIND_TAP, TOUCH_HUGETLB | TOUCH_SYSV, nullptr, 600, {}},
	{"procfs_ns_option_check", "fs", KIND_TAP, 0, nullptr, 300, {}},
	{"tmpfile_owner_check", "fs", KIND_TAP, 0, nullptr, 300, {}},
	{"write_hint_check", "fs", KIND_TAP, 0, nullptr, 300, {}},
	{"sb_stat_check", "fs", KIND_TAP, 0, nullptr, 300, {}},
	{"ruleset_trace", "tracing", KIND_TAP, TOUCH_TRACEFS, nullptr, 600, {}},
	{"exec_identity_probe", "exec", KIND_LOADER_PROBE, 0, nullptr, 30, {}},
	{"interp_redirect_stub", "exec", KIND_LOADER_STUB, 0, nullptr, 30, {}},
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
	return nullptr;
}

bool catalogue_is_group(std::string_view name)
{
	for (const char *g : groups)
		if (name == g)
			return true;
	return false;
}

std::span<const char *const> catalogue_groups(void)
{
	return groups;
}

std::span<const char *const> catalogue_sim_dma_kinds(void)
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
