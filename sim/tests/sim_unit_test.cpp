// The pure parts of the platform: the instruction decoder behind
// trap-and-emulate, the device option parser, the register tables, and
// the vfio-sim command's own behaviour.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <testsupport/run.h>

#include "core.h"
#include "decode.h"
#include "sim/regs.h"

namespace {

// ---- decoder ----

struct decode_case {
	const char *what;
	// The whole instruction with its prefixes, as it lies in memory.
	std::vector<uint8_t> bytes;
	x86_insn::kind_t kind;
	// length counts instruction bytes, size the bytes moved in memory, and reg_size the register's
	// width. They differ in extending loads: movzwl reads 2 bytes into a 4-byte register. A
	// reg_size of 0 leaves that field unchecked.
	unsigned length, size, reg_size;
	// Numbers as x86 encodes them: 0 is rax, 1 rcx, 2 rdx, 3 rbx, and 8 to 15 are r8 to r15. For
	// base and index, -1 means there is none.
	int reg, base, index;
	// Sign-extended, so the single byte 0xfc stands for -4.
	int64_t disp;
	// Also sign-extended to the operand size: movq with four bytes of 0xff expects ~0ull.
	uint64_t imm;
};

const decode_case decode_cases[] = {
	{"mov (%rdx),%eax", {0x8b, 0x02}, x86_insn::load, 2, 4, 4, 0, 2, -1, 0, 0},
	{"mov 0x10(%rdi),%rax",
	 {0x48, 0x8b, 0x47, 0x10},
	 x86_insn::load,
	 4,
	 8,
	 8,
	 0,
	 7,
	 -1,
	 0x10,
	 0},
	{"mov %r9d,-0x4(%r12)",
	 {0x45, 0x89, 0x4c, 0x24, 0xfc},
	 x86_insn::store_reg,
	 5,
	 4,
	 4,
	 9,
	 12,
	 -1,
	 -4,
	 0},
	{"mov %cx,(%rax)", {0x66, 0x89, 0x08}, x86_insn::store_reg, 3, 2, 2, 1, 0, -1, 0, 0},
	{"mov %ah,(%rbx)", {0x88, 0x23}, x86_insn::store_reg, 2, 1, 1, 4, 3, -1, 0, 0},
	{"mov %sil,(%rbx)", {0x40, 0x88, 0x33}, x86_insn::store_reg, 3, 1, 1, 6, 3, -1, 0, 0},
	{"mov (%rax,%rcx,8),%edx", {0x8b, 0x14, 0xc8}, x86_insn::load, 3, 4, 4, 2, 0, 1, 0, 0},
	{"mov 0x1000(%rip),%eax",
	 {0x8b, 0x05, 0x00, 0x10, 0x00, 0x00},
	 x86_insn::load,
	 6,
	 4,
	 4,
	 0,
	 -1,
	 -1,
	 0x1000,
	 0},
	{"movl $0x12345678,0x8(%rax)",
	 {0xc7, 0x40, 0x08, 0x78, 0x56, 0x34, 0x12},
	 x86_insn::store_imm,
	 7,
	 4,
	 0,
	 0,
	 0,
	 -1,
	 8,
	 0x12345678},
	{"movq $-1,(%rax)",
	 {0x48, 0xc7, 0x00, 0xff, 0xff, 0xff, 0xff},
	 x86_insn::store_imm,
	 7,
	 8,
	 0,
	 0,
	 0,
	 -1,
	 0,
	 ~0ull},
	{"movw $0x1234,(%rax)",
	 {0x66, 0xc7, 0x00, 0x34, 0x12},
	 x86_insn::store_imm,
	 5,
	 2,
	 0,
	 0,
	 0,
	 -1,
	 0,
	 0x1234},
	{"movb $0x7,(%rax)", {0xc6, 0x00, 0x07}, x86_insn::store_imm, 3, 1, 0, 0, 0, -1, 0, 7},
	{"movzwl 0x2(%rax),%eax",
	 {0x0f, 0xb7, 0x40, 0x02},
	 x86_insn::load_zx,
	 4,
	 2,
	 4,
	 0,
	 0,
	 -1,
	 2,
	 0},
	{"movzbl (%rax),%r8d",
	 {0x44, 0x0f, 0xb6, 0x00},
	 x86_insn::load_zx,
	 4,
	 1,
	 4,
	 8,
	 0,
	 -1,
	 0,
	 0},
	{"movswq (%rax),%rax",
	 {0x48, 0x0f, 0xbf, 0x00},
	 x86_insn::load_sx,
	 4,
	 2,
	 8,
	 0,
	 0,
	 -1,
	 0,
	 0},
	{"movslq 0x4050(%rcx),%rcx",
	 {0x48, 0x63, 0x89, 0x50, 0x40, 0x00, 0x00},
	 x86_insn::load_sx,
	 7,
	 4,
	 8,
	 1,
	 1,
	 -1,
	 0x4050,
	 0},
	{"movdir64b (%rdx),%rax",
	 {0x66, 0x0f, 0x38, 0xf8, 0x02},
	 x86_insn::store64b,
	 5,
	 64,
	 8,
	 0,
	 2,
	 -1,
	 0,
	 0},
	{"enqcmd (%rsi),%rdi",
	 {0xf2, 0x0f, 0x38, 0xf8, 0x3e},
	 x86_insn::enqcmd,
	 5,
	 64,
	 8,
	 7,
	 6,
	 -1,
	 0,
	 0},
	{"movdiri %rax,(%rdx)",
	 {0x48, 0x0f, 0x38, 0xf9, 0x02},
	 x86_insn::store_reg,
	 5,
	 8,
	 8,
	 0,
	 2,
	 -1,
	 0,
	 0},
	{"mov 0x10(,%rcx,4),%eax",
	 {0x8b, 0x04, 0x8d, 0x10, 0x00, 0x00, 0x00},
	 x86_insn::load,
	 7,
	 4,
	 4,
	 0,
	 -1,
	 1,
	 0x10,
	 0},
};

// Failure messages then show the assembly text instead of the struct's bytes.
void PrintTo(const decode_case &c, std::ostream *os)
{
	*os << c.what;
}

class Decode : public testing::TestWithParam<decode_case> {};

TEST_P(Decode, Fields)
{
	const decode_case &c = GetParam();
	x86_insn d;
	// Fatal, since the fields of d mean nothing after a failed decode.
	ASSERT_TRUE(x86_decode(c.bytes.data(), c.bytes.size(), &d)) << c.what;
	EXPECT_EQ(c.kind, d.kind) << c.what;
	EXPECT_EQ(c.length, d.length) << c.what;
	EXPECT_EQ(c.size, d.size) << c.what;
	// Storing an immediate involves no data register, so those rows leave the width at 0.
	if (c.reg_size) {
		EXPECT_EQ(c.reg_size, d.reg_size) << c.what;
	}
	EXPECT_EQ(c.reg, d.reg) << c.what;
	EXPECT_EQ(c.base, d.base) << c.what;
	EXPECT_EQ(c.index, d.index) << c.what;
	EXPECT_EQ(c.disp, d.disp) << c.what;
	EXPECT_EQ(c.imm, d.imm) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Forms, Decode, testing::ValuesIn(decode_cases));

TEST(DecodeRefuses, WhatItCannotEmulate)
{
	// In the first entry the top two bits of 0xc0 are set, which names a register where a memory
	// operand would be. In the last, 0x48 carries 1 in the field that must be 0 for this opcode,
	// and one immediate byte stands where four belong.
	const std::vector<uint8_t> refused[] = {
		{0x89, 0xc0},             // register to register
		{0x01, 0x00},             // add %eax,(%rax): read-modify-write
		{0xf3, 0xa5},             // rep movsl
		{0x0f, 0x10, 0x00},       // movups (%rax),%xmm0
		{0x0f, 0x38, 0xf8, 0x02}, // 0f38f8 without a prefix
		{0x8b},                   // truncated
		{0xc7, 0x48, 0x08, 0x01}, // c7 /1 and a short immediate
	};
	for (const auto &bytes : refused) {
		x86_insn d;
		// Cast so that gtest prints a number and not a character.
		EXPECT_FALSE(x86_decode(bytes.data(), bytes.size(), &d)) << (int)bytes[0];
	}
}

TEST(DecodeAddress, BaseIndexRipAndAddressSize)
{
	// Indexed by the encoded register number, the same numbering as reg, base and index.
	uint64_t regs[16] = {};
	regs[0] = 0x1000; // rax
	regs[1] = 3;      // rcx
	x86_insn d;
	// 0xc8 means scale 8, index 1, base 0, so the address is 0x1000 + 3 * 8 + 0x10 = 0x1028.
	const uint8_t sib[] = {0x8b, 0x54, 0xc8, 0x10}; // mov 0x10(%rax,%rcx,8),%edx
	ASSERT_TRUE(x86_decode(sib, sizeof(sib), &d));
	EXPECT_EQ(0x1000u + 24 + 0x10, x86_operand_address(&d, regs, 0));
	// The displacement counts from the end of the instruction. At 0x5000 with 6 bytes that is
	// 0x5006 - 0x10 = 0x4ff6, so the decoded length is part of the address.
	const uint8_t rip[] = {0x8b, 0x05, 0xf0, 0xff, 0xff, 0xff}; // mov -0x10(%rip),%eax
	ASSERT_TRUE(x86_decode(rip, sizeof(rip), &d));
	EXPECT_EQ(0x5000u + 6 - 0x10, x86_operand_address(&d, regs, 0x5000));
	// A value above 4 GiB, so that the 0x67 prefix shows: the address is cut to 32 bits and
	// 0x100002000 becomes 0x2000.
	regs[0] = 0x1'0000'2000ull;
	const uint8_t a32[] = {0x67, 0x8b, 0x00}; // mov (%eax),%eax
	ASSERT_TRUE(x86_decode(a32, sizeof(a32), &d));
	EXPECT_EQ(0x2000u, x86_operand_address(&d, regs, 0));
}

// ---- options ----

TEST(Config, PlainDefaults)
{
	sim_device_config cfg;
	std::string err;
	ASSERT_TRUE(sim_config_parse("0:0:4.0", "plain", &cfg, &err)) << err;
	// The short form is padded to the full one, so that two spellings of an address compare equal.
	EXPECT_STREQ("0000:00:04.0", cfg.bdf);
	EXPECT_EQ(0x1b36, cfg.vendor);
	EXPECT_TRUE(cfg.bars[0].mem64);
	// The 64-bit BAR0 takes up the BAR1 slot for its upper half, so BAR1 must stay empty.
	EXPECT_EQ(0u, cfg.bars[1].size);
	EXPECT_EQ(32u, cfg.msix_vectors);
	EXPECT_TRUE(cfg.reset && cfg.viable && cfg.vfio_dev);
}

TEST(Config, OptionsOverrideDefaults)
{
	sim_device_config cfg;
	std::string err;
	// BARs take a size and colon-separated attributes, and the ranges are separated by colons as
	// well, because the comma already splits the options.
	ASSERT_TRUE(sim_config_parse(
		"0000:3b:00.1",
		"plain,vendor=0x8086,device=0x2021,bar0=2G:mem64:prefetch,bar2=256:io,msix=0,"
		"msi=4,reset_eagain=21,totalvfs=8,iova_ranges=0x1000-0x3fff:0x100000-0x1fffff,"
		"report_ranges=touch,cap_cycle,viable=0",
		&cfg, &err))
		<< err;
	EXPECT_EQ(0x8086, cfg.vendor);
	EXPECT_EQ(0x2021, cfg.device);
	// The ull suffix matters: 2 << 30 does not fit an int.
	EXPECT_EQ(2ull << 30, cfg.bars[0].size);
	EXPECT_TRUE(cfg.bars[0].prefetch);
	EXPECT_TRUE(cfg.bars[2].io);
	// An I/O BAR is reached by port accesses and cannot be mapped.
	EXPECT_FALSE(cfg.bars[2].mmap);
	EXPECT_EQ(4u, cfg.msi_vectors);
	EXPECT_EQ(21u, cfg.reset_eagain);
	EXPECT_EQ(8u, cfg.total_vfs);
	ASSERT_EQ(2u, cfg.nr_ranges);
	// The end of a range is inclusive: 0x1000-0x3fff keeps 0x3fff as last.
	EXPECT_EQ(0x3fffu, cfg.ranges[0].last);
	EXPECT_EQ(0x100000u, cfg.ranges[1].start);
	EXPECT_EQ(2u, cfg.nr_report_ranges);
	// With touch, the first reported range ends on the very address where the second starts.
	EXPECT_EQ(cfg.report_ranges[0].last, cfg.report_ranges[1].start);
	// A flag named without a value is switched on.
	EXPECT_TRUE(cfg.cap_cycle);
	EXPECT_FALSE(cfg.viable);
}

TEST(Config, Refusals)
{
	// Several limits need a little arithmetic. Device 20 is hexadecimal, thus 32, one past the
	// highest of 31. An MSI-X table with 2048 entries of 16 bytes takes 32 KiB, which cannot fit a
	// 16K BAR2. A 64-bit BAR5 would need a BAR6, and PCI has none. 1K is a power of two but below
	// the smallest ROM, 2048.
	struct row {
		const char *bdf, *device_text, *message;
	} rows[] = {
		{"0000:00:04", "plain", "bad PCI address"},
		{"0000:00:20.0", "plain", "bad PCI address"},
		{"0000:00:04.0", "toaster", "unknown device kind \"toaster\""},
		{"0000:00:04.0", "plain,msi=3", "bad option \"msi=3\""},
		{"0000:00:04.0", "plain,msix=2049", "bad option"},
		{"0000:00:04.0", "plain,bar0=1M:mem48", "bad option"},
		{"0000:00:04.0", "plain,colour=blue", "bad option \"colour=blue\""},
		{"0000:00:04.0", "plain,bar1=4K", "64-bit BAR0 needs BAR1 free"},
		{"0000:00:04.0", "plain,bar5=4K:mem64", "64-bit BAR5 needs BAR6 free"},
		{"0000:00:04.0", "plain,msix=2048,bar2=16K", "do not fit BAR2"},
		{"0000:00:04.0", "plain,msix_bar=4", "not a memory BAR"},
		{"0000:00:04.0", "plain,iova_ranges=5", "bad option"},
		{"0000:00:04.0", "plain,bar0=3K", "BAR0 size 3072 is not a power of two"},
		{"0000:00:04.0", "plain,bar4=1000:io", "BAR4 size 1000 is not a power of two"},
		{"0000:00:04.0", "plain,bar4=8",
		 "BAR4 size 8 is outside 16..2147483648 for 32-bit memory"},
		{"0000:00:04.0", "plain,bar4=512:io", "BAR4 size 512 is outside 4..256 for I/O"},
		{"0000:00:04.0", "plain,bar4=4G:mem32",
		 "BAR4 size 4294967296 is outside 16..2147483648 for 32-bit memory"},
		{"0000:00:04.0", "plain,rom=3000", "ROM size 3000 is not a power of two"},
		{"0000:00:04.0", "plain,rom=1K", "ROM size 1024 is not a power of two from 2048"},
	};
	for (const row &r : rows) {
		sim_device_config cfg;
		std::string err;
		EXPECT_FALSE(sim_config_parse(r.bdf, r.device_text, &cfg, &err)) << r.device_text;
		// The message is matched as a substring, so a row may give only the part that identifies
		// the refusal.
		EXPECT_NE(std::string::npos, err.find(r.message)) << r.device_text << ": " << err;
	}
}

// ---- register tables ----

uint64_t seen_write, seen_old;

// Write hook that keeps its arguments, so the test can see what the register code passes on.
void record(sim_device *, uint64_t old, uint64_t written)
{
	seen_old = old;
	seen_write = written;
}

// Read hook: what it returns is what the reader gets in place of the stored value.
uint64_t plus_one(sim_device *, uint64_t v)
{
	return v + 1;
}

// Each row gives offset, size, name, reset value, writable bits, bits cleared by writing 1, read
// hook and write hook.
constexpr sim_reg regs_table[] = {
	{0x00, 4, "RO", 0xabcd1234, 0, 0, nullptr, nullptr},
	{0x04, 4, "RW", 0, 0x0000ffff, 0, nullptr, record},
	{0x08, 8, "W1C", 0xff, 0, 0xf0, nullptr, nullptr},
	{0x10, 4, "RD", 41, 0, 0, plus_one, nullptr},
};

TEST(Regs, MasksClearsHooksAndNarrowAccesses)
{
	// One slot for each table row, owned by the caller. The array starts uninitialised, so the
	// reset has to come before the first access.
	uint64_t values[4];
	sim_regs r = {regs_table, values};
	sim_regs_reset(&r);
	uint64_t v = 0;
	// Registers are little-endian: the two bytes at offset 2 of 0xabcd1234 are the upper half,
	// 0xabcd.
	ASSERT_TRUE(sim_regs_read(&r, nullptr, 0x02, 2, &v));
	EXPECT_EQ(0xabcdu, v);
	// True means that the access hit a register, not that it changed anything.
	EXPECT_TRUE(sim_regs_write(&r, nullptr, 0x00, 4, 0));
	EXPECT_EQ(0xabcd1234u, sim_regs_get(&r, 0x00));
	// Only the low 16 bits are writable, so 0x5678 is stored, yet the hook receives the full value
	// before masking.
	EXPECT_TRUE(sim_regs_write(&r, nullptr, 0x04, 4, 0x12345678));
	EXPECT_EQ(0x5678u, sim_regs_get(&r, 0x04));
	EXPECT_EQ(0x12345678u, seen_write);
	// A byte written at offset 5 lands in bits 8 to 15: 0x5678 becomes 0xaa78. The hook gets the
	// byte moved to its place, 0xaa00, without the neighbouring bits merged in.
	EXPECT_TRUE(sim_regs_write(&r, nullptr, 0x05, 1, 0xaa));
	EXPECT_EQ(0xaa78u, sim_regs_get(&r, 0x04));
	EXPECT_EQ(0x5678u, seen_old);
	EXPECT_EQ(0xaa00u, seen_write);
	// 0x30 clears bits 4 and 5 of 0xff, which leaves 0xcf.
	EXPECT_TRUE(sim_regs_write(&r, nullptr, 0x08, 8, 0x30));
	EXPECT_EQ(0xcfu, sim_regs_get(&r, 0x08));
	// The stored 41 passes through plus_one on its way out.
	ASSERT_TRUE(sim_regs_read(&r, nullptr, 0x10, 4, &v));
	EXPECT_EQ(42u, v);
	// Accesses that straddle registers or miss them are the caller's.
	EXPECT_FALSE(sim_regs_read(&r, nullptr, 0x06, 4, &v));
	EXPECT_FALSE(sim_regs_write(&r, nullptr, 0x20, 4, 1));
}

// ---- the vfio-sim command ----

TEST(Wrapper, PassesStatusAndLeavesOtherPathsAlone)
{
	const std::string sim = plex_bin("vfio-sim");
	run_result r = run_program(
		{sim, "--device", "0000:00:04.0=plain", "--", "sh", "-c",
		 "cat /proc/self/comm; test -e /sys/bus/pci/devices/0000:00:04.0/vendor; "
		 "echo $?; exit 7"});
	EXPECT_EQ(7, r.exit_code) << r.err;
	// /proc/self is the reading process itself, hence "cat"; the 0 is the status of test, which
	// found the simulated vendor file.
	EXPECT_EQ("cat\n0\n", r.out);
	r = run_program({sim, "--device", "0000:00:04.0=plain", "--", "sh", "-c", "kill -TERM $$"});
	// Death by a signal is passed on as that signal, not turned into an exit status.
	EXPECT_EQ(SIGTERM, r.signal);
	r = run_program({sim, "--device", "0000:00:04.0=plain", "--", "/nonexistent/program"});
	// The status shells also use for a command that was not found.
	EXPECT_EQ(127, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("vfio-sim: cannot run /nonexistent/program"));
}

// A program the platform is not loaded in would reach the machine's own
// devices: vfio-sim stops before it runs, or stops it as soon as the
// missing answer shows.
struct scratch_dir {
	std::string path;
	scratch_dir()
	{
		char tmpl[] = "/tmp/sim-launch.XXXXXX";
		// An empty path marks a failed mkdtemp.
		path = mkdtemp(tmpl) ? tmpl : "";
	}
	~scratch_dir() { run_program({"/bin/rm", "-rf", path}); }
	bool has(const std::string &name) const
	{
		struct stat st;
		return stat((path + "/" + name).c_str(), &st) == 0;
	}
};

TEST(Wrapper, RunsNothingWithoutThePlatform)
{
	scratch_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string sim = plex_bin("vfio-sim");
	// The copy looks for its library relative to its own place, and no lib directory stands beside
	// this one.
	const std::string copy = dir.path + "/vfio-sim";
	ASSERT_EQ(0, run_program({"/bin/cp", sim, copy}).exit_code);
	// The kernel starts the static program named in the script's first line. vfio-sim is handed
	// only the script.
	const std::string script = dir.path + "/static-interpreter";
	ASSERT_EQ(0, run_program({"/bin/sh", "-c",
				  "printf '#!" STATIC_MARKER "\\n' >" + script + " && chmod +x " +
					  script})
			     .exit_code);
	// The programs are given this path to create, so its existence shows that one of them ran.
	const std::string mark = dir.path + "/ran";
	struct row {
		const char *what;
		std::string sim;
		std::vector<std::string> env, program;
		std::string message;
		bool runs_first; // the program starts before the missing answer shows
	} rows[] = {
		{"missing library",
		 sim,
		 {"VFIO_SIM_LIBRARY=/nonexistent.so"},
		 {"touch", mark},
		 "vfio-sim: the platform library /nonexistent.so cannot be loaded",
		 false},
		{"library not beside a copy",
		 copy,
		 {},
		 {"touch", mark},
		 "vfio-sim: the platform library " + dir.path +
			 "/../lib/libvfiosim.so cannot be loaded",
		 false},
		{"static program",
		 sim,
		 {},
		 {STATIC_MARKER, mark},
		 "vfio-sim: " STATIC_MARKER
		 " is statically linked: the platform cannot be preloaded into it",
		 false},
		{"script with a static interpreter",
		 sim,
		 {},
		 {script, mark},
		 "vfio-sim: " + script + " ended (status 0) without the platform library answering",
		 true},
	};
	for (const row &r : rows) {
		// A row whose program does run may leave the mark behind, which would mislead the next
		// row.
		unlink(mark.c_str());
		std::vector<std::string> argv = {r.sim, "--device", "0000:00:04.0=plain", "--"};
		argv.insert(argv.end(), r.program.begin(), r.program.end());
		run_options opt;
		opt.env = r.env;
		run_result res = run_program(argv, opt);
		// 125 is kept for vfio-sim's own failures and so differs from the 127 for a program that
		// cannot be found.
		EXPECT_EQ(125, res.exit_code) << r.what << ": " << res.err;
		EXPECT_NE(std::string::npos, res.err.find(r.message)) << r.what << ": " << res.err;
		if (!r.runs_first) {
			EXPECT_FALSE(dir.has("ran")) << r.what;
		}
	}
	// With the library in place the same programs run, and the answer's
	// descriptor is gone before the program's main.
	// (Shell built-ins only: a sanitizer runtime in the platform does not
	// get on with every program.)
	const std::string fds = "for f in /proc/self/fd/*; do echo ${f##*/}; done";
	// The colon with a redirection creates the mark without starting another program. The brackets
	// show that the handshake variable is empty by now.
	run_result res = run_program({sim, "--device", "0000:00:04.0=plain", "--", "sh", "-c",
				      ": >" + mark + "; echo \"[$VFIO_SIM_HANDSHAKE]\"; " + fds});
	EXPECT_EQ(0, res.exit_code) << res.err;
	EXPECT_TRUE(dir.has("ran"));
	// The same listing without vfio-sim. Comparing the two cancels out descriptors inherited from
	// the test runner and leaves only what vfio-sim would add.
	run_result bare = run_program({"/bin/sh", "-c", "echo '[]'; " + fds});
	EXPECT_EQ(bare.out, res.out);
}

TEST(Wrapper, RefusesProgramsThatIgnorePreloading)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give a copy of true another group";
	scratch_dir dir;
	// A program whose set-group-ID bit changes its group runs in the loader's secure mode, which
	// ignores preload paths. The group is changed before the mode, because changing it can clear
	// that bit.
	const std::string prog = dir.path + "/true";
	ASSERT_EQ(0, run_program({"/bin/sh", "-c",
				  "cp /bin/true " + prog + " && chgrp 1 " + prog +
					  " && chmod 2755 " + prog})
			     .exit_code);
	run_result r = run_program(
		{plex_bin("vfio-sim"), "--device", "0000:00:04.0=plain", "--", prog});
	EXPECT_EQ(125, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find(prog + " is set-user-ID or set-group-ID")) << r.err;
}

// The VM runner passes a guest's whole release string; asking with true
// is how it learns whether the release is understood.
TEST(Wrapper, KernelReleasesAreUnderstoodByTheirFirstTwoNumbers)
{
	for (const char *release :
	     {"6.12", "6.12.57+deb13-amd64", "6.1.0-37-amd64", "7.2.13+deb14-amd64", "5.10"}) {
		run_result r = run_program({plex_bin("vfio-sim"), "--kernel", release, "--",
					    "/bin/sh", "-c", "echo $VFIO_SIM_KERNEL"});
		EXPECT_EQ(0, r.exit_code) << release << ": " << r.err;
		std::string want(release);
		// Cuts at the first non-digit after the first dot: "6.12.57+deb13-amd64" gives "6.12". For
		// plain "6.12" the search finds nothing and the whole text is kept.
		want = want.substr(0, want.find_first_not_of("0123456789", want.find('.') + 1)) +
		       "\n";
		EXPECT_EQ(want, r.out) << release;
	}
	// An inherited setting is no --kernel.
	run_options opt;
	opt.env = {"VFIO_SIM_KERNEL=6.1"};
	run_result r = run_program({plex_bin("vfio-sim"), "--", "/bin/sh", "-c",
				    "echo \"[$VFIO_SIM_KERNEL]\""},
				   opt);
	// The inherited 6.1 must not reach the program, so the brackets stay empty.
	EXPECT_EQ("[]\n", r.out);
}

// The trap benchmark keeps working: both figures and their ratio.
TEST(Bench, TrapBenchReportsBothFiguresAndTheirRatio)
{
	run_result r = run_program({plex_bin("vfio-sim"), "--device", "0000:00:04.0=plain", "--",
				    plex_bin("sim_trap_bench"), "200", "2"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_EQ(3u, lines.size()) << r.out;
	unsigned trap = 0, floor = 0;
	double ratio = 0;
	// sscanf counts conversions, so 1 means that the text before the number matched and a number
	// followed.
	EXPECT_EQ(1, sscanf(lines[0].c_str(), "trapped 32-bit BAR read: %u ns", &trap)) << lines[0];
	EXPECT_EQ(1, sscanf(lines[1].c_str(), "bare SIGSEGV round trip: %u ns", &floor))
		<< lines[1];
	EXPECT_EQ(1, sscanf(lines[2].c_str(), "ratio: %lf", &ratio)) << lines[2];
	EXPECT_GT(trap, 0u);
	EXPECT_GT(floor, 0u);
	// Outside vfio-sim there is no device to measure.
	r = run_program({plex_bin("sim_trap_bench"), "10", "1"});
	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("trap_bench: cannot map BAR0")) << r.err;
}

// The pid of a process that has just ended.
pid_t gone_pid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	waitpid(pid, nullptr, 0);
	return pid;
}

// Only a directory whose run is surely gone is removed: its owner's pid
// is gone and nothing holds the owner file's lock (a run in another pid
// namespace has a pid that means nothing here). The parent directory is
// shared with every user, so another user's directories and links are
// never followed or touched.
TEST(Wrapper, StaleStateOfKilledRunsIsRemoved)
{
	char tmpl[] = "/tmp/sim-stale.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	std::string base = tmpl;
	pid_t gone = gone_pid();
	struct stale_case {
		const char *name;
		long pid;
		bool locked, other_user, link, removed;
	};
	const stale_case cases[] = {
		{.name = "vfio-sim.dead", .pid = gone, .removed = true},
		{.name = "vfio-sim.live", .pid = getpid()},
		{.name = "vfio-sim.locked", .pid = gone, .locked = true},
		{.name = "vfio-sim.other", .pid = gone, .other_user = true},
		{.name = "vfio-sim.link", .pid = gone, .link = true},
	};
	std::vector<int> locks;
	for (const stale_case &c : cases) {
		std::string dir = base + "/" + c.name;
		if (c.link) {
			dir = base + "/target";
			ASSERT_EQ(0, symlink("target", (base + "/" + c.name).c_str()));
		}
		ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
		FILE *f = fopen((dir + "/owner").c_str(), "w");
		ASSERT_NE(nullptr, f);
		fprintf(f, "%ld\n", c.pid);
		fclose(f);
		if (c.locked) {
			int fd = open((dir + "/owner").c_str(), O_RDONLY | O_CLOEXEC);
			ASSERT_EQ(0, flock(fd, LOCK_EX));
			locks.push_back(fd);
		}
		if (c.other_user) {
			ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
		}
	}
	run_options opt;
	opt.env = {"TMPDIR=" + base};
	run_result r = run_program({plex_bin("vfio-sim"), "--device", "0000:00:04.0=plain", "--",
				    "/bin/true"},
				   opt);
	EXPECT_EQ(0, r.exit_code) << r.err;
	for (int fd : locks)
		close(fd);
	for (const stale_case &c : cases) {
		std::string dir = base + "/" + (c.link ? "target" : c.name);
		struct stat st;
		EXPECT_EQ(c.removed, stat((dir + "/owner").c_str(), &st) != 0) << c.name;
		unlink((dir + "/owner").c_str());
		rmdir(dir.c_str());
		unlink((base + "/" + c.name).c_str());
	}
	EXPECT_EQ(0, rmdir(base.c_str())) << "vfio-sim left its own state behind";
}

// A run holds its state while it lives, in whatever pid namespace the
// next run looks from: a second run sharing the directory leaves it be.
TEST(Wrapper, LiveStateIsKeptWhateverItsPidSays)
{
	char tmpl[] = "/tmp/sim-live.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	std::string base = tmpl;
	pid_t gone = gone_pid();
	// The first run's owner file names a pid this namespace does not have,
	// as a run's in another pid namespace would; it waits for a line.
	std::string script = "echo " + std::to_string(gone) +
			     " >\"$VFIO_SIM_STATE/owner\"; echo \"$VFIO_SIM_STATE\"; read line; "
			     "test -d \"$VFIO_SIM_STATE/dev\" && echo kept";
	int in[2], out[2];
	ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
	ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
	std::string tmpdir = "TMPDIR=" + base, vfio_sim = plex_bin("vfio-sim");
	pid_t first = fork();
	if (first == 0) {
		dup2(in[0], STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		putenv(tmpdir.data());
		execl(vfio_sim.c_str(), "vfio-sim", "--device", "0000:00:04.0=plain", "--",
		      "/bin/sh", "-c", script.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	FILE *said = fdopen(out[0], "r");
	char line[PATH_MAX] = {};
	ASSERT_NE(nullptr, fgets(line, sizeof(line), said));

	run_options opt;
	opt.env = {tmpdir};
	run_result second = run_program({vfio_sim, "--device", "0000:00:04.0=plain", "--",
					 "/bin/true"},
					opt);
	EXPECT_EQ(0, second.exit_code) << second.err;

	ASSERT_EQ(1, write(in[1], "\n", 1));
	close(in[1]);
	char verdict[16] = {};
	EXPECT_NE(nullptr, fgets(verdict, sizeof(verdict), said));
	EXPECT_STREQ("kept\n", verdict) << "the first run's state " << line << "was removed";
	fclose(said);
	int status = 0;
	waitpid(first, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(0, rmdir(base.c_str())) << "a run left its state behind";
}

// PLEX_SIM_COSTS: every process of the run counts into one report, a trap
// for each emulated access, and the time held is part of the run's.
TEST(Wrapper, ReportsWhatThePlatformCostsARun)
{
	char tmpl[] = "/tmp/sim-costs.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	std::string bench = plex_bin("sim_trap_bench"), report = std::string(tmpl) + "/costs",
		    planted = std::string(tmpl) + "/planted";
	struct costs_case {
		std::string script;
		bool asked;
		unsigned long traps;
	};
	for (const costs_case &c :
	     {costs_case {bench + " 10 1", true, 10}, costs_case {bench + " 100 1", true, 100},
	      costs_case {bench + " 10 1 && " + bench + " 20 1", true, 30},
	      costs_case {bench + " 10 1", false, 0}}) {
		SCOPED_TRACE(c.script);
		unlink(report.c_str());
		// A counter file the caller names itself is never the run's.
		int fd = open(planted.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_EQ(0, ftruncate(fd, 4096));
		close(fd);
		run_options opt;
		opt.env = {"VFIO_SIM_COSTS=" + planted};
		if (c.asked)
			opt.env.push_back("PLEX_SIM_COSTS=" + report);
		struct timespec start, end;
		clock_gettime(CLOCK_MONOTONIC, &start);
		run_result r = run_program({plex_bin("vfio-sim"), "--device", "0000:00:04.0=plain",
					    "--", "/bin/sh", "-c", c.script},
					   opt);
		clock_gettime(CLOCK_MONOTONIC, &end);
		ASSERT_EQ(0, r.exit_code) << r.err;
		char zeros[24] = {}, seen[24];
		fd = open(planted.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_EQ((ssize_t)sizeof(seen), read(fd, seen, sizeof(seen)));
		close(fd);
		EXPECT_EQ(0, memcmp(zeros, seen, sizeof(seen)))
			<< "the planted file was counted into";
		FILE *f = fopen(report.c_str(), "r");
		if (!c.asked) {
			EXPECT_EQ(nullptr, f) << "a report nobody asked for";
			continue;
		}
		ASSERT_NE(nullptr, f);
		unsigned long held = 0, holds = 0, traps = 0;
		EXPECT_EQ(3, fscanf(f, "platform %lu %lu %lu\n", &held, &holds, &traps));
		fclose(f);
		EXPECT_EQ(c.traps, traps);
		EXPECT_GE(holds, traps);
		uint64_t wall = (uint64_t)(end.tv_sec - start.tv_sec) * 1000000000 + end.tv_nsec -
				start.tv_nsec;
		EXPECT_GT(held, 0ul);
		EXPECT_LT(held, wall);
	}
	// A kept directory's second run counts from nothing again.
	std::string kept = std::string(tmpl) + "/kept";
	for (int run = 0; run < 2; run++) {
		unlink(report.c_str());
		run_options opt;
		opt.env = {"PLEX_SIM_COSTS=" + report};
		run_result r = run_program({plex_bin("vfio-sim"), "--keep-state", kept, "--device",
					    "0000:00:04.0=plain", "--", bench, "10", "1"},
					   opt);
		ASSERT_EQ(0, r.exit_code) << r.err;
	}
	FILE *f = fopen(report.c_str(), "r");
	ASSERT_NE(nullptr, f);
	unsigned long held = 0, holds = 0, traps = 0;
	EXPECT_EQ(3, fscanf(f, "platform %lu %lu %lu\n", &held, &holds, &traps));
	fclose(f);
	EXPECT_EQ(10ul, traps) << "the kept directory's first run was counted again";
	run_program({"/bin/rm", "-rf", kept});
	unlink(report.c_str());
	unlink(planted.c_str());
	EXPECT_EQ(0, rmdir(tmpl));
}

// Without TMPDIR the state goes to memory where the machine has it, and
// is gone afterwards; TMPDIR still wins.
TEST(Wrapper, StateLivesInTmpdirElseInMemory)
{
	struct stat st;
	bool shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
		   access("/dev/shm", W_OK) == 0;
	char tmpl[] = "/tmp/sim-state.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	struct where_case {
		std::vector<std::string> env, unset;
		std::string parent;
	};
	for (const where_case &c : {where_case {{}, {"TMPDIR"}, shm ? "/dev/shm" : "/tmp"},
				    where_case {{std::string("TMPDIR=") + tmpl}, {}, tmpl}}) {
		run_options opt;
		opt.env = c.env;
		opt.unset = c.unset;
		run_result r = run_program({plex_bin("vfio-sim"), "--device", "0000:00:04.0=plain",
					    "--", "/bin/sh", "-c", "echo \"$VFIO_SIM_STATE\""},
					   opt);
		ASSERT_EQ(0, r.exit_code) << r.err;
		std::string state = r.out.substr(0, r.out.find('\n'));
		EXPECT_EQ(c.parent + "/vfio-sim.", state.substr(0, c.parent.size() + 10)) << state;
		EXPECT_NE(0, stat(state.c_str(), &st)) << state << " left behind";
	}
	EXPECT_EQ(0, rmdir(tmpl));
}

TEST(Wrapper, TheMachinesOwnDevicesPassThrough)
{
	// A real PCI function that is not simulated reads the same inside.
	std::string real;
	if (DIR *d = opendir("/sys/bus/pci/devices")) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.' && real.empty())
				real = e->d_name;
		closedir(d);
	}
	if (real.empty())
		GTEST_SKIP() << "no PCI devices on this machine";
	// Reads a file and a link, so both kinds of access are compared.
	std::string cmd = "cat /sys/bus/pci/devices/" + real +
			  "/vendor; readlink /sys/bus/pci/devices/" + real;
	run_result outside = run_program({"/bin/sh", "-c", cmd});
	// A device is simulated at another address, so the platform is active while the real one is
	// read.
	run_result inside = run_program({plex_bin("vfio-sim"), "--device", "0000:ee:1f.7=plain",
					 "--", "/bin/sh", "-c", cmd});
	EXPECT_EQ(0, inside.exit_code) << inside.err;
	EXPECT_EQ(outside.out, inside.out);
}

TEST(Wrapper, RefusesBadCommandLines)
{
	const std::string sim = plex_bin("vfio-sim");
	// A command line that is refused ends with status 2 and runs nothing. Both short and long
	// spellings of an address count as the same device, so "0:0:4.0" repeats 0000:00:04.0.
	struct row {
		std::vector<std::string> args;
		const char *message;
	} rows[] = {
		{{"--device", "0000:00:04.0=plain"}, "usage: vfio-sim"},
		{{"--device", "0000:00:04.0", "--", "true"}, "usage: vfio-sim"},
		{{"--frobnicate", "--", "true"}, "usage: vfio-sim"},
		{{"--device", "0000:00:04.0=plain,msi=5", "--", "true"}, "bad option \"msi=5\""},
		{{"--device", "0000:00:04.0=plain,bar0=1536", "--", "true"},
		 "BAR0 size 1536 is not a power of two"},
		{{"--kernel", "6", "--", "true"},
		 "vfio-sim: --kernel 6: not a kernel release (MAJOR.MINOR...)"},
		{{"--kernel", "latest", "--", "true"},
		 "vfio-sim: --kernel latest: not a kernel release"},
		{{"--kernel", "6.1234", "--", "true"},
		 "vfio-sim: --kernel 6.1234: not a kernel release"},
		{{"--kernel"}, "usage: vfio-sim"},
		{{"--device", "0000:00:04.0=plain", "--device", "0:0:4.0=plain", "--", "true"},
		 "device 0000:00:04.0 given twice"},
	};
	for (const row &rw : rows) {
		std::vector<std::string> argv = {sim};
		argv.insert(argv.end(), rw.args.begin(), rw.args.end());
		run_result r = run_program(argv);
		EXPECT_EQ(2, r.exit_code) << rw.message;
		EXPECT_NE(std::string::npos, r.err.find(rw.message)) << r.err;
	}
}

TEST(Wrapper, StateDirectoryIsRemoved)
{
	run_result r = run_program({plex_bin("vfio-sim"), "--device", "0000:00:04.0=plain", "--",
				    "sh", "-c", "echo $VFIO_SIM_STATE"});
	ASSERT_EQ(0, r.exit_code);
	// Drops the newline that echo adds.
	std::string dir = r.out.substr(0, r.out.size() - 1);
	// stat fails on an empty path too, so without this check an unset variable would pass as a
	// removed directory.
	ASSERT_FALSE(dir.empty());
	struct stat st;
	EXPECT_NE(0, stat(dir.c_str(), &st)) << dir;
}

} // namespace

namespace {

// ---- DMA through a domain ----

struct dma_fixture : testing::Test {
	// Holds a pointer to space, which lives in the same fixture and so as long as the device.
	sim_device dev {};
	io_space space;
	// a fills 0x10000 to 0x11fff and b 0x12000 to 0x12fff, with no gap between them.
	uint8_t a[8192], b[4096];
	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(sim_config_parse("0000:00:04.0", "plain", &dev.cfg, &err));
		dev.config[4] = 0x6; // memory decoding and bus mastering
		// Two areas back to back in IOVA space, from unrelated host memory;
		// the second one read-only.
		space.areas.emplace(0x10000,
				    io_area {0x10000, sizeof(a), (uint64_t)a, true, true, 4096});
		// The two flags are read and write, so false forbids writing.
		space.areas.emplace(0x12000,
				    io_area {0x12000, sizeof(b), (uint64_t)b, true, false, 4096});
		dev.space = &space;
		memset(a, 'a', sizeof(a));
		memset(b, 'b', sizeof(b));
	}
};

using Dma = dma_fixture;

TEST_F(Dma, CrossesAreasAndChecksPermissions)
{
	uint8_t buf[4];
	// Starts two bytes before the end of a, so the copy takes two bytes from each area.
	ASSERT_EQ(0, sim_dma_read(&dev, 0x11ffe, buf, 4));
	EXPECT_EQ(0, memcmp(buf, "aabb", 4));
	EXPECT_EQ(0, sim_dma_write(&dev, 0x11ffe, "xy", 2));
	EXPECT_EQ('x', a[sizeof(a) - 2]);
	// The write reaches into the read-only area: nothing moves.
	EXPECT_EQ(-EFAULT, sim_dma_write(&dev, 0x11ffe, "zzzz", 4));
	// Still 'x' and not 'z': the whole range is checked before the first byte is copied.
	EXPECT_EQ('x', a[sizeof(a) - 2]);
	// 0x3000 spans both areas exactly. The last argument asks for write access, which b denies.
	EXPECT_TRUE(sim_dma_mapped(&dev, 0x10000, 0x3000, false));
	EXPECT_FALSE(sim_dma_mapped(&dev, 0x10000, 0x3000, true));
	// The first byte past b.
	EXPECT_EQ(-EFAULT, sim_dma_read(&dev, 0x13000, buf, 1));
	// One byte below a: the second byte is mapped, but one unmapped byte fails the whole read.
	EXPECT_EQ(-EFAULT, sim_dma_read(&dev, 0xffff, buf, 2));
}

TEST_F(Dma, NeedsBusMasteringAndADomain)
{
	uint8_t buf[1];
	// Leaves memory decoding on and clears bus mastering only.
	dev.config[4] = 0x2;
	EXPECT_EQ(-EPERM, sim_dma_read(&dev, 0x10000, buf, 1));
	// Restored so that the next error can come only from the missing domain.
	dev.config[4] = 0x6;
	dev.space = nullptr;
	EXPECT_EQ(-ENODEV, sim_dma_read(&dev, 0x10000, buf, 1));
}

// An engine's copy, piece by piece: memory reached directly where one area
// holds a piece on each side, through a buffer otherwise, a failing piece
// stopping the copy before it moves anything.
TEST(DmaCopy, MovesWholePiecesAndStopsAtTheFirstThatFails)
{
	constexpr uint64_t piece = sim_dma_copy_piece, kib = 1024;
	struct area_def {
		uint64_t iova, size;
		bool write;
	};
	// A source of three pieces, a destination of two, a read-only area, and
	// two areas back to back from unrelated memory.
	const area_def areas[] = {{0x1000000, 3 * piece, true},
				  {0x2000000, 2 * piece, true},
				  {0x3000000, piece, false},
				  {0x4000000, 32 * kib, true},
				  {0x4008000, piece, true}};
	struct copy_case {
		const char *what;
		uint64_t src, dst, len;
		bool bus_master;
		int err;
		uint64_t done;
		bool write_failed;
	};
	const copy_case cases[] = {
		{"two whole pieces", 0x1000000, 0x2000000, 2 * piece, true, 0, 2 * piece, false},
		{"the third piece has nowhere to go", 0x1000000, 0x2000000, 3 * piece, true,
		 -EFAULT, 2 * piece, true},
		{"the source runs out", 0x1000000 + 2 * piece, 0x2000000, 2 * piece, true, -EFAULT,
		 piece, false},
		{"into read-only memory", 0x1000000, 0x3000000, 100, true, -EFAULT, 0, true},
		{"a source across two areas", 0x4000000 + 16 * kib, 0x2000000, piece, true, 0,
		 piece, false},
		{"a destination across two areas", 0x1000000, 0x4000000 + 16 * kib, piece, true, 0,
		 piece, false},
		{"overlapping itself", 0x1000000, 0x1000000 + 16, 4 * kib, true, 0, 4 * kib, false},
		{"bus mastering off", 0x1000000, 0x2000000, 100, false, -EPERM, 0, false},
	};
	for (const copy_case &c : cases) {
		SCOPED_TRACE(c.what);
		sim_device dev {};
		std::string err;
		ASSERT_TRUE(sim_config_parse("0000:00:04.0", "plain", &dev.cfg, &err));
		dev.config[4] = c.bus_master ? 0x6 : 0x2;
		io_space space;
		std::vector<std::vector<uint8_t>> memory;
		for (const area_def &a : areas) {
			std::vector<uint8_t> m(a.size);
			for (size_t i = 0; i < m.size(); i++)
				m[i] = (uint8_t)(i * 7 + a.iova / 0x1000000);
			memory.push_back(std::move(m));
			space.areas.emplace(a.iova,
					    io_area {a.iova, a.size, (uint64_t)memory.back().data(),
						     true, a.write, 4096});
		}
		dev.space = &space;
		// What the bus sees, read before the copy, byte by byte.
		auto peek = [&](uint64_t iova, uint64_t len) {
			std::vector<uint8_t> out(len);
			for (uint64_t i = 0; i < len; i++)
				for (size_t k = 0; k < std::size(areas); k++)
					if (iova + i >= areas[k].iova &&
					    iova + i < areas[k].iova + areas[k].size)
						out[i] = memory[k][iova + i - areas[k].iova];
			return out;
		};
		std::vector<uint8_t> source = peek(c.src, c.len), before = peek(c.dst, c.len);
		uint64_t done = ~0ull;
		bool write_failed = !c.write_failed;
		EXPECT_EQ(c.err, sim_dma_copy(&dev, c.src, c.dst, c.len, &done, &write_failed));
		EXPECT_EQ(c.done, done);
		EXPECT_EQ(c.write_failed, write_failed);
		std::vector<uint8_t> after = peek(c.dst, c.len);
		EXPECT_TRUE(std::equal(source.begin(), source.begin() + c.done, after.begin()))
			<< "the moved pieces hold the source";
		EXPECT_TRUE(
			std::equal(before.begin() + c.done, before.end(), after.begin() + c.done))
			<< "nothing moved past them";
	}
}

TEST(IntelDump, LeavesByPageSize)
{
	io_space s;
	// 0x2000 bytes in 4096-byte pages make two leaves, at page numbers 0x100 and 0x101.
	s.areas.emplace(0x100000, io_area {0x100000, 0x2000, 0x7f0000001000, true, true, 4096});
	s.areas.emplace(0x40000000,
			io_area {0x40000000, 1u << 30, 0x7f0040000000, true, true, 1u << 30});
	std::string dump = io_space_dump_intel(&s, "0000:00:04.0");
	std::vector<std::string> lines = split_lines(dump);
	// Device line, column header, two 4 KiB leaves, one 1 GiB leaf, and the empty piece after the
	// last newline.
	ASSERT_EQ(6u, lines.size());
	// Only the first 30 characters, up to the table address, are compared.
	EXPECT_EQ("Device 0000:00:04.0 @0x1234000", lines[0].substr(0, 30));
	EXPECT_EQ("IOVA_PFN\t\tPML5E\t\t\tPML4E\t\t\tPDPE\t\t\tPDE\t\t\tPTE", lines[1]);
	// The leaf is the host address 0x7f0000001000 with the read and write bits, 3, added. The 1
	// GiB leaf further down also carries 0x80, which marks a large page.
	EXPECT_EQ("0x0000000000100 |\t0x0000000000000000\t0x00000007f0000003\t0x00000007e0000003\t"
		  "0x00000007d0000003\t0x00007f0000001003",
		  lines[2]);
	EXPECT_EQ(0u, lines[3].find("0x0000000000101 |"));
	// A 1 GiB leaf ends at the PDPE.
	EXPECT_EQ("0x0000000040000 |\t0x0000000000000000\t0x00000007f0000003\t0x00007f0040000083",
		  lines[4]);
	EXPECT_EQ("", lines[5]);
}

} // namespace
