#include "report.h"

#include <stdio.h>

#include "tap.h"

void reporter::result(const instance &in)
{
	prog->clear();
	const char *name = in.run.name.c_str();
	switch (in.v.kind) {
	case VERDICT_PASS:
		tap_counters.pass++;
		printf("ok %u %s\n", tap_test_count(), name);
		break;
	case VERDICT_SKIP:
		tap_counters.skip++;
		printf("ok %u %s # SKIP %s\n", tap_test_count(), name, in.v.reason.c_str());
		break;
	case VERDICT_FAIL:
		tap_counters.fail++;
		printf("not ok %u %s # %s\n", tap_test_count(), name, in.v.reason.c_str());
		break;
	}
	for (const auto &l : in.run.lines)
		printf("# %s\n", l.text.c_str());
	if (in.run.output_truncated)
		printf("# (output beyond %zu bytes dropped)\n", child_output_cap);
	fflush(stdout);
}

void reporter::flush(std::vector<instance> &all)
{
	while (next < all.size() && all[next].st == DONE)
		result(all[next++]);
}
