// The platform's descriptor table: which of the program's descriptors
// are files of the platform's.
#include <errno.h>
#include <fcntl.h>

#include <atomic>

#include "core.h"

namespace {

std::atomic<sim_file *> fd_table[sim_max_fds];


} // namespace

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
