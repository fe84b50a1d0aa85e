// A program of the suite running as the leader of its own session (and so
// of its own process group), its standard output and error on one pipe and
// its end on a process descriptor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tap_reader.h"

struct child_proc {
	pid_t pid = -1;
	int pidfd = -1;
	int out = -1; // read end; -1 once at end of file
	std::string partial;
	bool cutting = false; // dropping the rest of an overlong line
	bool exited = false;
	int status = 0;
	size_t kept = 0;     // bytes charged for ordinary lines
	size_t kept_tap = 0; // bytes charged for TAP lines beyond child_output_cap
};

// What is kept of one program's output, each line charged its text and
// its record (so that millions of empty lines cost what they take): up to
// child_output_cap of everything, then TAP lines only (versions, plans,
// results, bail-outs) up to child_tap_cap more, every line cut at
// child_line_max. With the read buffer and the partial line that bounds
// the memory a program's output takes in the runner at about 16.2 MiB.
inline constexpr size_t child_output_cap = 8u << 20;
inline constexpr size_t child_tap_cap = 8u << 20;
inline constexpr size_t child_line_max = 64u << 10;

// How the output was cut, when it was.
struct output_loss {
	size_t dropped_bytes; // ordinary output not kept
	size_t cut_lines;     // lines cut at child_line_max
	size_t lost_tap;      // TAP lines not kept: the results are incomplete
};

// Starts exe with argv and the full environment env. On failure returns
// why (and nothing runs); a failing exec is reported the same way. The
// program gets SIGTERM when the runner dies, however it dies.
std::string child_spawn(child_proc &c, const std::string &exe, const std::vector<std::string> &argv,
			const std::vector<std::string> &env);

// Reads what is there (a bounded amount per call, so that one flooding
// program cannot hold up the others) and appends complete lines stamped
// with t, the seconds since the program started; at end of file the last
// unterminated line is kept too and the stream is closed.
void child_read(child_proc &c, std::vector<output_line> &lines, double t, output_loss &loss);

// Records the leader's end, as reaped by the caller.
void child_ended(child_proc &c, int status);

// Signals the leader's process group, which is the one a program expects
// a polite SIGTERM on.
void child_signal_group(const child_proc &c, int sig);

// A process still alive that the program started: one in the program's
// session, or one carrying its marker in its environment (which it keeps
// when it makes a session of its own).
struct child_leftover {
	pid_t pid;
	std::string command;
};

// The live (not zombie) processes of the program other than its leader
// while it runs; marker is "NAME=VALUE" as put into its environment.
std::vector<child_leftover> child_leftovers(const child_proc &c, const std::string &marker);

// SIGKILL for each of them; returns how many there were.
unsigned child_kill(const std::vector<child_leftover> &procs);

void child_close(child_proc &c);

// A guard for a runner that dies without cleaning up (SIGKILL): a small
// process of its own that, once the runner is gone, gives the processes
// whose environment holds an entry starting with prefix 1.5 s to end on
// their parent-death signal and then kills them. Returns the descriptor
// the runner holds for it, or -1; child_release_guard tells it the
// runner ended in order.
int child_start_guard(const std::string &prefix);
void child_release_guard(int fd);
