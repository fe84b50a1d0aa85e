// The simulated DMA devices, programmed register by register in ways the
// hardware documents and our drivers never use, so that the models are
// seen to follow the hardware rather than our drivers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

struct model_case {
	const char *name;
	const char *device;
	const char *scenario;
	std::string expected; // the "key value" lines of dma_engine_registers
};

void PrintTo(const model_case &c, std::ostream *os)
{
	*os << c.device << " " << c.scenario;
}

class model : public testing::TestWithParam<model_case> {};

TEST_P(model, behaves_as_documented)
{
	const model_case &c = GetParam();
	run_result r = run_sim({bdf + "=" + c.device}, "dma_engine_registers", {bdf, c.scenario});
	EXPECT_EQ(c.expected, r.out) << r.err;
	EXPECT_EQ(0, r.exit_code) << r.err;
}

// The scenarios read the registers right after a doorbell: the I/OAT and
// DSA engines run with no latency here, so that what they show is the
// registers' meaning rather than their timing.
INSTANTIATE_TEST_SUITE_P(
	ioat, model,
	testing::Values(
		// Descriptors are followed through their next pointers, and the
		// status register names the last one completed.
		model_case {
			"chain", "ioat,latency=0", "ioat.chain",
			"status 0x41\nfirst_copied 0x1\nsecond_copied 0x1\ncompleted_desc 0x40\n"},
		// The DMA count is a running total of descriptors appended.
		model_case {"append", "ioat,latency=0", "ioat.append",
			    "first_again 0x0\nsecond_copied 0x1\n"},
		// A completion interrupt needs the channel armed again each time.
		model_case {"interrupt_rearm", "ioat,latency=0", "ioat.interrupt_rearm",
			    "first_msi 0x1\nsecond_msi 0x0\n"},
		model_case {"transfer_over_capacity", "ioat,latency=0", "ioat.too_long",
			    "state 0x3\nchanerr 0x800\n"},
		// Errors are write-1-to-clear and keep the channel halted until
		// they are cleared.
		model_case {
			"errors_latch", "ioat,latency=0", "ioat.halted_until_cleared",
			"chanerr 0x1\nchanerr_after_wrong_clear 0x1\nstate_with_error_latched 0x3\n"
			"state_after_clear 0x1\ncopied 0x1\n"}),
	[](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
	dsa, model,
	testing::Values(
		// Nowhere to report: the software error register takes it.
		model_case {"disabled_queue", "dsa,latency=0", "dsa.disabled_queue",
			    "swerr_valid 0x1\nrecord 0x0\nswerr_after_clear 0x0\n"},
		model_case {"enable_needs_bus_master", "dsa,latency=0",
			    "dsa.enable_without_bus_master", "enable_status 0x12\n"},
		model_case {"enable_needs_a_group", "dsa,latency=0", "dsa.enable_without_group",
			    "enable_status 0x11\n"},
		model_case {"batch_of_one_is_invalid", "dsa,latency=0", "dsa.batch_of_one",
			    "enable_status 0x0\nenable_wq_status 0x0\nrecord 0x14\ncopied 0x0\n"},
		model_case {"transfer_over_maximum", "dsa,latency=0", "dsa.too_long",
			    "enable_status 0x0\nenable_wq_status 0x0\nrecord 0x13\n"},
		// The interrupt handle is the MSI-X vector.
		model_case {
			"completion_interrupt", "dsa,latency=0", "dsa.interrupt",
			"enable_status 0x0\nenable_wq_status 0x0\nrecord 0x1\nmsi1 0x1\nmsi0 0x0\n"},
		model_case {"record_only_on_failure", "dsa,latency=0",
			    "dsa.no_record_unless_failed",
			    "enable_status 0x0\nenable_wq_status 0x0\nrecord_after_success 0x0\n"
			    "record_after_fault 0x3\nfault_addr 0x400040\n"}),
	[](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
	igb, model,
	testing::Values(
		// Legacy descriptors with the CRC kept: 100 bytes arrive as 104,
		// the last four the frame's CRC-32 (0xb3f6bfcf, as zlib computes
		// it for these bytes), and RS brings the transmit write-back.
		model_case {
			"legacy_descriptors_keep_the_crc", "igb", "igb.legacy_with_crc",
			"rx_length 0x68\nrx_status 0x3\ntx_dd 0x1\npayload_equal 0x1\nfcs 0xb3f6bfcf\n"},
		// Without promiscuous modes or broadcast accept only the frame to
		// the station's own address is received.
		model_case {"receive_filters", "igb", "igb.filters",
			    "received 0x1\nown_address_first 0x1\n"},
		model_case {"no_receive_buffer_misses_the_frame", "igb", "igb.no_receive_buffer",
			    "tx_head 0x1\nrx_head 0x0\n"},
		model_case {"masked_cause_fires_when_unmasked", "igb", "igb.pending_cause",
			    "masked_msi 0x0\neicr 0x1\nunmasked_msi 0x1\n"}),
	[](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
	nv_falcon, model,
	testing::Values(
		// A Falcon held in reset does no DMA; released, it scrubs its
		// memories first.
		model_case {"falcon_in_reset", "nv_falcon", "nv_falcon.in_reset",
			    "done_in_reset 0x0\nscrub_reads 0x1\ndone_released 0x1\ncopied 0x1\n"},
		// Behind the FSP, DMA waits for the FBDMA request's answer.
		model_case {
			"fsp_grants_fbdma", "nv_falcon,pmc_boot_0=0x180000a1",
			"nv_falcon.fsp_before_fbdma",
			"done_before_fbdma 0x0\ncmd_queue_empty 0x1\nreply_words 0x5\nreply_type 0x15\n"
			"reply_command 0x22\nreply_status 0x0\ndone_after_fbdma 0x1\n"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
