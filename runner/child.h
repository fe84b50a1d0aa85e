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
	int err = -1; // unused: both streams arrive on out
	std::string partial[2];
	bool exited = false;
	int status = 0;
	size_t bytes = 0;
};

// Output kept per program; what goes beyond is dropped and flagged.
inline constexpr size_t child_output_cap = 8u << 20;

// Starts exe with argv and the full environment env. On failure returns
// why (and nothing runs); a failing exec is reported the same way.
std::string child_spawn(child_proc &c, const std::string &exe,
			const std::vector<std::string> &argv, const std::vector<std::string> &env);

// Reads what is there on one stream and appends complete lines; at end of
// file the last unterminated line is kept too and the stream is closed.
void child_read(child_proc &c, output_stream which, std::vector<output_line> &lines,
		bool &truncated);

// Records the leader's end, as reaped by the caller.
void child_ended(child_proc &c, int status);

// Signals the leader's process group, which is the one a program expects
// a polite SIGTERM on.
void child_signal_group(const child_proc &c, int sig);

// SIGKILL for every process left in the leader's session, in whatever
// process group; returns how many were still alive.
unsigned child_kill_session(const child_proc &c);

void child_close(child_proc &c);
