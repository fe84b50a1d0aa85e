// The I/OAT engine's channel errors show in configuration space as well
// (CHANERR_INT), where the driver's error dump reads them, and writing
// them back clears them there: each failed copy shows only its own error.
#include <gtest/gtest.h>

#include <string>

#include "sim.h"

namespace {

const std::string bdf = "0000:00:04.0";

TEST(ioat_config_errors, dump_shows_each_copys_channel_error)
{
	run_result r = run_sim({bdf + "=ioat"}, "dma_engine_check",
			       {"-V", "vfio_type1_iommu", "-V", "vfio_type1v2_iommu", "-V",
				"iommufd_compat_type1", "-V", "iommufd_compat_type1v2", "-t",
				"memcpy_from_unmapped_iova", "-t", "memcpy_to_unmapped_iova", bdf});
	const std::string source = "  CHANERR: 0x1\n  CHANERR_INT: 0x1\n  DMAUNCERRSTS: 0x0\n";
	const std::string destination = "  CHANERR: 0x2\n  CHANERR_INT: 0x2\n  DMAUNCERRSTS: 0x0\n";
	size_t at = r.err.find(source);
	EXPECT_NE(std::string::npos, at) << r.err;
	EXPECT_NE(std::string::npos, r.err.find(destination, at)) << r.err;
	EXPECT_NE(std::string::npos, r.out.find("# Totals: pass:2 fail:0")) << r.out;
	EXPECT_EQ(0, r.exit_code) << r.err;
}

} // namespace
