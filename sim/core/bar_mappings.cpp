// The registry of BAR mappings: which addresses of the program map which
// device's BAR.
#include <algorithm>

#include "core.h"

namespace {

std::vector<bar_mapping> &mappings()
{
	static auto *v = new std::vector<bar_mapping>;
	return *v;
}

} // namespace

void sim_bar_mapping_add(const bar_mapping &m)
{
	sim_bar_mapping_remove(m.start, m.length);
	auto &v = mappings();
	v.insert(std::upper_bound(v.begin(), v.end(), m,
				  [](auto &a, auto &b) { return a.start < b.start; }),
		 m);
}

void sim_bar_mapping_remove(uint64_t start, uint64_t length)
{
	auto &v = mappings();
	uint64_t end = start + length;
	std::vector<bar_mapping> out;
	for (const bar_mapping &m : v) {
		uint64_t mend = m.start + m.length;
		if (mend <= start || m.start >= end) {
			out.push_back(m);
			continue;
		}
		if (m.start < start)
			out.push_back({m.start, start - m.start, m.dev, m.bar, m.bar_offset});
		if (mend > end)
			out.push_back(
				{end, mend - end, m.dev, m.bar, m.bar_offset + (end - m.start)});
	}
	v.swap(out);
}

bool sim_bar_mapping_find(uint64_t addr, bar_mapping *out)
{
	for (const bar_mapping &m : mappings())
		if (addr >= m.start && addr - m.start < m.length) {
			*out = m;
			return true;
		}
	return false;
}

bool host_range_is_mmio(uint64_t uva, uint64_t length)
{
	for (const bar_mapping &m : mappings())
		if (uva < m.start + m.length && m.start < uva + length)
			return true;
	return false;
}
