// exec_identity_probe: a payload for a program-loader test. Started through
// the loader under test, it checks from the inside that it sees what a
// native execve by the kernel would have given it: its arguments, the
// auxiliary vector, its image where its ELF headers put it, its procfs
// identity and the loader mapping (or its absence). One line per failed
// check on stderr, a single success line on stdout otherwise.
//
// Built static and not position-independent at 0x400000 (see
// CMakeLists.txt), so the window below is where our image must be.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <string_view>

#include "identity_parse.h"

namespace {

constexpr unsigned long image_start = 0x400000;
constexpr unsigned long image_end = image_start + 0x1000000;

// The kernel's task-name limit, without the terminating zero.
constexpr size_t comm_length = 15;

constexpr std::string_view expected_args[] = {"payload-argv0", "argone", "argtwo"};

bool failed;

// errno is deliberately not reset between checks: the line shows what the
// last failing call left, which is what someone debugging a loader wants.
void check(bool ok, const char *message)
{
	if (ok)
		return;
	fprintf(stderr, "[payload] FAILED: %s (errno %d)\n", message, errno);
	failed = true;
}

bool in_image(unsigned long addr)
{
	return addr >= image_start && addr < image_end;
}

bool args_native(int argc, char **argv)
{
	if (argc != (int)std::size(expected_args))
		return false;
	for (int i = 0; i < argc; i++)
		if (argv[i] != expected_args[i])
			return false;
	return true;
}

bool read_stat_code(unsigned long *start_code, unsigned long *end_code)
{
	char path[32];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)getpid());
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[4096];
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return false;
	text[n] = '\0';
	return identity_stat_code_range(text, start_code, end_code);
}

bool exe_is(const char *binary)
{
	char link[4096];
	ssize_t n = readlink("/proc/self/exe", link, sizeof(link) - 1);
	if (n < 0)
		return false;
	link[n] = '\0';
	char *canonical = realpath(binary, nullptr);
	if (!canonical)
		return false;
	bool same = strcmp(link, canonical) == 0;
	free(canonical);
	return same;
}

bool comm_is(std::string_view base)
{
	int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char comm[17];
	ssize_t n = read(fd, comm, sizeof(comm));
	close(fd);
	if (n <= 0)
		return false;
	std::string_view name(comm, n);
	if (name.ends_with('\n'))
		name.remove_suffix(1);
	return name == base.substr(0, comm_length);
}

// O_NONBLOCK and O_NOCTTY keep a path that is not a regular file (a FIFO
// without a reader, a terminal) from hanging the probe or becoming its
// terminal; neither changes how a running executable refuses writers.
bool write_refused(const char *binary)
{
	int fd = open(binary, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd >= 0) {
		close(fd);
		return false;
	}
	return errno == ETXTBSY;
}

void check_binary(const char *binary)
{
	const char *execfn = (const char *)getauxval(AT_EXECFN);
	const char *slash = strrchr(binary, '/');
	std::string_view base = slash ? slash + 1 : binary;

	check(exe_is(binary), "/proc/self/exe");
	check(execfn && strcmp(execfn, binary) == 0, "AT_EXECFN");
	check(comm_is(base), "comm");
	check(write_refused(binary), "no ETXTBSY on the binary");
}

// 1 when some line of our maps names the loader, 0 when none does, -1 when
// the maps cannot be read at all.
int loader_mapped(const char *loader)
{
	FILE *maps = fopen("/proc/self/maps", "re");
	if (!maps)
		return -1;
	char *line = nullptr;
	size_t size = 0;
	ssize_t n;
	int found = 0;
	while (!found && (n = getline(&line, &size, maps)) > 0)
		found = identity_maps_line_names({line, (size_t)n}, loader);
	free(line);
	fclose(maps);
	return found;
}

} // namespace

int main(int argc, char **argv)
{
	const char *binary = getenv("BINFMT_TEST_BINARY");
	const char *loader = getenv("BINFMT_TEST_INTERP");
	bool from_memfd = getenv("BINFMT_TEST_MEMFD") != nullptr;
	bool is_static = getenv("BINFMT_TEST_STATIC") != nullptr;
	unsigned long base = getauxval(AT_BASE);
	unsigned long phdr = getauxval(AT_PHDR);
	unsigned long entry = getauxval(AT_ENTRY);

	check(args_native(argc, argv), "argv was rewritten");
	check(getauxval(AT_EXECFD) == 0, "AT_EXECFD present");
	check(getauxval(AT_FLAGS) == 0, "AT_FLAGS not native");
	if (is_static) {
		check(base == 0, "AT_BASE set for a static payload");
	} else {
		check(base != 0, "AT_BASE missing");
		// A zero base is outside the window, so it is reported once.
		check(!in_image(base), "AT_BASE inside our own image");
	}
	check(in_image(phdr), "AT_PHDR outside our image");
	check(in_image(entry), "AT_ENTRY outside our image");

	unsigned long start_code, end_code;
	if (!read_stat_code(&start_code, &end_code)) {
		check(false, "cannot parse /proc/self/stat");
	} else {
		check(start_code >= image_start && start_code < end_code && end_code < image_end,
		      "stat start_code/end_code not our image");
		check(entry >= start_code && entry < end_code,
		      "AT_ENTRY outside [start_code, end_code)");
	}

	if (!from_memfd && binary)
		check_binary(binary);

	if (loader) {
		int mapped = loader_mapped(loader);
		if (is_static)
			check(mapped == 0, "loader mapped for a static payload");
		else
			check(mapped == 1, "loader path not in /proc/self/maps");
	}

	if (failed)
		return 1;
	printf("[payload] native identity checks out\n");
	return 0;
}
