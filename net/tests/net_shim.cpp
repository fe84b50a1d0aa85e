// A preload library for our tests of the socket programs. It plays a kernel
// that behaves differently in one chosen way, so that the programs' failure
// paths can be seen, and it can sample the UDP checksum-error counters so
// that splice_csum_check's verdicts can be judged against the kernel's own
// account. NET_SHIM names the behaviours, separated by commas:
//
//   peek-off-skew      getsockopt(SO_PEEK_OFF) reports one more than the truth
//   peek-from-start    a peek reads from the start of the queue, though the
//                      peek offset still moves as it should
//   inq-skew           SCM_INQ carries one more than the truth
//   inq-strip          recvmsg delivers no control message
//   inq-any-socket     setsockopt(SO_INQ) succeeds on every socket type
//   reset-as-eof       a receive that fails with ECONNRESET reads end of file
//   splice-copy        splice into a socket becomes read and send, so the
//                      kernel checksums a plain buffer
//   pipe-small         pipes hold two pages and cannot be made larger
//   csum-probe         every socket() and the exit print the counters on
//                      standard output as "# csum-probe udp=N udp6=N"
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#ifndef SO_INQ
#define SO_INQ 84 // the kernel's value; not in every C library's headers yet
#endif
#ifndef SCM_INQ
#define SCM_INQ SO_INQ
#endif

namespace {

enum shim_mode : unsigned {
	PEEK_OFF_SKEW = 1u << 0,
	INQ_SKEW = 1u << 1,
	INQ_STRIP = 1u << 2,
	INQ_ANY_SOCKET = 1u << 3,
	RESET_AS_EOF = 1u << 4,
	SPLICE_COPY = 1u << 5,
	PIPE_SMALL = 1u << 6,
	CSUM_PROBE = 1u << 7,
	PEEK_FROM_START = 1u << 8,
};

constexpr struct {
	std::string_view name;
	shim_mode mode;
} mode_names[] = {
	{"peek-off-skew", PEEK_OFF_SKEW},
	{"inq-skew", INQ_SKEW},
	{"inq-strip", INQ_STRIP},
	{"inq-any-socket", INQ_ANY_SOCKET},
	{"reset-as-eof", RESET_AS_EOF},
	{"splice-copy", SPLICE_COPY},
	{"pipe-small", PIPE_SMALL},
	{"csum-probe", CSUM_PROBE},
	{"peek-from-start", PEEK_FROM_START},
};

unsigned modes;

bool on(shim_mode m)
{
	return modes & m;
}

template <typename F> F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The value in the column named `field` of the two-line table that
// starts with `table` ("Udp:"), or in the line named `field` (snmp6).
unsigned long long read_counter(const char *path, std::string_view table, std::string_view field)
{
	char text[16384];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);

	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return ~0ull;
	std::string_view all(text, n);
	for (size_t at = 0; at < all.size();) {
		size_t end = all.find('\n', at);
		std::string_view line = all.substr(at, end - at);
		at = end == all.npos ? all.size() : end + 1;
		if (table.empty()) {
			if (line.substr(0, field.size()) == field)
				return strtoull(line.data() + field.size(), nullptr, 10);
			continue;
		}
		if (line.substr(0, table.size()) != table)
			continue;
		// Header line: find the column, then read the same column of
		// the next line.
		size_t column = 0, pos = 0;
		bool found = false;
		while (pos < line.size()) {
			size_t space = line.find(' ', pos);
			std::string_view word = line.substr(pos, space - pos);
			if (word == field) {
				found = true;
				break;
			}
			column++;
			pos = space == line.npos ? line.size() : space + 1;
		}
		if (!found)
			return ~0ull;
		end = all.find('\n', at);
		std::string_view values = all.substr(at, end - at);
		pos = 0;
		for (size_t i = 0; i < column && pos < values.size(); i++) {
			size_t space = values.find(' ', pos);
			pos = space == values.npos ? values.size() : space + 1;
		}
		return strtoull(values.data() + pos, nullptr, 10);
	}
	return ~0ull;
}

void probe_counters()
{
	int saved = errno;
	char line[128];
	int n = snprintf(line, sizeof(line), "# csum-probe udp=%llu udp6=%llu\n",
			 read_counter("/proc/net/snmp", "Udp:", "InCsumErrors"),
			 read_counter("/proc/net/snmp6", "", "Udp6InCsumErrors"));

	if (write(1, line, n) < 0) {
		// Nothing to do about it; the test will miss the probe.
	}
	errno = saved;
}

__attribute__((constructor)) void shim_start()
{
	const char *list = getenv("NET_SHIM");
	std::string_view rest = list ? list : "";

	while (!rest.empty()) {
		size_t comma = rest.find(',');
		std::string_view name = rest.substr(0, comma);
		for (const auto &m : mode_names)
			if (m.name == name)
				modes |= m.mode;
		rest = comma == rest.npos ? "" : rest.substr(comma + 1);
	}
}

__attribute__((destructor)) void shim_end()
{
	if (on(CSUM_PROBE))
		probe_counters();
}

bool is_socket(int fd)
{
	struct stat st;

	return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

using getsockopt_fn = int (*)(int, int, int, void *, socklen_t *);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);

getsockopt_fn real_getsockopt()
{
	static auto real = next<getsockopt_fn>("getsockopt");
	return real;
}

setsockopt_fn real_setsockopt()
{
	static auto real = next<setsockopt_fn>("setsockopt");
	return real;
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
	static auto real = next<int (*)(int, int, int)>("socket");

	if (on(CSUM_PROBE))
		probe_counters();
	return real(domain, type, protocol);
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *length)
{
	int ret = real_getsockopt()(fd, level, name, value, length);

	if (ret == 0 && on(PEEK_OFF_SKEW) && level == SOL_SOCKET && name == SO_PEEK_OFF &&
	    *length == sizeof(int))
		*(int *)value += 1;
	return ret;
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
	int ret = real_setsockopt()(fd, level, name, value, length);

	if (ret < 0 && on(INQ_ANY_SOCKET) && level == SOL_SOCKET && name == SO_INQ) {
		errno = 0;
		return 0;
	}
	return ret;
}

ssize_t recvmsg(int fd, msghdr *msg, int flags)
{
	static auto real = next<ssize_t (*)(int, msghdr *, int)>("recvmsg");
	ssize_t ret = real(fd, msg, flags);

	if (ret < 0)
		return ret;
	if (on(INQ_STRIP))
		msg->msg_controllen = 0;
	if (on(INQ_SKEW))
		for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c))
			if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_INQ)
				*(int *)CMSG_DATA(c) += 1;
	return ret;
}

ssize_t recv(int fd, void *buf, size_t length, int flags)
{
	static auto real = next<ssize_t (*)(int, void *, size_t, int)>("recv");
	int off = -1;
	socklen_t optlen = sizeof(off);

	if (on(PEEK_FROM_START) && (flags & MSG_PEEK) &&
	    real_getsockopt()(fd, SOL_SOCKET, SO_PEEK_OFF, &off, &optlen) == 0 && off > 0) {
		const int start = 0;
		real_setsockopt()(fd, SOL_SOCKET, SO_PEEK_OFF, &start, sizeof(start));
		ssize_t n = real(fd, buf, length, flags);
		int saved = errno;
		int moved = off + (n > 0 ? (int)n : 0);
		real_setsockopt()(fd, SOL_SOCKET, SO_PEEK_OFF, &moved, sizeof(moved));
		errno = saved;
		return n;
	}
	ssize_t ret = real(fd, buf, length, flags);

	if (ret < 0 && errno == ECONNRESET && on(RESET_AS_EOF))
		return 0;
	return ret;
}

ssize_t splice(int in, loff_t *in_off, int out, loff_t *out_off, size_t length, unsigned flags)
{
	static auto real = next<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned)>(
		"splice");
	char buf[4096];

	if (!on(SPLICE_COPY) || in_off || out_off || length > sizeof(buf) || !is_socket(out))
		return real(in, in_off, out, out_off, length, flags);
	ssize_t n = read(in, buf, length);
	if (n <= 0)
		return n;
	return send(out, buf, n, (flags & SPLICE_F_MORE) ? MSG_MORE : 0);
}

// Variadic in the C library; every command we pass on takes at most one
// integer or pointer argument.
#define SHIM_FCNTL(sym)                                                \
	int sym(int fd, int cmd, ...)                                  \
	{                                                              \
		static auto real = next<int (*)(int, int, ...)>(#sym); \
		va_list ap;                                            \
		va_start(ap, cmd);                                     \
		long arg = va_arg(ap, long);                           \
		va_end(ap);                                            \
		if (on(PIPE_SMALL) && cmd == F_GETPIPE_SZ)             \
			return 2 * (int)sysconf(_SC_PAGESIZE);         \
		if (on(PIPE_SMALL) && cmd == F_SETPIPE_SZ) {           \
			errno = EPERM;                                 \
			return -1;                                     \
		}                                                      \
		return real(fd, cmd, arg);                             \
	}

SHIM_FCNTL(fcntl)
SHIM_FCNTL(fcntl64)

} // extern "C"
