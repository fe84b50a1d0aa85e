// The suite as the runner knows it: every program, its group, how it is
// started, and the system-wide state it touches. Two programs that touch
// the same state never run at the same time.
#pragma once

#include <span>
#include <string>
#include <string_view>

enum program_kind {
	KIND_TAP,          // prints TAP and exits 0, 1 or 4
	KIND_VFIO_ONE,     // TAP; tests the first device address it is given
	KIND_VFIO_ALL,     // TAP; opens every device address it is given
	KIND_VFIO_DMA,     // TAP; one run per DMA-capable device
	KIND_LOADER_PROBE, // no TAP: a loader payload judged by status and line
	KIND_LOADER_STUB,  // no TAP: a payload that only its loader can start
};

// System-wide state, one bit each.
enum touch {
	TOUCH_HUGETLB = 1u << 0,  // hugetlb pool sizes and the free pages in them
	TOUCH_SYSV = 1u << 1,     // kernel.shmmax and kernel.shmall
	TOUCH_TRACEFS = 1u << 2,  // events, pid filter and buffer of tracefs
	TOUCH_TMP_PATH = 1u << 3, // a fixed path under /tmp, named in tmp_path
	TOUCH_DEVICE = 1u << 4,   // the VFIO device(s) it is given
};

// A feature of the kernel or the machine that a program's tests need.
struct program_need {
	const char *feature; // its name, as the runner probes it
	// The tests that need it, a glob over FIXTURE.VARIANT.TEST; nullptr:
	// the whole program.
	const char *tests;
	// Needed under the simulator too: the host's own (huge pages, say),
	// not the platform's.
	bool on_sim;
};

struct program_entry {
	const char *name;
	const char *group;
	program_kind kind;
	unsigned touches;
	const char *tmp_path;
	int timeout_s;
	// Seconds a run is expected to take on the simulator or a
	// development machine, until the last run's own figure is known:
	// the longest start first.
	int expected_s;
	// Simulated devices, "KIND[,OPT=V...]" for each address the program
	// gets under the simulator; empty for programs that need no device.
	std::span<const char *const> sim_devices;
	// An option of the simulator the program needs, or nullptr.
	const char *sim_option;
	// Kernel log lines the program provokes on purpose (text each such
	// line contains): no sign of ill health when it runs.
	std::span<const char *const> kernel_log_expected;
	// What a guest of vm-run needs for it: memory in MiB (0: the
	// default, catalogue_guest_mem_mib), huge pages reserved at boot
	// ("2M:4,1G:1", nullptr: none) and transparent huge pages.
	int guest_mem_mib;
	const char *guest_hugepages;
	bool guest_thp;
	// It prints measured times as well as results.
	bool timing;
	// What the kernel or the machine must offer for all or some of its
	// tests.
	std::span<const program_need> needs;
	// It opens its devices in the default IOMMU mode, iommufd, unless
	// VFIO_SELFTESTS_IOMMU_MODE names another.
	bool default_iommu_mode;
	// Plain TAP without the harness: no test list (-l), no test filters.
	bool plain_tap;
	// A program of the user's: where it is (nullptr: in the suite's
	// directory, under its name).
	const char *path;
};

// A guest's memory when a program asks for no more.
inline constexpr int catalogue_guest_mem_mib = 768;

std::span<const program_entry> catalogue_programs(void);
// The suite's programs and groups, then the user's (user_catalogue.h).
const program_entry *catalogue_find(std::string_view name);
bool catalogue_is_group(std::string_view name);
std::span<const char *const> catalogue_groups(void);

// The DMA engines a simulated run of KIND_VFIO_DMA programs covers.
struct sim_dma_kind {
	const char *kind; // as vfio-sim's --device names it
	int expected_s;   // what a run on it is expected to take
};
std::span<const sim_dma_kind> catalogue_sim_dma_kinds(void);

// Whether two programs may run at the same time as far as their static
// declarations go (devices are compared by the runner, which knows them).
bool catalogue_static_conflict(const program_entry &a, const program_entry &b);

// What the program touches as --list and --catalogue name it: "hugetlb",
// "sysv", "tracefs" and its /tmp path, comma-separated; empty for none.
std::string catalogue_touches_text(const program_entry &p);
