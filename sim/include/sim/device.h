// The interface between the simulated platform's core and its device
// models. A model is one file in sim/devices/ that fills a sim_model_ops
// table and registers it with SIM_MODEL_REGISTER; the core finds it by the
// kind named on the vfio-sim command line. See sim/README.md.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

struct sim_device;

// One BAR as the command line or the model's defaults describe it.
struct sim_bar_config {
	uint64_t size; // 0: the BAR is not implemented
	bool io;       // an I/O port BAR (never mappable)
	bool mem64;    // takes this slot and the next one
	bool prefetch;
	bool mmap; // offered for mmap by the kernel (memory BARs only)
};

constexpr unsigned sim_max_ranges = 8;

struct sim_iova_range {
	uint64_t start, last;
};

// Everything the core knows about a device before it is created. The
// model's defaults() fills it first, the command line options then
// override it.
struct sim_device_config {
	char bdf[16];
	char kind[32];
	uint16_t vendor, device;
	uint16_t subsystem_vendor, subsystem_device;
	uint32_t class_code; // base class, subclass, programming interface
	uint8_t revision;
	uint8_t interrupt_pin; // 0: no INTx
	bool pcie;             // 4 KiB configuration space with a PCIe capability
	sim_bar_config bars[6];
	uint64_t rom_size;
	unsigned msi_vectors;  // 0 (no MSI capability), 1, 2, 4, 8, 16 or 32
	unsigned msix_vectors; // 0 (no MSI-X capability) to 2048
	int msix_bar;          // BAR that holds the MSI-X table and PBA
	uint64_t msix_table_offset, msix_pba_offset;
	bool reset;            // function-level reset supported
	unsigned reset_eagain; // answer the first N resets with EAGAIN
	unsigned total_vfs;    // SR-IOV: 0 for no SR-IOV capability
	uint16_t vf_device;
	unsigned vf_offset, vf_stride;
	int iommu_group; // -1: chosen by the platform
	// Fault knobs.
	bool viable;               // false: the group reports itself not viable
	bool config_mmap;          // the config region is reported mappable
	bool vfio_dev;             // false: no vfio-dev directory and no cdev
	bool cap_cycle;            // GET_INFO's capability chain loops
	unsigned nr_report_ranges; // non-zero: IOVA ranges reported instead of the real ones
	sim_iova_range report_ranges[sim_max_ranges];
	unsigned nr_ranges; // non-zero: the IOMMU's usable ranges (default: Intel's)
	sim_iova_range ranges[sim_max_ranges];
	// Set by the platform for virtual functions.
	char physfn[16];
	int vf_index;
	// The model's own options, laid out as the model pleases.
	alignas(16) unsigned char model_config[512];
};

// What a device model provides. Every callback runs with the platform's
// lock held, possibly inside the fault handler that emulates an MMIO
// access: callbacks must not allocate unless they say so below, must not
// block, and must not touch the program's BAR mappings.
struct sim_model_ops {
	const char *kind;
	// Fill the configuration and model_config with the model's defaults.
	void (*defaults)(sim_device_config *cfg);
	// A key the core does not know. Returns false for an unknown key or a
	// bad value (the command line is then refused).
	bool (*option)(sim_device_config *cfg, std::string_view key, std::string_view value);
	// Build the model's state; may allocate. Called once per process, the
	// first time the device is used.
	void *(*create)(sim_device *dev);
	// Function-level reset (VFIO_DEVICE_RESET, and the kernel's reset when
	// the device's last user closes it).
	void (*reset)(sim_device *dev);
	// MMIO of a memory BAR: size is 1, 2, 4 or 8 and offset is inside the
	// BAR. Accesses to the MSI-X table and PBA never reach the model.
	uint64_t (*mmio_read)(sim_device *dev, int bar, uint64_t offset, unsigned size);
	void (*mmio_write)(sim_device *dev, int bar, uint64_t offset, unsigned size,
			   uint64_t value);
	// A 64-byte direct store (MOVDIR64B) to a 64-byte aligned offset. May
	// be null: the core then splits it into eight 8-byte writes.
	void (*mmio_write64b)(sim_device *dev, int bar, uint64_t offset, const void *data);
	// Called after each configuration-space write, e.g. to notice the
	// command register's bus-master bit. May be null.
	void (*config_written)(sim_device *dev, unsigned offset, unsigned size);
	// Work the device does on its own time, as hardware does it whether
	// or not the driver looks: runs what is due at now_ns (CLOCK_MONOTONIC)
	// and returns when the next piece of work is due, or sim_idle. The
	// platform's device thread calls it while the device is open, with
	// the lock held, outside any signal handler (it may log; it must not
	// allocate). May be null: the device then does nothing on its own.
	uint64_t (*service)(sim_device *dev, uint64_t now_ns);
};

// What service returns when no work is pending.
constexpr uint64_t sim_idle = ~0ull;

// The platform's monotonic time in nanoseconds, the one the program's
// clock reads show: the time models keep their latencies in.
uint64_t sim_platform_now_ns();

void sim_model_register(const sim_model_ops *ops);

#define SIM_MODEL_REGISTER(ops)                                                 \
	__attribute__((constructor)) static void sim_model_register_##ops(void) \
	{                                                                       \
		sim_model_register(&ops);                                       \
	}

// Services the core offers to models.

const sim_device_config *sim_device_cfg(const sim_device *dev);
void *sim_device_state(sim_device *dev);

// DMA through the device's IOMMU domain, as the hardware would do it: each
// byte's IOVA is translated through the mappings the program made. Returns
// 0, or -EFAULT when part of the range is unmapped or lacks the needed
// permission (nothing is transferred then), -EPERM when bus mastering is
// off, -ENODEV when the device is attached to no domain. The model decides
// what the hardware does about a fault.
int sim_dma_read(sim_device *dev, uint64_t iova, void *buf, size_t len);
int sim_dma_write(sim_device *dev, uint64_t iova, const void *buf, size_t len);
// Whether [iova, iova + len) is mapped with the permission (write or read).
bool sim_dma_mapped(sim_device *dev, uint64_t iova, size_t len, bool write);

// An engine's copy of len bytes from src to dst, both IOVAs of the domain,
// in pieces of sim_dma_copy_piece bytes: each piece is read whole, then
// written whole, as sim_dma_read into a buffer and sim_dma_write from it
// would do, without the buffer where memory is reached directly. A piece
// whose read or write fails stops the copy before it moves anything;
// what was moved before stays. Returns 0, or that read's or write's
// error, with *done the bytes moved and *write_failed which one failed.
constexpr size_t sim_dma_copy_piece = 64 * 1024;
int sim_dma_copy(sim_device *dev, uint64_t src, uint64_t dst, uint64_t len, uint64_t *done,
		 bool *write_failed);

// Raise an interrupt vector the way the device's message would arrive:
// signals the eventfd the program attached with SET_IRQS, if MSI or MSI-X
// (index 1 or 2) is the enabled interrupt type and the vector has one.
// Returns true when an eventfd was signalled.
bool sim_irq_raise(sim_device *dev, unsigned index, unsigned vector);

// The model has taken work that service will run: the device thread
// looks at the device again. Safe inside the fault handler; does nothing in
// a process without a device thread (the work then runs at the device's
// next access once it is due, if the model services there too).
void sim_device_work_queued(sim_device *dev);

// Configuration space as the device holds it (little endian).
uint32_t sim_config_read(const sim_device *dev, unsigned offset, unsigned size);
// Registers of the model's own in configuration space, where the
// platform's header and capabilities leave room (offset + size within the
// device's configuration space; size 1, 2 or 4): their value, the bits a
// write stores and the bits a write of 1 clears. A device-side status bit
// is set with sim_config_set_bits; a write from the program then follows
// the masks, and config_written is called as for any write.
void sim_config_define(sim_device *dev, unsigned offset, unsigned size, uint32_t value,
		       uint32_t writable, uint32_t w1c);
void sim_config_set_bits(sim_device *dev, unsigned offset, unsigned size, uint32_t bits);
bool sim_bus_master(const sim_device *dev);

// A line on standard error, prefixed "vfio-sim: BDF: ", for faults a
// model wants to make visible (e.g. a DMA to an unmapped IOVA).
void sim_log(const sim_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Helpers for model option parsing: sizes accept K, M and G suffixes.
bool sim_parse_u64(std::string_view text, uint64_t *out);
bool sim_parse_size(std::string_view text, uint64_t *out);
