// Inside vfio-sim: SR-IOV and VF tokens.
#include "sim_inner.h"

// ---- SR-IOV and VF tokens (PF SIM_BDF with totalvfs=1, SIM_OTHER without SR-IOV) ----

namespace {

// Drives SR-IOV and VF tokens from sysfs down to the vfio ioctls. The suite creates one VF before
// its first test and writes 0 to sriov_numvfs after the last, and SetUp reads the VF's address
// afresh for each test. The token tests open the PF with a token, then try the VF without one,
// with the wrong one and with the right one, through the group name, the device feature and the
// iommufd bind. All tests share the one VF, so the test that removes it must create it again
// before it ends.
const char *tok1 = "3f6d2e18-7c41-4b95-a0e2-5d8c19f47b36";
const char *tok2 = "c1a9074e-62bd-4f3a-8e57-b20d6f913ac4";

// Reads hex pairs in text order and skips dashes, so "3f6d2e18-7c41" starts 0x3f, 0x6d, 0x2e,
// 0x18, 0x7c. Digits must stand in pairs, as each byte moves on two characters. Fails on a non-hex
// character or on fewer than 16 bytes.
bool uuid_bytes(const char *s, uint8_t out[16])
{
	int o = 0;
	for (const char *p = s; *p && o < 16;) {
		if (*p == '-') {
			p++;
			continue;
		}
		unsigned v;
		if (sscanf(p, "%2x", &v) != 1)
			return false;
		out[o++] = v;
		p += 2;
	}
	return o == 16;
}

// Returns the bytes written or a negative errno, so success is the text's length: 2 for "1\n", 1
// for "1".
long write_attr(const std::string &path, const char *text)
{
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	// Taken before close, which may overwrite errno.
	long rc = n < 0 ? -errno : n;
	close(fd);
	return rc;
}

struct sriov : testing::Test {
	std::string vf;
	static void SetUpTestSuite() { ASSERT_EQ(2, write_attr(sysfs + "/sriov_numvfs", "1\n")); }
	static void TearDownTestSuite() { write_attr(sysfs + "/sriov_numvfs", "0"); }
	void SetUp() override { vf = link_base(sysfs + "/virtfn0"); }
	// The iommu_group link ends in the group's number, which is also the node's name under
	// /dev/vfio.
	std::string group_of(const std::string &dev)
	{
		return "/dev/vfio/" + link_base("/sys/bus/pci/devices/" + dev + "/iommu_group");
	}
};

} // namespace

using Sriov = sriov;

TEST_F(Sriov, NumvfsCreatesVfsBoundToVfioPci)
{
	EXPECT_EQ("1\n", read_text(sysfs + "/sriov_totalvfs"));
	EXPECT_EQ("1\n", read_text(sysfs + "/sriov_numvfs"));
	// Fatal, because the paths that follow are built from this address.
	ASSERT_EQ("0000:00:14.0", vf);
	const std::string vsys = "/sys/bus/pci/devices/" + vf;
	EXPECT_EQ("vfio-pci", link_base(vsys + "/driver"));
	EXPECT_EQ(bdf, link_base(vsys + "/physfn"));
	EXPECT_EQ("0x0006\n", read_text(vsys + "/device"));
	EXPECT_NE("", cdev_path(vf));
	// With a group of its own, the VF can be opened apart from the PF, which the token tests rely
	// on.
	EXPECT_NE(link_base(sysfs + "/iommu_group"), link_base(vsys + "/iommu_group"));
	// Already enabled: the same count is a no-op, another one is refused.
	EXPECT_EQ(1, write_attr(sysfs + "/sriov_numvfs", "1"));
	// 2 is above sriov_totalvfs, which is 1.
	EXPECT_EQ(-ERANGE, write_attr(sysfs + "/sriov_numvfs", "2"));
	EXPECT_EQ(-EINVAL, write_attr(sysfs + "/sriov_numvfs", "one"));
	// stdio holds the text back until fclose, so a refused write would show only in fclose's
	// result.
	FILE *f = fopen((sysfs + "/sriov_numvfs").c_str(), "w");
	ASSERT_NE(nullptr, f);
	fprintf(f, "1\n");
	EXPECT_EQ(0, fclose(f));
}

TEST_F(Sriov, TokensThroughTheGroupName)
{
	container_setup pf;
	// A fatal assertion inside open_all only leaves open_all; the macro makes it end this test
	// too. Opening the PF with tok1 while no VF is in use sets the token.
	ASSERT_NO_FATAL_FAILURE(pf.open_all(container_modes[1], bdf + " vf_token=" + tok1));
	int vg = open(group_of(vf).c_str(), O_RDWR);
	ASSERT_GE(vg, 0);
	ASSERT_EQ(0, io(vg, VFIO_GROUP_SET_CONTAINER, &pf.container));
	// The VF's group joins the container as the PF left it; choosing an IOMMU type again is
	// refused.
	EXPECT_EQ(-EINVAL, io_val(pf.container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU));
	// A missing and a wrong token both give -EACCES, while text that is no UUID gives -EINVAL.
	EXPECT_EQ(-EACCES, io(vg, VFIO_GROUP_GET_DEVICE_FD, vf.c_str()));
	EXPECT_EQ(-EACCES, io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok2).c_str()));
	EXPECT_EQ(-EINVAL, io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=123").c_str()));
	// Stays open over the PF checks below, which depend on a VF being in use.
	int vd = io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok1).c_str());
	EXPECT_GE(vd, 0);
	// With a VF in use, the PF needs the current token too.
	EXPECT_EQ(-EACCES, io(pf.group, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str()));
	EXPECT_EQ(-EACCES,
		  io(pf.group, VFIO_GROUP_GET_DEVICE_FD, (bdf + " vf_token=" + tok2).c_str()));
	int again = io(pf.group, VFIO_GROUP_GET_DEVICE_FD, (bdf + " vf_token=" + tok1).c_str());
	EXPECT_GE(again, 0);
	close(again);
	close(vd);
	// The token outlives the PF's descriptors.
	close(pf.device);
	// The next open may reuse the number, so pf must not keep it.
	pf.device = -1;
	vd = io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok1).c_str());
	EXPECT_GE(vd, 0);
	close(vd);
	close(vg);
}

TEST_F(Sriov, TokenFeatureOverridesTheToken)
{
	container_setup pf;
	ASSERT_NO_FATAL_FAILURE(pf.open_all(container_modes[3], bdf + " vf_token=" + tok1));
	// The feature header is followed by the 16 raw bytes of the UUID, and argsz has to cover both.
	std::vector<uint8_t> buf(sizeof(vfio_device_feature) + 16);
	auto *feat = (vfio_device_feature *)buf.data();
	feat->argsz = buf.size();
	feat->flags = VFIO_DEVICE_FEATURE_SET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	ASSERT_TRUE(uuid_bytes(tok2, feat->data));
	EXPECT_EQ(0, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	feat->flags = VFIO_DEVICE_FEATURE_GET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	// The token can be set but not read back.
	EXPECT_EQ(-EINVAL, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	feat->flags = VFIO_DEVICE_FEATURE_PROBE | VFIO_DEVICE_FEATURE_SET |
		      VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	// PROBE together with SET only asks whether setting is supported.
	EXPECT_EQ(0, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	feat->flags = VFIO_DEVICE_FEATURE_SET | 1;
	// A feature the device lacks gives -ENOTTY, unlike the -EINVAL for a known feature with an
	// unsupported operation.
	EXPECT_EQ(-ENOTTY, io(pf.device, VFIO_DEVICE_FEATURE, feat));
	int vg = open(group_of(vf).c_str(), O_RDWR);
	ASSERT_GE(vg, 0);
	ASSERT_EQ(0, io(vg, VFIO_GROUP_SET_CONTAINER, &pf.container));
	// The SET replaced the token given at open, although the PF has stayed open throughout.
	EXPECT_EQ(-EACCES, io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok1).c_str()));
	int vd = io(vg, VFIO_GROUP_GET_DEVICE_FD, (vf + " vf_token=" + tok2).c_str());
	ASSERT_GE(vd, 0);
	// A VF has no token of its own to set.
	feat->flags = VFIO_DEVICE_FEATURE_SET | VFIO_DEVICE_FEATURE_PCI_VF_TOKEN;
	EXPECT_EQ(-ENOTTY, io(vd, VFIO_DEVICE_FEATURE, feat));
	close(vd);
	close(vg);
}

TEST_F(Sriov, TokensThroughBind)
{
	uint8_t t1[16], t2[16];
	ASSERT_TRUE(uuid_bytes(tok1, t1));
	ASSERT_TRUE(uuid_bytes(tok2, t2));
	int iommufd = open("/dev/iommu", O_RDWR);
	int pf = open(cdev_path(bdf).c_str(), O_RDWR);
	ASSERT_GE(pf, 0);
	// The token travels as a pointer to its 16 bytes, so t1 must outlive the ioctl. The fourth
	// field is the device ID the kernel fills in.
	vfio_device_bind_iommufd bind = {sizeof(bind), VFIO_DEVICE_BIND_FLAG_TOKEN, iommufd, 0,
					 (uint64_t)t1};
	ASSERT_EQ(0, io(pf, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	struct row {
		bool token;
		const uint8_t *uuid;
		long expect;
	} rows[] = {{false, nullptr, -EACCES}, {true, t2, -EACCES}, {true, t1, 0}};
	for (const row &r : rows) {
		// A new descriptor for each row keeps one attempt from leaving state for the next.
		int vfd = open(cdev_path(vf).c_str(), O_RDWR);
		ASSERT_GE(vfd, 0);
		vfio_device_bind_iommufd b = {sizeof(b), r.token ? VFIO_DEVICE_BIND_FLAG_TOKEN : 0u,
					      iommufd, 0, (uint64_t)r.uuid};
		EXPECT_EQ(r.expect, io(vfd, VFIO_DEVICE_BIND_IOMMUFD, &b)) << r.token;
		close(vfd);
	}
	close(pf);
	// A device that is neither PF nor VF takes no token.
	std::string other = env_or("SIM_OTHER", "0000:00:05.0");
	int od = open(cdev_path(other).c_str(), O_RDWR);
	ASSERT_GE(od, 0);
	EXPECT_EQ(-EINVAL, io(od, VFIO_DEVICE_BIND_IOMMUFD, &bind));
	close(od);
	close(iommufd);
}

TEST_F(Sriov, ZeroRemovesTheVfs)
{
	// The 1 is the length of "0", not a number of VFs.
	ASSERT_EQ(1, write_attr(sysfs + "/sriov_numvfs", "0"));
	EXPECT_EQ("0\n", read_text(sysfs + "/sriov_numvfs"));
	struct stat st;
	// lstat looks at the link itself; stat would also fail on a link left dangling.
	EXPECT_NE(0, lstat((sysfs + "/virtfn0").c_str(), &st));
	EXPECT_NE(0, stat(("/sys/bus/pci/devices/" + vf).c_str(), &st));
	// Puts back the VF that the other tests of the suite expect, whatever order they run in.
	ASSERT_EQ(2, write_attr(sysfs + "/sriov_numvfs", "1\n"));
}
