// The 82576 model's state and the parts its files share: igb.cpp holds the
// registers, the PHY, resets and interrupts, igb_rxtx.cpp the transmit and
// receive paths (descriptor rings, MAC loopback, receive filtering).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/device.h"

#include "deferred.h"
#include "igb_regs.h"
#include "unclaimed.h"

namespace sim_igb_model {

using namespace sim_igb;

constexpr uint32_t bar0_size = 128 * 1024;

// Frame sizes: the shortest frame without its check sequence, the longest
// without long-packet reception.
constexpr size_t min_frame = 60, max_normal_frame = 1518;
constexpr size_t fcs_size = 4;
constexpr size_t default_rx_buffer = 2048;

constexpr size_t max_frame = 16 * 1024;

enum phy_mode : uint8_t { PHY_OK, PHY_ERROR, PHY_STUCK };

// What is at the other end of the cable.
enum link_mode : uint8_t {
	LINK_PARTNER, // a 1000BASE-T partner: auto-negotiation brings the link up
	LINK_ECHO,    // the same partner, sending every frame back
	LINK_NONE,    // no cable: a link only in loopback
	LINK_DOWN,    // no link at all
};

// The NVM: 1 << (EECD_SIZE + 6) words.
constexpr unsigned nvm_size_code = 2;
constexpr unsigned nvm_words = 1u << (nvm_size_code + EECD_SIZE_BASE_SHIFT);

struct igb_options {
	uint8_t phy;
	uint8_t link; // link_mode
	bool reset_stuck;
	bool no_autoread;
	bool trace;
	bool hang;
	uint64_t latency_ns;
};

struct igb_state {
	uint32_t regs[bar0_size / 4];
	uint16_t phy[32];
	uint16_t nvm[nvm_words];
	// Auto-negotiation with the partner: done, and the speed (STATUS's
	// code) and duplex agreed on, from the abilities advertised then.
	bool an_complete;
	uint8_t an_speed;
	bool an_full;
	bool tx_hung, rx_hung; // a DMA of theirs faulted: they stop until reset
	unsigned access_queue; // the queue of the register being written
	sim_deferred tx;       // the transmit unit has been offered descriptors
	uint8_t frame[max_frame + fcs_size];
	sim_unclaimed unclaimed;
};

inline const igb_options &options(const sim_device *dev)
{
	return *(const igb_options *)sim_device_cfg(dev)->model_config;
}

inline igb_state *state(sim_device *dev)
{
	return (igb_state *)sim_device_state(dev);
}

inline uint32_t &reg(igb_state *st, const reg_desc &r)
{
	return st->regs[r.offset / 4];
}

// Queue q's register of queue 0's r.
inline reg_desc queue_reg(const reg_desc &r, unsigned q)
{
	return r.at(QUEUE_STRIDE, q);
}

inline uint32_t &qreg(igb_state *st, const reg_desc &r, unsigned q)
{
	return reg(st, queue_reg(r, q));
}

// igb.cpp
bool link_up(sim_device *dev, igb_state *st);
void eval_interrupts(sim_device *dev, igb_state *st);

// The link comes from the partner, not from a loopback or a forced MAC.
bool link_through_partner(sim_device *dev, igb_state *st);
// Counts a good frame of len bytes (without its check sequence) in the
// statistics registers.
void count_sent(igb_state *st, size_t len);
void count_received(igb_state *st, size_t len);

// igb_rxtx.cpp
// Sends what the transmit rings hold between head and tail.
void transmit(sim_device *dev, igb_state *st);
// The ring has something to send (a tail write, an enable, the link up):
// at once at latency 0, otherwise latency_ns later.
void transmit_start(sim_device *dev, igb_state *st);
// Sends what is due at now_ns; returns when the next transmit is due.
uint64_t transmit_service(sim_device *dev, uint64_t now_ns);

} // namespace sim_igb_model
