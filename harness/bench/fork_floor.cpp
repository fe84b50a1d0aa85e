// The floor a process-isolating runner cannot go below: N rounds of one
// fork/_exit/wait pair, or of two nested pairs (a child that forks a
// grandchild), as a fixture test needs.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void one_pair(bool nested)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (nested)
			one_pair(false);
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
}

int main(int argc, char **argv)
{
	int rounds = argc > 1 ? atoi(argv[1]) : 1000;
	bool nested = argc > 2 && atoi(argv[2]) == 2;
	for (int i = 0; i < rounds; i++)
		one_pair(nested);
	return 0;
}
