// What the guest's kernel offers, asked directly and without our library:
// the evidence the guest tests judge the programs' verdicts by.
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
// iommufd        yes when /dev/iommu exists
// cdev           yes when the device's vfio cdev node exists
// overflow       the error of a type1v2 map whose range wraps past 2^64
//                (iova 2^64 - one page, two pages), then of its unmap
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/vfio.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SO_INQ
#define SO_INQ 84
#endif

#include <string>

namespace {

const char *err_name(int ret)
{
	return ret == 0 ? "0" : strerrorname_np(errno);
}

std::string link_base(const std::string &path)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
	if (n < 0)
		return "";
	buf[n] = 0;
	return basename(buf);
}

void probe_overflow(const char *bdf)
{
	std::string dev = std::string("/sys/bus/pci/devices/") + bdf;
	std::string group = "/dev/vfio/" + link_base(dev + "/iommu_group");
	int container = open("/dev/vfio/vfio", O_RDWR);
	int group_fd = open(group.c_str(), O_RDWR);
	if (container < 0 || group_fd < 0 ||
	    ioctl(group_fd, VFIO_GROUP_SET_CONTAINER, &container) ||
	    ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU)) {
		printf("overflow=%s\n", strerrorname_np(errno));
		return;
	}
	long page = sysconf(_SC_PAGESIZE);
	void *buf = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
			 0);
	vfio_iommu_type1_dma_map map = {};
	map.argsz = sizeof(map);
	map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
	map.vaddr = (unsigned long)buf;
	map.iova = 0 - (unsigned long)page;
	map.size = 2 * page;
	const char *map_err = err_name(ioctl(container, VFIO_IOMMU_MAP_DMA, &map));
	vfio_iommu_type1_dma_unmap unmap = {};
	unmap.argsz = sizeof(unmap);
	unmap.iova = map.iova;
	unmap.size = map.size;
	const char *unmap_err = err_name(ioctl(container, VFIO_IOMMU_UNMAP_DMA, &unmap));
	printf("overflow=%s,%s\n", map_err, unmap_err);
	close(group_fd);
	close(container);
}

void probe_so_inq()
{
	int sk[2], one = 1;
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sk)) {
		printf("so_inq=%s\n", strerrorname_np(errno));
		return;
	}
	printf("so_inq=%s\n", err_name(setsockopt(sk[1], SOL_SOCKET, SO_INQ, &one, sizeof(one))));
	close(sk[0]);
	close(sk[1]);
}

// In a child with a mount namespace of its own, nothing propagating out.
void probe_procfs_pidns()
{
	int pipefd[2];
	if (pipe(pipefd))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		int err = 0;
		char dir[] = "/tmp/guest-probe.XXXXXX";
		if (unshare(CLONE_NEWNS) ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) || !mkdtemp(dir))
			err = errno;
		else if (mount("proc", dir, "proc", 0, "pidns=/proc/self/ns/pid"))
			err = errno;
		else
			umount(dir);
		rmdir(dir);
		if (write(pipefd[1], &err, sizeof(err)) != sizeof(err))
			_exit(1);
		_exit(0);
	}
	close(pipefd[1]);
	int err = -1;
	if (pid < 0 || read(pipefd[0], &err, sizeof(err)) != sizeof(err))
		err = -1;
	close(pipefd[0]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	printf("procfs_pidns=%s\n", err == 0 ? "0" : err < 0 ? "?" : strerrorname_np(err));
}

// In a child with a mount namespace and a tmpfs of its own.
void probe_rw_hint_immutable()
{
	int pipefd[2];
	if (pipe(pipefd))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		int err = 0;
		char dir[] = "/tmp/guest-probe.XXXXXX";
		std::string file;
		if (unshare(CLONE_NEWNS) ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) || !mkdtemp(dir) ||
		    mount("tmpfs", dir, "tmpfs", 0, "size=64k")) {
			err = -1;
		} else {
			file = std::string(dir) + "/f";
			int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
			int flags = FS_IMMUTABLE_FL;
			uint64_t hint = RWH_WRITE_LIFE_SHORT;
			if (fd < 0 || ioctl(fd, FS_IOC_SETFLAGS, &flags))
				err = -1;
			else if (fcntl(fd, F_SET_RW_HINT, &hint))
				err = errno;
			flags = 0;
			if (fd >= 0) {
				ioctl(fd, FS_IOC_SETFLAGS, &flags);
				close(fd);
			}
			umount2(dir, MNT_DETACH);
		}
		rmdir(dir);
		if (write(pipefd[1], &err, sizeof(err)) != sizeof(err))
			_exit(1);
		_exit(0);
	}
	close(pipefd[1]);
	int err = -1;
	if (pid < 0 || read(pipefd[0], &err, sizeof(err)) != sizeof(err))
		err = -1;
	close(pipefd[0]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	printf("rw_hint_immutable=%s\n", err == 0 ? "0" : err < 0 ? "?" : strerrorname_np(err));
}

void probe_kernel()
{
	utsname u;
	uname(&u);
	printf("release=%s\n", u.release);
	probe_so_inq();
	probe_procfs_pidns();
	struct stat st;
	printf("landlock_trace=%s\n",
	       stat("/sys/kernel/tracing/events/landlock", &st) == 0 ? "yes" : "no");
	probe_rw_hint_immutable();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: guest-probe BDF|-\n");
		return 2;
	}
	const char *bdf = argv[1];
	probe_kernel();
	if (strcmp(bdf, "-") == 0)
		return 0;
	printf("iommufd=%s\n", access("/dev/iommu", F_OK) == 0 ? "yes" : "no");
	std::string vfio_dev = std::string("/sys/bus/pci/devices/") + bdf + "/vfio-dev";
	std::string node;
	if (DIR *dir = opendir(vfio_dev.c_str())) {
		while (dirent *e = readdir(dir))
			if (strncmp(e->d_name, "vfio", 4) == 0)
				node = std::string("/dev/vfio/devices/") + e->d_name;
		closedir(dir);
	}
	printf("cdev=%s\n", !node.empty() && access(node.c_str(), F_OK) == 0 ? "yes" : "no");
	probe_overflow(bdf);
	return 0;
}
