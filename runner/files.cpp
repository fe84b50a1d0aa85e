#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string errno_text(int err)
{
	return strerror(err);
}

// A file is closed on every way out of the function that opened it.
struct fd_guard {
	int fd;
	~fd_guard()
	{
		if (fd >= 0)
			close(fd);
	}
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
};

bool write_all(int fd, std::string_view text)
{
	while (!text.empty()) {
		ssize_t n = write(fd, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		text.remove_prefix(n);
	}
	return true;
}

} // namespace

int files_open_input(const std::string &path, bool devices_ok, std::string *why)
{
	// O_NONBLOCK: opening a FIFO waits for a writer otherwise.
	fd_guard fd {open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
	if (fd.fd < 0) {
		*why = errno_text(errno);
		return -1;
	}
	struct stat st;
	if (fstat(fd.fd, &st)) {
		*why = errno_text(errno);
		return -1;
	}
	if (!S_ISREG(st.st_mode) && !(devices_ok && S_ISCHR(st.st_mode))) {
		*why = devices_ok ? "not a regular file or a device" : "not a regular file";
		errno = EINVAL;
		return -1;
	}
	return fd.release();
}

bool files_read_bounded(int fd, size_t limit, std::string *out, std::string *why)
{
	out->clear();
	char buf[16384];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return true; // a device with nothing more to say now
		if (n < 0) {
			*why = errno_text(errno);
			return false;
		}
		if (n == 0)
			return true;
		if (out->size() + n > limit) {
			*why = "larger than " + std::to_string(limit) + " bytes";
			out->clear();
			return false;
		}
		out->append(buf, n);
	}
}

FILE *files_open_output(const std::string &path, std::string *why)
{
	fd_guard fd {
		open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)};
	if (fd.fd < 0) {
		// The error of a FIFO that nobody reads says nothing to a user.
		*why = errno == ENXIO ? "a FIFO that nobody reads" : errno_text(errno);
		return nullptr;
	}
	struct stat st;
	if (fstat(fd.fd, &st)) {
		*why = errno_text(errno);
		return nullptr;
	}
	if (S_ISREG(st.st_mode) && ftruncate(fd.fd, 0)) {
		*why = errno_text(errno);
		return nullptr;
	}
	// Written as any output is once it is open: a reader that is slow
	// is waited for.
	int flags = fcntl(fd.fd, F_GETFL);
	if (flags < 0 || fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK)) {
		*why = errno_text(errno);
		return nullptr;
	}
	FILE *f = fdopen(fd.fd, "w");
	if (!f) {
		*why = errno_text(errno);
		return nullptr;
	}
	fd.release();
	return f;
}

bool files_replace(const std::string &path, std::string_view text, std::string *why)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		*why = "not a regular file, left as it is";
		return false;
	}
	// mkostemp creates its file with O_CREAT | O_EXCL under a name no one
	// can guess: a link or a file planted beside ours is never opened.
	std::string tmp = path + ".tmp.XXXXXX";
	fd_guard fd {mkostemp(tmp.data(), O_CLOEXEC)};
	if (fd.fd < 0) {
		*why = errno_text(errno);
		return false;
	}
	bool ok = fchmod(fd.fd, 0644) == 0 && write_all(fd.fd, text) && fsync(fd.fd) == 0;
	int err = ok ? 0 : errno;
	if (close(fd.release()) && ok) {
		ok = false;
		err = errno;
	}
	if (ok && rename(tmp.c_str(), path.c_str()) == 0)
		return true;
	*why = errno_text(ok ? errno : err);
	unlink(tmp.c_str());
	return false;
}
