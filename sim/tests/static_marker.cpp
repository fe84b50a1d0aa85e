// A statically linked program, which no preloaded library reaches: it
// creates the file its last argument names, so that a test sees whether
// it ran.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	int fd = open(argv[argc - 1], O_CREAT | O_WRONLY, 0644);
	return fd < 0 ? 1 : close(fd);
}
