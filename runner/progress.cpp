/*
 * Keeps one status line on standard error, rewritten in place from the instances' states; drawn
 * and shown remember what is on the terminal, so that clear can wipe it and draw can skip needless
 * repaints.
 */
#include "progress.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>

double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

void progress::clear()
{
	if (drawn)
		fputs("\r\033[K", stderr);
	drawn = false;
	shown.clear();
}

void progress::draw(const std::vector<instance> &all)
{
	if (!on)
		return;
	unsigned done = 0, pass = 0, fail = 0, skip = 0;
	std::string running;
	for (const auto &in : all) {
		if (in.st == DONE) {
			done++;
			pass += in.v.kind == VERDICT_PASS;
			fail += in.v.kind == VERDICT_FAIL;
			skip += in.v.kind == VERDICT_SKIP;
		}
		if (in.st == RUNNING)
			running += (running.empty() ? "" : " ") + in.run.name;
	}
	int secs = now_s() - started;
	char head[128];
	snprintf(head, sizeof(head), "[%u/%zu] %d:%02d ok %u, not ok %u, skip %u  ", done,
		 all.size(), secs / 60, secs % 60, pass, fail, skip);
	std::string line = head + running;
	struct winsize ws;
	size_t width = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col ? ws.ws_col : 80;
	// One column stays free so that the line does not wrap and \r still reaches its start: at
	// width 80, a 95-byte line is cut to 79.
	if (line.size() >= width)
		line.resize(width - 1);
	// A terminal is slow: redraw on change, and at most ten times a
	// second.
	double now = now_s();
	if (drawn && (line == shown || now - last < 0.1))
		return;
	fprintf(stderr, "\r%s\033[K", line.c_str());
	drawn = true;
	shown = line;
	last = now;
}
