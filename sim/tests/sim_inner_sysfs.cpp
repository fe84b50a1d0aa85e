// Inside vfio-sim: the sysfs tree the simulated kernel shows.
#include <linux/capability.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <algorithm>

#include "sim_inner.h"

// Checks the simulated device's attributes, links and nodes through several file calls, then the
// errors for refused opens and that unrelated files still work. The expected group comes from
// SIM_GROUP, or "10" when unset, so the same tests serve differently configured runs.
TEST(Sysfs, DeviceAttributesAndLinks)
{
	EXPECT_EQ("0x1b36\n", read_text(sysfs + "/vendor"));
	EXPECT_EQ("0x0005\n", read_text(sysfs + "/device"));
	EXPECT_EQ("0x00ff00\n", read_text(sysfs + "/class"));
	EXPECT_EQ("vfio-pci", link_base(sysfs + "/driver"));
	EXPECT_EQ(env_or("SIM_GROUP", "10"), link_base(sysfs + "/iommu_group"));
	EXPECT_EQ("/dev/vfio/devices/vfio0", cdev_path(bdf));
	struct stat st;
	EXPECT_EQ(0, stat((sysfs + "/iommu_group/devices/" + bdf).c_str(), &st));
	EXPECT_EQ(0, access("/dev/iommu", F_OK));
	EXPECT_EQ(0, access(group_path.c_str(), F_OK));
	// Resolves every link on the way, where link_base shows only a last part. The result is
	// allocated by realpath and must be freed.
	char *real = realpath((sysfs + "/iommu_group").c_str(), nullptr);
	ASSERT_NE(nullptr, real);
	EXPECT_EQ("/sys/kernel/iommu_groups/" + env_or("SIM_GROUP", "10"), real);
	free(real);
	FILE *f = fopen((sysfs + "/vendor").c_str(), "r");
	ASSERT_NE(nullptr, f);
	char line[32] = "";
	EXPECT_NE(nullptr, fgets(line, sizeof(line), f));
	fclose(f);
	EXPECT_STREQ("0x1b36\n", line);
}

TEST(Sysfs, ReadOnlyAttributesRefuseWriters)
{
	// Cleared so that an old EACCES cannot satisfy the check.
	errno = 0;
	EXPECT_EQ(-1, open((sysfs + "/vendor").c_str(), O_WRONLY));
	EXPECT_EQ(EACCES, errno);
	EXPECT_EQ(-1, open((sysfs + "/sriov_numvfs").c_str(), O_RDONLY)); // no SR-IOV
	EXPECT_EQ(ENOENT, errno);
}

TEST(Sysfs, UnrelatedPathsPassThrough)
{
	char tmpl[] = "/tmp/sim-pass.XXXXXX";
	int fd = mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(5, write(fd, "hello", 5));
	int avail = -1;
	// An ioctl on an ordinary file has to reach the real kernel.
	EXPECT_EQ(0, ioctl(fd, FIONREAD, &avail));
	close(fd);
	EXPECT_EQ("hello", read_text(tmpl));
	unlink(tmpl);
	// A PCI address the platform does not simulate is the machine's own.
	struct stat st;
	bool ours = stat("/sys/bus/pci/devices/0000:ff:1f.7", &st) == 0;
	EXPECT_FALSE(ours);
	EXPECT_EQ(0, stat("/proc/self/status", &st));
}

namespace {

// What the kernel itself lists, past the platform (raw system calls).
std::vector<std::string> raw_listing(const char *dir)
{
	std::vector<std::string> names;
	int fd = syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return names;
	alignas(8) char buf[8192];
	long n;
	while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0)
		for (long at = 0; at < n;) {
			auto *e = (struct dirent64 *)(buf + at);
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
			at += e->d_reclen;
		}
	syscall(SYS_close, fd);
	std::sort(names.begin(), names.end());
	return names;
}

std::vector<std::string> listing(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return names;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < text.size();) {
		size_t nl = text.find('\n', at);
		out.push_back(text.substr(at, nl - at));
		at = nl == std::string::npos ? text.size() : nl + 1;
	}
	return out;
}

std::string read_all(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY);
	char buf[512];
	ssize_t n;
	while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, n);
	if (fd >= 0)
		close(fd);
	return text;
}

long write_text(const std::string &path, const char *text)
{
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	long rc = n < 0 ? -errno : n;
	close(fd);
	return rc;
}

} // namespace

TEST(Sysfs, BusListsTheMachinesDevicesAndOurs)
{
	std::vector<std::string> want = raw_listing("/sys/bus/pci/devices");
	if (!std::binary_search(want.begin(), want.end(), bdf)) {
		want.push_back(bdf); // a machine's device at our address is hidden
		std::sort(want.begin(), want.end());
	}
	EXPECT_EQ(want, listing("/sys/bus/pci/devices"));
	struct dirent **list = nullptr;
	int n = scandir("/sys/bus/pci/devices/", &list, nullptr, alphasort);
	EXPECT_EQ((int)want.size() + 2, n); // with . and ..
	for (int i = 0; i < n; i++)
		free(list[i]);
	free(list);

	std::vector<std::string> driver = listing("/sys/bus/pci/drivers/vfio-pci");
	EXPECT_TRUE(std::binary_search(driver.begin(), driver.end(), bdf));
	EXPECT_EQ("vfio_pci", link_base("/sys/bus/pci/drivers/vfio-pci/module"));
	std::vector<std::string> nodes = listing("/dev/vfio");
	EXPECT_TRUE(std::binary_search(nodes.begin(), nodes.end(), "vfio"));
	EXPECT_TRUE(std::binary_search(nodes.begin(), nodes.end(), env_or("SIM_GROUP", "10")));
	std::vector<std::string> members = listing("/sys/kernel/iommu_groups/" +
						   env_or("SIM_GROUP", "10") + "/devices");
	EXPECT_EQ(std::vector<std::string> {bdf}, members);
}

TEST(Sysfs, MachinesDevicesStayTheKernels)
{
	for (const std::string &host : raw_listing("/sys/bus/pci/devices")) {
		if (host == bdf)
			continue;
		std::string path = "/sys/bus/pci/devices/" + host;
		char raw[256];
		long n = syscall(SYS_readlinkat, AT_FDCWD, path.c_str(), raw, sizeof(raw) - 1);
		ASSERT_GT(n, 0) << path;
		raw[n] = 0;
		char seen[256];
		ssize_t m = readlink(path.c_str(), seen, sizeof(seen) - 1);
		ASSERT_GT(m, 0) << path;
		seen[m] = 0;
		EXPECT_STREQ(raw, seen) << path;
		char vendor[16] = "";
		int fd = syscall(SYS_openat, AT_FDCWD, (path + "/vendor").c_str(), O_RDONLY);
		ASSERT_GE(fd, 0);
		n = syscall(SYS_read, fd, vendor, sizeof(vendor) - 1);
		syscall(SYS_close, fd);
		EXPECT_EQ(std::string(vendor, n > 0 ? n : 0), read_text(path + "/vendor")) << path;
	}
}

TEST(Sysfs, ModulesShowTheirParameters)
{
	struct param {
		const char *path;
		const char *value;
	} params[] = {
		{"/sys/module/vfio/parameters/enable_unsafe_noiommu_mode", "N\n"},
		{"/sys/module/vfio_iommu_type1/parameters/allow_unsafe_interrupts", "N\n"},
		{"/sys/module/vfio_iommu_type1/parameters/dma_entry_limit", "65535\n"},
		{"/sys/module/vfio_pci/parameters/disable_idle_d3", "N\n"},
		{"/sys/module/vfio_pci/parameters/disable_denylist", "N\n"},
	};
	for (const param &p : params)
		EXPECT_EQ(p.value, read_text(p.path)) << p.path;
	for (const char *m : {"vfio", "vfio_pci", "vfio_iommu_type1"})
		EXPECT_EQ("live\n", read_text(std::string("/sys/module/") + m + "/initstate")) << m;
}

TEST(Sysfs, ParametersTakeWhatTheKernelTakes)
{
	const std::string limit = "/sys/module/vfio_iommu_type1/parameters/dma_entry_limit";
	const std::string noiommu = "/sys/module/vfio/parameters/enable_unsafe_noiommu_mode";
	struct write_case {
		const std::string &path;
		const char *text;
		long rc;          // what write gives
		const char *then; // what a read shows after it
	} cases[] = {
		{limit, "1234\n", 5, "1234\n"},     {limit, "0x10", 4, "16\n"},
		{limit, "many\n", -EINVAL, "16\n"}, {limit, "4294967296", -ERANGE, "16\n"},
		{limit, "65535", 5, "65535\n"},     {noiommu, "on\n", 3, "Y\n"},
		{noiommu, "x", -EINVAL, "Y\n"},     {noiommu, "0\n", 2, "N\n"},
	};
	for (const write_case &c : cases) {
		EXPECT_EQ(c.rc, write_text(c.path, c.text)) << c.path << " " << c.text;
		EXPECT_EQ(c.then, read_text(c.path)) << c.path << " after " << c.text;
	}
	// A parameter the kernel shows read-only cannot be opened for writing.
	EXPECT_EQ(-EACCES, write_text("/sys/module/vfio_pci/parameters/disable_vga", "Y"));
	EXPECT_EQ("N\n", read_text("/sys/module/vfio_pci/parameters/disable_vga"));
}

TEST(Sysfs, EveryReadOnlyAttributeRefusesWriters)
{
	for (const char *name : {"vendor", "device", "subsystem_vendor", "subsystem_device",
				 "class", "revision", "irq", "resource"}) {
		std::string path = sysfs + "/" + name;
		std::string before = read_text(path);
		for (int mode : {O_WRONLY, O_RDWR}) {
			errno = 0;
			EXPECT_EQ(-1, open(path.c_str(), mode)) << name;
			EXPECT_EQ(EACCES, errno) << name;
		}
		errno = 0;
		EXPECT_EQ(nullptr, fopen(path.c_str(), "w")) << name;
		EXPECT_EQ(EACCES, errno) << name;
		EXPECT_EQ(before, read_text(path)) << name;
		struct stat st;
		ASSERT_EQ(0, stat(path.c_str(), &st));
		EXPECT_EQ(0444u, st.st_mode & 0777) << name;
	}
}

struct SysfsDevice : device_fixture {};

TEST_F(SysfsDevice, ResourceShowsEachBarAsTheKernelDoes)
{
	std::string text = read_all(sysfs + "/resource");
	ASSERT_FALSE(text.empty());
	EXPECT_EQ('\n', text.back());
	std::vector<std::string> rows = lines(text);
	ASSERT_EQ(13u, rows.size()); // six BARs, the ROM, six VF BARs
	for (unsigned i = 0; i < 13; i++) {
		unsigned long long start, end, flags;
		char rest;
		ASSERT_EQ(3, sscanf(rows[i].c_str(), "0x%16llx 0x%16llx 0x%16llx%c", &start, &end,
				    &flags, &rest))
			<< rows[i];
		EXPECT_EQ(18u * 3 + 2, rows[i].size()) << rows[i];
		if (i >= 6) {
			EXPECT_EQ(0u, start | end | flags)
				<< "line " << i << ": no ROM, no VF BARs";
			continue;
		}
		vfio_region_info r = region(i);
		uint32_t low = config(0x10 + 4 * i, 4);
		bool upper_half = i > 0 && (config(0x10 + 4 * (i - 1), 4) & 0x7) == 0x4;
		if (!r.size || upper_half) {
			EXPECT_EQ(0u, start | end | flags) << "line " << i;
			continue;
		}
		EXPECT_EQ(r.size, end - start + 1) << "line " << i;
		EXPECT_EQ((uint64_t)(low & ~0xfu), start & 0xffffffffu) << "line " << i;
		// The BAR's own type bits, and memory (0x200) or I/O (0x100).
		EXPECT_EQ(low & 0xf, flags & 0xf) << "line " << i;
		EXPECT_EQ(low & 1 ? 0x100u : 0x200u, flags & 0x300) << "line " << i;
	}
}

TEST_F(SysfsDevice, ConfigReadsAndWritesTheDevice)
{
	const std::string path = sysfs + "/config";
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	uint8_t head[64], vfio_head[64];
	ASSERT_EQ(64, pread(fd, head, 64, 0));
	ASSERT_EQ(64, pread(s.dev, vfio_head, 64, 7ull << 40));
	EXPECT_EQ(0, memcmp(head, vfio_head, 2 * 4)) << "IDs, command, status, class";
	// The end of configuration space is the end of the file.
	uint8_t past;
	EXPECT_EQ(0, pread(fd, &past, 1, st.st_size));
	EXPECT_EQ(1, pread(fd, &past, 1, st.st_size - 1));

	// A write through sysfs is the device's: VFIO sees it.
	uint16_t cmd = config(4, 2) ^ 0x4;
	ASSERT_EQ(2, pwrite(fd, &cmd, 2, 4));
	EXPECT_EQ(cmd, config(4, 2));
	cmd ^= 0x4;
	config_write(4, 2, cmd);
	uint16_t back = 0;
	ASSERT_EQ(2, pread(fd, &back, 2, 4));
	EXPECT_EQ(cmd, back);

	// read follows lseek; a vectored read gives the same bytes.
	ASSERT_EQ(8, lseek(fd, 8, SEEK_SET));
	uint8_t rev[4];
	ASSERT_EQ(4, read(fd, rev, 4));
	EXPECT_EQ(0, memcmp(rev, head + 8, 4));
	EXPECT_EQ(12, lseek(fd, 0, SEEK_CUR));
	EXPECT_EQ(st.st_size, lseek(fd, 0, SEEK_END));
	uint8_t a[3], b[5];
	struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
	ASSERT_EQ(8, preadv(fd, iov, 2, 0));
	EXPECT_EQ(0, memcmp(a, head, 3));
	EXPECT_EQ(0, memcmp(b, head + 3, 5));
	close(fd);

	// A stream reads the device too.
	FILE *f = fopen(path.c_str(), "rb");
	ASSERT_NE(nullptr, f);
	ASSERT_EQ(0, fseek(f, 0x2c, SEEK_SET));
	uint8_t sub[4];
	ASSERT_EQ(1u, fread(sub, 4, 1, f));
	fclose(f);
	EXPECT_EQ(0, memcmp(sub, vfio_head + 0x2c, 4));
}

TEST_F(SysfsDevice, ResourceFileMapsTheBar)
{
	vfio_region_info r = region(0);
	int fd = open((sysfs + "/resource0").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	struct stat st;
	ASSERT_EQ(0, fstat(fd, &st));
	EXPECT_EQ((off_t)r.size, st.st_size);
	// A memory BAR is reached through a mapping only.
	uint32_t v;
	errno = 0;
	EXPECT_EQ(-1, pread(fd, &v, 4, 0));
	EXPECT_EQ(EIO, errno);
	EXPECT_EQ(MAP_FAILED, mmap(nullptr, 2 * r.size, PROT_READ, MAP_SHARED, fd, 0));
	EXPECT_EQ(EINVAL, errno);
	void *p = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ASSERT_NE(MAP_FAILED, p);
	uint32_t by_vfio = 0;
	ASSERT_EQ(4, pread(s.dev, &by_vfio, 4, r.offset));
	EXPECT_EQ(by_vfio, rd32(p));
	munmap(p, r.size);
	close(fd);
}

TEST_F(SysfsDevice, MsiIrqsListTheEnabledVectors)
{
	const std::string dir = sysfs + "/msi_irqs";
	struct stat st;
	EXPECT_EQ(-1, stat(dir.c_str(), &st)) << "no vectors enabled yet";
	std::vector<int32_t> fds;
	for (int i = 0; i < 3; i++)
		fds.push_back(eventfd(0, EFD_NONBLOCK));
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 0, fds));
	std::vector<std::string> irqs = listing(dir);
	EXPECT_EQ(3u, irqs.size());
	for (const std::string &irq : irqs)
		EXPECT_EQ("msix\n", read_text(dir + "/" + irq)) << irq;
	ASSERT_EQ(0, set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 0));
	EXPECT_EQ(-1, stat(dir.c_str(), &st)) << "disabled";
	ASSERT_EQ(0, set_irqs(0x24, VFIO_PCI_MSI_IRQ_INDEX, 0, {fds[0]}));
	irqs = listing(dir);
	ASSERT_EQ(1u, irqs.size());
	EXPECT_EQ("msi\n", read_text(dir + "/" + irqs[0]));
	ASSERT_EQ(0, set_irqs(0x21, VFIO_PCI_MSI_IRQ_INDEX, 0, {}, 0));
	for (int fd : fds)
		close(fd);
}

// vfio_iommu_type1 takes dma_entry_limit when a container gets its IOMMU.
TEST(Sysfs, DmaEntryLimitBoundsNewContainers)
{
	const std::string limit = "/sys/module/vfio_iommu_type1/parameters/dma_entry_limit";
	ASSERT_EQ(1, write_text(limit, "2"));
	{
		container_setup c;
		ASSERT_NO_FATAL_FAILURE(c.open_all(container_modes[1]));
		void *mem = anon(3 * pg);
		EXPECT_EQ(0, map_dma(c.container, (uint64_t)mem, 1 << 20, pg));
		EXPECT_EQ(0, map_dma(c.container, (uint64_t)mem + pg, 2 << 20, pg));
		EXPECT_EQ(-ENOSPC, map_dma(c.container, (uint64_t)mem + 2 * pg, 3 << 20, pg));
		munmap(mem, 3 * pg);
	}
	ASSERT_EQ(6, write_text(limit, "65535\n"));
}

// Copies that never pass a buffer of the program's (sendfile,
// copy_file_range) and cp's search for data read the device too.
TEST_F(SysfsDevice, ConfigCopiesAsItReads)
{
	int fd = open((sysfs + "/config").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	uint8_t head[16];
	ASSERT_EQ(16, pread(s.dev, head, 16, 7ull << 40));
	EXPECT_EQ(0, lseek(fd, 0, SEEK_DATA));
	off_t size = lseek(fd, 0, SEEK_END);
	EXPECT_EQ(size, lseek(fd, 0, SEEK_HOLE));
	char tmpl[] = "/tmp/sim-copy.XXXXXX";
	int out = mkstemp(tmpl);
	ASSERT_GE(out, 0);
	unlink(tmpl);
	off_t at = 0;
	EXPECT_EQ(8, sendfile(out, fd, &at, 8));
	EXPECT_EQ(8, at);
	off64_t in_at = 8, out_at = 8;
	EXPECT_EQ(8, copy_file_range(fd, &in_at, out, &out_at, 8, 0));
	uint8_t copied[16] = {};
	ASSERT_EQ(16, pread(out, copied, 16, 0));
	EXPECT_EQ(0, memcmp(head, copied, 16));
	close(out);
	close(fd);
}

// What a config read of LEN bytes at POS gives, by a process without
// CAP_SYS_ADMIN when UNPRIVILEGED (a child that drops it from its effective
// set); -errno when it fails.
static ssize_t config_read(const std::string &path, off_t pos, size_t len, bool unprivileged)
{
	int pipe_fds[2];
	if (pipe(pipe_fds))
		return -errno;
	pid_t pid = fork();
	if (pid == 0) {
		ssize_t n = -EPERM;
		__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
		__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
		constexpr int cap_sys_admin = 21;
		if (!syscall(SYS_capget, &header, data)) {
			if (unprivileged)
				data[cap_sys_admin / 32].effective &= ~(1u << (cap_sys_admin % 32));
			if (!syscall(SYS_capset, &header, data)) {
				char buf[4096];
				int fd = open(path.c_str(), O_RDONLY);
				n = fd < 0 ? -errno : pread(fd, buf, len, pos);
				if (n < 0)
					n = -errno;
			}
		}
		(void)!write(pipe_fds[1], &n, sizeof(n));
		_exit(0);
	}
	close(pipe_fds[1]);
	ssize_t n = -ECHILD;
	if (read(pipe_fds[0], &n, sizeof(n)) != sizeof(n))
		n = -ECHILD;
	close(pipe_fds[0]);
	waitpid(pid, nullptr, 0);
	return n;
}

// A reader without CAP_SYS_ADMIN gets the standard header of the
// configuration space alone, a read past it ending there; shown beside a
// device of the machine's own, which its kernel serves the same way.
TEST(Sysfs, ConfigGivesAReaderWithoutTheCapabilityTheHeaderAlone)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "the comparison needs CAP_SYS_ADMIN to begin with";
	std::vector<std::string> paths = {sysfs + "/config"};
	if (DIR *d = opendir("/sys/bus/pci/devices")) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.' && e->d_name != bdf && paths.size() == 1)
				paths.push_back(std::string("/sys/bus/pci/devices/") + e->d_name +
						"/config");
		closedir(d);
	}
	for (const auto &path : paths) {
		SCOPED_TRACE(path);
		EXPECT_EQ(256, config_read(path, 0, 256, false));
		EXPECT_EQ(64, config_read(path, 0, 256, true));
		EXPECT_EQ(4, config_read(path, 60, 16, true));
		EXPECT_EQ(0, config_read(path, 64, 16, true));
	}
}
