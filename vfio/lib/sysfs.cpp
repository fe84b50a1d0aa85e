// The PCI sysfs attributes and links the library reads and writes.
#include "libvfio/libvfio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The integer in /sys/bus/pci/devices/<bdf>/<attr>, or -1 when the
// attribute cannot be opened (the device has no such feature).
int sysfs_val_get(const char *component, const char *bdf, const char *attr)
{
	char path[PATH_MAX];
	snprintf_checked(path, PATH_MAX, "/sys/bus/pci/%s/%s/%s", component, bdf, attr);

	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return fd;

	char buf[32] = {};
	// An empty attribute or a failed read stops here, since at least one byte has to arrive.
	VFIO_CHECK_GT(read(fd, buf, VFIO_ARRAY_SIZE(buf)), 0);
	VFIO_CHECK_EQ(close(fd), 0);

	// The attribute fills at most the whole buffer; give it an end.
	char text[sizeof(buf) + 1] = {};
	// A read that fills all 32 bytes leaves buf without a terminator, so strnlen bounds the copy
	// and the spare zero byte of text ends it.
	memcpy(text, buf, strnlen(buf, sizeof(buf)));

	// strtol reports overflow through errno and leaves it alone on success, so an old value would
	// look like a failure.
	errno = 0;
	// Base 0 lets the prefix decide: "8\n" gives 8 and "0x10" gives 16.
	long val = strtol(text, nullptr, 0);
	VFIO_CHECK_EQ(errno, 0, "sysfs path \"%s\" is not an integer: \"%s\"\n", path, text);
	return (int)val;
}

// Scans the last component of the link at path into out (one conversion).
void readlink_basename_scan(const char *path, const char *format, void *out)
{
	char buf[PATH_MAX];
	// readlink adds no terminator, so one byte is kept back for it.
	ssize_t ret = readlink(path, buf, PATH_MAX - 1);
	VFIO_CHECK_NE(ret, -1);
	buf[ret] = '\0';

	const char *slash = strrchr(buf, '/');
	const char *base = slash ? slash + 1 : buf;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	// The caller must match out to the conversion: an int for "%d", at least 16 bytes for "%15s".
	ret = sscanf(base, format, out);
#pragma GCC diagnostic pop
	VFIO_CHECK_EQ(ret, 1);
}

} // namespace

int sysfs_sriov_totalvfs_get(const char *bdf)
{
	return sysfs_val_get("devices", bdf, "sriov_totalvfs");
}

int sysfs_sriov_numvfs_get(const char *bdf)
{
	return sysfs_val_get("devices", bdf, "sriov_numvfs");
}

void sysfs_sriov_numvfs_set(const char *bdf, int numvfs)
{
	char val[32];
	char path[PATH_MAX];
	int fd;

	snprintf(val, sizeof(val), "%d", numvfs);
	snprintf_checked(path, PATH_MAX, "/sys/bus/pci/devices/%s/sriov_numvfs", bdf);

	VFIO_CHECK_GT(fd = open(path, O_WRONLY), 0);
	VFIO_CHECK_EQ(write(fd, val, strlen(val)), strlen(val));
	VFIO_CHECK_EQ(close(fd), 0);
}

// The virtfn link ends in the address of the virtual function. The caller frees the returned
// string.
char *sysfs_sriov_vf_bdf_get(const char *pf_bdf, int i)
{
	char path[PATH_MAX];
	snprintf_checked(path, PATH_MAX, "/sys/bus/pci/devices/%s/virtfn%d", pf_bdf, i);

	// "%15s" stores at most 15 characters and a terminator, which is exactly 16 bytes;
	// "0000:00:04.1" needs 13.
	char *out_vf_bdf = (char *)calloc_checked(16, 1);
	readlink_basename_scan(path, "%15s", out_vf_bdf);
	return out_vf_bdf;
}

int sysfs_iommu_group_get(const char *bdf)
{
	char path[PATH_MAX];
	int group;

	snprintf_checked(path, PATH_MAX, "/sys/bus/pci/devices/%s/iommu_group", bdf);
	readlink_basename_scan(path, "%d", &group);
	return group;
}

// A missing link is an ordinary answer here, unlike in readlink_basename_scan, which fails on it:
// nullptr means no driver link exists. Otherwise the caller owns the returned copy and frees it.
char *sysfs_driver_get(const char *bdf)
{
	char path[PATH_MAX];
	char link[PATH_MAX];

	snprintf_checked(path, PATH_MAX, "/sys/bus/pci/devices/%s/driver", bdf);
	ssize_t ret = readlink(path, link, PATH_MAX - 1);
	if (ret == -1) {
		if (errno == ENOENT)
			return nullptr;
		VFIO_FAIL("Failed to read %s\n", path);
	}
	link[ret] = '\0';

	const char *slash = strrchr(link, '/');
	char *out_driver = strdup(slash ? slash + 1 : link);
	VFIO_CHECK_NOT_NULL(out_driver);
	return out_driver;
}
