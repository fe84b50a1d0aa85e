// SysV shared memory on cue, for tests of huge_sysv_check:
//
//	MM_SHM_PLAIN=1         shmget without SHM_HUGETLB, as a kernel that
//	                       quietly gave ordinary pages would
//	MM_SHM_STOP_BEFORE_RMID=1
//	                       the process stops itself (SIGSTOP) just before
//	                       it marks its segment for removal, so that a
//	                       test can kill it in that window
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

bool set(const char *var)
{
	const char *v = getenv(var);
	return v && *v == '1';
}

template <typename Fn> Fn next(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int shmget(key_t key, size_t size, int flags)
{
	static auto real = next<int (*)(key_t, size_t, int)>("shmget");
	if (set("MM_SHM_PLAIN"))
		flags &= ~SHM_HUGETLB;
	return real(key, size, flags);
}

extern "C" int shmctl(int id, int cmd, struct shmid_ds *buf)
{
	static auto real = next<int (*)(int, int, struct shmid_ds *)>("shmctl");
	if (cmd == IPC_RMID && set("MM_SHM_STOP_BEFORE_RMID")) {
		// Signals are held here: SIGSTOP cannot be.
		raise(SIGSTOP);
	}
	return real(id, cmd, buf);
}
