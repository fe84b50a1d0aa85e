// A device's bring-up and one copy, step by step (engine_steps): the
// whole sequence copies, and each step the model holds to, left out or
// done wrong, keeps the copy from arriving, the device's state and the
// model's line showing where it stopped. Two of the igb's steps stand in
// for each other (a forced MAC link or the PHY in loopback brings the
// link up), so either alone still copies; with a link partner (the
// model's default) auto-negotiation brings it up without either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

const std::string arrived = "copy arrived\n";
const std::string not_arrived = "copy did not arrive\n";

struct steps_case {
	const char *name;
	const char *device;
	const char *step;   // engine_steps' STEP, or nullptr for the whole sequence
	std::string out;    // what the probe prints
	const char *log;    // a line the model writes, or nullptr
	const char *absent; // a line it must not write, or nullptr
};

void PrintTo(const steps_case &c, std::ostream *os)
{
	*os << c.name;
}

class steps : public testing::TestWithParam<steps_case> {};

TEST_P(steps, a_step_left_out_stops_the_copy)
{
	const steps_case &c = GetParam();
	std::vector<std::string> args = {bdf};
	if (c.step)
		args.push_back(c.step);
	run_result r = run_sim({bdf + "=" + c.device}, "engine_steps", args);
	EXPECT_EQ(c.out, r.out) << r.err;
	if (c.log) {
		EXPECT_NE(std::string::npos, r.err.find(c.log)) << r.err;
	}
	if (c.absent) {
		EXPECT_EQ(std::string::npos, r.err.find(c.absent)) << r.err;
	}
	EXPECT_EQ(0, r.exit_code) << r.err;
}

// The igb runs with its trace: the line after the transmit tail says how
// many frames went out and how many came back.
constexpr const char *igb = "igb,trace=1";
constexpr const char *sent_and_back = "transmit tail 1: 1 frames sent, 1 received";
constexpr const char *sent_not_back = "transmit tail 1: 1 frames sent, 0 received";
constexpr const char *frames_sent = "frames sent";
// The probe routes the receive queue's cause to EICR bit 0 and the
// transmit queue's to bit 1: a descriptor written back raises its queue's.
const std::string igb_done = "tdh 1 rdh 1 link 1 eicr 0x3\n";
const std::string igb_unsent = "tdh 0 rdh 0 link 1 eicr 0x0\n";
const std::string igb_not_received = "tdh 1 rdh 0 link 1 eicr 0x2\n";
const std::string igb_no_link = "tdh 0 rdh 0 link 0 eicr 0x0\n";

steps_case igb_case(const char *name, const char *step, std::string out, const char *log,
		    const char *absent = nullptr)
{
	return {.name = name,
		.device = igb,
		.step = step,
		.out = out,
		.log = log,
		.absent = absent};
}

INSTANTIATE_TEST_SUITE_P(
	igb, steps,
	testing::Values(
		igb_case("whole_sequence", nullptr, arrived + igb_done, sent_and_back, "ignored"),
		// Every transmit queue sends, and raises its own cause.
		igb_case("on_transmit_queue_1", "tx_queue_1", arrived + igb_done,
			 "transmit queue 1 tail 1: 1 frames sent, 1 received", "ignored"),
		// Either way to a link will do; without both, or without
		// CTRL.SLU, the link stays down and nothing is sent.
		igb_case("forced_link_without_phy_loopback", "phy_loopback", arrived + igb_done,
			 sent_and_back),
		igb_case("phy_loopback_without_forced_link", "link_force", arrived + igb_done,
			 sent_and_back),
		steps_case {.name = "no_loopback_link_without_a_cable",
			    .device = "igb,trace=1,link=none",
			    .step = "loopback_link",
			    .out = not_arrived + igb_no_link,
			    .absent = frames_sent},
		// With a link partner (the default) auto-negotiation brings the
		// link up without either, and MAC loopback brings the frame back.
		igb_case("autonegotiated_link_without_force", "loopback_link", arrived + igb_done,
			 sent_and_back),
		// No loopback at all: the frame reaches the partner, which drops
		// it, or sends it back when it echoes.
		igb_case("frame_to_the_partner", "wire", not_arrived + igb_not_received,
			 sent_not_back),
		steps_case {.name = "frame_echoed_by_the_partner",
			    .device = "igb,trace=1,link=echo",
			    .step = "wire",
			    .out = arrived + igb_done,
			    .log = sent_and_back},
		igb_case("no_set_link_up", "set_link_up", not_arrived + igb_no_link, nullptr,
			 frames_sent),
		// DMA needs bus mastering: the first descriptor fetch fails.
		igb_case(
			"no_bus_master", "bus_master", not_arrived + igb_unsent,
			"igb: transmit descriptor fetch at IOVA 0x40010000 faulted; transmit stops"),
		// The transmit side: a ring too short to hold a descriptor, a
		// length written under the enabled queue, the queue, the unit
		// or the tail left alone.
		igb_case("tx_ring_shorter_than_128_bytes", "tx_len_short", not_arrived + igb_unsent,
			 nullptr, frames_sent),
		igb_case("tx_ring_set_after_enable", "tx_len_late", not_arrived + igb_unsent,
			 "igb: write of 0x80 to ring register 0x3808 while its queue is enabled; "
			 "ignored",
			 frames_sent),
		igb_case("no_tx_queue_enable", "tx_enable", not_arrived + igb_unsent, nullptr,
			 frames_sent),
		igb_case("no_transmit_enable", "transmit_enable", not_arrived + igb_unsent, nullptr,
			 frames_sent),
		// The unit runs once enabled, with nothing between head and tail.
		igb_case("no_tx_tail", "tx_tail", not_arrived + igb_unsent,
			 "transmit tail 0: 0 frames sent, 0 received", "transmit tail written: 1"),
		// The receive side: the frame goes out and is not taken in.
		igb_case("no_rx_ring", "rx_ring", not_arrived + igb_not_received, sent_not_back),
		igb_case("rx_ring_set_after_enable", "rx_len_late", not_arrived + igb_not_received,
			 "igb: write of 0x80 to ring register 0x2808 while its queue is enabled; "
			 "ignored"),
		igb_case("no_rx_queue_enable", "rx_enable", not_arrived + igb_not_received,
			 sent_not_back),
		igb_case("loopback_bit_clear", "mac_loopback", not_arrived + igb_not_received,
			 sent_not_back),
		igb_case("no_receive_enable", "receive_enable", not_arrived + igb_not_received,
			 sent_not_back),
		igb_case("not_promiscuous", "promiscuous", not_arrived + igb_not_received,
			 sent_not_back),
		// The descriptor is taken, its frame never ends.
		igb_case("no_end_of_packet", "end_of_packet", not_arrived + igb_not_received,
			 "transmit tail 1: 0 frames sent, 0 received"),
		igb_case("no_rx_tail", "rx_tail", not_arrived + igb_not_received, sent_not_back),
		// Done wrong rather than left out: the CRC lands behind the copy.
		igb_case("crc_not_stripped", "strip_crc",
			 "copy arrived and wrote past its end\n" + igb_done, sent_and_back)),
	[](const auto &info) { return std::string(info.param.name); });

const std::string ioat_done = "chansts 1 chanerr 0x0\n";
// Halted on the fetch of a descriptor from an address it cannot read.
const std::string ioat_no_descriptor = "chansts 3 chanerr 0x4\n";

INSTANTIATE_TEST_SUITE_P(
	ioat, steps,
	testing::Values(
		steps_case {.name = "whole_sequence",
			    .device = "ioat",
			    .out = arrived + ioat_done,
			    .absent = "ignored"},
		steps_case {.name = "no_bus_master",
			    .device = "ioat",
			    .step = "bus_master",
			    .out = not_arrived + ioat_no_descriptor},
		steps_case {.name = "no_chain_address",
			    .device = "ioat",
			    .step = "chain_address",
			    .out = not_arrived + ioat_no_descriptor},
		// The channel must still be busy with the count when the chain
		// address comes, however slowly the probe runs: 20 ms of latency.
		steps_case {.name = "chain_address_after_count",
			    .device = "ioat,latency=20000000",
			    .step = "chain_late",
			    .out = not_arrived + ioat_no_descriptor,
			    .log = "CHAINADDR written while the channel is active; ignored"},
		// CHANERR's descriptor length error.
		steps_case {.name = "descriptor_of_0_bytes",
			    .device = "ioat",
			    .step = "size",
			    .out = not_arrived + "chansts 3 chanerr 0x800\n"},
		// Never started: armed by the chain address after its reset,
		// no error.
		steps_case {.name = "no_count",
			    .device = "ioat",
			    .step = "count",
			    .out = not_arrived + "chansts 4 chanerr 0x0\n"},
		// A fill writes its 8-byte pattern (which the source repeats);
		// read as a copy, the pattern would be a source address.
		steps_case {.name = "fill_writes_the_pattern",
			    .device = "ioat",
			    .step = "fill",
			    .out = arrived + ioat_done,
			    .absent = "fault"},
		// A null descriptor moves nothing, whatever its size: the copy
		// after it in the chain still runs.
		steps_case {.name = "null_descriptor_before_the_copy",
			    .device = "ioat",
			    .step = "null_first",
			    .out = arrived + ioat_done,
			    .absent = "ignored"},
		// An operation the engine lacks: a descriptor control error,
		// the channel halted on it, and the model's line.
		steps_case {.name = "unknown_operation",
			    .device = "ioat",
			    .step = "bad_op",
			    .out = not_arrived + "chansts 3 chanerr 0x400\n",
			    .log = "ioat: descriptor operation 0x87 at IOVA 0x40030000 not "
				   "implemented; ignored"}),
	[](const auto &info) { return std::string(info.param.name); });

// CMDSTS errors of the enable commands, the completion record's status
// and SWERR's error code (0xc: a descriptor to a disabled work queue).
constexpr const char *wq_disabled = "dsa: software error 0xc";

steps_case dsa_case(const char *name, const char *step, std::string state)
{
	return {.name = name,
		.device = "dsa",
		.step = step,
		.out = (step ? not_arrived : arrived) + state + "\n",
		.log = step ? wq_disabled : nullptr,
		.absent = step ? nullptr : "software error"};
}

// A step that still moves the data, or refuses the descriptor in its
// completion record rather than in SWERR.
steps_case dsa_done_case(const char *name, const char *step, bool copied, std::string state,
			 const char *log)
{
	return {.name = name,
		.device = "dsa",
		.step = step,
		.out = (copied ? arrived : not_arrived) + state + "\n",
		.log = log,
		.absent = "software error"};
}

INSTANTIATE_TEST_SUITE_P(
	dsa, steps,
	testing::Values(
		dsa_case("whole_sequence", nullptr,
			 "enable 0x0 enable_wq 0x0 wq_state 1 completion 0x1 swerr 0x0"),
		// The device does not enable without bus mastering.
		dsa_case("no_bus_master", "bus_master",
			 "enable 0x12 enable_wq 0x20 wq_state 0 completion 0x0 swerr 0xc"),
		// No usable group, or a group of queues without an engine.
		dsa_case("group_not_configured", "group",
			 "enable 0x11 enable_wq 0x20 wq_state 0 completion 0x0 swerr 0xc"),
		dsa_case("group_without_engine", "engine",
			 "enable 0x15 enable_wq 0x20 wq_state 0 completion 0x0 swerr 0xc"),
		// The queue: no size, priority 0, or never enabled.
		dsa_case("wq_not_configured", "wq_config",
			 "enable 0x0 enable_wq 0x22 wq_state 0 completion 0x0 swerr 0xc"),
		dsa_case("wq_priority_0", "priority",
			 "enable 0x0 enable_wq 0x23 wq_state 0 completion 0x0 swerr 0xc"),
		dsa_case("wq_not_enabled", "enable_wq",
			 "enable 0x0 enable_wq - wq_state 0 completion 0x0 swerr 0xc"),
		// The queue's state sits in bits 30-31 of its WQCFG entry's
		// bytes 24-27; Disable WQ takes a mask of queues, so
		// operand 0 names none and the queue stays enabled.
		dsa_case("wq_disabled_by_its_mask_bit", "disable_wq_by_mask",
			 "enable 0x0 enable_wq 0x0 wq_state 0 completion 0x0 swerr 0xc"),
		dsa_done_case("wq_kept_by_an_operand_of_0", "disable_wq_by_index", true,
			      "enable 0x0 enable_wq 0x0 wq_state 1 completion 0x1 swerr 0x0",
			      nullptr),
		// A fill writes its 8-byte pattern, which the source repeats.
		dsa_done_case("fill_writes_the_pattern", "fill", true,
			      "enable 0x0 enable_wq 0x0 wq_state 1 completion 0x1 swerr 0x0",
			      nullptr),
		// With per-queue operation configuration, the queue takes
		// only what its OPCFG allows (the probe allows the move): the
		// fill is refused (0x10), as an operation it lacks.
		steps_case {.name = "opcfg_allows_the_move",
			    .device = "dsa,op_config=1",
			    .out = arrived +
				   "enable 0x0 enable_wq 0x0 wq_state 1 completion 0x1 swerr 0x0\n",
			    .absent = "ignored"},
		steps_case {
			.name = "opcfg_refuses_the_fill",
			.device = "dsa,op_config=1",
			.step = "fill",
			.out = not_arrived +
			       "enable 0x0 enable_wq 0x0 wq_state 1 completion 0x10 swerr 0x0\n",
			.absent = "not implemented"},
		// An operation the device lacks: refused in the completion
		// record (0x10), with the model's line.
		dsa_done_case("unknown_operation", "bad_op", false,
			      "enable 0x0 enable_wq 0x0 wq_state 1 completion 0x10 swerr 0x0",
			      "dsa: descriptor operation 0x5 not implemented; ignored")),
	[](const auto &info) { return std::string(info.param.name); });

// The Falcon runs with its trace: each block the command register takes
// is named, whether or not the engine gets going.
constexpr const char *falcon = "nv_falcon,trace=1";

INSTANTIATE_TEST_SUITE_P(
	nv_falcon, steps,
	testing::Values(
		steps_case {.name = "whole_sequence",
			    .device = falcon,
			    .out = arrived + "blocks 2\n",
			    .log = "nv_falcon: DMA write of 256 bytes at IOVA 0x40001000",
			    .absent = "faulted"},
		steps_case {
			.name = "no_bus_master",
			.device = falcon,
			.step = "bus_master",
			.out = not_arrived + "blocks 0\n",
			.log = "nv_falcon: DMA read at IOVA 0x40000000 faulted; the engine stops"},
		// Held in reset, the engine takes the command and never starts.
		steps_case {.name = "engine_left_in_reset",
			    .device = falcon,
			    .step = "engine_release",
			    .out = not_arrived + "blocks 0\n",
			    .log = "nv_falcon: DMA read of 256 bytes at IOVA 0x40000000",
			    .absent = "faulted"},
		steps_case {.name = "no_dma_base",
			    .device = falcon,
			    .step = "dma_base",
			    .out = not_arrived + "blocks 0\n",
			    .log = "nv_falcon: DMA read at IOVA 0x0 faulted; the engine stops"},
		steps_case {.name = "block_larger_than_256_bytes",
			    .device = falcon,
			    .step = "block_size",
			    .out = not_arrived + "blocks 0\n",
			    .log = "nv_falcon: DMA read of 512 bytes at IOVA 0x40000000",
			    .absent = "faulted"}),
	[](const auto &info) { return std::string(info.param.name); });

// A step the probe does not know for the device is a bad command line,
// not a copy that failed.
TEST(steps_probe, refuses_an_unknown_step)
{
	run_result r = run_sim({bdf + "=ioat"}, "engine_steps", {bdf, "link_force"});
	EXPECT_EQ(2, r.exit_code) << r.err;
	EXPECT_EQ("", r.out);
	EXPECT_NE(std::string::npos, r.err.find("engine_steps: no step link_force for this device"))
		<< r.err;
}

} // namespace
