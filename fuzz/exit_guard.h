// Library code that ends the process on input it rejects (libvfio's
// checks) is still worth fuzzing: a fuzz target links with
// -Wl,--wrap=exit, and inside fuzz_guarded() an exit() returns to the
// caller instead. A rejection is a normal outcome; only a crash, a hang or
// a sanitizer report is a finding.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Runs fn(arg). Returns -1 when it returned, else the status it passed to
// exit(). Descriptors the code opened before exiting are closed, so that
// no later input runs out of them; memory it allocated is not freed (the
// real program would have ended there). Code that returns with a
// descriptor still open has leaked it: that is a finding, and aborts.
int fuzz_call_guarded(void (*fn)(void *), void *arg);

template <typename Fn> int fuzz_guarded(Fn &&fn)
{
	return fuzz_call_guarded([](void *p) { (*static_cast<Fn *>(p))(); }, &fn);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
