// The PCI sysfs attributes and links libvfio reads: integers
// (sriov_totalvfs, sriov_numvfs) and the last component of links
// (virtfnN, iommu_group, driver). The library reads fixed paths, so the
// target runs in a mount namespace of its own with a tmpfs over
// /sys/bus/pci/devices, and each input becomes the content of one
// attribute or the target of one link there. The first byte says which.
// The device directory is made afresh for every input, so nothing one
// input leaves there can trip the next.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "exit_guard.h"
#include "libvfio/libvfio.h"

namespace {

constexpr const char *devices = "/sys/bus/pci/devices";
constexpr const char *bdf = "0000:00:00.0";
std::string dev_dir;

bool write_text(const std::string &path, const char *text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok;
}

// Root in the namespace it is given: a private mount namespace, or a user
// namespace of its own when not root.
bool enter_namespace()
{
	if (unshare(CLONE_NEWNS) != 0) {
		uid_t uid = getuid();
		gid_t gid = getgid();
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
			return false;
		char map[64];
		write_text("/proc/self/setgroups", "deny");
		snprintf(map, sizeof(map), "0 %u 1", uid);
		if (!write_text("/proc/self/uid_map", map))
			return false;
		snprintf(map, sizeof(map), "0 %u 1", gid);
		if (!write_text("/proc/self/gid_map", map))
			return false;
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return false;
	return mount("fuzz-sysfs", devices, "tmpfs", 0, "size=1m") == 0;
}

// A failure of our own making, not of the code under test.
[[noreturn]] void scaffolding_failed(const char *what, const std::string &path)
{
	fprintf(stderr, "sysfs fuzz: scaffolding: %s %s: %s\n", what, path.c_str(),
		strerror(errno));
	abort();
}

// Removes everything below dir (not dir itself).
void empty_dir(int dir)
{
	DIR *d = fdopendir(dup(dir));
	if (!d)
		scaffolding_failed("fdopendir", dev_dir);
	while (dirent *e = readdir(d)) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		if (unlinkat(dir, e->d_name, 0) == 0)
			continue;
		int sub = openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (sub < 0)
			scaffolding_failed("open", dev_dir + "/" + e->d_name);
		empty_dir(sub);
		close(sub);
		if (unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0)
			scaffolding_failed("rmdir", dev_dir + "/" + e->d_name);
	}
	closedir(d);
}

void fresh_device_dir()
{
	int dir = open(dev_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		scaffolding_failed("open", dev_dir);
	empty_dir(dir);
	close(dir);
}

// A sysfs attribute shows at most a page.
constexpr size_t attribute_max = 4096;

void put_file(const char *name, const uint8_t *data, size_t size)
{
	std::string path = dev_dir + "/" + name;
	size = std::min(size, attribute_max);
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		scaffolding_failed("open", path);
	if (write(fd, data, size) != (ssize_t)size)
		scaffolding_failed("write", path);
	close(fd);
}

void put_link(const char *name, const uint8_t *data, size_t size)
{
	std::string path = dev_dir + "/" + name;
	// A link target is a C string of at most PATH_MAX - 1 bytes.
	std::string target((const char *)data, strnlen((const char *)data, size));
	if (target.size() > PATH_MAX - 1)
		target.resize(PATH_MAX - 1);
	if (!target.empty() && symlink(target.c_str(), path.c_str()) != 0)
		scaffolding_failed("symlink", path);
}

} // namespace

// The address buffer is allocated before the link is read; when the link
// is rejected the real program ends there, and only the fuzzer lives on
// to see the buffer unfreed.
extern "C" const char *__lsan_default_suppressions()
{
	return "leak:sysfs_sriov_vf_bdf_get\n";
}

extern "C" const char *__lsan_default_options()
{
	return "print_suppressions=0";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (!enter_namespace()) {
		fprintf(stderr, "sysfs fuzz: no mount namespace with a tmpfs over %s: %s\n",
			devices, strerror(errno));
		exit(4);
	}
	dev_dir = std::string(devices) + "/" + bdf;
	if (mkdir(dev_dir.c_str(), 0755) != 0)
		scaffolding_failed("mkdir", dev_dir);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t which = data[0] % 5;
	data++, size--;
	fresh_device_dir();
	switch (which) {
	case 0:
		put_file("sriov_totalvfs", data, size);
		fuzz_guarded([] { sysfs_sriov_totalvfs_get(bdf); });
		break;
	case 1:
		put_file("sriov_numvfs", data, size);
		fuzz_guarded([] { sysfs_sriov_numvfs_get(bdf); });
		break;
	case 2: {
		put_link("virtfn0", data, size);
		char *vf = nullptr;
		if (fuzz_guarded([&] { vf = sysfs_sriov_vf_bdf_get(bdf, 0); }) == -1) {
			if (strnlen(vf, 16) > 15)
				abort();
			free(vf);
		}
		break;
	}
	case 3:
		put_link("iommu_group", data, size);
		fuzz_guarded([] { sysfs_iommu_group_get(bdf); });
		break;
	case 4: {
		put_link("driver", data, size);
		char *driver = nullptr;
		if (fuzz_guarded([&] { driver = sysfs_driver_get(bdf); }) == -1)
			free(driver);
		break;
	}
	}
	return 0;
}
