// A loader of our own for a static, fixed-address executable: it maps the
// segments where the program headers say, builds the initial stack with
// an auxiliary vector of its choosing and jumps to the entry point, all
// without an exec. Its lies are what exec_identity_probe must catch: an
// auxiliary vector that differs from a native one, and a process whose
// procfs identity (executable, code range) is still the starter's.
#pragma once

#include <sys/mman.h>

#include <string>
#include <utility>
#include <vector>

#include "elf_file.h"
#include "launch.h"

struct user_load {
	elf_file elf;
	std::vector<std::pair<unsigned long, unsigned long>> auxv_set; // type, value
	std::vector<unsigned long> auxv_drop;
	bool phdr_copy_elsewhere = false; // AT_PHDR names a copy outside the image
	// Prepared by user_load_prepare, used in the child.
	void *stack = MAP_FAILED;
	size_t stack_size = 0;
	unsigned long stack_pointer = 0;
	unsigned long image_start = 0, image_end = 0;
};

// Reads path and builds the stack image for argv and env; returns an
// empty string or what went wrong.
std::string user_load_prepare(user_load *load, const std::string &path,
			      const std::vector<std::string> &argv,
			      const std::vector<std::string> &env);

// For launch_plan::start_in_child, with the user_load as context.
void user_load_start(const void *load);

void user_load_cleanup(user_load *load);
