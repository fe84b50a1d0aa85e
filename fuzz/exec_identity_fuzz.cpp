// /proc/self/stat and /proc/self/maps as exec_identity_probe reads them.
// The first byte gives the length of the path looked for in maps; the
// path comes next, the rest is the procfs text.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "exit_guard.h"
#include "identity_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t plen = data[0] % 64;
	if (plen > size - 1)
		plen = size - 1;
	size_t tlen = size - 1 - plen;
	// Each piece in a buffer of its own exact size.
	char *path = (char *)malloc(plen ? plen : 1), *text = (char *)malloc(tlen ? tlen : 1);
	memcpy(path, data + 1, plen);
	memcpy(text, data + 1 + plen, tlen);
	std::string_view pv(path, plen), tv(text, tlen);

	unsigned long start, end;
	identity_stat_code_range(tv, &start, &end);
	identity_maps_names(tv, pv);
	free(path);
	free(text);
	return 0;
}
