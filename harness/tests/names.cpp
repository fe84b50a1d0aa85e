// A test program keeps its own names: those of the harness's machinery
// (global, run_test, abort_test, ...) are not in its way, nor is a field
// of its fixture named like a type.
#include "harness.h"

static int global = 1;
static int run_test(int x)
{
	return x;
}
static int abort_test = 2;
static const char *list_tests = "mine";
static int fixture_list = 3, default_variant = 4, register_test = 5, test_selected = 6,
	   test_full_name = 7, report_test_result = 8, run_fixture_test = 9, harness_skip = 10;

// Named as libvfio names its types.
struct iommu {
	int iova;
};
struct vfio_pci_device {
	int fd;
};

FIXTURE(names)
{
	struct iommu *iommu;
	struct vfio_pci_device vfio_pci_device;
	int global;
};
FIXTURE_SETUP(names)
{
	static struct iommu one = {7};
	self->iommu = &one;
	self->vfio_pci_device.fd = 3;
	self->global = global + 1;
}
FIXTURE_TEARDOWN(names) {}

TEST_F(names, are_the_programs)
{
	EXPECT_EQ(7, self->iommu->iova);
	EXPECT_EQ(3, self->vfio_pci_device.fd);
	EXPECT_EQ(2, self->global);
	EXPECT_EQ(4, run_test(default_variant));
	EXPECT_EQ(42, fixture_list + default_variant + register_test + test_selected +
			      test_full_name + report_test_result + run_fixture_test);
	EXPECT_EQ(10, harness_skip);
}

TEST(plain_tests_too)
{
	ASSERT_EQ(2, abort_test);
	EXPECT_STREQ("mine", list_tests);
}

HARNESS_MAIN
