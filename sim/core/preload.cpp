// The preloaded half of the platform: the libc entry points that name a
// path or a descriptor, redirected to the simulated kernel for the device
// nodes and to the state directory for sysfs and debugfs; and the fault
// handler that turns loads and stores to BAR mappings into register
// accesses of the device model. Every other path and descriptor goes to
// libc untouched.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <vector>

#include "core.h"
#include "decode.h"
#include "sim/uapi.h"

// C linkage and default visibility let the dynamic linker bind the program's calls to these
// definitions ahead of libc's.
#define EXPORT extern "C" __attribute__((visibility("default")))

// A sanitizer runtime built into this library starts from its first
// constructor and calls some of our entry points (sigaction, mmap) while
// it does, before it can run instrumented code or take the guard of a
// function-local static. Those entry points are uninstrumented shells
// that reach the instrumented platform only once it serves.
#define NO_TSAN __attribute__((no_sanitize("thread")))

namespace {

// Set by the constructor when the program runs under vfio-sim; until then
// every entry point passes straight through to the definition behind it.
// The shells read it and the slots below with the atomic built-ins:
// std::atomic's members are functions of their own, instrumented, when
// the compiler declines to inline them into an uninstrumented caller.
bool serving;

// The acquire load pairs with the release store in preload_init: a thread that sees true also sees
// the saved signal actions and the installed handler.
NO_TSAN bool active() { return __atomic_load_n(&serving, __ATOMIC_ACQUIRE); }

// The definition an entry point stands in front of, looked up on first
// use. The slot is constant-initialised, so no guard is taken; threads
// racing on the first use store the same pointer.
template <typename Fn>
NO_TSAN Fn next_definition(Fn *slot, const char *name)
{
	Fn fn = __atomic_load_n(slot, __ATOMIC_RELAXED);
	if (!fn) {
		// RTLD_NEXT searches the objects after this library, so the lookup skips our own
		// definition.
		fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
		__atomic_store_n(slot, fn, __ATOMIC_RELAXED);
	}
	return fn;
}

// What an entry point without a definition behind it returns: the call's
// own failure value, never a success.
template <typename R>
NO_TSAN R missing_definition()
{
	errno = ENOSYS;
	if constexpr (std::is_integral_v<R>)
		return -1;
	else
		return {};
}

// The two overloads deduce the return type from the null function pointer, one for fixed and one
// for variadic signatures, so that REAL can return the right failure value.
template <typename R, typename... A>
NO_TSAN R missing(R (*)(A...)) { return missing_definition<R>(); }
template <typename R, typename... A>
NO_TSAN R missing(R (*)(A..., ...)) { return missing_definition<R>(); }

// Declares real_NAME in the calling function and returns from that function if the lookup fails.
// It suits calls that fail with -1 or null; mmap and signal report failure differently and spell
// out the lookup.
#define REAL(name, type)                                                          \
	static constinit std::type_identity_t<type> real_##name##_slot = nullptr; \
	const auto real_##name = next_definition(&real_##name##_slot, #name);     \
	if (!real_##name)                                                         \
		return missing(real_##name);

// Set with the first BAR mapping and not cleared again. While false, the fault handler and munmap
// skip the lock and the mapping table.
std::atomic<bool> have_bar_mappings;

// "/sys//bus/./pci" and friends reduce to one spelling before matching.
std::string normalize(const char *path)
{
	std::string out;
	out.reserve(strlen(path));
	for (const char *p = path; *p;) {
		while (*p == '/')
			p++;
		if (!*p)
			break;
		const char *e = strchr(p, '/');
		size_t n = e ? (size_t)(e - p) : strlen(p);
		if (!(n == 1 && p[0] == '.')) {
			out += '/';
			out.append(p, n);
		}
		p += n;
	}
	return out.empty() ? "/" : out;
}

// Uses the system call directly, so the check does not go through the stat entry points below. A
// dangling symbolic link counts as existing.
bool exists(const std::string &p)
{
	struct stat st;
	return syscall(SYS_newfstatat, AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The state-directory path that stands for an absolute path, if any.
bool redirect(const char *path, std::string *out)
{
	if (!path || path[0] != '/' || !active())
		return false;
	// Paths already inside the state directory are left alone, so that a translated path is not
	// translated twice.
	const std::string &root = sim_state_root();
	if (!strncmp(path, root.c_str(), root.size()))
		return false;
	std::string n = normalize(path);
	// Matches whole components: /dev/vfio covers /dev/vfio/1 but not /dev/vfio2.
	auto under = [&](std::string_view prefix) {
		return n.compare(0, prefix.size(), prefix) == 0 &&
		       (n.size() == prefix.size() || n[prefix.size()] == '/');
	};
	// Claims a path only if its first component below dir exists in the state directory, so other
	// entries still come from the host. The directory itself is not claimed.
	auto entry_under = [&](std::string_view dir) {
		if (n.compare(0, dir.size(), dir) || n.size() <= dir.size())
			return false;
		size_t end = n.find('/', dir.size());
		return exists(root + n.substr(0, end));
	};
	// normalize removed the trailing slash; it is put back because it makes the kernel follow a
	// final symbolic link and insist on a directory.
	if (n.size() > 1 && path[strlen(path) - 1] == '/')
		n += '/';
	if (under("/dev/vfio") || under("/dev/iommu") || under("/sys/kernel/debug/iommu/intel") ||
	    under("/sys/bus/pci/drivers/vfio-pci") || entry_under("/sys/bus/pci/devices/") ||
	    entry_under("/sys/devices/pci0000:00/") || entry_under("/sys/kernel/iommu_groups/")) {
		*out = root + n;
		return true;
	}
	return false;
}

// The result may point into buf, so buf has to outlive the use of the pointer.
const char *mapped(const char *path, std::string *buf) { return redirect(path, buf) ? buf->c_str() : path; }

// Regenerates a device's dump just before it is opened, so that the reader gets the current state.
// Paths of any other shape return at once.
void refresh_debugfs(const std::string &norm, const std::string &target)
{
	constexpr std::string_view dir = "/sys/kernel/debug/iommu/intel/";
	constexpr std::string_view file = "/domain_translation_struct";
	if (norm.compare(0, dir.size(), dir) || norm.size() <= dir.size() + file.size() ||
	    norm.compare(norm.size() - file.size(), file.size(), file) || !exists(target))
		return;
	std::string bdf = norm.substr(dir.size(), norm.size() - dir.size() - file.size());
	std::string text;
	{
		// The lock covers only the dump, not the file writing that follows.
		sim_guard g;
		text = sim_debugfs_dump(bdf);
	}
	// Writing to a name unique to the thread and renaming it over the target means a concurrent
	// reader sees a complete old or new dump.
	std::string tmp = target + "." + std::to_string(getpid()) + "." + std::to_string(gettid());
	if (sim_write_file(tmp, text))
		rename(tmp.c_str(), target.c_str());
}

int fail(int err)
{
	errno = err;
	return -1;
}

// open() of a path of ours; returns -2 when the path is not ours.
int sim_open(const char *path, int flags, mode_t mode, int (*real_openat)(int, const char *, int, ...))
{
	if (!path || path[0] != '/' || !active())
		return -2;
	std::string norm = normalize(path);
	std::string backing = sim_node_backing(norm);
	if (!backing.empty()) {
		if (!exists(backing))
			return fail(ENOENT);
		// The node is backed by a real descriptor, so its number is reserved in the kernel and
		// libc calls on it work. It is opened read-write whatever access was asked for; only
		// O_CLOEXEC is kept.
		int fd = raw_open(backing.c_str(), O_RDWR | (flags & O_CLOEXEC));
		if (fd < 0)
			return -1;
		// The descriptor table has sim_max_fds slots, so a higher number cannot be tracked.
		if (fd >= sim_max_fds) {
			raw_close(fd);
			return fail(EMFILE);
		}
		sim_guard g;
		int err = 0;
		sim_file *f = sim_node_open(norm, fd, &err);
		if (!f) {
			raw_close(fd);
			return fail(-err);
		}
		sim_fd_set(fd, f);
		return fd;
	}
	std::string target;
	if (!redirect(path, &target))
		return -2;
	// Writable sysfs attributes get a simulated file that receives the writes. Read-only opens
	// fall through to the plain file in the state directory.
	if ((flags & O_ACCMODE) != O_RDONLY && norm.compare(0, 5, "/sys/") == 0) {
		sim_file *attr;
		{
			sim_guard g;
			attr = sim_sysfs_attr_open(norm);
		}
		// sysfs refuses to open a read-only attribute for writing,
		// even for root.
		if (!attr || !exists(target))
			return fail(attr ? ENOENT : EACCES);
		// The creation, truncation and append flags are dropped, so opening an attribute for
		// writing neither creates nor empties the file behind it.
		int fd = real_openat(AT_FDCWD, target.c_str(), (flags & ~(O_CREAT | O_TRUNC | O_APPEND)), mode);
		if (fd >= 0) {
			sim_guard g;
			sim_fd_set(fd, attr);
		} else {
			sim_guard g;
			sim_file_put(attr);
		}
		return fd;
	}
	refresh_debugfs(norm, target);
	return real_openat(AT_FDCWD, target.c_str(), flags, mode);
}

int open_common(int dirfd, const char *path, int flags, mode_t mode)
{
	REAL(openat, int (*)(int, const char *, int, ...));
	// An absolute path makes dirfd irrelevant. A path relative to another directory goes straight
	// to libc.
	if (dirfd == AT_FDCWD || (path && path[0] == '/')) {
		int fd = sim_open(path, flags, mode, real_openat);
		if (fd != -2)
			return fd;
	}
	return real_openat(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap)
{
	// The caller passes a mode only with these flags; reading the argument without one would be
	// undefined.
	return (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

// ---- descriptor entry points ----

// Reads and writes go through a bounce buffer, so that a bad buffer gives
// EFAULT; a large transfer may come back short.
ssize_t file_rw(sim_file *f, bool write, void *buf, size_t count, off_t pos, bool advance)
{
	// At most 65536 bytes move per call, so a read of 100000 can return no more than 65536 and the
	// program has to ask again.
	std::vector<uint8_t> bounce(std::min<size_t>(count, 1 << 16));
	count = bounce.size();
	ssize_t rc;
	if (write) {
		if (!sim_user_read(bounce.data(), buf, count))
			return fail(EFAULT);
		// With advance the file's own position is used and moved, as for read and write; otherwise
		// pos is used and f->pos stays put. A failed transfer leaves it unchanged too.
		rc = f->ops->pwrite ? f->ops->pwrite(f, bounce.data(), count, advance ? f->pos : pos) : -EINVAL;
	} else {
		rc = f->ops->pread ? f->ops->pread(f, bounce.data(), count, advance ? f->pos : pos) : -EINVAL;
		if (rc > 0 && !sim_user_write(buf, bounce.data(), rc))
			return fail(EFAULT);
	}
	if (rc < 0)
		return fail(-rc);
	if (advance)
		f->pos += rc;
	return rc;
}

// The part of a request record the kernel reads first: a bad pointer
// fails with EFAULT there instead of faulting in the platform.
int check_ioctl_arg(unsigned long req, const void *arg)
{
	using namespace sim_uapi;
	size_t fixed;
	switch (req) {
	case VFIO_GET_API_VERSION:
	case VFIO_CHECK_EXTENSION:
	case VFIO_SET_IOMMU:
	case VFIO_DEVICE_RESET:
	case VFIO_GROUP_UNSET_CONTAINER:
		return 0;  // a value, not a pointer
	case VFIO_GROUP_GET_DEVICE_FD: {
		bool fault;
		// The name must end within 4096 bytes: a longer one gives EINVAL, an unreadable one
		// EFAULT.
		size_t len = sim_user_strlen((const char *)arg, 4096, &fault);
		return fault ? EFAULT : len >= 4096 ? EINVAL : 0;
	}
	case VFIO_DEVICE_GET_REGION_INFO: fixed = sizeof(vfio_region_info); break;
	case VFIO_DEVICE_SET_IRQS: fixed = sizeof(vfio_irq_set); break;
	case VFIO_IOMMU_MAP_DMA: fixed = sizeof(vfio_iommu_type1_dma_map); break;
	case VFIO_IOMMU_UNMAP_DMA: fixed = sizeof(vfio_iommu_type1_dma_unmap); break;
	case VFIO_IOMMU_GET_INFO: fixed = offsetof(vfio_iommu_type1_info, cap_offset); break;
	case VFIO_DEVICE_GET_INFO: case VFIO_DEVICE_GET_IRQ_INFO: fixed = 16; break;
	case VFIO_DEVICE_BIND_IOMMUFD: fixed = offsetof(vfio_device_bind_iommufd, token_uuid_ptr); break;
	case VFIO_DEVICE_ATTACH_IOMMUFD_PT: fixed = offsetof(vfio_device_attach_iommufd_pt, pasid); break;
	case IOMMU_IOAS_MAP: fixed = sizeof(iommu_ioas_map); break;
	case IOMMU_IOAS_IOVA_RANGES: fixed = sizeof(iommu_ioas_iova_ranges); break;
	case IOMMU_IOAS_UNMAP: fixed = sizeof(iommu_ioas_unmap); break;
	case IOMMU_IOAS_ALLOC: case IOMMU_VFIO_IOAS: fixed = 12; break;
	default: fixed = 4; break;  // argsz or size, or an int
	}
	// fixed must not exceed the size of this buffer; a request with a larger record needs a larger
	// probe. The bytes read are discarded, as the handler reads the record itself.
	uint8_t probe[64];
	return sim_user_read(probe, arg, fixed) ? 0 : EFAULT;
}

// ---- the fault handler ----

// What the program asked for SIGSEGV and SIGILL. SIGILL matters because a
// processor without MOVDIR64B or ENQCMD refuses the instruction before it
// ever touches memory.
struct sigaction user_segv, user_sigill;
bool handler_installed;

// Null for any other signal, which tells served_sigaction and served_signal to pass it to libc.
struct sigaction *user_action(int sig) { return sig == SIGSEGV ? &user_segv : sig == SIGILL ? &user_sigill : nullptr; }

// Indexed by the register number in the instruction encoding, where rcx, rdx and rbx are 1, 2 and
// 3. The order must not change.
constexpr int greg_of[16] = { REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
			      REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15 };

uint64_t width_mask(unsigned n) { return n >= 8 ? ~0ull : (1ull << (8 * n)) - 1; }

uint64_t reg_read(const ucontext_t *uc, int n, unsigned size, bool rex)
{
	// Without a REX prefix, byte registers 4 to 7 are AH, CH, DH and BH: bits 8 to 15 of registers
	// 0 to 3.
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
	// Follows the processor's rules: a 4-byte write clears the upper half of the register, while
	// 1- and 2-byte writes leave the other bits alone.
	if (size >= 4)
		r = (greg_t)(size == 4 ? (v & 0xffffffff) : v);
	else
		r = (r & ~(greg_t)width_mask(size)) | (greg_t)(v & width_mask(size));
}

// Passes on a signal that is not ours to the action the program registered, as kept in user_segv
// or user_sigill.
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

// Carries out the instruction at the saved rip against the device model. The caller holds the
// lock. On false the saved registers are unchanged, so chain hands on the original context.
bool emulate(ucontext_t *uc, uint64_t fault_addr, bool illegal)
{
	uint64_t rip = uc->uc_mcontext.gregs[REG_RIP];
	x86_insn d;
	// 15 bytes is the longest an x86 instruction can be.
	if (!x86_decode((const uint8_t *)rip, 15, &d))
		return false;
	// An illegal instruction is ours only if it is one of the two 64-byte stores; any other
	// belongs to the program.
	if (illegal && d.kind != x86_insn::store64b && d.kind != x86_insn::enqcmd)
		return false;
	uint64_t regs[16];
	for (int i = 0; i < 16; i++)
		regs[i] = uc->uc_mcontext.gregs[greg_of[i]];
	uint64_t mem = d.segment ? fault_addr : x86_operand_address(&d, regs, rip);
	uint64_t target = mem;
	// The 64-byte stores name their destination address in a register, and their memory operand is
	// the source.
	if (d.kind == x86_insn::store64b || d.kind == x86_insn::enqcmd)
		target = reg_read(uc, d.reg, d.reg_size, d.rex);
	bar_mapping m;
	// The whole access has to lie inside the mapping, not just its first byte.
	if (!sim_bar_mapping_find(target, &m) || target + d.size - m.start > m.length)
		return false;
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
		// Moves the loaded sign bit to the top and shifts back arithmetically: for a one-byte 0x80
		// the shift is 56 and the result 0xffffffffffffff80, which reg_write then cuts to the
		// register's size.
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
		// Both instructions need a 64-byte aligned destination. Mappings start on a page boundary,
		// so the BAR offset shows the alignment.
		if (off % 64)
			return false;
		uint8_t data[64];
		memcpy(data, (const void *)mem, sizeof(data));
		sim_mmio_write64b(m.dev, m.bar, off, data);
		if (d.kind == x86_insn::enqcmd)
			uc->uc_mcontext.gregs[REG_EFL] &= ~0x40ll;  // ZF clear: accepted
		break;
	}
	}
	// Steps past the instruction; otherwise returning from the handler would run it and fault
	// again.
	uc->uc_mcontext.gregs[REG_RIP] = rip + d.length;
	return true;
}

void segv_handler(int sig, siginfo_t *si, void *ctx)
{
	// The interrupted code does not expect errno to change across a load or store.
	int saved = errno;
	bool done = false;
	if (have_bar_mappings.load(std::memory_order_acquire)) {
		sim_lock();
		bar_mapping m;
		// For SIGILL the reported address is that of the instruction, so it cannot be looked up as
		// a BAR address; emulate works out the target from the registers.
		if (sig == SIGILL || sim_bar_mapping_find((uint64_t)si->si_addr, &m))
			done = emulate((ucontext_t *)ctx, (uint64_t)si->si_addr, sig == SIGILL);
		// Unlocked before chain, since the program's own handler may call back into this library
		// or leave with longjmp.
		sim_unlock();
	}
	if (!done)
		chain(sig, si, ctx);
	errno = saved;
}

using sigaction_t = int (*)(int, const struct sigaction *, struct sigaction *);
// Shared by install_handler and the sigaction entry point, so both use the same looked-up
// function.
constinit sigaction_t real_sigaction_slot = nullptr;

void install_handler()
{
	sigaction_t real_sigaction = next_definition(&real_sigaction_slot, "sigaction");
	if (!real_sigaction)
		return;
	struct sigaction sa = {};
	sa.sa_sigaction = segv_handler;
	// SA_NODEFER keeps the signal unblocked while the handler runs, so BAR accesses made inside
	// the program's own fault handler are emulated too.
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	// The actions in force until now become the program's recorded ones, which chain falls back
	// to.
	real_sigaction(SIGSEGV, &sa, &user_segv);
	real_sigaction(SIGILL, &sa, &user_sigill);
	handler_installed = true;
}

// Runs after the constructor of a sanitizer runtime in this library.
__attribute__((constructor)) void preload_init()
{
	// Without a state directory serving stays false, and the library passes calls through for the
	// whole run.
	if (sim_state_root().empty())
		return;
	install_handler();
	// Goes last: once this is visible, the signal entry points rely on the handler and the saved
	// actions being in place.
	__atomic_store_n(&serving, true, __ATOMIC_RELEASE);
}

} // namespace

// ---- path entry points ----

EXPORT int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(AT_FDCWD, path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_common(dirfd, path, flags | O_LARGEFILE, mode);
}

// The fortified headers call these variants when no mode is given, so 0 is passed for it.
EXPORT int __open_2(const char *path, int flags) { return open_common(AT_FDCWD, path, flags, 0); }
EXPORT int __open64_2(const char *path, int flags) { return open_common(AT_FDCWD, path, flags | O_LARGEFILE, 0); }
EXPORT int __openat_2(int dirfd, const char *path, int flags) { return open_common(dirfd, path, flags, 0); }
EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
	return open_common(dirfd, path, flags | O_LARGEFILE, 0);
}
EXPORT int creat(const char *path, mode_t mode) { return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
EXPORT int creat64(const char *path, mode_t mode)
{
	return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}

namespace {

// stdio calls this when it flushes the stream. Every flush is a write at offset 0, so an attribute
// sees the buffered text as one value, not as a continuation.
ssize_t cookie_write(void *cookie, const char *buf, size_t size)
{
	sim_guard g;
	auto *f = (sim_file *)cookie;
	ssize_t rc = f->ops->pwrite(f, buf, size, 0);
	if (rc < 0) {
		errno = -rc;
		return -1;
	}
	return rc;
}

// Runs from fclose after the last flush and gives back the reference that fopen_common obtained.
int cookie_close(void *cookie)
{
	sim_guard g;
	sim_file_put((sim_file *)cookie);
	return 0;
}

FILE *fopen_common(const char *path, const char *mode, FILE *(*real_fopen)(const char *, const char *))
{
	std::string target;
	if (!redirect(path, &target))
		return real_fopen(path, mode);
	std::string norm = normalize(path);
	// Any of these letters means the stream can write, so "r+" counts as well as "w" and "a".
	bool writes = strpbrk(mode, "wa+");
	if (writes && norm.compare(0, 5, "/sys/") == 0) {
		sim_file *attr;
		{
			sim_guard g;
			attr = sim_sysfs_attr_open(norm);
		}
		if (!attr) {
			errno = EACCES;
			return nullptr;
		}
		// The stream is write-only and cannot seek. Once fopencookie succeeds it owns the
		// attribute; if it fails, the reference is returned below.
		cookie_io_functions_t io = { nullptr, cookie_write, nullptr, cookie_close };
		FILE *fp = fopencookie(attr, "w", io);
		if (!fp) {
			sim_guard g;
			sim_file_put(attr);
		}
		return fp;
	}
	refresh_debugfs(norm, target);
	return real_fopen(target.c_str(), mode);
}

} // namespace

EXPORT FILE *fopen(const char *path, const char *mode)
{
	REAL(fopen, FILE *(*)(const char *, const char *));
	return fopen_common(path, mode, real_fopen);
}

EXPORT FILE *fopen64(const char *path, const char *mode)
{
	REAL(fopen64, FILE *(*)(const char *, const char *));
	return fopen_common(path, mode, real_fopen64);
}

EXPORT FILE *freopen(const char *path, const char *mode, FILE *stream)
{
	REAL(freopen, FILE *(*)(const char *, const char *, FILE *));
	std::string buf;
	// A null path asks to change the mode of the open stream and is passed on as null.
	return real_freopen(path ? mapped(path, &buf) : path, mode, stream);
}

EXPORT DIR *opendir(const char *path)
{
	REAL(opendir, DIR *(*)(const char *));
	std::string buf;
	return real_opendir(mapped(path, &buf));
}

EXPORT int scandir(const char *path, struct dirent ***list, int (*sel)(const struct dirent *),
		   int (*cmp)(const struct dirent **, const struct dirent **))
{
	REAL(scandir, int (*)(const char *, struct dirent ***, int (*)(const struct dirent *),
			      int (*)(const struct dirent **, const struct dirent **)));
	std::string buf;
	return real_scandir(mapped(path, &buf), list, sel, cmp);
}

EXPORT int scandir64(const char *path, struct dirent64 ***list, int (*sel)(const struct dirent64 *),
		     int (*cmp)(const struct dirent64 **, const struct dirent64 **))
{
	REAL(scandir64, int (*)(const char *, struct dirent64 ***, int (*)(const struct dirent64 *),
				int (*)(const struct dirent64 **, const struct dirent64 **)));
	std::string buf;
	return real_scandir64(mapped(path, &buf), list, sel, cmp);
}

EXPORT ssize_t readlink(const char *path, char *out, size_t size)
{
	REAL(readlink, ssize_t (*)(const char *, char *, size_t));
	std::string buf;
	// Only path is translated. The link's text comes back exactly as stored in the state
	// directory.
	return real_readlink(mapped(path, &buf), out, size);
}

EXPORT ssize_t readlinkat(int dirfd, const char *path, char *out, size_t size)
{
	REAL(readlinkat, ssize_t (*)(int, const char *, char *, size_t));
	std::string buf;
	// A translated path is absolute, so dirfd no longer matters; a relative path keeps its dirfd.
	// The other calls that take a dirfd work the same way.
	return real_readlinkat(dirfd, mapped(path, &buf), out, size);
}

namespace {

// A resolved path inside the state directory reads as the path it stands
// for.
char *unmap_result(char *resolved)
{
	if (!resolved || !active())
		return resolved;
	const std::string &root = sim_state_root();
	// The character after the prefix is checked, so with root /tmp/s the path /tmp/s2/x is left
	// alone while /tmp/s/sys/x becomes /sys/x. Shifting in place keeps the pointer valid for
	// free() when libc allocated it.
	if (!strncmp(resolved, root.c_str(), root.size()) && (resolved[root.size()] == '/' || !resolved[root.size()]))
		memmove(resolved, resolved + root.size(), strlen(resolved + root.size()) + 1);
	return resolved;
}

} // namespace

EXPORT char *realpath(const char *path, char *resolved)
{
	REAL(realpath, char *(*)(const char *, char *));
	std::string buf;
	// The path is translated on the way in and back on the way out, so the program does not see
	// the state directory in the result.
	return unmap_result(real_realpath(mapped(path, &buf), resolved));
}

EXPORT char *canonicalize_file_name(const char *path)
{
	REAL(canonicalize_file_name, char *(*)(const char *));
	std::string buf;
	return unmap_result(real_canonicalize_file_name(mapped(path, &buf)));
}

EXPORT int stat(const char *path, struct stat *st)
{
	REAL(stat, int (*)(const char *, struct stat *));
	std::string buf;
	return real_stat(mapped(path, &buf), st);
}

EXPORT int stat64(const char *path, struct stat64 *st)
{
	REAL(stat64, int (*)(const char *, struct stat64 *));
	std::string buf;
	return real_stat64(mapped(path, &buf), st);
}

EXPORT int lstat(const char *path, struct stat *st)
{
	REAL(lstat, int (*)(const char *, struct stat *));
	std::string buf;
	return real_lstat(mapped(path, &buf), st);
}

EXPORT int lstat64(const char *path, struct stat64 *st)
{
	REAL(lstat64, int (*)(const char *, struct stat64 *));
	std::string buf;
	return real_lstat64(mapped(path, &buf), st);
}

EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
	REAL(fstatat, int (*)(int, const char *, struct stat *, int));
	std::string buf;
	return real_fstatat(dirfd, mapped(path, &buf), st, flags);
}

EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
	REAL(fstatat64, int (*)(int, const char *, struct stat64 *, int));
	std::string buf;
	return real_fstatat64(dirfd, mapped(path, &buf), st, flags);
}

EXPORT int __xstat(int ver, const char *path, struct stat *st)
{
	REAL(__xstat, int (*)(int, const char *, struct stat *));
	std::string buf;
	// Programs built against older glibc headers reach stat through these versioned names; ver is
	// passed on unchanged.
	return real___xstat(ver, mapped(path, &buf), st);
}

EXPORT int __lxstat(int ver, const char *path, struct stat *st)
{
	REAL(__lxstat, int (*)(int, const char *, struct stat *));
	std::string buf;
	return real___lxstat(ver, mapped(path, &buf), st);
}

EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags)
{
	REAL(__fxstatat, int (*)(int, int, const char *, struct stat *, int));
	std::string buf;
	return real___fxstatat(ver, dirfd, mapped(path, &buf), st, flags);
}

EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st)
{
	REAL(statx, int (*)(int, const char *, int, unsigned, struct statx *));
	std::string buf;
	return real_statx(dirfd, mapped(path, &buf), flags, mask, st);
}

EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
	REAL(getxattr, ssize_t (*)(const char *, const char *, void *, size_t));
	std::string buf;
	return real_getxattr(mapped(path, &buf), name, value, size);
}

EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size)
{
	REAL(lgetxattr, ssize_t (*)(const char *, const char *, void *, size_t));
	std::string buf;
	return real_lgetxattr(mapped(path, &buf), name, value, size);
}

EXPORT ssize_t listxattr(const char *path, char *list, size_t size)
{
	REAL(listxattr, ssize_t (*)(const char *, char *, size_t));
	std::string buf;
	return real_listxattr(mapped(path, &buf), list, size);
}

EXPORT ssize_t llistxattr(const char *path, char *list, size_t size)
{
	REAL(llistxattr, ssize_t (*)(const char *, char *, size_t));
	std::string buf;
	return real_llistxattr(mapped(path, &buf), list, size);
}

EXPORT int access(const char *path, int mode)
{
	REAL(access, int (*)(const char *, int));
	std::string buf;
	return real_access(mapped(path, &buf), mode);
}

EXPORT int faccessat(int dirfd, const char *path, int mode, int flags)
{
	REAL(faccessat, int (*)(int, const char *, int, int));
	std::string buf;
	return real_faccessat(dirfd, mapped(path, &buf), mode, flags);
}

EXPORT int euidaccess(const char *path, int mode)
{
	REAL(euidaccess, int (*)(const char *, int));
	std::string buf;
	return real_euidaccess(mapped(path, &buf), mode);
}

// ---- descriptor entry points ----

EXPORT int close(int fd)
{
	REAL(close, int (*)(int));
	// Ordinary descriptors skip the lock. The entry is fetched again under the lock because
	// another thread may have closed it in between, hence the null test on f.
	if (!sim_fd_file(fd))
		return real_close(fd);
	sim_guard g;
	// The entry leaves the table before the number is freed, so a thread that gets the same number
	// from open cannot have its new entry removed here.
	sim_file *f = sim_fd_take(fd);
	int rc = real_close(fd);
	if (f)
		sim_file_put(f);
	return rc;
}

// Descriptors closed in bulk leave the table too.
EXPORT int close_range(unsigned first, unsigned last, int flags)
{
	REAL(close_range, int (*)(unsigned, unsigned, int));
	int rc = real_close_range(first, last, flags);
	// With CLOSE_RANGE_CLOEXEC the descriptors stay open and keep their entries. The bound on fd
	// matters because last is often the largest unsigned value.
	if (rc == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) {
		sim_guard g;
		for (unsigned fd = first; fd <= last && fd < (unsigned)sim_max_fds; fd++)
			if (sim_file *f = sim_fd_take(fd))
				sim_file_put(f);
	}
	return rc;
}

EXPORT void closefrom(int lowfd)
{
	close_range(lowfd < 0 ? 0 : lowfd, ~0u, 0);
}

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
	REAL(read, ssize_t (*)(int, void *, size_t));
	// A simulated file without a pread operation is read through its real descriptor by libc.
	// write applies the same rule to pwrite.
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pread) {
		sim_guard g;
		return file_rw(f, false, buf, count, 0, true);
	}
	return real_read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
	REAL(write, ssize_t (*)(int, const void *, size_t));
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pwrite) {
		sim_guard g;
		return file_rw(f, true, const_cast<void *>(buf), count, 0, true);
	}
	return real_write(fd, buf, count);
}

EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t pos)
{
	REAL(pread, ssize_t (*)(int, void *, size_t, off_t));
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pread) {
		sim_guard g;
		return file_rw(f, false, buf, count, pos, false);
	}
	return real_pread(fd, buf, count, pos);
}

// off_t is already 64 bits wide on this platform, so both names can share one implementation.
EXPORT ssize_t pread64(int fd, void *buf, size_t count, off_t pos) { return pread(fd, buf, count, pos); }

EXPORT ssize_t pwrite(int fd, const void *buf, size_t count, off_t pos)
{
	REAL(pwrite, ssize_t (*)(int, const void *, size_t, off_t));
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pwrite) {
		sim_guard g;
		return file_rw(f, true, const_cast<void *>(buf), count, pos, false);
	}
	return real_pwrite(fd, buf, count, pos);
}

EXPORT ssize_t pwrite64(int fd, const void *buf, size_t count, off_t pos) { return pwrite(fd, buf, count, pos); }

EXPORT int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	// Read as a pointer whatever the request; an integer argument passes through unchanged in the
	// same register.
	void *arg = va_arg(ap, void *);
	va_end(ap);
	REAL(ioctl, int (*)(int, unsigned long, ...));
	sim_file *f = sim_fd_file(fd);
	if (!f)
		return real_ioctl(fd, request, arg);
	sim_guard g;
	if (!f->ops->ioctl)
		return fail(ENOTTY);
	// Checked before dispatch, so that a bad pointer becomes EFAULT. Operations return negative
	// errno values, which fail turns into -1 with errno set.
	if (int err = check_ioctl_arg(request, arg))
		return fail(err);
	long rc = f->ops->ioctl(f, request, arg);
	if (rc < 0)
		return fail(-rc);
	return rc;
}

namespace {

using mmap_t = void *(*)(void *, size_t, int, int, int, off_t);

void *served_mmap(mmap_t real_mmap, void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	sim_file *f = (flags & MAP_ANONYMOUS) ? nullptr : sim_fd_file(fd);
	if (!f) {
		void *p = real_mmap(addr, length, prot, flags, fd, offset);
		// A fixed mapping may replace part of a BAR range. The table has to forget that part, or
		// later faults there would still be sent to the device.
		if (p != MAP_FAILED && (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) &&
		    have_bar_mappings.load(std::memory_order_acquire)) {
			sim_guard g;
			sim_bar_mapping_remove((uint64_t)p, length);
		}
		return p;
	}
	sim_guard g;
	if (!f->ops->mmap || (offset & 4095) || !length) {
		errno = f->ops->mmap ? EINVAL : ENODEV;
		return MAP_FAILED;
	}
	int bar = -1;
	sim_device *dev = nullptr;
	// The file's operation checks the request and names the device and BAR that the offset
	// selects.
	int rc = f->ops->mmap(f, length, prot, flags, offset, &dev, &bar);
	if (rc) {
		errno = -rc;
		return MAP_FAILED;
	}
	// The program gets an inaccessible range; every access to it traps
	// into the device model.
	int anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE));
	void *p = real_mmap(addr, length, PROT_NONE, anon, -1, 0);
	if (p == MAP_FAILED)
		return p;
	// The kernel maps whole pages, so the recorded length is rounded up too: 5000 becomes 8192.
	uint64_t len = (length + 4095) & ~4095ull;
	// The low 40 bits of the file offset are the position within the region; (2 << 40) + 0x1000
	// leaves 0x1000.
	sim_bar_mapping_add({ (uint64_t)p, len, dev, bar, (uint64_t)offset & ((1ull << 40) - 1) });
	// Set after the mapping is recorded, so a handler that sees true also finds the entry.
	have_bar_mappings.store(true, std::memory_order_release);
	// Tries again here if the constructor could not install the handler, since the range is
	// useless without it.
	if (!handler_installed)
		install_handler();
	return p;
}

// Called after a successful munmap. The length is rounded up because the kernel unmaps whole
// pages.
void unmapped(void *addr, size_t length)
{
	if (!have_bar_mappings.load(std::memory_order_acquire))
		return;
	sim_guard g;
	sim_bar_mapping_remove((uint64_t)addr, (length + 4095) & ~4095ull);
}

} // namespace

EXPORT NO_TSAN void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	static constinit mmap_t real_mmap_slot = nullptr;
	mmap_t real_mmap = next_definition(&real_mmap_slot, "mmap");
	if (!real_mmap) {
		errno = ENOSYS;
		return MAP_FAILED;
	}
	if (!active())
		return real_mmap(addr, length, prot, flags, fd, offset);
	return served_mmap(real_mmap, addr, length, prot, flags, fd, offset);
}

EXPORT NO_TSAN void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	return mmap(addr, length, prot, flags, fd, offset);
}

EXPORT NO_TSAN int munmap(void *addr, size_t length)
{
	REAL(munmap, int (*)(void *, size_t));
	int rc = real_munmap(addr, length);
	if (rc == 0 && active())
		unmapped(addr, length);
	return rc;
}

namespace {

// Brings the table in line after libc has duplicated a descriptor. Each number holds its own
// reference, so closing one copy leaves the file open for the others.
int dup_to(int oldfd, int newfd)
{
	sim_guard g;
	sim_file *f = sim_fd_file(oldfd);
	if (f && newfd >= 0 && newfd < sim_max_fds) {
		sim_file_get(f);
		if (sim_file *old = sim_fd_take(newfd))
			sim_file_put(old);
		sim_fd_set(newfd, f);
	} else if (newfd >= 0) {
		// An ordinary descriptor now occupies newfd, so whatever the table held for that number is
		// dropped.
		if (sim_file *old = sim_fd_take(newfd))
			sim_file_put(old);
	}
	return newfd;
}

} // namespace

EXPORT int dup(int fd)
{
	REAL(dup, int (*)(int));
	int n = real_dup(fd);
	return n >= 0 && sim_fd_file(fd) ? dup_to(fd, n) : n;
}

EXPORT int dup2(int fd, int newfd)
{
	REAL(dup2, int (*)(int, int));
	// With equal numbers dup2 only checks that the descriptor is open, so the table must not
	// change.
	if (fd == newfd)
		return real_dup2(fd, newfd);
	// Either side being simulated needs a table update: the source adds an entry, the target may
	// lose one.
	bool involved = sim_fd_file(fd) || sim_fd_file(newfd);
	int n = real_dup2(fd, newfd);
	return n >= 0 && involved ? dup_to(fd, n) : n;
}

EXPORT int dup3(int fd, int newfd, int flags)
{
	REAL(dup3, int (*)(int, int, int));
	bool involved = sim_fd_file(fd) || sim_fd_file(newfd);
	int n = real_dup3(fd, newfd, flags);
	return n >= 0 && involved ? dup_to(fd, n) : n;
}

EXPORT int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	// Read as a long, which is wide enough for the integer and pointer arguments of the various
	// commands.
	long arg = va_arg(ap, long);
	va_end(ap);
	REAL(fcntl, int (*)(int, int, ...));
	int rc = real_fcntl(fd, cmd, arg);
	// Only the duplicating commands create a new number that the table has to learn about.
	if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && sim_fd_file(fd))
		return dup_to(fd, rc);
	return rc;
}

EXPORT int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	long arg = va_arg(ap, long);
	va_end(ap);
	return fcntl(fd, cmd, arg);
}

// ---- signals: the fault handler stays in place ----

namespace {

using signal_t = sighandler_t (*)(int, sighandler_t);

// For SIGSEGV and SIGILL the kernel's action stays ours, and the program only reads and changes
// the recorded one that chain consults.
int served_sigaction(sigaction_t real_sigaction, int sig, const struct sigaction *act, struct sigaction *old)
{
	struct sigaction *user = user_action(sig);
	if (!user || !handler_installed)
		return real_sigaction(sig, act, old);
	// Copied out before the record is replaced, so the caller gets the previous action.
	if (old)
		*old = *user;
	if (act)
		*user = *act;
	return 0;
}

sighandler_t served_signal(signal_t real_signal, int sig, sighandler_t handler)
{
	struct sigaction *user = user_action(sig);
	if (!user || !handler_installed)
		return real_signal(sig, handler);
	// A three-argument handler cannot be returned as a sighandler_t, so it is reported as SIG_DFL.
	sighandler_t old = (user->sa_flags & SA_SIGINFO) ? SIG_DFL : user->sa_handler;
	*user = {};
	user->sa_handler = handler;
	// Matches glibc's signal(), whose handlers restart interrupted system calls.
	user->sa_flags = SA_RESTART;
	return old;
}

} // namespace

EXPORT NO_TSAN int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
	sigaction_t real_sigaction = next_definition(&real_sigaction_slot, "sigaction");
	if (!real_sigaction)
		return missing(real_sigaction);
	if (!active())
		return real_sigaction(sig, act, old);
	return served_sigaction(real_sigaction, sig, act, old);
}

EXPORT NO_TSAN sighandler_t signal(int sig, sighandler_t handler)
{
	static constinit signal_t real_signal_slot = nullptr;
	signal_t real_signal = next_definition(&real_signal_slot, "signal");
	if (!real_signal) {
		errno = ENOSYS;
		// signal reports failure with SIG_ERR; the null that missing would return equals SIG_DFL
		// and would read as success.
		return SIG_ERR;
	}
	if (!active())
		return real_signal(sig, handler);
	return served_signal(real_signal, sig, handler);
}
