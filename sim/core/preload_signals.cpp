// sigaction() and signal() for SIGSEGV and SIGILL: the fault handler
// stays in place and the program's action is kept for it to chain to.
#include "preload.h"
#include <signal.h>

using namespace preload;

namespace {

using signal_t = sighandler_t (*)(int, sighandler_t);

// While the fault handler is installed, the request is served from the action user_action() keeps
// for sig, and the kernel's disposition is left alone. Signals with no kept action go to the real
// function.
int served_sigaction(sigaction_t real_sigaction, int sig, const struct sigaction *act,
		     struct sigaction *old)
{
	struct sigaction *user = user_action(sig);
	if (!user || !handler_installed)
		return real_sigaction(sig, act, old);
	// Copied out before the store below, so old gets the action in force until now; a null act
	// makes the call a plain query.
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
	// An SA_SIGINFO handler has another signature and cannot be returned as a sighandler_t, so
	// SIG_DFL stands in for it.
	sighandler_t old = (user->sa_flags & SA_SIGINFO) ? SIG_DFL : user->sa_handler;
	*user = {};
	user->sa_handler = handler;
	// Interrupted system calls restart, as with glibc's signal().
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
		return SIG_ERR;
	}
	if (!active())
		return real_signal(sig, handler);
	return served_signal(real_signal, sig, handler);
}
