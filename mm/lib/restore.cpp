#include "restore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "tap.h"

namespace {

struct restore_entry {
	char path[PATH_MAX];
	char text[32];
	size_t len;
	unsigned group;
	bool tolerate_einval;
};

// THP (11 tunables, read-ahead and 2 x 20 per-order files), 10 pools and
// the two SysV limits, with room to spare.
constexpr int restore_capacity = 72;

restore_entry entries[restore_capacity];
volatile sig_atomic_t entry_count;

// How writing one entry went; all zero on success.
struct write_outcome {
	int open_errno;
	int write_errno;
	ssize_t written;
};

// Async-signal-safe.
write_outcome write_entry(const restore_entry &e)
{
	write_outcome o = {};
	int fd = open(e.path, O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		o.open_errno = errno;
		return o;
	}
	o.written = write(fd, e.text, e.len);
	if (o.written < 0)
		o.write_errno = errno;
	close(fd);
	if (o.write_errno == EINVAL && e.tolerate_einval)
		o = {0, 0, (ssize_t)e.len};
	return o;
}

bool succeeded(const restore_entry &e, const write_outcome &o)
{
	return !o.open_errno && !o.write_errno && (size_t)o.written == e.len;
}

// The messages of file_write_text, so a failure reads the same whichever
// way the setting was written.
void report(const restore_entry &e, const write_outcome &o, void (*print)(const char *, ...))
{
	int len = e.len;
	if (o.open_errno)
		print("%s open failed: %s\n", e.path, strerror(o.open_errno));
	else if (o.write_errno)
		print("%s write(%.*s) failed: %s\n", e.path, len, e.text, strerror(o.write_errno));
	else
		print("%s write(%.*s) is truncated, expected %zu bytes, got %zd bytes\n", e.path,
		      len, e.text, e.len, o.written);
}

} // namespace

void restore_save(restore_group group, const char *path, const char *text, size_t len,
		  bool tolerate_einval)
{
	int i = entry_count;
	if (i == restore_capacity)
		tap_bail_out("Too many settings to restore: %s\n", path);
	restore_entry &e = entries[i];
	size_t path_len = strlen(path);
	if (path_len >= sizeof(e.path) || len > sizeof(e.text))
		tap_bail_out("Setting too long to restore: %s\n", path);
	memcpy(e.path, path, path_len + 1);
	memcpy(e.text, text, len);
	e.len = len;
	e.group = group;
	e.tolerate_einval = tolerate_einval;
	// The handler must never see the count before the entry it covers.
	std::atomic_signal_fence(std::memory_order_release);
	entry_count = i + 1;
}

void restore_replay_quietly(unsigned mask)
{
	int count = entry_count;
	std::atomic_signal_fence(std::memory_order_acquire);
	for (int i = 0; i < count; i++)
		if (entries[i].group & mask)
			write_entry(entries[i]);
}

void restore_replay(unsigned mask)
{
	int count = entry_count;
	const restore_entry *failed = nullptr;
	write_outcome first = {};
	for (int i = 0; i < count; i++) {
		const restore_entry &e = entries[i];
		if (!(e.group & mask))
			continue;
		write_outcome o = write_entry(e);
		if (succeeded(e, o))
			continue;
		if (failed) {
			report(e, o, tap_note);
		} else {
			failed = &e;
			first = o;
		}
	}
	if (failed)
		report(*failed, first, tap_bail_out);
}
