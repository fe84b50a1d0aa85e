// The platform's lock, its descriptor table, the registry of BAR mappings
// and raw system calls that bypass the interposed libc entry points.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "clock.h"
#include "core.h"

namespace {

// A plain mutex with the nesting counted per thread: a forked child can
// unlock it, which it cannot do with a recursive mutex its parent's
// thread locked, and initialising a mutex that is held is undefined (and
// leaves ThreadSanitizer believing the lock is still taken).
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
thread_local unsigned lock_depth;

// The run's shared counters, or null; held_since is the holder's.
sim_costs *costs;
uint64_t held_since;

std::atomic<sim_file *> fd_table[sim_max_fds];

std::vector<bar_mapping> &mappings()
{
	static auto *v = new std::vector<bar_mapping>;
	return *v;
}

void fork_prepare()
{
	sim_lock();
}
void fork_after()
{
	// The fork itself is not the platform's work.
	held_since = sim_monotonic_ns();
	sim_unlock();
}

__attribute__((constructor)) void register_fork_handlers()
{
	// A fork while another thread is inside the platform must not leave
	// the child with the lock held.
	pthread_atfork(fork_prepare, fork_after, fork_after);
}

} // namespace

// The fault handler takes the lock too. Its faults come from the
// program's instructions or from the platform's copies under the lock,
// never from within these two, so the count is never caught half-way.
void sim_lock()
{
	if (lock_depth++ == 0) {
		pthread_mutex_lock(&lock);
		if (costs)
			held_since = sim_monotonic_ns();
	}
}

void sim_unlock()
{
	if (--lock_depth == 0) {
		if (costs) {
			__atomic_add_fetch(&costs->held_ns, sim_monotonic_ns() - held_since,
					   __ATOMIC_RELAXED);
			__atomic_add_fetch(&costs->holds, 1, __ATOMIC_RELAXED);
		}
		pthread_mutex_unlock(&lock);
	}
}

void sim_costs_attach()
{
	const char *path = getenv(sim_costs_env);
	if (!path || !*path)
		return;
	int fd = raw_open(path, O_RDWR | O_CLOEXEC, 0);
	if (fd < 0)
		return;
	void *p = mmap(nullptr, sim_costs_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	raw_close(fd);
	if (p != MAP_FAILED)
		costs = (sim_costs *)p;
}

void sim_costs_count_trap()
{
	if (costs)
		__atomic_add_fetch(&costs->traps, 1, __ATOMIC_RELAXED);
}

uint64_t sim_monotonic_ns()
{
	return sim_real_monotonic_ns();
}

bool sim_lock_held()
{
	return lock_depth != 0;
}

int raw_open(const char *path, int flags, mode_t mode)
{
	return syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}
int raw_close(int fd)
{
	return syscall(SYS_close, fd);
}
ssize_t raw_read(int fd, void *buf, size_t count)
{
	return syscall(SYS_read, fd, buf, count);
}
ssize_t raw_write(int fd, const void *buf, size_t count)
{
	return syscall(SYS_write, fd, buf, count);
}
ssize_t raw_pread(int fd, void *buf, size_t count, off_t pos)
{
	return syscall(SYS_pread64, fd, buf, count, pos);
}
int raw_fcntl(int fd, int cmd, long arg)
{
	return syscall(SYS_fcntl, fd, cmd, arg);
}
int raw_flock(int fd, int op)
{
	return syscall(SYS_flock, fd, op);
}
ssize_t raw_readlink(const char *path, char *buf, size_t size)
{
	return syscall(SYS_readlinkat, AT_FDCWD, path, buf, size);
}

namespace {

// Copies that fail with EFAULT instead of crashing, as the kernel's user
// copies do. Where the system refuses the call (a seccomp filter), plain
// copies stand in.
bool user_copy(void *dst, const void *src, size_t n, bool to_user)
{
	if (!n)
		return true;
	struct iovec local = {to_user ? const_cast<void *>(src) : dst, n};
	struct iovec remote = {to_user ? dst : const_cast<void *>(src), n};
	// The C library's wrappers pass the counts and flags as the full
	// unsigned longs the kernel reads.
	ssize_t rc = to_user ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
			     : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
	if (rc == (ssize_t)n)
		return true;
	if (rc < 0 && (errno == ENOSYS || errno == EPERM)) {
		memcpy(dst, src, n);
		return true;
	}
	return false;
}

} // namespace

bool sim_user_read(void *dst, const void *user, size_t n)
{
	return user_copy(dst, user, n, false);
}
bool sim_user_write(void *user, const void *src, size_t n)
{
	return user_copy(user, src, n, true);
}

size_t sim_user_strlen(const char *user, size_t max, bool *fault)
{
	char buf[256];
	*fault = false;
	for (size_t at = 0; at < max; at += sizeof(buf)) {
		size_t n = std::min(sizeof(buf), max - at);
		// A page boundary may end the readable part: go byte by byte there.
		if (!sim_user_read(buf, user + at, n)) {
			for (size_t i = 0; i < n; i++) {
				if (!sim_user_read(buf, user + at + i, 1)) {
					*fault = true;
					return at + i;
				}
				if (!buf[0])
					return at + i;
			}
			continue;
		}
		if (const void *z = memchr(buf, 0, n))
			return at + ((const char *)z - buf);
	}
	return max;
}

void sim_file_get(sim_file *f)
{
	f->refs++;
}

void sim_file_put(sim_file *f)
{
	if (--f->refs == 0 && f->ops->release)
		f->ops->release(f);
}

sim_file *sim_fd_file(int fd)
{
	if (fd < 0 || fd >= sim_max_fds)
		return nullptr;
	return fd_table[fd].load(std::memory_order_acquire);
}

void sim_fd_set(int fd, sim_file *f)
{
	if (fd >= 0 && fd < sim_max_fds)
		fd_table[fd].store(f, std::memory_order_release);
}

sim_file *sim_fd_take(int fd)
{
	if (fd < 0 || fd >= sim_max_fds)
		return nullptr;
	return fd_table[fd].exchange(nullptr, std::memory_order_acq_rel);
}

int sim_fd_install(sim_file *f, const std::string &backing, int oflags)
{
	int fd = raw_open(backing.c_str(), O_RDWR | oflags);
	if (fd < 0) {
		int e = errno;
		sim_file_put(f);
		return -e;
	}
	if (fd >= sim_max_fds) {
		raw_close(fd);
		sim_file_put(f);
		return -EMFILE;
	}
	sim_fd_set(fd, f);
	return fd;
}

void sim_bar_mapping_add(const bar_mapping &m)
{
	sim_bar_mapping_remove(m.start, m.length);
	auto &v = mappings();
	v.insert(std::upper_bound(v.begin(), v.end(), m,
				  [](auto &a, auto &b) { return a.start < b.start; }),
		 m);
}

void sim_bar_mapping_remove(uint64_t start, uint64_t length)
{
	auto &v = mappings();
	uint64_t end = start + length;
	std::vector<bar_mapping> out;
	for (const bar_mapping &m : v) {
		uint64_t mend = m.start + m.length;
		if (mend <= start || m.start >= end) {
			out.push_back(m);
			continue;
		}
		if (m.start < start)
			out.push_back({m.start, start - m.start, m.dev, m.bar, m.bar_offset});
		if (mend > end)
			out.push_back(
				{end, mend - end, m.dev, m.bar, m.bar_offset + (end - m.start)});
	}
	v.swap(out);
}

bool sim_bar_mapping_find(uint64_t addr, bar_mapping *out)
{
	for (const bar_mapping &m : mappings())
		if (addr >= m.start && addr - m.start < m.length) {
			*out = m;
			return true;
		}
	return false;
}

bool host_range_is_mmio(uint64_t uva, uint64_t length)
{
	for (const bar_mapping &m : mappings())
		if (uva < m.start + m.length && m.start < uva + length)
			return true;
	return false;
}
