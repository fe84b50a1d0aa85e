// The simulated platform's kernel side: devices, IOMMU address spaces and
// the files the program holds. Everything here runs under sim_lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"

// ---- configuration (config.cpp) ----

const sim_model_ops *sim_model_find(std::string_view kind);
// Parse "KIND[,KEY=VALUE...]" for the device at bdf; on failure returns
// false with a message in err.
bool sim_config_parse(std::string_view bdf, std::string_view device_text, sim_device_config *cfg,
		      std::string *err);
bool sim_bdf_canonical(std::string_view text, char out[16]);
// The usable IOVA ranges of the simulated Intel IOMMU for a device.
std::vector<sim_iova_range> sim_config_ranges(const sim_device_config *cfg);

// ---- the state directory (tree.cpp) ----

// Root of the state directory, from VFIO_SIM_STATE; empty outside vfio-sim.
const std::string &sim_state_root();
// Build the sysfs, debugfs and device node entries of a device.
bool sim_tree_add_device(const std::string &root, const sim_device_config *cfg,
			 std::string_view device_text, int cdev_minor, std::string *err);
void sim_tree_remove_device(const std::string &root, const sim_device_config *cfg);
bool sim_tree_init(const std::string &root, bool intel_debugfs, std::string *err);
// The interrupt line sysfs shows for a device (0 without INTx).
unsigned sim_tree_irq(const sim_device_config *cfg);
// msi_irqs/ of a device with count MSI or MSI-X vectors enabled; count 0
// removes it, as disabling them does.
void sim_tree_msi_irqs(const struct sim_device *dev, bool msix, unsigned count);
bool sim_write_file(const std::string &path, std::string_view text);
bool sim_read_file(const std::string &path, std::string *out);

// ---- IOMMU address spaces (iommu.cpp) ----

struct io_area {
	uint64_t iova, length, uva;
	bool read, write;
	uint64_t leaf; // page size the IOMMU uses for this area
};

struct io_space {
	std::map<uint64_t, io_area> areas;        // by IOVA
	std::vector<struct sim_device *> devices; // attached devices
	bool large_pages = true;
	unsigned refs = 1;
};

io_space *io_space_new();
void io_space_get(io_space *s);
void io_space_put(io_space *s);
// Usable ranges with the devices attached; a space without devices spans
// the whole 64-bit range.
std::vector<sim_iova_range> io_space_ranges(const io_space *s);
std::vector<sim_iova_range> io_space_report_ranges(const io_space *s);
bool io_space_range_valid(const io_space *s, uint64_t first, uint64_t last);
bool io_space_overlaps(const io_space *s, uint64_t first, uint64_t last);
uint64_t io_space_pgsizes(const io_space *s);
void io_space_attach(io_space *s, struct sim_device *dev);
void io_space_detach(io_space *s, struct sim_device *dev);
// Host memory checks at map time.
bool host_range_is_mmio(uint64_t uva, uint64_t length);
bool host_range_pinnable(uint64_t uva, uint64_t length, bool write);
uint64_t host_page_size(uint64_t uva);
uint64_t io_leaf_size(const io_space *s, uint64_t iova, uint64_t uva, uint64_t length);
std::string io_space_dump_intel(const io_space *s, const char *bdf);

// ---- devices (pci.cpp) ----

struct irq_vector {
	int eventfd = -1; // our own duplicate of the program's eventfd
};

enum irq_type { IRQ_NONE = -1, IRQ_INTX = 0, IRQ_MSI = 1, IRQ_MSIX = 2 };

struct sim_device {
	sim_device_config cfg;
	const sim_model_ops *model;
	void *state;
	int cdev_minor;
	// Configuration space as the device holds it, and which bits a write
	// may change.
	uint8_t config[4096];
	uint8_t config_wmask[4096];
	uint8_t config_w1c[4096];
	unsigned config_size;
	unsigned msi_cap, msix_cap, pcie_cap, sriov_cap;
	uint64_t bar_addr[6];
	// MSI-X table and pending bits as the kernel programmed them.
	std::vector<uint8_t> msix_table;
	std::vector<uint8_t> msix_pba;
	int irq_type = IRQ_NONE;
	std::vector<irq_vector> vectors;
	irq_vector intx, err, req;
	unsigned open_count = 0; // users of the device in this process
	unsigned reset_eagain_left;
	io_space *space = nullptr; // current DMA domain
	bool large_pages_domain = true;
};

// Where the platform places a device's BARs (addr[i] 0 for an unused
// slot and the upper half of a 64-bit BAR) and its expansion ROM, and
// the size a BAR decodes.
void sim_bar_layout(const sim_device_config &c, uint64_t addr[6]);
uint64_t sim_bar_decoded_size(const sim_bar_config &b);
constexpr uint32_t sim_rom_address = 0xfe000000u;

sim_device *sim_device_get(std::string_view bdf); // instantiates on first use
void sim_device_first_open(sim_device *dev);
void sim_device_last_close(sim_device *dev);
void sim_device_reset(sim_device *dev);
ssize_t sim_config_rw(sim_device *dev, bool write, uint64_t pos, void *buf, size_t count);
ssize_t sim_bar_rw(sim_device *dev, int bar, bool write, uint64_t pos, void *buf, size_t count);
uint64_t sim_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size);
void sim_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value);
void sim_mmio_write64b(sim_device *dev, int bar, uint64_t offset, const void *data);
// Interrupts (pci_irq.cpp).
void sim_irqs_disable(sim_device *dev);
unsigned sim_irq_count(const sim_device *dev, unsigned index);
// Close the eventfd a vector holds.
void sim_irq_release(irq_vector *v);
// Whether fd is the eventfd of an interrupt of a device: only the
// platform signals it.
bool sim_device_eventfd(int fd);

// ---- the device thread (device_thread.cpp) ----

// A device is open (first open) or closed (last close): while open, the
// device thread serves it if its model has work of its own. Under the lock.
void sim_device_thread_add(sim_device *dev);
void sim_device_thread_remove(sim_device *dev);
// A request of the program's, outside any signal handler, under the lock:
// a process that has open devices and no thread (a forked child) starts
// one.
void sim_device_thread_request();
// Around the program's fork, without the lock: prepare joins the thread
// (false when it could not, from inside the platform); done starts it
// again in the parent and leaves the child without one.
bool sim_device_thread_fork_prepare();
void sim_device_thread_fork_done(bool paused, bool child);

// ---- files (kernel.cpp) ----

struct sim_file;

struct sim_file_ops {
	const char *name;
	long (*ioctl)(sim_file *f, unsigned long request, void *arg);
	ssize_t (*pread)(sim_file *f, void *buf, size_t count, off_t pos);
	ssize_t (*pwrite)(sim_file *f, const void *buf, size_t count, off_t pos);
	// Returns 0 with the device and BAR for an mmap the file allows, or
	// minus errno.
	int (*mmap)(sim_file *f, size_t length, int prot, int flags, off_t offset, sim_device **dev,
		    int *bar);
	void (*release)(sim_file *f);
};

struct sim_file {
	const sim_file_ops *ops;
	unsigned refs = 1;
	off_t pos = 0;
	bool seekable = false;
};

void sim_file_get(sim_file *f);
void sim_file_put(sim_file *f);

// Device nodes: the state file that holds the descriptor number of a node
// path, or empty when the path is no node of ours.
std::string sim_node_backing(std::string_view path);
// Make the file for an opened node; fd is the descriptor of its backing
// file. Returns null with *err set (minus errno).
sim_file *sim_node_open(std::string_view path, int fd, int *err);
// The Intel IOMMU debugfs view of a device's current domain.
std::string sim_debugfs_dump(std::string_view bdf);
// A sysfs attribute whose writes the platform acts on, or null.
sim_file *sim_sysfs_attr_open(std::string_view path);
sim_file *sim_sriov_attr_open(std::string_view path);
// A sysfs file whose contents the platform serves (a simulated device's
// config and resourceN), by its resolved path, or null.
sim_file *sim_sysfs_file_open(std::string_view canonical);

// The parameters of the VFIO modules that sysfs shows
// (/sys/module/MODULE/parameters/NAME).
enum sim_param_kind { sim_param_bool, sim_param_uint };
struct sim_module_param {
	const char *module;
	const char *name;
	const char *value; // the default, as sysfs shows it
	mode_t mode;
	sim_param_kind kind;
};
constexpr size_t sim_module_param_count = 9;
extern const sim_module_param sim_module_params[sim_module_param_count];
// vfio_iommu_type1's dma_entry_limit as its parameter now reads: the
// mappings a container set up from now on may hold.
uint32_t sim_type1_dma_entry_limit();

// The descriptor table: which descriptors of the process are ours.
constexpr int sim_max_fds = 65536;
// The platform's own duplicates of descriptors (an eventfd the kernel
// would hold, a group's lock) take numbers from here up, out of the way of
// the program's.
constexpr int sim_own_fd_floor = 256;
sim_file *sim_fd_file(int fd); // no reference taken
void sim_fd_set(int fd, sim_file *f);
sim_file *sim_fd_take(int fd); // removes the entry, returns its reference
// A new descriptor for f (takes over the reference), opened on backing.
int sim_fd_install(sim_file *f, const std::string &backing, int oflags);

// Program mappings of BARs, for the fault handler and the IOMMU.
struct bar_mapping {
	uint64_t start, length;
	sim_device *dev;
	int bar;
	uint64_t bar_offset;
};
void sim_bar_mapping_add(const bar_mapping &m);
void sim_bar_mapping_remove(uint64_t start, uint64_t length);
bool sim_bar_mapping_find(uint64_t addr, bar_mapping *out);

int sim_set_msi_trigger(sim_device *dev, unsigned index, unsigned start, unsigned count,
			uint32_t flags, const void *data);
int sim_set_single_trigger(sim_device *dev, irq_vector *vec, bool intx, unsigned count,
			   uint32_t flags, const void *data);

// Copies to and from the program's memory that report a bad address
// instead of faulting.
bool sim_user_read(void *dst, const void *user, size_t n);
bool sim_user_write(void *user, const void *src, size_t n);
// Length of a string in the program's memory, at most max; *fault when an
// unreadable byte came first.
size_t sim_user_strlen(const char *user, size_t max, bool *fault);

void sim_lock();
void sim_unlock();
// Whether the calling thread holds the lock.
bool sim_lock_held();

// The monotonic clock in nanoseconds, the models' clock (deferred.h).
uint64_t sim_monotonic_ns();

// What the platform costs a run, for vfio-sim's PLEX_SIM_COSTS: every
// process of the run adds the time it holds the lock (all the platform's
// work: traps, emulated calls, the device thread) and the traps it
// emulates to counters in one file of the state directory, which
// VFIO_SIM_COSTS names. Without it nothing is counted.
struct sim_costs {
	uint64_t held_ns, holds, traps;
};
constexpr const char *sim_costs_env = "VFIO_SIM_COSTS";
constexpr size_t sim_costs_file_size = 4096;
// The run's shared counters, or null until sim_costs_attach finds them.
extern sim_costs *sim_run_costs;
// Maps the counters when the run asks for them; from the constructor.
void sim_costs_attach();
void sim_costs_count_trap();

struct sim_guard {
	sim_guard() { sim_lock(); }
	~sim_guard() { sim_unlock(); }
	sim_guard(const sim_guard &) = delete;
	sim_guard &operator=(const sim_guard &) = delete;
};

int raw_flock(int fd, int op);
// Raw system calls, so that the platform's own file work never loops back
// through the interposed entry points.
int raw_open(const char *path, int flags, mode_t mode = 0);
int raw_close(int fd);
ssize_t raw_read(int fd, void *buf, size_t count);
ssize_t raw_write(int fd, const void *buf, size_t count);
ssize_t raw_pread(int fd, void *buf, size_t count, off_t pos);
int raw_fcntl(int fd, int cmd, long arg);
ssize_t raw_readlink(const char *path, char *buf, size_t size);
