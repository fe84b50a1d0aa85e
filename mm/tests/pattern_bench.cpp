// The fill and check of the huge-page programs against memset and memcmp
// over the same 256 MiB buffer. Run by hand; prints the times and the
// ratio (above 1: the pattern is faster).
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "mm/pattern.h"

namespace {

constexpr size_t len = 256ul << 20;
constexpr int rounds = 7;

double now(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void *map(void)
{
	void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	if (p == MAP_FAILED) {
		perror("mmap");
		_exit(1);
	}
	return p;
}

template <typename Fn> double best(Fn &&fn)
{
	double t = 1e9;
	for (int i = 0; i < rounds; i++) {
		double start = now();
		fn();
		t = std::min(t, now() - start);
	}
	return t;
}

} // namespace

int main(void)
{
	auto *buf = static_cast<unsigned char *>(map());
	auto *ref = static_cast<unsigned char *>(map());
	memset(ref, 0x5a, len);
	volatile size_t sink = 0;

	double fill = best([&] { mm_pattern_fill(buf, len); });
	double check = best([&] { sink = sink + mm_pattern_check(buf, len); });
	double set = best([&] { memset(buf, 0x5a, len); });
	double cmp = best([&] { sink = sink + memcmp(buf, ref, len); });

	mm_pattern_fill(buf, len);
	buf[len - 3] ^= 1;
	size_t bad = mm_pattern_check(buf, len);

	printf("fill %.1f ms, check %.1f ms; memset %.1f ms, memcmp %.1f ms\n", fill * 1e3,
	       check * 1e3, set * 1e3, cmp * 1e3);
	printf("fill+check vs memset+memcmp speed ratio: %.2f\n", (set + cmp) / (fill + check));
	printf("mismatch planted at %zu, reported at %zu\n", len - 3, bad);
	return bad == len - 3 ? 0 : 1;
}
