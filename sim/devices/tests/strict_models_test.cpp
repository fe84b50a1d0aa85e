// The models refuse what the hardware refuses: the igb link comes up only
// in a loopback configuration, registers that may not change in a state
// keep their value (with a line saying so), and the Falcon's FSP drops a
// message that is not one whole MCTP packet in NVIDIA's format.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

struct strict_case {
	const char *name;
	const char *device;
	std::vector<std::string> ops; // model_poke operations
	std::string out;              // what the reads saw
	const char *log;              // a line the model writes, or nullptr for none
};

void PrintTo(const strict_case &c, std::ostream *os)
{
	*os << c.name;
}

class strict : public testing::TestWithParam<strict_case> {};

TEST_P(strict, refuses_what_the_hardware_refuses)
{
	const strict_case &c = GetParam();
	std::vector<std::string> args = {bdf};
	args.insert(args.end(), c.ops.begin(), c.ops.end());
	run_result r = run_sim({bdf + "=" + c.device}, "model_poke", args);
	EXPECT_EQ(c.out, r.out) << r.err;
	if (c.log)
		EXPECT_NE(std::string::npos, r.err.find(c.log)) << r.err;
	else
		EXPECT_EQ(std::string::npos, r.err.find("ignored")) << r.err;
	EXPECT_EQ(0, r.exit_code) << r.err;
}

// DSA set-up of one group with one engine and work queue 0 (16 entries,
// dedicated, priority 1), then the device and the queue enabled.
const std::vector<std::string> dsa_enabled = {"w8:0x400=1",       "w8:0x420=1",
					      "w4:0x500=16",      "w4:0x508=0x11",
					      "w4:0xa0=0x100000", "w4:0xa0=0x600000"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

INSTANTIATE_TEST_SUITE_P(
	models, strict,
	testing::Values(
		// CTRL.SLU alone waits for a PHY link that never comes without a
		// cable; forced speed and duplex, or the PHY in loopback, bring
		// it up (STATUS: FD, LU, 1000 Mb/s). With the link partner (the
		// default), auto-negotiation brings it up at 1000 Mb/s full
		// duplex.
		strict_case {.name = "igb_set_link_up_alone_has_no_link_without_a_cable",
			     .device = "igb,link=none",
			     .ops = {"w4:0=0x40", "r4:8"},
			     .out = "0x8 0x0\n"},
		strict_case {.name = "igb_set_link_up_autonegotiates_with_the_partner",
			     .device = "igb",
			     .ops = {"w4:0=0x40", "r4:8"},
			     .out = "0x8 0x83\n"},
		strict_case {.name = "igb_forced_mac_link_is_up",
			     .device = "igb",
			     .ops = {"w4:0=0x1a41", "r4:8"},
			     .out = "0x8 0x83\n"},
		strict_case {.name = "igb_phy_loopback_brings_the_link_up",
			     .device = "igb,link=none",
			     .ops = {"w4:0=0x41", "r4:8", "w4:0x20=0x04204140", "r4:8"},
			     .out = "0x8 0x0\n0x8 0x83\n"},
		// EECD: software's EEPROM access bits store, a request is granted,
		// presence, auto-read, 16-bit addressing and the size (256
		// words) stay whatever is written.
		strict_case {.name = "igb_eecd_takes_the_access_bits",
			     .device = "igb",
			     .ops = {"w4:0x10=0x47", "r4:0x10", "w4:0x10=0", "r4:0x10"},
			     .out = "0x10 0x17c7\n0x10 0x1700\n"},
		// The internal PHY is the 82576's IGP PHY (ID registers 2 and 3:
		// 0x02a8, 0x0390), read through MDIC (ready, PHY 1).
		strict_case {.name = "igb_phy_identifier",
			     .device = "igb",
			     .ops = {"w4:0x20=0x08220000", "r4:0x20", "w4:0x20=0x08230000",
				     "r4:0x20"},
			     .out = "0x20 0x102202a8\n0x20 0x10230390\n"},
		// Auto-negotiation restarted: complete at once with the partner
		// (BMSR link and AN complete), the partner's abilities (all
		// speeds, pause, acknowledge) and its 1000BASE-T status.
		strict_case {.name = "igb_autonegotiation_with_the_partner",
			     .device = "igb",
			     .ops = {"w4:0x20=0x04201200", "w4:0x20=0x08210000", "r4:0x20",
				     "w4:0x20=0x08250000", "r4:0x20", "w4:0x20=0x082a0000",
				     "r4:0x20"},
			     .out = "0x20 0x1021796d\n0x20 0x10254de1\n0x20 0x102a3c00\n"},
		// The link takes the best ability both ends advertised at the
		// last restart: 1000 Mb/s until only 100 full duplex is
		// advertised and negotiation restarted (STATUS 0x43).
		strict_case {.name = "igb_autonegotiation_takes_the_advertised_speed",
			     .device = "igb",
			     .ops = {"w4:0=0x40", "w4:0x20=0x04240101", "w4:0x20=0x04290000",
				     "r4:8", "w4:0x20=0x04201200", "r4:8"},
			     .out = "0x8 0x83\n0x8 0x43\n"},
		// The link coming up is a link status change in ICR (bit 2); a
		// write to ICS sets causes the same way; a read clears them.
		strict_case {.name = "igb_link_status_change_in_icr",
			     .device = "igb",
			     .ops = {"r4:0xc0", "w4:0=0x40", "r4:0xc0", "r4:0xc0", "w4:0xc8=0x4",
				     "r4:0xc0"},
			     .out = "0xc0 0x0\n0xc0 0x4\n0xc0 0x0\n0xc0 0x4\n"},
		strict_case {.name = "igb_no_partner_without_a_cable",
			     .device = "igb,link=none",
			     .ops = {"w4:0x20=0x04201200", "w4:0x20=0x08210000", "r4:0x20",
				     "w4:0x20=0x08250000", "r4:0x20"},
			     .out = "0x20 0x10217949\n0x20 0x10250000\n"},
		// The software semaphore: a read that finds SMBI clear takes it;
		// SWESMBI stores what is written; writing both clear gives them
		// back. The configuration after a reset is done (EEMNGCTL).
		strict_case {.name = "igb_software_semaphore",
			     .device = "igb",
			     .ops = {"r4:0x5b50", "r4:0x5b50", "w4:0x5b50=0x3", "r4:0x5b50",
				     "w4:0x5b50=0", "r4:0x5b50", "r4:0x1010"},
			     .out = "0x5b50 0x0\n0x5b50 0x1\n0x5b50 0x3\n0x5b50 0x0\n0x1010 "
				    "0x40000\n"},
		// An EERD read beyond the NVM's 256 words: done, data 0, said.
		strict_case {
			.name = "igb_eerd_beyond_the_nvm",
			.device = "igb",
			.ops = {"w4:0x14=0x401", "r4:0x14"},
			.out = "0x14 0x402\n",
			.log = "igb: EERD read of NVM word 0x100, beyond its 256 words; ignored"},
		// A ring's base cannot move under an enabled queue.
		strict_case {.name = "igb_ring_base_kept_while_enabled",
			     .device = "igb",
			     .ops = {"w4:0x3800=0x1000", "w4:0x3828=0x02000000", "w4:0x3800=0x2000",
				     "r4:0x3800"},
			     .out = "0x3800 0x1000\n",
			     .log = "while its queue is enabled; ignored"},
		strict_case {.name = "igb_ring_base_set_while_disabled",
			     .device = "igb",
			     .ops = {"w4:0x3800=0x1000", "w4:0x3800=0x2000", "r4:0x3800"},
			     .out = "0x3800 0x2000\n"},
		// The chain address of an active channel stays.
		strict_case {.name = "ioat_chainaddr_kept_while_active",
			     .device = "ioat,hang=1",
			     .ops = {"w8:0x90=0x1000", "w2:0x86=1", "r8:0x88", "w8:0x90=0x2000",
				     "r8:0x90"},
			     .out = "0x88 0x0\n0x90 0x1000\n",
			     .log = "CHAINADDR written while the channel is active; ignored"},
		strict_case {.name = "ioat_chainaddr_set_while_halted",
			     .device = "ioat",
			     .ops = {"w8:0x90=0x1000", "w8:0x90=0x2000", "r8:0x90"},
			     .out = "0x90 0x2000\n"},
		// A reset halts the channel; the chain address arms it (CHANSTS
		// 4), ready for the count.
		strict_case {.name = "ioat_chain_address_after_reset_arms",
			     .device = "ioat",
			     .ops = {"w1:0x84=0x20", "r8:0x88", "w8:0x90=0x1000", "r8:0x88"},
			     .out = "0x88 0x3\n0x88 0x4\n"},
		// The channel's DCA target, which Linux's ioatdma sets to any
		// processor: stored, though the engine has no DCA.
		strict_case {.name = "ioat_dcactrl_stores",
			     .device = "ioat",
			     .ops = {"w4:0xb0=0xffffffff", "r4:0xb0", "r2:0x14"},
			     .out = "0xb0 0xffffffff\n0x14 0x0\n"},
		// An offset no register takes: the write changes nothing, a
		// read answers 0, and the model says so, with the access's width.
		strict_case {.name = "ioat_write_without_a_register",
			     .device = "ioat",
			     .ops = {"w4:0x40=5", "r4:0x40"},
			     .out = "0x40 0x0\n",
			     .log = "ioat: write of 0x5 to BAR 0 offset 0x40 (4 bytes), which no "
				    "register describes; ignored"},
		strict_case {.name = "ioat_read_without_a_register",
			     .device = "ioat",
			     .ops = {"r2:0x42"},
			     .out = "0x42 0x0\n",
			     .log = "ioat: read of BAR 0 offset 0x42 (2 bytes), which no register "
				    "describes; ignored, reads 0"},
		strict_case {.name = "dsa_read_without_a_register",
			     .device = "dsa",
			     .ops = {"r4:0x100"},
			     .out = "0x100 0x0\n",
			     .log = "dsa: read of BAR 0 offset 0x100 (4 bytes), which no register "
				    "describes; ignored, reads 0"},
		strict_case {.name = "dsa_write_to_a_read_only_register",
			     .device = "dsa",
			     .ops = {"w4:0x0=1", "r4:0x0"},
			     .out = "0x0 0x100\n",
			     .log = "dsa: write of 0x1 to BAR 0 offset 0x0, which takes no writes; "
				    "ignored"},
		strict_case {
			.name = "igb_write_without_a_register",
			.device = "igb",
			.ops = {"w4:0x8000=0x1234", "r4:0x8000"},
			.out = "0x8000 0x0\n",
			.log = "igb: write of 0x1234 to BAR 0 offset 0x8000 (4 bytes), which no "
			       "register describes; ignored"},
		strict_case {.name = "igb_narrow_access",
			     .device = "igb",
			     .ops = {"r2:0x8"},
			     .out = "0x8 0x0\n",
			     .log = "igb: read of BAR 0 offset 0x8 (2 bytes), which no register "
				    "describes; ignored, reads 0"},
		// What drivers set up and the model only stores (the multicast
		// table, flow control) reads back, without a word; statistics
		// read 0.
		strict_case {.name = "igb_stores_the_multicast_table",
			     .device = "igb",
			     .ops = {"w4:0x5200=0x1234", "r4:0x5200", "w4:0x28=0xc28001", "r4:0x28",
				     "r4:0x4000"},
			     .out = "0x5200 0x1234\n0x28 0xc28001\n0x4000 0x0\n"},
		strict_case {.name = "plain_write_without_a_register",
			     .device = "plain",
			     .ops = {"w4:0x30=7", "r4:0x30"},
			     .out = "0x30 0x0\n",
			     .log = "plain: write of 0x7 to BAR 0 offset 0x30 (4 bytes), which no "
				    "register describes; ignored"},
		strict_case {.name = "nv_falcon_read_without_a_register",
			     .device = "nv_falcon",
			     .ops = {"r4:0x300000"},
			     .out = "0x300000 0x0\n",
			     .log = "nv_falcon: read of BAR 0 offset 0x300000 (4 bytes), which no "
				    "register describes; ignored, reads 0"},
		// A version 1.0 device: the operations its engines run (no-op,
		// batch, drain, move, fill) in OPCAP, no per-queue operation
		// configuration in WQCAP (bit 54), so its OPCFG words are
		// reserved.
		strict_case {.name = "dsa_capabilities_of_version_1_0",
			     .device = "dsa",
			     .ops = {"r4:0", "r8:0x40", "r8:0x20"},
			     .out = "0x0 0x100\n0x40 0x1f\n0x20 0x1f000001080080\n"},
		// A version 2.0 device with per-queue operation configuration:
		// each queue's OPCFG allows all of OPCAP after a reset, and keeps
		// only operations the device has.
		strict_case {
			.name = "dsa_opcfg_of_version_2_0",
			.device = "dsa,op_config=1",
			.ops = {"r4:0", "r8:0x20", "r4:0x520", "w4:0x520=0x10a", "r4:0x520"},
			.out = "0x0 0x200\n0x20 0x5f000001080080\n0x520 0x1f\n0x520 0xa\n",
			.log = "dsa: WQCFG write at 0x520: work queue 0's OPCFG word 0 bits 0x100 "
			       "name operations the device does not have; ignored"},
		strict_case {
			.name = "dsa_opcfg_is_reserved",
			.device = "dsa",
			.ops = {"w4:0x520=0xa", "r4:0x520"},
			.out = "0x520 0x0\n",
			.log = "dsa: WQCFG write of 0xa at 0x520 to work queue 0's OPCFG, which "
			       "this device does not have; ignored"},
		// The queue's state: bits 30-31 of bytes 24-27 of its entry.
		// Disable WQ takes a mask (bit 0: queue 0) of a block of 16; a
		// bit beyond the device's 8 queues, in block 0 or the last, is an
		// invalid queue (CMDSTS 0x2).
		strict_case {.name = "dsa_wq_state_and_disable_by_mask",
			     .device = "dsa",
			     .ops = plus(dsa_enabled, {"r4:0x518", "w4:0xa0=0x700100", "r4:0xa8",
						       "w4:0xa0=0x7f0001", "r4:0xa8", "r4:0x518",
						       "w4:0xa0=0x700001", "r4:0xa8", "r4:0x518"}),
			     .out = "0x518 0x40000000\n0xa8 0x2\n0xa8 0x2\n0x518 0x40000000\n0xa8 "
				    "0x0\n0x518 0x0\n"},
		// Group and queue configuration stay while enabled.
		strict_case {.name = "dsa_grpcfg_kept_while_enabled",
			     .device = "dsa",
			     .ops = plus(dsa_enabled, {"r4:0xa8", "w8:0x420=3", "r8:0x420"}),
			     .out = "0xa8 0x0\n0x420 0x1\n",
			     .log = "while the device is enabled; ignored"},
		strict_case {.name = "dsa_wqcfg_kept_while_enabled",
			     .device = "dsa",
			     .ops = plus(dsa_enabled, {"w4:0x500=32", "r4:0x500"}),
			     .out = "0x500 0x10\n",
			     .log = "while work queue 0 is enabled; ignored"},
		// GENCFG is 32 bits wide; the 4 bytes above it are reserved.
		strict_case {.name = "dsa_gencfg_is_32_bits",
			     .device = "dsa",
			     .ops = {"w8:0x80=0xffffffffffffffff", "r8:0x80", "r4:0x84"},
			     .out = "0x80 0xffffffff\n0x84 0x0\n"},
		// The FSP answers a whole packet and drops one without its start
		// and end of message flags: the command is consumed, no reply.
		strict_case {.name = "fsp_answers_a_whole_packet",
			     .device = "nv_falcon,pmc_boot_0=0x180000a1",
			     .ops = {"fsp:0xc0000000,0x2210de7e,0x1", "r4:0x8f2c90", "r4:0x8f2c94"},
			     .out = "0x8f2c90 0x800\n0x8f2c94 0x810\n"},
		strict_case {.name = "fsp_drops_a_partial_packet",
			     .device = "nv_falcon,pmc_boot_0=0x180000a1",
			     .ops = {"fsp:0x00000000,0x2210de7e,0x1", "r4:0x8f2c14", "r4:0x8f2c90",
				     "r4:0x8f2c94"},
			     .out = "0x8f2c14 0x800\n0x8f2c90 0x0\n0x8f2c94 0x0\n",
			     .log = "FSP drops a malformed command of 3 words"},
		// The message type is 7 bits: the integrity-check flag above it
		// leaves it NVIDIA's vendor-defined type; the reply has no check.
		strict_case {.name = "fsp_takes_the_type_without_the_integrity_flag",
			     .device = "nv_falcon,pmc_boot_0=0x180000a1",
			     .ops = {"fsp:0xc0000000,0x2210defe,0x1", "r4:0x8f2c90", "r4:0x8f2c94",
				     "w4:0x8f2ad0=0x2000800", "r4:0x8f2ad4", "r4:0x8f2ad4"},
			     .out = "0x8f2c90 0x800\n0x8f2c94 0x810\n0x8f2ad4 0xc0000000\n0x8f2ad4 "
				    "0x1510de7e\n"},
		strict_case {.name = "fsp_drops_another_vendors_message",
			     .device = "nv_falcon,pmc_boot_0=0x180000a1",
			     .ops = {"fsp:0xc0000000,0x22808680,0x1", "r4:0x8f2c90", "r4:0x8f2c94"},
			     .out = "0x8f2c90 0x0\n0x8f2c94 0x0\n",
			     .log = "FSP drops a malformed command"}),
	[](const auto &info) { return std::string(info.param.name); });

// An offset is named once, however often a driver polls it.
TEST(unclaimed, each_offset_is_named_once)
{
	run_result r = run_sim({bdf + "=ioat"}, "model_poke",
			       {bdf, "r4:0x40", "r4:0x40", "w4:0x40=1", "r4:0x44"});
	ASSERT_EQ(0, r.exit_code) << r.err;
	size_t lines = 0;
	for (size_t at = r.err.find("which no register describes"); at != std::string::npos;
	     at = r.err.find("which no register describes", at + 1))
		lines++;
	EXPECT_EQ(2u, lines) << r.err;
	EXPECT_NE(std::string::npos, r.err.find("BAR 0 offset 0x44 (4 bytes)")) << r.err;
}

// The NVM through EERD: each read done at once with its word in bits
// 16-31; words 0x00-0x3f add up to 0xbaba, and words 0-2 hold the MAC
// address the receive address registers were loaded with.
TEST(igb_nvm, eerd_reads_a_valid_checksum_and_the_mac_address)
{
	constexpr unsigned checksummed_words = 0x40;
	std::vector<std::string> args = {bdf};
	for (unsigned w = 0; w < checksummed_words; w++) {
		char op[32];
		snprintf(op, sizeof(op), "w4:0x14=0x%x", w << 2 | 1);
		args.push_back(op);
		args.push_back("r4:0x14");
	}
	args.push_back("r4:0x5400");
	args.push_back("r4:0x5404");
	run_result r = run_sim({bdf + "=igb"}, "model_poke", args);
	ASSERT_EQ(0, r.exit_code) << r.err;

	std::vector<uint32_t> reads;
	for (size_t at = 0; at < r.out.size();) {
		size_t end = r.out.find('\n', at);
		unsigned offset, value;
		ASSERT_EQ(2,
			  sscanf(r.out.substr(at, end - at).c_str(), "0x%x 0x%x", &offset, &value));
		reads.push_back(value);
		at = end + 1;
	}
	ASSERT_EQ(checksummed_words + 2, reads.size()) << r.out;
	uint16_t sum = 0;
	for (unsigned w = 0; w < checksummed_words; w++) {
		uint32_t eerd = reads[w];
		EXPECT_EQ(w << 2 | 2, eerd & 0xffff) << "word " << w << ": done, its address";
		sum += eerd >> 16;
	}
	EXPECT_EQ(0xbaba, sum);
	uint32_t ral = reads[checksummed_words], rah = reads[checksummed_words + 1];
	EXPECT_EQ(ral & 0xffff, reads[0] >> 16);
	EXPECT_EQ(ral >> 16, reads[1] >> 16);
	EXPECT_EQ(rah & 0xffff, reads[2] >> 16);
	EXPECT_EQ(std::string::npos, r.err.find("ignored")) << r.err;
}

} // namespace
