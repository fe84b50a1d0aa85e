// Choosing the IOMMU mode by name.
#include <errno.h>

#include <gtest/gtest.h>

#include "libvfio/libvfio.h"
#include "report.h"

namespace {

// The order matters, because the test below uses the same index for the name, the container path
// and the type.
const char *const modes[] = {"vfio_type1_iommu", "vfio_type1v2_iommu", "iommufd_compat_type1",
			     "iommufd_compat_type1v2", "iommufd"};

TEST(iommu_modes, table_in_order_with_container_types)
{
	for (int i = 0; i < 5; i++)
		EXPECT_STREQ(modes[i], iommu_modes[i].name);
	EXPECT_STREQ("/dev/vfio/vfio", iommu_modes[0].container_path);
	EXPECT_STREQ("/dev/vfio/vfio", iommu_modes[1].container_path);
	EXPECT_STREQ("/dev/iommu", iommu_modes[2].container_path);
	EXPECT_STREQ("/dev/iommu", iommu_modes[3].container_path);
	EXPECT_EQ(nullptr, iommu_modes[4].container_path);
	// The two plain type1 modes share one type and the two v2 modes another, whichever container
	// they open. The last mode has no container path and a type of 0.
	const uint64_t types[] = {1, 3, 1, 3, 0};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(types[i], iommu_modes[i].iommu_type);
	EXPECT_STREQ("iommufd", default_iommu_mode);
}

// named is the text the failure must quote, which is the default's name when given is null.
struct unknown_case {
	const char *given;
	const char *default_mode;
	const char *named;
};

const unknown_case unknown_cases[] = {
	{"IOMMUFD", "iommufd", "IOMMUFD"}, // letter case matters
	{"iommufd ", "iommufd", "iommufd "},
	{"", "iommufd", ""},
	{nullptr, "vfio_type2", "vfio_type2"}, // no name: the default's value counts
};

TEST(iommu_init, unknown_mode_fails_naming_it)
{
	int line = source_line("vfio/lib/iommu.cpp", "\"Unrecognized IOMMU mode: %s\\n\"");
	for (const auto &c : unknown_cases) {
		SCOPED_TRACE(c.named);
		// The default is changed inside the child process, so default_iommu_mode keeps its value
		// here for the other rows and tests.
		EXPECT_EXIT((default_iommu_mode = c.default_mode, iommu_init(c.given)),
			    ::testing::ExitedWithCode(1),
			    ::testing::Eq(fail_report("iommu.cpp", line,
						      std::string("Unrecognized IOMMU mode: ") +
							      c.named + "\n")));
	}
}

} // namespace
