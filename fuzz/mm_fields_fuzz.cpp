// The one-number and "Label: value" files of the memory library:
// /proc/meminfo, /proc/self/status, the KSM and hugetlb counters, the
// pool directory names and the THP mode files.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "exit_guard.h"
#include "fuzz_text.h"
#include "mm/parse.h"

namespace {

constexpr std::string_view labels[] = {
	"HugePages_Total:",   "HugePages_Free:", "Hugepagesize:",
	"HardwareCorrupted:", "RssAnon:",        "VmRSS:",
	"HugetlbPages:",      "ksm_zero_pages",  "",
};

// strtoull is the reference for a text that starts, after white space,
// with a digit: same digits, same saturation.
void check_ulong(const fuzz_text &t)
{
	uint64_t v = 12345;
	bool ok = mm_parse_ulong(t.view(), &v);
	std::string z(t.view());
	const char *p = z.c_str();
	while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
		p++;
	bool digit = *p >= '0' && *p <= '9';
	if (ok != digit || strlen(z.c_str()) != z.size())
		return; // a zero byte ends strtoull's text early: no reference
	if (ok) {
		errno = 0;
		unsigned long long ref = strtoull(p, nullptr, 10);
		if (ref != v)
			abort();
	}
}

// A pool directory name that is accepted must print back the same, when
// it has no leading zero and did not saturate.
void check_pool_dir(const fuzz_text &t)
{
	uint64_t kb;
	if (!mm_parse_pool_dir(t.view(), &kb) || kb == UINT64_MAX)
		return;
	std::string back = "hugepages-" + std::to_string(kb) + "kB";
	if (back != t.view() && t.view().substr(10, 1) != "0")
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_text t(data, size);
	uint64_t v;
	for (std::string_view label : labels)
		mm_parse_field(t.view(), label, &v);
	check_ulong(t);
	check_pool_dir(t);
	std::string_view word;
	if (mm_parse_bracket_word(t.view(), &word) && !t.holds(word))
		abort();
	return 0;
}
