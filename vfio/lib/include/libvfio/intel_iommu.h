// The Intel IOMMU's debugfs view of a device's page tables: each line of
// domain_translation_struct names an IOVA page frame and the entries of
// its walk, from the top level down.
#pragma once

#include <stdint.h>

#include <string_view>

struct iommu_mapping {
	uint64_t pgd;
	uint64_t p4d;
	uint64_t pud;
	uint64_t pmd;
	uint64_t pte;
};

// True when the line describes page frame iova_pfn; the entries it
// names are stored in mapping (0 for each one missing or unreadable).
// Pure: touches nothing but its arguments.
bool iommu_mapping_parse_line(std::string_view line, uint64_t iova_pfn, iommu_mapping *mapping);
