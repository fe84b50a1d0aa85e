#include "kernel_health.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "files.h"

namespace {

// LOG_WARNING: warnings and everything more severe.
constexpr unsigned worst_kept_level = 4;
// The facility of the kernel's own messages; what user space writes to
// the log is LOG_USER or another.
constexpr unsigned kernel_facility = 0;

// The kernel's letters for its taint bits, from bit 0 up.
constexpr char taint_letters[] = "PFSRMBUDAWCIOELKXTN";

// The mask in decimal, a line end and room to spare.
constexpr size_t taint_max_bytes = 64;

// A log is a device that never ends or a file read to its end. Anything
// else (a FIFO, a directory) would poll readable for ever or wait.
bool readable_log(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISREG(st.st_mode));
}

} // namespace

void health_open(kernel_health &h)
{
	if (h.log_path.empty())
		h.log_path = "/dev/kmsg";
	h.kmsg = open(h.log_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (h.kmsg >= 0 && !readable_log(h.kmsg)) {
		fprintf(stderr,
			"plex-run: kernel log %s: not a device or a regular file; not read\n",
			h.log_path.c_str());
		close(h.kmsg);
		h.kmsg = -1;
	}
	if (h.kmsg >= 0 && lseek(h.kmsg, 0, SEEK_END) < 0) {
		close(h.kmsg);
		h.kmsg = -1;
	}
	if (h.taint_path.empty())
		h.taint_path = "/proc/sys/kernel/tainted";
	std::string why;
	int fd = files_open_input(h.taint_path, true, &why);
	if (fd >= 0)
		close(fd);
	else if (errno != ENOENT && errno != EACCES)
		fprintf(stderr, "plex-run: taint mask %s: %s; not read\n", h.taint_path.c_str(),
			why.c_str());
}

void health_close(kernel_health &h)
{
	if (h.kmsg >= 0)
		close(h.kmsg);
	h.kmsg = -1;
}

// A record is "PRIO,SEQ,USEC,FLAGS[,...];TEXT\n", then continuation lines
// that begin with a space; PRIO holds the facility above the level.
std::vector<kernel_log_line> health_read(kernel_health &h)
{
	std::vector<kernel_log_line> out;
	char buf[8192];
	for (int i = 0; h.kmsg >= 0 && i < 1000; i++) {
		ssize_t n = read(h.kmsg, buf, sizeof(buf) - 1);
		if (n < 0 && errno == EPIPE)
			continue; // records overwritten before we read them
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0) {
			// Not the kernel's log, which never ends: nothing more
			// will come.
			health_close(h);
			break;
		}
		if (n < 0)
			break;
		std::string_view rec(buf, n);
		size_t semi = rec.find(';');
		if (semi == std::string_view::npos)
			continue;
		unsigned prio = strtoul(buf, nullptr, 10);
		unsigned level = prio & 7, facility = prio >> 3;
		std::string_view text = rec.substr(semi + 1);
		text = text.substr(0, text.find('\n'));
		if (level > worst_kept_level)
			continue;
		if (h.match.empty() ? facility != kernel_facility
				    : text.find(h.match) == std::string_view::npos)
			continue;
		out.push_back({level, std::string(text)});
	}
	return out;
}

unsigned long health_taint(const kernel_health &h)
{
	std::string why, text;
	int fd = files_open_input(h.taint_path, true, &why);
	if (fd < 0)
		return 0;
	bool ok = files_read_bounded(fd, taint_max_bytes, &text, &why);
	close(fd);
	unsigned long mask = 0;
	if (!ok || sscanf(text.c_str(), "%lu", &mask) != 1)
		mask = 0;
	return mask;
}

std::string health_taint_text(unsigned long mask)
{
	char hex[32];
	snprintf(hex, sizeof(hex), "0x%lx", mask);
	std::string letters;
	for (unsigned bit = 0; bit < sizeof(taint_letters) - 1; bit++)
		if (mask & (1ul << bit))
			letters += taint_letters[bit];
	return letters.empty() ? hex : std::string(hex) + " (" + letters + ")";
}
