// Running a built program as a separate process and capturing everything
// it says, for tests that compare a program's whole output.
#pragma once

#include <string>
#include <vector>

struct run_options {
	std::vector<std::string> env;   // "NAME=VALUE", set or replaced
	std::vector<std::string> unset; // names removed from the environment
	std::string preload;            // LD_PRELOAD for the program
	std::string cwd;
	int timeout_s = 60; // the whole process group is killed then
	std::string input;  // standard input
};

struct run_result {
	int status = 0;     // raw wait status
	int exit_code = -1; // -1 when the program was killed
	int signal = 0;     // the signal that killed it
	std::string out, err;
	bool timed_out = false;
	bool output_overflowed = false; // a stream passed 256 MiB: the group was killed
};

run_result run_program(const std::vector<std::string> &argv, const run_options &opt = {});

// Path of a program of the build (BUILD/bin/NAME).
std::string plex_bin(const std::string &name);

// The lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string &text);

// The whole of a file ("" when it cannot be read), and a file made to hold
// TEXT.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
