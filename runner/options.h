// plex-run's command line.
#pragma once

#include <string>
#include <vector>

struct options {
	std::string bin;
	unsigned jobs = 1;
	std::string junit;
	std::vector<std::string> devices;
	bool sim = false;
	bool vm = false;
	int timeout_s = 0; // 0: each program's own
	bool list = false;
	bool progress = true;
	std::vector<std::string> chosen;
};

options options_parse(int argc, char **argv);

// "plex-run: " and the message on standard error, then exit.
[[noreturn]] void run_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
