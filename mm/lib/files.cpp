#include "mm/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "mm/parse.h"
#include "tap.h"

// Makes a single read of at most size - 1 bytes, so longer content is cut. An empty file and a
// failure both give 0, and buf is then not terminated.
size_t read_file(const char *path, char *buf, size_t size)
{
	if (size < 2)
		return 0;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, size - 1);
	// close may overwrite errno, which callers print.
	int saved = errno;
	close(fd);
	errno = saved;
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	return n;
}

uint64_t file_read_ulong(const char *path)
{
	char buf[21];
	if (read_file(path, buf, sizeof(buf)) == 0)
		tap_bail_out("read_file(%s): %s (%d)\n", path, strerror(errno), errno);
	uint64_t value = 0;
	mm_parse_ulong(buf, &value);
	return value;
}

// len counts the terminating NUL, which is not written: "42" is passed with len 3 and two bytes
// reach the file.
void file_write_text(const char *path, const char *text, size_t len, bool tolerate_einval)
{
	if (len < 2)
		tap_bail_out("Incorrect buffer len: %zu\n", len);
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		tap_bail_out("%s open failed: %s\n", path, strerror(errno));
	ssize_t n = write(fd, text, len - 1);
	int saved = errno;
	close(fd);
	errno = saved;
	int shown = len - 1;
	if (n < 0) {
		if (saved == EINVAL && tolerate_einval)
			return;
		tap_bail_out("%s write(%.*s) failed: %s\n", path, shown, text, strerror(saved));
	}
	if ((size_t)n != len - 1)
		tap_bail_out("%s write(%.*s) is truncated, expected %zu bytes, got %zd bytes\n",
			     path, shown, text, len - 1, n);
}

namespace {

void write_ulong(const char *path, uint64_t value, bool lenient)
{
	char buf[21];
	int n = snprintf(buf, sizeof(buf), "%lu", value);
	file_write_text(path, buf, n + 1, lenient);
}

} // namespace

void file_write_ulong(const char *path, uint64_t value)
{
	write_ulong(path, value, false);
}

void file_write_ulong_lenient(const char *path, uint64_t value)
{
	write_ulong(path, value, true);
}

int file_store_ulong(const char *path, uint64_t value)
{
	FILE *f = fopen(path, "we");
	// Without the flush the text could sit in the stdio buffer, and a value the kernel refuses
	// would show up only at fclose.
	if (!f || fprintf(f, "%lu", value) < 0 || fflush(f) != 0) {
		fprintf(stderr, "f %s\n", path);
		perror("fprintf");
		if (f)
			fclose(f);
		return 1;
	}
	if (fclose(f) != 0) {
		fprintf(stderr, "f %s\n", path);
		perror("fclose");
		return 1;
	}
	return 0;
}

int file_load_ulong(const char *path, uint64_t *value)
{
	FILE *f = fopen(path, "re");
	unsigned long v;
	if (!f || fscanf(f, "%lu", &v) != 1) {
		fprintf(stderr, "f %s\n", path);
		perror("fscanf");
		if (f)
			fclose(f);
		return 1;
	}
	fclose(f);
	*value = v;
	return 0;
}

bool mm_read_text(const char *path, std::string *text)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	text->clear();
	char chunk[8192];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		text->append(chunk, n);
	int saved = errno;
	close(fd);
	errno = saved;
	// The loop ends with 0 at end of file and -1 on an error; text then keeps what was read before
	// it.
	return n == 0;
}
