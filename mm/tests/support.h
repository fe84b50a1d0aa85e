// What the memory tests share: running library code in a child process
// with its output captured, fixture trees in temporary directories, a
// snapshot of the system settings the programs change, and a program run
// that the test can interrupt at a chosen line of its output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct child_outcome {
	int status; // raw wait status
	std::string out, err;
	int exit_code() const;
	bool exited_with(int code) const;
};

// Runs fn in a forked child (fresh library state, its own stdout and
// stderr); the child exits with 0 when fn returns. env entries "K=V" are
// set in the child first.
child_outcome in_child(const std::function<void()> &fn, const std::vector<std::string> &env = {});

// A temporary directory removed with everything in it at destruction.
struct temp_tree {
	std::string root;
	temp_tree();
	~temp_tree();
	temp_tree(const temp_tree &) = delete;
	temp_tree &operator=(const temp_tree &) = delete;
	// Writes a file (creating its directories) under the root.
	void put(const std::string &rel, const std::string &content) const;
	std::string get(const std::string &rel) const;
	std::string path(const std::string &rel) const { return root + "/" + rel; }
};

std::string read_text(const std::string &path);
std::string source_fixture(const std::string &name);

// The system settings the huge-page programs change.
struct system_state {
	std::map<std::string, std::string> pools; // pool dir -> nr_hugepages
	std::string shmmax, shmall;
	bool key2_segment;
	bool operator==(const system_state &) const = default;
};
system_state system_snapshot();
// The snapshot once it equals want, or after timeout_ms: what the kernel
// frees asynchronously (an IPC namespace's segments) takes a moment.
system_state settled_snapshot(const system_state &want, int timeout_ms = 5000);
std::string describe(const system_state &s);
// Whether a SysV segment with this key exists (/proc/sysvipc/shm).
bool shm_key_exists(long key);

// A program started with its stdout on a pipe, read as it comes.
struct live_program {
	pid_t pid = -1;
	int out_fd = -1;
	std::string out;
	// The program starts with SIGPIPE at its default action, as from a
	// shell, unless ignore_sigpipe asks for it to be ignored.
	live_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
		     bool ignore_sigpipe = false);
	~live_program();
	// Reads until text has appeared in the output; false on end or timeout.
	bool wait_for(const std::string &text, int timeout_ms = 20000);
	// Waits until the program has stopped itself (SIGSTOP); false when it
	// ended or the time ran out.
	bool wait_stopped(int timeout_ms = 20000);
	// Closes our end of its output, as a reader that has seen enough does
	// (head -n 5): the program's next write fails.
	void close_output();
	// Reads the rest and reaps the program; the raw wait status.
	int finish(int timeout_ms = 60000);
};

// The lines of a text with every hexadecimal address replaced by ADDR.
std::string mask_addresses(const std::string &text);

bool is_root();
