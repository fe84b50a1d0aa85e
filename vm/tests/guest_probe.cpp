// What the guest's kernel offers, asked directly and without our library:
// the evidence the guest tests judge the programs' verdicts by.
//
//   guest-probe BDF    prints one "name=value" line per fact
//
// iommufd     yes when /dev/iommu exists
// cdev        yes when the device's vfio cdev node exists
// overflow    the error of a type1v2 map whose range wraps past 2^64
//             (iova 2^64 - one page, two pages), then of its unmap
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/vfio.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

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
	void *buf = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: guest-probe BDF\n");
		return 2;
	}
	const char *bdf = argv[1];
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
