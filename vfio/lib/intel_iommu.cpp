// Reading one line of the Intel IOMMU's page-table dump.
#include "libvfio/intel_iommu.h"

#include <stdio.h>

#include <string>

namespace {

constexpr std::string_view separators = " \t|\n";

// The next token of line at or after *pos; empty when there is none.
std::string_view next_token(std::string_view line, size_t *pos)
{
	size_t start = line.find_first_not_of(separators, *pos);
	if (start == std::string_view::npos) {
		*pos = line.size();
		return {};
	}
	size_t end = line.find_first_of(separators, start);
	if (end == std::string_view::npos)
		end = line.size();
	*pos = end;
	return line.substr(start, end - start);
}

bool scan_hex(std::string_view token, uint64_t *value)
{
	// sscanf wants a terminated text; tokens are short.
	std::string text(token);
	unsigned long v;
	if (sscanf(text.c_str(), "0x%lx", &v) != 1)
		return false;
	*value = v;
	return true;
}

} // namespace

bool iommu_mapping_parse_line(std::string_view line, uint64_t iova_pfn, iommu_mapping *mapping)
{
	size_t pos = 0;
	uint64_t pfn;
	std::string_view first = next_token(line, &pos);
	if (first.empty() || !scan_hex(first, &pfn) || pfn != iova_pfn)
		return false;

	*mapping = {};
	uint64_t *entries[] = {&mapping->pgd, &mapping->p4d, &mapping->pud, &mapping->pmd,
			       &mapping->pte};
	for (uint64_t *entry : entries) {
		std::string_view token = next_token(line, &pos);
		if (token.empty())
			break;
		scan_hex(token, entry);
	}
	return true;
}
