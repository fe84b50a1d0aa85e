// The floor a process-isolating runner cannot go below: N rounds of one
// fork/_exit/wait pair, or of two nested pairs (a child that forks a
// grandchild), as a fixture test needs. With a third argument "calls",
// each round also makes the system calls the runner's behaviour asks for
// beside the fork and the wait: the line written before the fork (a test's
// lines go out ahead of whatever it prints), the child's own process group
// (setpgid), and the wait with a time limit on a process file descriptor
// (pidfd_open, poll, close, then a wait that does not block).
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// calls: the runner's calls around this pair (only the outer one has them).
void one_pair(bool nested, bool calls)
{
	static const char line[] = "#  RUN           global.t1 ...\n";
	if (calls)
		(void)!write(1, line, sizeof(line) - 1);
	pid_t pid = fork();
	if (pid == 0) {
		if (calls)
			setpgid(0, 0);
		if (nested)
			one_pair(false, false);
		_exit(0);
	}
	int status;
	if (calls) {
		int fd = (int)syscall(SYS_pidfd_open, pid, 0);
		struct pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, 30000);
		close(fd);
		waitpid(pid, &status, WNOHANG);
		return;
	}
	waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char **argv)
{
	int rounds = argc > 1 ? atoi(argv[1]) : 1000;
	bool nested = argc > 2 && atoi(argv[2]) == 2;
	bool calls = argc > 3 && strcmp(argv[3], "calls") == 0;
	for (int i = 0; i < rounds; i++)
		one_pair(nested, calls);
	return 0;
}
