// Choosing the devices under test, and reserving aligned address space.
#include "libvfio/libvfio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The list handed out when the address comes from the environment.
char *env_bdf_list[1];

[[noreturn]] void usage_and_skip(const char *prog)
{
	fprintf(stderr,
		"Unable to determine which device(s) to use, skipping test.\n"
		"\n"
		"To pass the device address via environment variable:\n"
		"\n"
		"    export VFIO_SELFTESTS_BDF=\"segment:bus:device.function\"\n"
		"    %s [options]\n"
		"\n"
		"To pass the device address(es) via argv:\n"
		"\n"
		"    %s [options] segment:bus:device.function ...\n"
		"\n",
		prog, prog);
	exit(4);
}

} // namespace

bool is_bdf(const char *str)
{
	unsigned int s, b, d, f;
	int length = 0;

	// The scan alone would also take a field written "0x", "-1" or " 1":
	// the text goes into sysfs paths, so only digits and the separators
	// may appear.
	if (str[strspn(str, "0123456789abcdefABCDEF:.")] != '\0')
		return false;
	int fields = sscanf(str, "%4x:%2x:%2x.%2x%n", &s, &b, &d, &f, &length);
	return fields == 4 && (size_t)length == strlen(str);
}

int vfio_trailing_bdfs(int argc, char *const argv[])
{
	int n = 0;
	for (int i = argc - 1; i >= 1 && is_bdf(argv[i]); i--)
		n++;
	return n;
}

char **vfio_selftests_get_bdfs(int *argc, char *argv[], int *nr_bdfs)
{
	int n = vfio_trailing_bdfs(*argc, argv);
	if (n > 0) {
		*nr_bdfs = n;
		*argc -= n;
		return argv + *argc;
	}

	char *bdf = getenv("VFIO_SELFTESTS_BDF");
	if (bdf) {
		VFIO_CHECK_TRUE(is_bdf(bdf), "Invalid BDF: %s\n", bdf);
		env_bdf_list[0] = bdf;
		*nr_bdfs = 1;
		return env_bdf_list;
	}

	env_bdf_list[0] = nullptr;
	usage_and_skip(argv[0]);
}

char *vfio_selftests_get_bdf(int *argc, char *argv[])
{
	int nr_bdfs;
	return vfio_selftests_get_bdfs(argc, argv, &nr_bdfs)[0];
}

void *mmap_reserve(uint64_t size, uint64_t align, uint64_t offset)
{
	VFIO_CHECK_GT(align, offset);

	// The kernel maps whole pages: a range smaller than a page (a 2 KiB
	// BAR, which vfio-pci offers to mmap) takes one, and an alignment
	// below a page is a page's.
	const uint64_t page = getpagesize();
	size = (size + page - 1) & ~(page - 1);
	if (align < page)
		align = page;

	char *map_base = (char *)mmap(nullptr, size + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
				      -1, 0);
	VFIO_CHECK_NE(map_base, MAP_FAILED);

	char *map_align = (char *)mmap_reserve_start((uint64_t)map_base, align, offset);
	if (map_align > map_base)
		VFIO_CHECK_EQ(munmap(map_base, map_align - map_base), 0);
	VFIO_CHECK_EQ(munmap(map_align + size, map_base + align - map_align), 0);
	return map_align;
}
