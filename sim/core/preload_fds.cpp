// The entry points that take a descriptor: reads, writes, ioctls and
// mmaps of simulated files reach the simulated kernel; dup and close keep
// the descriptor table in step. Every other descriptor goes to libc
// untouched.
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core.h"
#include "preload.h"
#include "sim/uapi.h"

using namespace preload;

namespace {

// Reads and writes go through a bounce buffer, so that a bad buffer gives
// EFAULT; a large transfer may come back short.
ssize_t file_rw(sim_file *f, bool write, void *buf, size_t count, off_t pos, bool advance)
{
	// At most 64 KiB move per call: a count of 100000 becomes 65536, and the return value tells
	// the caller how much was done.
	std::vector<uint8_t> bounce(std::min<size_t>(count, 1 << 16));
	count = bounce.size();
	ssize_t rc;
	if (write) {
		// The program's data is copied in before the operation runs, so a bad buffer fails with
		// nothing written to the file.
		if (!sim_user_read(bounce.data(), buf, count))
			return fail(EFAULT);
		rc = f->ops->pwrite
			     ? f->ops->pwrite(f, bounce.data(), count, advance ? f->pos : pos)
			     : -EINVAL;
	} else {
		// read() and write() use the position kept in the file, while pread() and pwrite() pass
		// their own and leave the kept one alone.
		rc = f->ops->pread ? f->ops->pread(f, bounce.data(), count, advance ? f->pos : pos)
				   : -EINVAL;
		// Only the rc bytes that were really read are copied out. A failed copy returns before the
		// position moves.
		if (rc > 0 && !sim_user_write(buf, bounce.data(), rc))
			return fail(EFAULT);
	}
	// The operations report failure as a negative errno, hence the sign change for fail().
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
	// The number of bytes to test. It must not exceed the 64 bytes of probe, which receives them.
	size_t fixed;
	switch (req) {
	case VFIO_GET_API_VERSION:
	case VFIO_CHECK_EXTENSION:
	case VFIO_SET_IOMMU:
	case VFIO_DEVICE_RESET:
	case VFIO_GROUP_UNSET_CONTAINER:
		return 0; // a value, not a pointer
	case VFIO_GROUP_GET_DEVICE_FD: {
		bool fault;
		// The argument is a string, not a record: one without a terminator in the first 4096 bytes
		// gives EINVAL, an unreadable one EFAULT.
		size_t len = sim_user_strlen((const char *)arg, 4096, &fault);
		return fault ? EFAULT : len >= 4096 ? EINVAL : 0;
	}
	case VFIO_DEVICE_GET_REGION_INFO:
		fixed = sizeof(vfio_region_info);
		break;
	case VFIO_DEVICE_SET_IRQS:
		fixed = sizeof(vfio_irq_set);
		break;
	case VFIO_IOMMU_MAP_DMA:
		fixed = sizeof(vfio_iommu_type1_dma_map);
		break;
	case VFIO_IOMMU_UNMAP_DMA:
		fixed = sizeof(vfio_iommu_type1_dma_unmap);
		break;
	case VFIO_IOMMU_GET_INFO:
		// Only the fields before cap_offset are required, so a shorter record that ends there is
		// still accepted.
		fixed = offsetof(vfio_iommu_type1_info, cap_offset);
		break;
	case VFIO_DEVICE_GET_INFO:
	case VFIO_DEVICE_GET_IRQ_INFO:
		fixed = 16;
		break;
	case VFIO_DEVICE_BIND_IOMMUFD:
		fixed = offsetof(vfio_device_bind_iommufd, token_uuid_ptr);
		break;
	case VFIO_DEVICE_ATTACH_IOMMUFD_PT:
		fixed = offsetof(vfio_device_attach_iommufd_pt, pasid);
		break;
	case IOMMU_IOAS_MAP:
		fixed = sizeof(iommu_ioas_map);
		break;
	case IOMMU_IOAS_IOVA_RANGES:
		fixed = sizeof(iommu_ioas_iova_ranges);
		break;
	case IOMMU_IOAS_UNMAP:
		fixed = sizeof(iommu_ioas_unmap);
		break;
	case IOMMU_IOAS_ALLOC:
	case IOMMU_VFIO_IOAS:
		fixed = 12;
		break;
	default:
		fixed = 4;
		break; // argsz or size, or an int
	}
	// The bytes read here are thrown away, since only their readability matters. The operation is
	// later handed the program's own pointer.
	uint8_t probe[64];
	return sim_user_read(probe, arg, fixed) ? 0 : EFAULT;
}

} // namespace

EXPORT int close(int fd)
{
	REAL(close, int (*)(int));
	if (!sim_fd_file(fd))
		return real_close(fd);
	sim_guard g;
	// The entry leaves the table before the real close. Once the kernel has freed the number,
	// another thread may open a file under it, and that new entry would be the one taken.
	sim_file *f = sim_fd_take(fd);
	int rc = real_close(fd);
	// The first lookup ran without the lock, so another thread may have taken the entry since.
	if (f)
		sim_file_put(f);
	return rc;
}

// Descriptors closed in bulk leave the table too.
EXPORT int close_range(unsigned first, unsigned last, int flags)
{
	REAL(close_range, int (*)(unsigned, unsigned, int));
	int rc = real_close_range(first, last, flags);
	// With CLOSE_RANGE_CLOEXEC the descriptors are only marked and stay open, so their entries
	// must stay too.
	if (rc == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) {
		sim_guard g;
		// Callers often pass ~0u as last; the table size ends the loop long before fd could wrap
		// around.
		for (unsigned fd = first; fd <= last && fd < (unsigned)sim_max_fds; fd++)
			if (sim_file *f = sim_fd_take(fd))
				sim_file_put(f);
	}
	return rc;
}

EXPORT void closefrom(int lowfd)
{
	// A negative lowfd is raised to 0, because -1 as unsigned would be 4294967295 and close
	// nothing. The call lands in close_range() above, which also updates the table.
	close_range(lowfd < 0 ? 0 : lowfd, ~0u, 0);
}

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
	REAL(read, ssize_t(*)(int, void *, size_t));
	// A simulated file without a pread operation falls through to the real descriptor behind the
	// number.
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pread) {
		sim_guard g;
		return file_rw(f, false, buf, count, 0, true);
	}
	return real_read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
	REAL(write, ssize_t(*)(int, const void *, size_t));
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pwrite) {
		sim_guard g;
		return file_rw(f, true, const_cast<void *>(buf), count, 0, true);
	}
	return real_write(fd, buf, count);
}

EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t pos)
{
	REAL(pread, ssize_t(*)(int, void *, size_t, off_t));
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pread) {
		sim_guard g;
		return file_rw(f, false, buf, count, pos, false);
	}
	return real_pread(fd, buf, count, pos);
}

EXPORT ssize_t pread64(int fd, void *buf, size_t count, off_t pos)
{
	return pread(fd, buf, count, pos);
}

EXPORT ssize_t pwrite(int fd, const void *buf, size_t count, off_t pos)
{
	REAL(pwrite, ssize_t(*)(int, const void *, size_t, off_t));
	if (sim_file *f = sim_fd_file(fd); f && f->ops->pwrite) {
		sim_guard g;
		return file_rw(f, true, const_cast<void *>(buf), count, pos, false);
	}
	return real_pwrite(fd, buf, count, pos);
}

EXPORT ssize_t pwrite64(int fd, const void *buf, size_t count, off_t pos)
{
	return pwrite(fd, buf, count, pos);
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	REAL(ioctl, int (*)(int, unsigned long, ...));
	sim_file *f = sim_fd_file(fd);
	if (!f)
		return real_ioctl(fd, request, arg);
	sim_guard g;
	sim_device_thread_request();
	if (!f->ops->ioctl)
		return fail(ENOTTY);
	if (int err = check_ioctl_arg(request, arg))
		return fail(err);
	long rc = f->ops->ioctl(f, request, arg);
	if (rc < 0)
		return fail(-rc);
	return rc;
}

namespace {

using mmap_t = void *(*)(void *, size_t, int, int, int, off_t);

void *served_mmap(mmap_t real_mmap, void *addr, size_t length, int prot, int flags, int fd,
		  off_t offset)
{
	// An anonymous mapping ignores fd, so whatever number the caller left there must not select a
	// simulated file.
	sim_file *f = (flags & MAP_ANONYMOUS) ? nullptr : sim_fd_file(fd);
	if (!f) {
		void *p = real_mmap(addr, length, prot, flags, fd, offset);
		// A fixed mapping can replace pages that belonged to a BAR. Their record must go, or later
		// faults there would be taken for device accesses.
		if (p != MAP_FAILED && (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) &&
		    have_bar_mappings.load(std::memory_order_acquire)) {
			sim_guard g;
			sim_bar_mapping_remove((uint64_t)p, length);
		}
		return p;
	}
	sim_guard g;
	// An offset must be page aligned: 0x1800 leaves 0x800 and gives EINVAL. A file that cannot be
	// mapped at all gives ENODEV.
	if (!f->ops->mmap || (offset & 4095) || !length) {
		errno = f->ops->mmap ? EINVAL : ENODEV;
		return MAP_FAILED;
	}
	int bar = -1;
	sim_device *dev = nullptr;
	int rc = f->ops->mmap(f, length, prot, flags, offset, &dev, &bar);
	if (rc) {
		errno = -rc;
		return MAP_FAILED;
	}
	// The program gets an inaccessible range; every access to it traps
	// into the device model.
	int anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
		   (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE));
	void *p = real_mmap(addr, length, PROT_NONE, anon, -1, 0);
	if (p == MAP_FAILED)
		return p;
	// The kernel maps whole pages, so a length of 5000 is recorded as 8192.
	uint64_t len = (length + 4095) & ~4095ull;
	// The low 40 bits of the offset are the place within the BAR: 0x20000001000 gives 0x1000.
	sim_bar_mapping_add({(uint64_t)p, len, dev, bar, (uint64_t)offset & ((1ull << 40) - 1)});
	// Set only after the mapping is recorded. The release pairs with the acquire in
	// segv_handler(), which ignores BARs until it sees the flag.
	have_bar_mappings.store(true, std::memory_order_release);
	// Covers an mmap that gets here before the library's constructor has installed the handler.
	if (!handler_installed)
		install_handler();
	return p;
}

void unmapped(void *addr, size_t length)
{
	// Spares ordinary programs the lock on each munmap as long as no BAR has been mapped.
	if (!have_bar_mappings.load(std::memory_order_acquire))
		return;
	sim_guard g;
	sim_bar_mapping_remove((uint64_t)addr, (length + 4095) & ~4095ull);
}

} // namespace

EXPORT NO_TSAN void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	static constinit mmap_t real_mmap_slot = nullptr;
	// Resolved by hand because a missing definition has to be reported as MAP_FAILED.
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
	// A failed munmap leaves the mapping in place, so its record is kept.
	if (rc == 0 && active())
		unmapped(addr, length);
	return rc;
}

namespace {

// Brings the table in line after the kernel has already made newfd a copy of oldfd; returns newfd
// for the caller to pass on.
int dup_to(int oldfd, int newfd)
{
	sim_guard g;
	sim_file *f = sim_fd_file(oldfd);
	if (f && newfd >= 0 && newfd < sim_max_fds) {
		// The new reference is taken before the old one is dropped: if newfd already named the
		// same file, the drop could otherwise release the last one.
		sim_file_get(f);
		if (sim_file *old = sim_fd_take(newfd))
			sim_file_put(old);
		sim_fd_set(newfd, f);
	} else if (newfd >= 0) {
		// The number now names a file that is not simulated, so a leftover entry would send its
		// calls to the wrong place.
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
	// Duplicating a descriptor onto itself changes nothing, so the table is left alone.
	if (fd == newfd)
		return real_dup2(fd, newfd);
	// Either side matters: a simulated fd adds an entry for newfd, and an ordinary fd placed over
	// a simulated newfd removes one.
	bool involved = sim_fd_file(fd) || sim_fd_file(newfd);
	int n = real_dup2(fd, newfd);
	return n >= 0 && involved ? dup_to(fd, n) : n;
}

EXPORT int dup3(int fd, int newfd, int flags)
{
	REAL(dup3, int (*)(int, int, int));
	// Equal numbers need no special case here, since dup3 refuses them and n is negative.
	bool involved = sim_fd_file(fd) || sim_fd_file(newfd);
	int n = real_dup3(fd, newfd, flags);
	return n >= 0 && involved ? dup_to(fd, n) : n;
}

EXPORT int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	long arg = va_arg(ap, long);
	va_end(ap);
	REAL(fcntl, int (*)(int, int, ...));
	int rc = real_fcntl(fd, cmd, arg);
	// For these two commands arg is only the lowest number allowed; the descriptor actually chosen
	// is rc.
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
