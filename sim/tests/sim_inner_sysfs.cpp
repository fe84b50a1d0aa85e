// Inside vfio-sim: the sysfs tree the simulated kernel shows.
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
