// Compiled into every executable of a sanitizer build, so that the
// options hold even where a test starts a program with an environment of
// its own. ASAN_OPTIONS and UBSAN_OPTIONS, where set, still come on top.
//
// The platform and the tests' fault shims are preloaded, ahead of the
// runtime in the load order; deaths by signal must stay deaths by that
// signal and the platform's fault handlers stay installed; an allocation
// too large fails as malloc documents instead of ending the process.
extern "C" const char *__asan_default_options()
{
	return "verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:handle_abort=0:"
	       "handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:"
	       "allocator_may_return_null=1:detect_leaks=1";
}

// Deaths by signal stay deaths by that signal and the programs' own
// handlers (the simulated platform's fault handler among them) stay
// installed; an allocation too large fails as malloc documents.
extern "C" const char *__tsan_default_options()
{
	return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:"
	       "handle_sigill=0:allow_user_segv_handler=1:allocator_may_return_null=1:"
	       "second_deadlock_stack=1";
}

extern "C" const char *__ubsan_default_options()
{
	return "print_stacktrace=1:halt_on_error=1";
}
