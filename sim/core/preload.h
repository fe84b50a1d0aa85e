// What the preloaded entry points share: whether the platform serves
// this process, the definitions they stand in front of, and the state of
// the fault handler that BAR mappings and sigaction() both look at.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>

#include <atomic>
#include <type_traits>

#define EXPORT extern "C" __attribute__((visibility("default")))

// A sanitizer runtime built into this library starts from its first
// constructor and calls some of our entry points (sigaction, mmap) while
// it does, before it can run instrumented code or take the guard of a
// function-local static. Those entry points are uninstrumented shells
// that reach the instrumented platform only once it serves.
#define NO_TSAN __attribute__((no_sanitize("thread")))

namespace preload {

// Set by the constructor when the program runs under vfio-sim; until then
// every entry point passes straight through to the definition behind it.
// The shells read it and the slots below with the atomic built-ins:
// std::atomic's members are functions of their own, instrumented, when
// the compiler declines to inline them into an uninstrumented caller.
inline bool serving;

NO_TSAN inline bool active()
{
	return __atomic_load_n(&serving, __ATOMIC_ACQUIRE);
}

// The definition an entry point stands in front of, looked up on first
// use. The slot is constant-initialised, so no guard is taken; threads
// racing on the first use store the same pointer.
template <typename Fn> NO_TSAN inline Fn next_definition(Fn *slot, const char *name)
{
	Fn fn = __atomic_load_n(slot, __ATOMIC_RELAXED);
	if (!fn) {
		fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
		__atomic_store_n(slot, fn, __ATOMIC_RELAXED);
	}
	return fn;
}

// What an entry point without a definition behind it returns: the call's
// own failure value, never a success.
template <typename R> NO_TSAN R missing_definition()
{
	errno = ENOSYS;
	if constexpr (std::is_integral_v<R>)
		return -1;
	else
		return {};
}

template <typename R, typename... A> NO_TSAN R missing(R (*)(A...))
{
	return missing_definition<R>();
}
template <typename R, typename... A> NO_TSAN R missing(R (*)(A..., ...))
{
	return missing_definition<R>();
}

#define REAL(name, type)                                                          \
	static constinit std::type_identity_t<type> real_##name##_slot = nullptr; \
	const auto real_##name = next_definition(&real_##name##_slot, #name);     \
	if (!real_##name)                                                         \
		return missing(real_##name);
// Set once the program maps a BAR; until then the fault handler passes
// every fault on.
extern std::atomic<bool> have_bar_mappings;

inline int fail(int err)
{
	errno = err;
	return -1;
}

// The fault handler, installed by the constructor and again on the first
// BAR mapping if the program replaced it before.
extern bool handler_installed;
void install_handler();

// The program's own action for SIGSEGV or SIGILL (nullptr for any other
// signal): the handler chains to it for faults that are not ours.
struct sigaction *user_action(int sig);

using sigaction_t = int (*)(int, const struct sigaction *, struct sigaction *);
extern sigaction_t real_sigaction_slot;

} // namespace preload
