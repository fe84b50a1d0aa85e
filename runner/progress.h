// The one-line progress display, on standard error when it is a terminal.
#pragma once

#include <string>
#include <vector>

#include "plan.h"

struct progress {
	bool on = false;
	bool drawn = false;
	double started = 0;
	double last = 0;
	std::string shown;

	void clear();
	void draw(const std::vector<instance> &all);
};

double now_s(void);
