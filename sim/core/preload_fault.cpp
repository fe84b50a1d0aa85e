// The fault handler: loads and stores to BAR mappings trap here and
// become register accesses of the device model; every other fault goes to
// the program's own handler or ends the program as it would have without
// us. The library's constructor installs it.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "clock.h"
#include "core.h"
#include "decode.h"
#include "preload.h"

namespace preload {

std::atomic<bool> have_bar_mappings;
bool handler_installed;
constinit sigaction_t real_sigaction_slot = nullptr;

namespace {

// What the program asked for SIGSEGV and SIGILL. SIGILL matters because a
// processor without MOVDIR64B or ENQCMD refuses the instruction before it
// ever touches memory.
struct sigaction user_segv, user_sigill;

} // namespace

struct sigaction *user_action(int sig)
{
	return sig == SIGSEGV ? &user_segv : sig == SIGILL ? &user_sigill : nullptr;
}

namespace {

constexpr int greg_of[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
			     REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
			     REG_R12, REG_R13, REG_R14, REG_R15};

uint64_t width_mask(unsigned n)
{
	return n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
}

uint64_t reg_read(const ucontext_t *uc, int n, unsigned size, bool rex)
{
	if (size == 1 && !rex && n >= 4 && n < 8)
		return (uc->uc_mcontext.gregs[greg_of[n - 4]] >> 8) & 0xff;
	return (uint64_t)uc->uc_mcontext.gregs[greg_of[n]] & width_mask(size);
}

void reg_write(ucontext_t *uc, int n, unsigned size, bool rex, uint64_t v)
{
	if (size == 1 && !rex && n >= 4 && n < 8) {
		greg_t &r = uc->uc_mcontext.gregs[greg_of[n - 4]];
		r = (r & ~0xff00ll) | (greg_t)((v & 0xff) << 8);
		return;
	}
	greg_t &r = uc->uc_mcontext.gregs[greg_of[n]];
	if (size >= 4)
		r = (greg_t)(size == 4 ? (v & 0xffffffff) : v);
	else
		r = (r & ~(greg_t)width_mask(size)) | (greg_t)(v & width_mask(size));
}

void chain(int sig, siginfo_t *si, void *ctx)
{
	const struct sigaction *user = user_action(sig);
	if (user->sa_flags & SA_SIGINFO) {
		if (user->sa_sigaction) {
			user->sa_sigaction(sig, si, ctx);
			return;
		}
	} else if (user->sa_handler != SIG_DFL && user->sa_handler != SIG_IGN) {
		user->sa_handler(sig);
		return;
	}
	// Let the instruction fault again with the default action, so that
	// the process ends by the signal it would have got without us.
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
}

// What became of a fault: emulated, none of ours (the program's own), or
// an access to a BAR that cannot be emulated.
enum class trap { emulated, not_ours, unemulated };

trap emulate(ucontext_t *uc, uint64_t fault_addr, bool illegal, bar_mapping *bar, uint64_t *where)
{
	*where = fault_addr;
	uint64_t rip = uc->uc_mcontext.gregs[REG_RIP];
	// A fault inside a BAR mapping is an access to the device, whatever
	// the instruction; an illegal instruction is ours only as a 64-byte
	// store to a BAR.
	const trap refused = illegal ? trap::not_ours : trap::unemulated;
	x86_insn d;
	if (!x86_decode((const uint8_t *)rip, 15, &d))
		return refused;
	if (illegal && d.kind != x86_insn::store64b && d.kind != x86_insn::enqcmd)
		return trap::not_ours;
	uint64_t regs[16];
	for (int i = 0; i < 16; i++)
		regs[i] = uc->uc_mcontext.gregs[greg_of[i]];
	uint64_t mem = d.segment ? fault_addr : x86_operand_address(&d, regs, rip);
	uint64_t target = mem;
	if (d.kind == x86_insn::store64b || d.kind == x86_insn::enqcmd)
		target = reg_read(uc, d.reg, d.reg_size, d.rex);
	bar_mapping &m = *bar;
	if (!sim_bar_mapping_find(target, &m))
		return refused;
	*where = target;
	if (target + d.size - m.start > m.length)
		return trap::unemulated;
	uint64_t off = m.bar_offset + (target - m.start);
	switch (d.kind) {
	case x86_insn::load:
		reg_write(uc, d.reg, d.reg_size, d.rex, sim_mmio_read(m.dev, m.bar, off, d.size));
		break;
	case x86_insn::load_zx:
		reg_write(uc, d.reg, d.reg_size, d.rex, sim_mmio_read(m.dev, m.bar, off, d.size));
		break;
	case x86_insn::load_sx: {
		uint64_t v = sim_mmio_read(m.dev, m.bar, off, d.size);
		unsigned shift = 64 - 8 * d.size;
		reg_write(uc, d.reg, d.reg_size, d.rex, (uint64_t)((int64_t)(v << shift) >> shift));
		break;
	}
	case x86_insn::store_reg:
		sim_mmio_write(m.dev, m.bar, off, d.size, reg_read(uc, d.reg, d.size, d.rex));
		break;
	case x86_insn::store_imm:
		sim_mmio_write(m.dev, m.bar, off, d.size, d.imm & width_mask(d.size));
		break;
	case x86_insn::store64b:
	case x86_insn::enqcmd: {
		if (off % 64)
			return trap::unemulated;
		uint8_t data[64];
		memcpy(data, (const void *)mem, sizeof(data));
		sim_mmio_write64b(m.dev, m.bar, off, data);
		if (d.kind == x86_insn::enqcmd)
			uc->uc_mcontext.gregs[REG_EFL] &= ~0x40ll; // ZF clear: accepted
		break;
	}
	}
	uc->uc_mcontext.gregs[REG_RIP] = rip + d.length;
	return trap::emulated;
}

// A message built without the C library, which a signal handler must not
// call into.
struct trap_message {
	char text[320];
	size_t len = 0;
	void put(const char *s)
	{
		while (*s && len < sizeof(text))
			text[len++] = *s++;
	}
	void hex(uint64_t v, unsigned min_digits = 1)
	{
		char digits[16];
		unsigned n = 0;
		do {
			digits[n++] = "0123456789abcdef"[v & 0xf];
			v >>= 4;
		} while (v || n < min_digits);
		while (n && len < sizeof(text))
			text[len++] = digits[--n];
	}
};

// The program cannot go on: the device would have seen an access we
// cannot give it, and a made-up value would be silently wrong.
void report_unemulated(const ucontext_t *uc, uint64_t addr, const bar_mapping &m)
{
	uint64_t rip = uc->uc_mcontext.gregs[REG_RIP];
	trap_message msg;
	msg.put("vfio-sim: cannot emulate the access to 0x");
	msg.hex(addr);
	if (m.dev) {
		msg.put(" (BAR ");
		msg.hex(m.bar);
		msg.put(" of ");
		msg.put(m.dev->cfg.bdf);
		msg.put(" at offset 0x");
		msg.hex(m.bar_offset + (addr - m.start));
		msg.put(")");
	}
	msg.put(" by the instruction at 0x");
	msg.hex(rip);
	msg.put(":");
	for (int i = 0; i < 15; i++) {
		msg.put(" ");
		msg.hex(((const uint8_t *)rip)[i], 2);
	}
	msg.put("\n");
	syscall(SYS_write, STDERR_FILENO, msg.text, msg.len);
}

// The instruction faults again with the default action and ends the
// program by the signal it got, whatever handler the program has.
void end_by_default(int sig)
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
}

void segv_handler(int sig, siginfo_t *si, void *ctx)
{
	int saved = errno;
	trap outcome = trap::not_ours;
	if (have_bar_mappings.load(std::memory_order_acquire)) {
		auto *uc = (ucontext_t *)ctx;
		uint64_t addr = (uint64_t)si->si_addr;
		sim_lock();
		bar_mapping m = {};
		if (sig == SIGILL || sim_bar_mapping_find(addr, &m)) {
			bar_mapping at = {};
			uint64_t where;
			outcome = emulate(uc, addr, sig == SIGILL, &at, &where);
			if (outcome == trap::unemulated)
				report_unemulated(uc, where, at.dev ? at : m);
			else if (outcome == trap::emulated) {
				sim_costs_count_trap();
				sim_clock_step(sim_trap_ns);
			}
		}
		sim_unlock();
	}
	if (outcome == trap::unemulated)
		end_by_default(sig);
	else if (outcome == trap::not_ours)
		chain(sig, si, ctx);
	errno = saved;
}

} // namespace

void install_handler()
{
	sigaction_t real_sigaction = next_definition(&real_sigaction_slot, "sigaction");
	if (!real_sigaction)
		return;
	struct sigaction sa = {};
	sa.sa_sigaction = segv_handler;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	real_sigaction(SIGSEGV, &sa, &user_segv);
	real_sigaction(SIGILL, &sa, &user_sigill);
	handler_installed = true;
}

namespace {

// vfio-sim waits for this answer before it lets the program run on: a
// program the platform is not loaded in would reach the real devices.
// The descriptor is the program's no longer, and its children must not
// answer on whatever takes the number next.
void answer_launcher()
{
	const char *text = getenv("VFIO_SIM_HANDSHAKE");
	if (!text)
		return;
	char *end;
	long fd = strtol(text, &end, 10);
	unsetenv("VFIO_SIM_HANDSHAKE");
	if (end == text || *end || fd <= STDERR_FILENO || fd > INT_MAX)
		return;
	const char loaded = 'y';
	syscall(SYS_write, (int)fd, &loaded, 1);
	syscall(SYS_close, (int)fd);
}

// VFIO_SIM_REAL_TIME set, and not to 0.
bool real_time_asked()
{
	const char *v = getenv(sim_real_time_env);
	return v && *v && strcmp(v, "0") != 0;
}

// Runs after the constructor of a sanitizer runtime in this library.
__attribute__((constructor)) void preload_init()
{
	if (sim_state_root().empty())
		return;
	sim_costs_attach();
	sim_clock_init(sim_state_root().c_str(), real_time_asked());
	install_handler();
	__atomic_store_n(&serving, true, __ATOMIC_RELEASE);
	answer_launcher();
}

} // namespace

} // namespace preload
