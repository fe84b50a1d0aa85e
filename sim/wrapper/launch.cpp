#include "launch.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

namespace {

// The library answers from its constructor, a few milliseconds after the
// exec; a loaded 2-core machine or a sanitizer runtime's start may take a
// good deal longer, so the bound is generous.
constexpr int handshake_timeout_ms = 30000;

std::string find_in_path(const char *program)
{
	if (strchr(program, '/'))
		return program;
	const char *path = getenv("PATH");
	std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
	while (true) {
		size_t colon = dirs.find(':');
		std::string dir(dirs.substr(0, colon));
		std::string full = (dir.empty() ? "." : dir) + "/" + program;
		if (access(full.c_str(), X_OK) == 0)
			return full;
		if (colon == std::string_view::npos)
			return "";
		dirs.remove_prefix(colon + 1);
	}
}

bool read_at(int fd, void *buf, size_t len, off_t pos)
{
	return pread(fd, buf, len, pos) == (ssize_t)len;
}

// "" for a dynamically linked x86-64 ELF file, a script, or anything exec
// will judge itself; otherwise why the library cannot be preloaded.
std::string elf_refusal(int fd)
{
	Elf64_Ehdr eh;
	if (!read_at(fd, &eh, sizeof(eh), 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG))
		return "";
	if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64)
		return "is not an x86-64 program";
	if (eh.e_phentsize != sizeof(Elf64_Phdr))
		return "has a malformed program header table";
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		if (!read_at(fd, &ph, sizeof(ph), (off_t)(eh.e_phoff + (uint64_t)i * sizeof(ph))))
			return "has a malformed program header table";
		if (ph.p_type == PT_INTERP)
			return "";
	}
	return "is statically linked";
}

int wait_child(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

// What read_answer gives when the descriptor closed without an answer,
// and when no answer came in time.
constexpr char answer_eof = 0, answer_timeout = 1;

// Reads the library's answer: one byte, or answer_eof or answer_timeout.
char read_answer(int fd)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	while (true) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long spent = (now.tv_sec - start.tv_sec) * 1000 +
			     (now.tv_nsec - start.tv_nsec) / 1000000;
		if (spent >= handshake_timeout_ms)
			return answer_timeout;
		struct pollfd p = {.fd = fd, .events = POLLIN};
		int n = poll(&p, 1, (int)(handshake_timeout_ms - spent));
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0)
			return answer_timeout;
		char c;
		ssize_t r = n < 0 ? -1 : read(fd, &c, 1);
		if (r < 0 && errno == EINTR)
			continue;
		return r == 1 ? c : answer_eof;
	}
}

// Forks; the child gets the platform's environment and the write end of
// the handshake pipe, then execs. Returns the read end, or -1.
int fork_preloaded(const char *path, char **argv, bool search, const std::string &state_root,
		   const std::string &preload, bool probe, pid_t *child)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC))
		return -1;
	*child = fork();
	if (*child < 0) {
		close(p[0]);
		close(p[1]);
		return -1;
	}
	if (*child == 0) {
		// Only the write end crosses the exec; the library closes it.
		fcntl(p[1], F_SETFD, 0);
		setenv(launch_handshake_env, std::to_string(p[1]).c_str(), 1);
		setenv("VFIO_SIM_STATE", state_root.c_str(), 1);
		setenv("LD_PRELOAD", preload.c_str(), 1);
		if (probe)
			setenv(launch_probe_env, "1", 1);
		else
			unsetenv(launch_probe_env);
		if (search)
			execvp(path, argv);
		else
			execv(path, argv);
		int err = errno;
		fprintf(stderr, "vfio-sim: cannot run %s: %s\n", path, strerror(err));
		char failed = launch_exec_failed;
		if (write(p[1], &failed, 1) < 0) {
			// Nothing more to say: the exit status tells.
		}
		_exit(127);
	}
	close(p[1]);
	return p[0];
}

} // namespace

std::string launch_program_refusal(const char *program)
{
	std::string path = find_in_path(program);
	if (path.empty())
		return "";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	struct stat st;
	std::string why;
	if (fstat(fd, &st) == 0 && (((st.st_mode & S_ISUID) && st.st_uid != geteuid()) ||
				    ((st.st_mode & S_ISGID) && st.st_gid != getegid())))
		why = "is set-user-ID or set-group-ID";
	else
		why = elf_refusal(fd);
	close(fd);
	return why.empty() ? "" : path + " " + why + ": the platform cannot be preloaded into it";
}

bool launch_library_loads(const std::string &state_root, const std::string &preload,
			  std::string *why)
{
	char self[] = "/proc/self/exe";
	char name[] = "vfio-sim";
	char *argv[] = {name, nullptr};
	pid_t child;
	int fd = fork_preloaded(self, argv, false, state_root, preload, true, &child);
	if (fd < 0) {
		*why = std::string("cannot start the library probe: ") + strerror(errno);
		return false;
	}
	char answer = read_answer(fd);
	close(fd);
	if (answer != launch_loaded)
		kill(child, SIGKILL);
	int status = wait_child(child);
	if (answer == launch_loaded && WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	*why = "the platform library " + preload.substr(0, preload.find(':')) + " cannot be loaded";
	return false;
}

launch_outcome launch_start(char **argv, const std::string &state_root, const std::string &preload,
			    pid_t *child, std::string *why)
{
	int fd = fork_preloaded(argv[0], argv, true, state_root, preload, false, child);
	if (fd < 0) {
		*why = std::string("fork: ") + strerror(errno);
		return launch_outcome::not_loaded;
	}
	char answer = read_answer(fd);
	close(fd);
	if (answer == launch_loaded)
		return launch_outcome::loaded;
	if (answer == launch_exec_failed)
		return launch_outcome::exec_failed;
	// The descriptor closes as the program ends, or when it closes all
	// its descriptors: a moment to end, then stopped either way.
	int status = 0;
	pid_t gone = 0;
	for (int tries = 0; answer == answer_eof && tries < 100 && gone != *child; tries++) {
		gone = waitpid(*child, &status, WNOHANG);
		if (gone != *child)
			usleep(10000);
	}
	if (gone != *child) {
		kill(*child, SIGKILL);
		wait_child(*child);
		*why = std::string("the platform library did not answer from ") + argv[0] +
		       "; it was stopped";
	} else if (WIFSIGNALED(status)) {
		*why = std::string(argv[0]) + " was killed by signal " +
		       std::to_string(WTERMSIG(status)) + " before the platform library answered";
	} else {
		*why = std::string(argv[0]) + " ended (status " +
		       std::to_string(WEXITSTATUS(status)) +
		       ") without the platform library answering";
	}
	*child = 0;
	return launch_outcome::not_loaded;
}
