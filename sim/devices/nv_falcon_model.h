// The Falcon model's state and the parts its files share: nv_falcon.cpp
// holds the GPU's and the Falcon's registers, resets and the DMA engine,
// nv_falcon_fsp.cpp the boot status and the FSP (its shared memory and
// its command and message queues).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/device.h"
#include "sim/regs.h"

#include "deferred.h"
#include "nv_falcon_regs.h"
#include "unclaimed.h"

namespace sim_nv_falcon_model {

using namespace sim_nv_falcon;

constexpr size_t dmem_size = 64 * 1024;
constexpr size_t emem_size = 8 * 1024;
// Words of an FSP command the model looks at.
constexpr unsigned fsp_command_words = 8;
constexpr unsigned fbdma_command_words = 3;

struct arch_class {
	uint32_t pmc_mask; // engine enable bits in PMC_ENABLE, or 0: the Falcon's own reset
	uint32_t base;     // the Falcon that does the DMA
	bool behind_fsp;
	bool boot_status; // the boot status register reports a finished boot
};

enum fsp_mode : uint8_t { FSP_REPLY, FSP_SILENT, FSP_SHORT };

struct falcon_options {
	uint32_t pmc_boot_0;
	uint32_t fsp_status;
	bool ofa_unsupported;
	bool dma_hang;
	bool boot_stuck;
	uint8_t fsp;
	bool trace;
	uint64_t latency_ns;
};

// The register tables' sizes (nv_falcon.cpp).
constexpr size_t nr_gpu_regs = 13, nr_falcon_regs = 9;

struct falcon_state {
	const arch_class *arch;
	uint64_t gpu_values[nr_gpu_regs], falcon_values[nr_falcon_regs];
	sim_regs gpu, falcon;
	unsigned scrub_reads;
	uint32_t other[FALCON_WINDOW_SIZE / 4]; // the Falcon's other registers, stored as written
	sim_unclaimed unclaimed;
	uint8_t dmem[dmem_size];
	// The FSP.
	uint8_t emem[emem_size];
	bool fbdma_enabled;
	// The DMA block in flight.
	sim_deferred dma;
	uint32_t dma_size, dma_offset;
	uint64_t dma_addr;
	bool dma_to_system;
	unsigned polls;
};

inline const falcon_options &options(const sim_device *dev)
{
	return *(const falcon_options *)sim_device_cfg(dev)->model_config;
}

inline falcon_state *state(sim_device *dev)
{
	return (falcon_state *)sim_device_state(dev);
}

inline uint32_t gpu_reg(const falcon_state *st, const reg_desc &r)
{
	return sim_regs_get(&st->gpu, r.offset);
}
inline void set_gpu_reg(falcon_state *st, const reg_desc &r, uint32_t v)
{
	sim_regs_set(&st->gpu, r.offset, v);
}
inline uint32_t falcon_reg(const falcon_state *st, const reg_desc &r)
{
	return sim_regs_get(&st->falcon, r.offset);
}
inline void set_falcon_reg(falcon_state *st, const reg_desc &r, uint32_t v)
{
	sim_regs_set(&st->falcon, r.offset, v);
}

// The boot status and the FSP (nv_falcon_fsp.cpp).
uint64_t read_fsp_boot(sim_device *dev, uint64_t);
uint64_t read_boot_status(sim_device *dev, uint64_t);
uint64_t read_ofa_dma_status(sim_device *dev, uint64_t);
uint64_t read_ememd(sim_device *dev, uint64_t);
void on_ememd(sim_device *dev, uint64_t old, uint64_t written);
void on_queue_head(sim_device *dev, uint64_t old, uint64_t written);

} // namespace sim_nv_falcon_model
