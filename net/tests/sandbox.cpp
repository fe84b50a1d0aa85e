// net-sandbox: run a program in namespaces of its own, so that what our
// tests read from the kernel is the program's doing alone.
//
//   net-sandbox [--net] [--ipv6-disabled] [--tmp] -- PROGRAM [ARGS...]
//
// --net            a new network namespace with its loopback interface up
// --ipv6-disabled  and IPv6 switched off in it (implies --net)
// --tmp            a new mount namespace with an empty tmpfs on /tmp
//
// Exits with 125 when the namespaces cannot be made (tests skip then).
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testsupport/private_tmp.h"

#include <string_view>

namespace {

constexpr int cannot_sandbox = 125;

int fail(const char *what)
{
	fprintf(stderr, "net-sandbox: %s: %s\n", what, strerror(errno));
	return cannot_sandbox;
}

bool write_file(const char *path, std::string_view text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();

	if (fd >= 0)
		close(fd);
	return ok;
}

bool loopback_up()
{
	// The raw system call keeps a preloaded library's socket() out of it.
	int fd = (int)syscall(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ifreq ifr = {};
	bool ok;

	if (fd < 0)
		return false;
	strncpy(ifr.ifr_name, "lo", sizeof(ifr.ifr_name) - 1);
	ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
	ifr.ifr_flags |= IFF_UP;
	ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
	close(fd);
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	bool net = false, no_ipv6 = false, tmp = false;
	int i = 1;

	for (; i < argc; i++) {
		std::string_view arg = argv[i];
		if (arg == "--") {
			i++;
			break;
		}
		if (arg == "--net")
			net = true;
		else if (arg == "--ipv6-disabled")
			net = no_ipv6 = true;
		else if (arg == "--tmp")
			tmp = true;
		else {
			fprintf(stderr, "net-sandbox: unknown option %s\n", argv[i]);
			return 2;
		}
	}
	if (i >= argc) {
		fprintf(stderr,
			"usage: net-sandbox [--net] [--ipv6-disabled] [--tmp] -- PROGRAM [ARGS...]\n");
		return 2;
	}

	if (net) {
		if (unshare(CLONE_NEWNET) < 0)
			return fail("unshare(CLONE_NEWNET)");
		// Before the interface comes up, so that it never gets ::1.
		if (no_ipv6 && !(write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1") &&
				 write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1") &&
				 write_file("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1")))
			return fail("disable IPv6");
		if (!loopback_up())
			return fail("bring lo up");
	}
	if (tmp) {
		if (!private_tmp())
			return fail("private /tmp");
	}
	execv(argv[i], argv + i);
	return fail(argv[i]);
}
