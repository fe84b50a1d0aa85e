// Starting a program with the platform preloaded, and making sure it
// really is: a program the platform is not loaded in would speak to the
// machine's real VFIO devices. The preloaded library answers a handshake
// from its constructor, before the program's main runs; a program that
// cannot load it at all (static, set-user-ID, another architecture) is
// refused before it starts.
#pragma once

#include <sys/types.h>

#include <string>

// The environment variable naming the descriptor the library answers on.
constexpr const char *launch_handshake_env = "VFIO_SIM_HANDSHAKE";
// Set for vfio-sim's own probe run: it ends as soon as it starts.
constexpr const char *launch_probe_env = "VFIO_SIM_PROBE";

// What the library writes on the handshake descriptor once it serves;
// the launcher writes launch_exec_failed when the exec itself fails.
constexpr char launch_loaded = 'y';
constexpr char launch_exec_failed = 'x';

// Why PROGRAM (as execvp would find it) cannot have the library
// preloaded, or "" when it can (or is not found, for exec to report).
std::string launch_program_refusal(const char *program);

// Whether the library loads and serves in a process at all: runs this
// executable once with it preloaded. On failure *why says what happened.
bool launch_library_loads(const std::string &state_root, const std::string &preload,
			  std::string *why);

enum class launch_outcome { loaded, exec_failed, not_loaded };

// Forks and execs argv with the platform preloaded; waits for the
// library's answer. On not_loaded the child has been killed and reaped.
launch_outcome launch_start(char **argv, const std::string &state_root, const std::string &preload,
			    pid_t *child, std::string *why);
