// The DSA model's state and the parts its files share: dsa.cpp holds the
// registers, the command interface and the portals, dsa_engine.cpp the
// engines that run descriptors and report their completion or failure.
#pragma once

#include <stdint.h>
#include <string.h>

#include "sim/device.h"

#include "sim/uapi.h"

#include "deferred.h"
#include "dsa_regs.h"
#include "unclaimed.h"

namespace sim_dsa_model {

using namespace sim_dsa;

constexpr unsigned MSIX_INDEX = sim_uapi::VFIO_PCI_MSIX_IRQ_INDEX;

// Where the configuration tables live, in units of 256 bytes.
constexpr uint64_t grpcfg_unit = 4, wqcfg_unit = 5, msix_perm_unit = 7;
constexpr unsigned num_groups = 4, num_engines = 4, num_wqs = 8;
constexpr unsigned total_rdbufs = 0x40;
constexpr unsigned wqcfg_size_code = 1; // 64 bytes per work queue
constexpr unsigned wqcfg_bytes = 32u << wqcfg_size_code;
constexpr unsigned grpcfg_bytes = GRPCFG_SIZE;
constexpr uint64_t portal_stride = PORTALS_PER_WQ * PORTAL_SIZE;
constexpr unsigned msix_vectors = 9; // 0 for the device, 1-8 for completions

// The operations the engines implement (OPCAP's first 64 bits; the rest
// are 0). Every work queue takes all of them.
constexpr uint64_t opcap_low = 1u << OPCODE_NOOP | 1u << OPCODE_BATCH | 1u << OPCODE_DRAIN |
			       1u << OPCODE_MEMMOVE | 1u << OPCODE_MEMFILL;

using dsa_desc = hw_desc;
using dsa_completion = completion_record;

// Descriptors the engines hold at once; a portal write beyond that waits
// for the oldest to finish.
constexpr unsigned max_in_flight = 64;

struct dsa_options {
	uint8_t xfer_shift;
	uint8_t batch_shift;
	uint16_t wq_size;
	bool int_handles;
	bool op_config; // a version 2.0 device: per-queue operation configuration
	uint8_t swerr;
	bool trace;
	bool hang;
	uint64_t latency_ns;
};

struct dsa_state {
	uint32_t gencfg, genctrl, genstatus, intcause, cmdsts;
	uint64_t swerr[4];
	uint8_t grpcfg[num_groups][grpcfg_bytes];
	uint8_t wqcfg[num_wqs][wqcfg_bytes];
	bool wq_enabled[num_wqs];
	bool swerr_pending; // the configured software error is still to come
	// Descriptors taken and not yet run, oldest first.
	struct in_flight {
		dsa_desc d;
		unsigned wq;
		sim_deferred run;
	} queue[max_in_flight];
	unsigned queue_head, queue_count;
	unsigned polls; // accesses while the oldest was in flight
	// The places of BAR 0, 8 bytes each, whose unimplemented access was
	// said already.
	sim_unclaimed unclaimed;
};

inline const dsa_options &options(const sim_device *dev)
{
	return *(const dsa_options *)sim_device_cfg(dev)->model_config;
}

inline dsa_state *state(sim_device *dev)
{
	return (dsa_state *)sim_device_state(dev);
}

inline uint32_t wqcfg_word(const dsa_state *st, unsigned wq, unsigned word)
{
	uint32_t v;
	memcpy(&v, st->wqcfg[wq] + 4 * word, 4);
	return v;
}

inline void set_wqcfg_word(dsa_state *st, unsigned wq, unsigned word, uint32_t v)
{
	memcpy(st->wqcfg[wq] + 4 * word, &v, 4);
}

// OPCFG word i of a queue may hold only what OPCAP names.
inline uint32_t opcfg_allowed(unsigned i)
{
	return i < 2 ? (uint32_t)(opcap_low >> (32 * i)) : 0;
}

// The engines (dsa_engine.cpp).
void report_swerr(sim_device *dev, uint8_t error, const dsa_desc *d, bool batch, unsigned batch_idx,
		  uint64_t fault_addr);
// Runs the descriptors whose time has come, in the order they arrived: at
// an access (which counts as a poll while the oldest is in flight), or on
// the device thread (which answers when the next one is due).
void engine_service(sim_device *dev);
uint64_t engine_run_due(sim_device *dev, uint64_t now_ns);
// Disabling drains: what is in flight finishes first.
void engine_drain(sim_device *dev);
// Aborting drops what the queues of the mask hold, unrun and unreported.
void engine_abort(sim_device *dev, uint32_t wq_mask);
void submit(sim_device *dev, unsigned wq, const dsa_desc *d);

} // namespace sim_dsa_model
