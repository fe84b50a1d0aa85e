#include "exit_guard.h"

#include <dirent.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf *guard;
int guard_status;

// The descriptors open right now, in increasing order.
std::vector<int> open_fds()
{
	std::vector<int> fds;
	DIR *d = opendir("/proc/self/fd");
	if (!d) {
		perror("fuzz scaffolding: /proc/self/fd");
		abort();
	}
	int own = dirfd(d);
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		int fd = atoi(e->d_name);
		if (fd != own)
			fds.push_back(fd);
	}
	closedir(d);
	std::sort(fds.begin(), fds.end());
	return fds;
}

// The descriptors in now that were not open before.
std::vector<int> new_fds(const std::vector<int> &before, const std::vector<int> &now)
{
	std::vector<int> added;
	std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
			    std::back_inserter(added));
	return added;
}

} // namespace

extern "C" [[noreturn]] void __wrap_exit(int status)
{
	jmp_buf *to = guard;
	if (!to)
		__real_exit(status);
	guard = nullptr;
	guard_status = status;
	longjmp(*to, 1);
}

int fuzz_call_guarded(void (*fn)(void *), void *arg)
{
	// Code that exits in the middle leaves behind what it had open; the
	// real program would have ended, so those descriptors are closed
	// here. Left to pile up, they end every later input with EMFILE.
	std::vector<int> before = open_fds();
	jmp_buf here;
	if (setjmp(here)) {
		for (int fd : new_fds(before, open_fds()))
			close(fd);
		return guard_status;
	}
	guard = &here;
	fn(arg);
	guard = nullptr;
	// Returning normally, the code must have closed what it opened.
	std::vector<int> leaked = new_fds(before, open_fds());
	if (!leaked.empty()) {
		fprintf(stderr,
			"fuzz: the code under test returned with descriptor %d still open\n",
			leaked.front());
		abort();
	}
	return -1;
}
