/*
 * A client built as Debian builds a package (dpkg-buildflags: -O2,
 * -D_FORTIFY_SOURCE=2), so that its reads go through libc's fortified
 * entry points (__read_chk, __pread_chk or __pread64_chk, __open_2,
 * __readlink_chk, __realpath_chk). It reads a device's sysfs, its
 * configuration space and a BAR register by each way a program has, and
 * prints what it found; every reading must agree with the others.
 *
 *	client BDF
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/vfio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

/* Sizes and flags the compiler cannot see through: the fortified forms
 * are called only for what it cannot check at build time. */
static volatile size_t chunk = 64;
static volatile int read_only = O_RDONLY;

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("FAIL %s (%s)\n", what, strerror(errno));
		failures++;
	}
}

/* dir is a device's directory (shorter than 128). */
static unsigned long sysfs_number(const char *dir, const char *name)
{
	char path[256], buf[64] = "";
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	int fd = open(path, read_only);
	check(fd >= 0, path);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, chunk - 1);
	close(fd);
	check(n > 0, path);
	return strtoul(buf, NULL, 0);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: client BDF\n");
		return 2;
	}
	const char *bdf = argv[1];
	char dev[128], buf[PATH_MAX];
	snprintf(dev, sizeof(dev), "/sys/bus/pci/devices/%s", bdf);

	/* The bus lists the device. */
	int listed = 0;
	DIR *d = opendir("/sys/bus/pci/devices");
	check(d != NULL, "opendir");
	while (d) {
		struct dirent *e = readdir(d);
		if (!e)
			break;
		listed += strcmp(e->d_name, bdf) == 0;
	}
	if (d)
		closedir(d);
	printf("listed %d\n", listed);

	/* Links: the device's own directory, its driver and group. */
	check(realpath(dev, buf) != NULL, "realpath");
	printf("realpath %s\n", buf);
	char link[PATH_MAX];
	snprintf(link, sizeof(link), "%s/driver", dev);
	ssize_t n = readlink(link, buf, chunk);
	check(n > 0, "readlink driver");
	buf[n > 0 ? n : 0] = 0;
	printf("driver %s\n", strrchr(buf, '/') ? strrchr(buf, '/') + 1 : buf);
	snprintf(link, sizeof(link), "%s/iommu_group", dev);
	n = readlink(link, buf, chunk);
	check(n > 0, "readlink iommu_group");
	buf[n > 0 ? n : 0] = 0;
	const char *group = strrchr(buf, '/') ? strrchr(buf, '/') + 1 : buf;
	char group_path[PATH_MAX + 16];
	snprintf(group_path, sizeof(group_path), "/dev/vfio/%s", group);

	unsigned long vendor = sysfs_number(dev, "vendor");
	unsigned long device = sysfs_number(dev, "device");
	printf("sysfs ids %04lx:%04lx\n", vendor, device);

	/* resource: BAR 0's first line. */
	char res[4096] = "";
	snprintf(link, sizeof(link), "%s/resource", dev);
	int fd = open(link, read_only);
	check(fd >= 0, "open resource");
	n = fd >= 0 ? read(fd, res, chunk * 16) : -1;
	check(n > 0, "read resource");
	if (fd >= 0)
		close(fd);
	unsigned long long start = 0, end = 0, flags = 0;
	check(sscanf(res, "%llx %llx %llx", &start, &end, &flags) == 3, "resource line");
	printf("resource0 size 0x%llx flags 0x%llx\n", end - start + 1, flags);

	/* config through sysfs. */
	uint8_t cfg[64] = {0};
	snprintf(link, sizeof(link), "%s/config", dev);
	fd = open(link, read_only);
	check(fd >= 0, "open config");
	n = fd >= 0 ? pread(fd, cfg, chunk, 0) : -1;
	check(n == 64, "pread config");
	if (fd >= 0)
		close(fd);
	uint32_t bar0;
	memcpy(&bar0, cfg + 0x10, 4);
	printf("sysfs config ids %02x%02x:%02x%02x bar0 %s\n", cfg[1], cfg[0], cfg[3], cfg[2],
	       (bar0 & ~0xfu) == (uint32_t)start ? "at resource0" : "elsewhere");

	/* config and BAR 0 through VFIO. */
	int container = open("/dev/vfio/vfio", O_RDWR);
	int grp = open(group_path, O_RDWR);
	check(container >= 0 && grp >= 0, "open vfio");
	check(ioctl(grp, VFIO_GROUP_SET_CONTAINER, &container) == 0, "SET_CONTAINER");
	check(ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU) == 0, "SET_IOMMU");
	int devfd = ioctl(grp, VFIO_GROUP_GET_DEVICE_FD, bdf);
	check(devfd >= 0, "GET_DEVICE_FD");
	struct vfio_region_info config = {.argsz = sizeof(config),
					  .index = VFIO_PCI_CONFIG_REGION_INDEX};
	struct vfio_region_info bar = {.argsz = sizeof(bar), .index = VFIO_PCI_BAR0_REGION_INDEX};
	check(ioctl(devfd, VFIO_DEVICE_GET_REGION_INFO, &config) == 0, "config region");
	check(ioctl(devfd, VFIO_DEVICE_GET_REGION_INFO, &bar) == 0, "BAR 0 region");
	uint8_t vcfg[64] = {0};
	n = pread(devfd, vcfg, chunk, config.offset);
	check(n == 64, "pread VFIO config");
	printf("vfio config ids %02x%02x:%02x%02x\n", vcfg[1], vcfg[0], vcfg[3], vcfg[2]);

	/* Read-only registers (I/OAT's channel count and transfer
	 * capacity), a byte at a time by pread and through a mapping. */
	uint8_t regs[2] = {0};
	for (unsigned i = 0; i < 2; i++)
		check(pread(devfd, regs + i, chunk / 64, bar.offset + i) == 1, "pread BAR 0");
	volatile uint8_t *map = mmap(NULL, bar.size, PROT_READ, MAP_SHARED, devfd, bar.offset);
	check(map != MAP_FAILED, "mmap BAR 0");
	if (map != MAP_FAILED) {
		int same = map[0] == regs[0] && map[1] == regs[1];
		printf("bar0 channel count %u, by pread %s the mapping\n", regs[0],
		       same ? "as through" : "not as through");
		munmap((void *)map, bar.size);
	}
	printf("failures %d\n", failures);
	return failures ? 1 : 0;
}
