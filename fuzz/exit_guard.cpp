#include "exit_guard.h"

#include <setjmp.h>
#include <stdlib.h>

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf *guard;
int guard_status;

} // namespace

extern "C" [[noreturn]] void __wrap_exit(int status)
{
	jmp_buf *to = guard;
	if (!to)
		__real_exit(status);
	guard = nullptr;
	guard_status = status;
	longjmp(*to, 1);
}

int fuzz_call_guarded(void (*fn)(void *), void *arg)
{
	jmp_buf here;
	if (setjmp(here))
		return guard_status;
	guard = &here;
	fn(arg);
	guard = nullptr;
	return -1;
}
