// /proc/self/smaps: a field of the entry of one mapping, and the VmFlags
// words. The mapping asked for is the one the text's first line starts
// with, so the fuzzer reaches the inside of an entry.
#include <stdlib.h>

#include <string>
#include <string_view>

#include "exit_guard.h"
#include "fuzz_text.h"
#include "mm/parse.h"

namespace {

constexpr std::string_view prefixes[] = {
	"Rss:",
	"AnonHugePages:",
	"KernelPageSize:",
	"FilePmdMapped:",
	"ShmemPmdMapped:",
	"VmFlags:",
	"",
};
constexpr std::string_view flags[] = {"ht", "io", "pf", "gu", "uw", ""};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_text t(data, size);
	std::string head(t.view().substr(0, 24));
	uint64_t addr = strtoull(head.c_str(), nullptr, 16);
	for (uint64_t a : {addr, (uint64_t)0, UINT64_MAX}) {
		for (std::string_view prefix : prefixes) {
			std::string_view field;
			if (!mm_parse_smaps_field(t.view(), a, prefix, &field))
				continue;
			if (!t.holds(field))
				abort();
			for (std::string_view flag : flags)
				mm_parse_has_word(field, flag);
		}
	}
	for (std::string_view flag : flags)
		mm_parse_has_word(t.view(), flag);
	return 0;
}
