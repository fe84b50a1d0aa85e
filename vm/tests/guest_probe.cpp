// What a kernel offers, asked directly and without our library or the
// programs under test (raw system calls): the evidence the verdicts of the
// programs are judged by, in the guest and on this machine.
//
//   guest-probe BDF    prints one "name=value" line per fact
//   guest-probe -      only the kernel's facts, on a machine without a device
//
// release        the kernel's release
// so_inq         0 when an AF_UNIX stream socket takes SO_INQ, else the error
// procfs_pidns   0 when procfs mounts with pidns=, else the error
// landlock_trace yes when tracefs has landlock events
// rw_hint_immutable  the answer to F_SET_RW_HINT on an immutable file (on a
//                tmpfs of its own): 0 or the error
// tmpfs_idmap    the answer to MOUNT_ATTR_IDMAP on a detached copy of a tmpfs
//                directory: 0 when tmpfs takes idmapped mounts, else the error
// empty_mntns    the answer to unshare(UNSHARE_EMPTY_MNTNS), then (when it
//                succeeded) that of F_SET_RW_HINT on the root it leaves
// udp_splice_odd what becomes of a UDP datagram over loopback whose payload
//                is spliced from pipe buffers of 3 and 5 bytes: delivered,
//                dropped (its checksum was wrong), mangled, or the error
//                setting it up
// unix_peek_wait what a MSG_PEEK on an AF_UNIX stream returns whose peek
//                offset stands at 4 ("aaaa" peeked) when "bbbb" arrives while
//                it waits: bbbb, the data from the offset, or what came
// iommufd        yes when /dev/iommu exists
// cdev           yes when the device's vfio cdev node exists
// overflow       the error of a type1v2 map whose range wraps past 2^64
//                (iova 2^64 - one page, two pages), then of its unmap
//
// An answer is 0, the error's name (EINVAL), or ? when the probe could not
// get as far as asking.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/vfio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#ifndef SO_INQ
#define SO_INQ 84
#endif

namespace {

constexpr int no_answer = -1;                 // the probe could not get as far as asking
constexpr int unshare_empty_mntns = 0x100000; // UNSHARE_EMPTY_MNTNS
constexpr int splice_wait_ms = 1000;          // a datagram not there by then was dropped
constexpr int peek_wait_s = 5;                // the waiting peek gives up after
constexpr useconds_t poll_us = 1000;          // how often a probe looks at another process
constexpr int poll_tries = 10 * 1000;         // for ten seconds at most

std::string answer(int err)
{
	if (err == 0)
		return "0";
	if (err < 0)
		return "?";
	const char *name = strerrorname_np(err);
	return name ? name : std::to_string(err);
}

int errno_of(long ret)
{
	return ret == 0 ? 0 : errno;
}

// ------------------------------------------------------------ in a child

// Where a probe in a child asks: the child always has a mount namespace of
// its own, nothing propagating out, and may be given an empty directory,
// on a tmpfs of its own or not.
enum class scratch { none, dir, tmpfs };

// Up to two answers of a child: the first, and the second when the first
// let it go on (the second stays unasked otherwise).
struct child_answers {
	int first = no_answer;
	int second = no_answer;
	bool asked_second = false;
};

using child_probe = void (*)(const char *dir, child_answers &a);

// Runs PROBE in a child, so that its namespaces and mounts end with it, and
// gives back its answers as a fact ("0", "EINVAL", "0,EPERM"). The child
// makes only system calls.
std::string in_child(scratch where, child_probe probe)
{
	int pipefd[2];
	if (pipe(pipefd))
		return answer(no_answer);
	char dir[] = "/tmp/guest-probe.XXXXXX";
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		child_answers a;
		bool made = false;
		if (unshare(CLONE_NEWNS) == 0 &&
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		    (where == scratch::none || (made = mkdtemp(dir) != nullptr)) &&
		    (where != scratch::tmpfs || mount("tmpfs", dir, "tmpfs", 0, "size=64k") == 0))
			probe(dir, a);
		if (where == scratch::tmpfs)
			umount2(dir, MNT_DETACH);
		if (made)
			rmdir(dir);
		_exit(write(pipefd[1], &a, sizeof(a)) == sizeof(a) ? 0 : 1);
	}
	close(pipefd[1]);
	child_answers a;
	if (pid < 0 || read(pipefd[0], &a, sizeof(a)) != sizeof(a))
		a = {};
	close(pipefd[0]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	return answer(a.first) + (a.asked_second ? "," + answer(a.second) : "");
}

void ask_procfs_pidns(const char *dir, child_answers &a)
{
	a.first = errno_of(mount("proc", dir, "proc", 0, "pidns=/proc/self/ns/pid"));
	if (a.first == 0)
		umount(dir);
}

int set_rw_hint(int fd)
{
	uint64_t hint = RWH_WRITE_LIFE_SHORT;
	return errno_of(fcntl(fd, F_SET_RW_HINT, &hint));
}

void ask_rw_hint_immutable(const char *dir, child_answers &a)
{
	char file[64];
	memcpy(file, dir, strlen(dir));
	memcpy(file + strlen(dir), "/f", 3);
	int fd = open(file, O_RDWR | O_CREAT, 0600);
	int flags = FS_IMMUTABLE_FL;
	if (fd < 0)
		return;
	if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
		a.first = set_rw_hint(fd);
	flags = 0;
	ioctl(fd, FS_IOC_SETFLAGS, &flags);
	close(fd);
}

// "/proc/PID/NAME" into BUF, by hand: the probes in a child make only
// system calls.
const char *proc_file(char (&buf)[64], pid_t pid, const char *name)
{
	char digits[16];
	int n = 0;
	do
		digits[n++] = char('0' + pid % 10);
	while ((pid /= 10) > 0);
	size_t at = 0;
	for (const char *c = "/proc/"; *c;)
		buf[at++] = *c++;
	while (n > 0)
		buf[at++] = digits[--n];
	buf[at++] = '/';
	for (const char *c = name; *c && at < sizeof(buf) - 1;)
		buf[at++] = *c++;
	buf[at] = 0;
	return buf;
}

// A user namespace for an idmapped mount, ids 10000 to 19999 in it being 0
// to 9999 outside: a process enters it and waits, its maps are written from
// here, and the namespace is kept by a descriptor once it is killed.
int idmap_userns_fd()
{
	constexpr std::string_view id_map = "10000 0 10000\n";
	pid_t holder = fork();
	if (holder == 0) {
		unshare(CLONE_NEWUSER);
		for (;;)
			pause();
	}
	if (holder < 0)
		return -1;
	char ns[64], file[64];
	struct stat mine, theirs;
	int fd = -1;
	if (stat("/proc/self/ns/user", &mine) == 0) {
		proc_file(ns, holder, "ns/user");
		// In its namespace once unshare has returned.
		for (int i = 0; i < poll_tries; i++) {
			if (stat(ns, &theirs) == 0 && theirs.st_ino != mine.st_ino)
				break;
			usleep(poll_us);
		}
		bool mapped = true;
		for (const char *kind : {"uid_map", "gid_map"}) {
			int map = open(proc_file(file, holder, kind), O_WRONLY | O_CLOEXEC);
			mapped &= map >= 0 && write(map, id_map.data(), id_map.size()) ==
						      ssize_t(id_map.size());
			if (map >= 0)
				close(map);
		}
		if (mapped)
			fd = open(ns, O_RDONLY | O_CLOEXEC);
	}
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	return fd;
}

void ask_tmpfs_idmap(const char *dir, child_answers &a)
{
	int tree = syscall(SYS_open_tree, AT_FDCWD, dir, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
	if (tree < 0) {
		a.first = errno;
		return;
	}
	int userns = idmap_userns_fd();
	if (userns < 0) {
		close(tree);
		return;
	}
	mount_attr attr = {};
	attr.attr_set = MOUNT_ATTR_IDMAP;
	attr.userns_fd = userns;
	a.first = errno_of(
		syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof(attr)));
	close(userns);
	close(tree);
}

void ask_empty_mntns(const char *, child_answers &a)
{
	a.first = errno_of(unshare(unshare_empty_mntns));
	if (a.first != 0)
		return;
	a.asked_second = true;
	int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	a.second = root < 0 ? no_answer : set_rw_hint(root);
}

// ------------------------------------------------------------ sockets

std::string probe_so_inq()
{
	int sk[2], one = 1;
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sk))
		return answer(errno);
	std::string fact = answer(
		errno_of(setsockopt(sk[1], SOL_SOCKET, SO_INQ, &one, sizeof(one))));
	close(sk[0]);
	close(sk[1]);
	return fact;
}

// The file descriptors a probe opened, closed whatever way it ends.
struct fds {
	int fd[6] = {-1, -1, -1, -1, -1, -1};
	~fds()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
};

// TEXT as a pipe buffer of its own, spliced onto the end of pipe OUT.
bool splice_fragment(int out, std::string_view text)
{
	int src[2];
	if (pipe2(src, O_CLOEXEC | O_NONBLOCK))
		return false;
	bool ok = write(src[1], text.data(), text.size()) == ssize_t(text.size()) &&
		  splice(src[0], nullptr, out, nullptr, text.size(), SPLICE_F_NONBLOCK) ==
			  ssize_t(text.size());
	close(src[0]);
	close(src[1]);
	return ok;
}

std::string probe_udp_splice_odd()
{
	constexpr std::string_view first = "abc", second = "DEFGH";
	constexpr size_t payload = first.size() + second.size();
	fds f;
	int &rx = f.fd[0], &tx = f.fd[1], &in = f.fd[2], &out = f.fd[3];
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	int p[2];
	if ((rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0 ||
	    bind(rx, (sockaddr *)&addr, sizeof(addr)) || getsockname(rx, (sockaddr *)&addr, &len) ||
	    (tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0 ||
	    pipe2(p, O_CLOEXEC | O_NONBLOCK))
		return answer(errno);
	in = p[0];
	out = p[1];
	errno = 0;
	if (!splice_fragment(out, first) || !splice_fragment(out, second))
		return answer(errno ? errno : no_answer);
	errno = 0;
	if (sendto(tx, "", 0, MSG_MORE, (sockaddr *)&addr, sizeof(addr)) != 0 ||
	    splice(in, nullptr, tx, nullptr, payload, SPLICE_F_MORE | SPLICE_F_NONBLOCK) !=
		    ssize_t(payload) ||
	    sendto(tx, "", 0, 0, (sockaddr *)&addr, sizeof(addr)) != 0)
		return answer(errno ? errno : no_answer);
	pollfd pfd = {rx, POLLIN, 0};
	if (poll(&pfd, 1, splice_wait_ms) != 1)
		return "dropped";
	char buf[64] = {};
	ssize_t n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	return n == ssize_t(payload) && memcmp(buf, "abcDEFGH", payload) == 0 ? "delivered"
									      : "mangled";
}

// The reader's system call as /proc/PID/syscall shows it: its number while
// it is blocked in one, -1 while it runs.
long blocked_in(const char *syscall_file)
{
	char buf[32] = {};
	int fd = open(syscall_file, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0 || buf[0] < '0' || buf[0] > '9')
		return -1;
	long nr = 0;
	for (const char *c = buf; *c >= '0' && *c <= '9'; c++)
		nr = nr * 10 + (*c - '0');
	return nr;
}

std::string probe_unix_peek_wait()
{
	fds f;
	int sk[2], off = 0;
	timeval wait = {peek_wait_s, 0};
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sk))
		return answer(errno);
	f.fd[0] = sk[0];
	f.fd[1] = sk[1];
	char buf[16] = {};
	errno = 0;
	if (setsockopt(sk[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)) ||
	    setsockopt(sk[1], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) ||
	    send(sk[0], "aaaa", 4, 0) != 4 || recv(sk[1], buf, 4, MSG_PEEK) != 4)
		return answer(errno ? errno : no_answer);
	// The sender sends only once the reader waits in its recvfrom.
	char syscall_file[64];
	proc_file(syscall_file, getpid(), "syscall");
	pid_t sender = fork();
	if (sender == 0) {
		for (int i = 0; i < poll_tries && blocked_in(syscall_file) != SYS_recvfrom; i++)
			usleep(poll_us);
		_exit(send(sk[0], "bbbb", 4, 0) == 4 ? 0 : 1);
	}
	if (sender < 0)
		return answer(errno);
	memset(buf, 0, sizeof(buf));
	ssize_t n = recv(sk[1], buf, sizeof(buf) - 1, MSG_PEEK);
	int err = errno;
	waitpid(sender, nullptr, 0);
	return n < 0 ? answer(err) : std::string(buf, n);
}

// ------------------------------------------------------------ VFIO

std::string link_base(const std::string &path)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
	if (n < 0)
		return "";
	buf[n] = 0;
	return basename(buf);
}

std::string probe_overflow(const char *bdf)
{
	std::string dev = std::string("/sys/bus/pci/devices/") + bdf;
	std::string group = "/dev/vfio/" + link_base(dev + "/iommu_group");
	fds f;
	int &container = f.fd[0], &group_fd = f.fd[1];
	container = open("/dev/vfio/vfio", O_RDWR);
	group_fd = open(group.c_str(), O_RDWR);
	if (container < 0 || group_fd < 0 ||
	    ioctl(group_fd, VFIO_GROUP_SET_CONTAINER, &container) ||
	    ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU))
		return strerrorname_np(errno);
	long page = sysconf(_SC_PAGESIZE);
	void *buf = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
			 0);
	vfio_iommu_type1_dma_map map = {};
	map.argsz = sizeof(map);
	map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
	map.vaddr = (unsigned long)buf;
	map.iova = 0 - (unsigned long)page;
	map.size = 2 * page;
	std::string fact = answer(errno_of(ioctl(container, VFIO_IOMMU_MAP_DMA, &map)));
	vfio_iommu_type1_dma_unmap unmap = {};
	unmap.argsz = sizeof(unmap);
	unmap.iova = map.iova;
	unmap.size = map.size;
	return fact + "," + answer(errno_of(ioctl(container, VFIO_IOMMU_UNMAP_DMA, &unmap)));
}

std::string probe_cdev(const char *bdf)
{
	std::string vfio_dev = std::string("/sys/bus/pci/devices/") + bdf + "/vfio-dev";
	std::string node;
	if (DIR *dir = opendir(vfio_dev.c_str())) {
		while (dirent *e = readdir(dir))
			if (strncmp(e->d_name, "vfio", 4) == 0)
				node = std::string("/dev/vfio/devices/") + e->d_name;
		closedir(dir);
	}
	return !node.empty() && access(node.c_str(), F_OK) == 0 ? "yes" : "no";
}

// ------------------------------------------------------------ the facts

std::string probe_release()
{
	utsname u;
	uname(&u);
	return u.release;
}

std::string yes_if_there(const char *path)
{
	return access(path, F_OK) == 0 ? "yes" : "no";
}

struct kernel_probe {
	const char *name;
	std::string (*ask)();
};

constexpr kernel_probe kernel_probes[] = {
	{"release", probe_release},
	{"so_inq", probe_so_inq},
	{"procfs_pidns", [] { return in_child(scratch::dir, ask_procfs_pidns); }},
	{"landlock_trace", [] { return yes_if_there("/sys/kernel/tracing/events/landlock"); }},
	{"rw_hint_immutable", [] { return in_child(scratch::tmpfs, ask_rw_hint_immutable); }},
	{"tmpfs_idmap", [] { return in_child(scratch::tmpfs, ask_tmpfs_idmap); }},
	{"empty_mntns", [] { return in_child(scratch::none, ask_empty_mntns); }},
	{"udp_splice_odd", probe_udp_splice_odd},
	{"unix_peek_wait", probe_unix_peek_wait},
};

struct device_probe {
	const char *name;
	std::string (*ask)(const char *bdf);
};

constexpr device_probe device_probes[] = {
	{"iommufd", [](const char *) { return yes_if_there("/dev/iommu"); }},
	{"cdev", probe_cdev},
	{"overflow", probe_overflow},
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: guest-probe BDF|-\n");
		return 2;
	}
	const char *bdf = argv[1];
	// Each fact is out before the next probe starts, so that a probe that
	// hangs leaves the ones before it.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	for (const auto &p : kernel_probes)
		printf("%s=%s\n", p.name, p.ask().c_str());
	if (strcmp(bdf, "-") == 0)
		return 0;
	for (const auto &p : device_probes)
		printf("%s=%s\n", p.name, p.ask(bdf).c_str());
	return 0;
}
