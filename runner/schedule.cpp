#include "schedule.h"

#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "kernel_health.h"
#include "report.h"
#include "results.h"
#include "tap.h"
#include "text.h"

volatile sig_atomic_t schedule_interrupted;

namespace {

// A program that overruns its time gets SIGTERM first, so that the
// huge-page programs can still put the pool sizes back, and SIGKILL for the
// whole group this long after.
constexpr double kill_grace_s = 3;
// How long to wait for the pipes after the leader has ended; only a
// process that left the session and shed its marker can hold them longer.
constexpr double drain_s = 2;
// What a program's processes get to end on their own after it ended,
// before they count as left behind.
constexpr double leftover_grace_s = 0.3;
// A program still alive this long after the first SIGKILL is stuck where
// no signal reaches (in the kernel, in uninterruptible sleep) and is
// given up on, so that the run can end.
constexpr double unkillable_s = 5;

kernel_health health;
std::vector<std::string> run_notes; // kernel lines while no program ran

bool expected_line(const instance &in, const std::string &text)
{
	for (const char *pattern : in.run.entry->kernel_log_expected)
		if (text.find(pattern) != std::string::npos)
			return true;
	return false;
}

// New kernel log lines go to the program that was running, where only one
// was; with several running, each of them gets a note instead.
void take_kernel_log(std::vector<instance> &all)
{
	for (const auto &line : health_read(health)) {
		std::vector<instance *> running;
		for (auto &in : all)
			if (in.st == RUNNING)
				running.push_back(&in);
		// A line one of them provokes on purpose is taken as its own.
		instance *expecting = nullptr;
		for (auto *in : running)
			if (!expecting && expected_line(*in, line.text))
				expecting = in;
		if (running.empty()) {
			run_notes.push_back("kernel log while no program ran: " + line.text);
		} else if (expecting) {
			expecting->run.kernel_notes.push_back("kernel log (expected): " +
							      line.text);
		} else if (running.size() == 1) {
			running[0]->run.kernel_lines.push_back(line.text);
		} else {
			for (auto *in : running)
				in->run.kernel_notes.push_back(
					"kernel log, not attributed (" +
					std::to_string(running.size()) +
					" programs were running): " + line.text);
		}
	}
}

void done(instance &in)
{
	in.v = judge(in.run);
	in.st = DONE;
}

void start(instance &in, double now)
{
	in.st = RUNNING;
	in.start = now;
	struct timespec wall;
	clock_gettime(CLOCK_REALTIME, &wall);
	in.run.wall_start = wall.tv_sec + wall.tv_nsec / 1e9;
	if (!in.run.not_run.empty() || !in.run.skip_listed.empty() ||
	    !in.run.feature_missing.empty()) {
		done(in);
		return;
	}
	in.taint_before = health_taint(health);
	in.run.spawn_error = child_spawn(in.child, in.exe, in.argv, in.env);
	if (!in.run.spawn_error.empty()) {
		done(in);
		return;
	}
	in.deadline = now + in.run.timeout_s;
}

// New taint bits are the program's when it ran alone; otherwise a note.
void take_taint(instance &in)
{
	unsigned long after = health_taint(health);
	unsigned long fresh = after & ~in.taint_before;
	if (!fresh)
		return;
	std::string text = health_taint_text(in.taint_before) + " before, " +
			   health_taint_text(after) + " after";
	if (in.alone) {
		in.run.taint_new = fresh;
		in.run.taint_text = text;
	} else {
		in.run.kernel_notes.push_back(
			"kernel tainted while other programs ran, not attributed: " + text);
	}
}

void finish(instance &in, double now)
{
	take_taint(in);
	child_close(in.child);
	in.run.wait_status = in.child.status;
	in.run.seconds = now - in.start;
	done(in);
}

void note_leftovers(instance &in, const std::vector<child_leftover> &left)
{
	for (const auto &l : left) {
		bool known = false;
		for (const auto &k : in.run.leftovers)
			known |= k.pid == l.pid;
		if (!known)
			in.run.leftovers.push_back(l);
	}
}

// After the leader's end: whatever it left running goes, and the pipe
// reaches its end once nothing holds it any more.
void drain(instance &in, double now)
{
	if (in.exited_at == 0)
		in.exited_at = now;
	std::vector<child_leftover> left = child_leftovers(in.child, in.marker);
	if (!left.empty() && now >= in.exited_at + leftover_grace_s) {
		// What a program left behind is its fault, unless the runner
		// was ending it anyway.
		if (!in.term_sent)
			note_leftovers(in, left);
		child_kill(left);
	}
	if ((left.empty() && in.child.out < 0) || now >= in.exited_at + drain_s)
		finish(in, now);
}

// Advances one running program by what poll reported and the clock says.
void step(instance &in, double now)
{
	child_read(in.child, in.run.lines, now - in.start, in.run.loss);
	if (in.child.exited) {
		drain(in, now);
		return;
	}
	if (!in.term_sent && (now >= in.deadline || schedule_interrupted)) {
		in.run.timed_out = !schedule_interrupted;
		in.run.interrupted = schedule_interrupted;
		in.term_sent = true;
		in.kill_at = now + kill_grace_s;
		child_signal_group(in.child, SIGTERM);
	} else if (in.term_sent && now >= in.kill_at) {
		if (in.killed_at == 0)
			in.killed_at = now;
		if (now >= in.killed_at + unkillable_s) {
			in.run.abandoned_s = now - in.killed_at;
			finish(in, now);
			return;
		}
		kill(in.child.pid, SIGKILL);
		child_kill(child_leftovers(in.child, in.marker));
		in.kill_at = now + 1;
	}
}

// As the subreaper of everything it starts, the runner also collects the
// orphans of its programs; only its leaders' statuses mean anything.
void reap(std::vector<instance> &all)
{
	int st;
	pid_t pid;
	while ((pid = waitpid(-1, &st, WNOHANG)) > 0)
		for (auto &in : all)
			if (in.st == RUNNING && in.child.pid == pid && !in.child.exited)
				child_ended(in.child, st);
}

double next_wakeup(const instance &in, double now)
{
	if (in.child.exited)
		return std::min(in.exited_at ? in.exited_at + drain_s : now, now + 0.05);
	return in.term_sent ? in.kill_at : in.deadline;
}

// Longest first, so that the run is not left waiting on a long program
// started last; ties in table order.
std::vector<size_t> start_order(const std::vector<instance> &all)
{
	std::vector<size_t> order(all.size());
	for (size_t i = 0; i < order.size(); i++)
		order[i] = i;
	std::stable_sort(order.begin(), order.end(),
			 [&](size_t a, size_t b) { return all[a].expected_s > all[b].expected_s; });
	return order;
}

} // namespace

std::span<const std::string> schedule_notes(void)
{
	return run_notes;
}

int schedule_run(const options &o, std::vector<instance> &all, const run_metadata &meta,
		 FILE *results)
{
	progress prog;
	prog.on = o.progress && isatty(2);
	prog.started = now_s();
	reporter rep {0, &prog, results};

	health.taint_path = o.taint_file;
	health.log_path = o.kernel_log;
	health.match = o.kernel_log_match;
	health_open(health);
	for (auto &in : all)
		in.run.health_note_only = o.health_note;
	tap_header();
	for (const auto &[name, value] : meta)
		printf("# %s: %s\n", name.c_str(), text_neutral(value).c_str());
	results_head(results, meta);
	if (all.empty()) {
		printf("1..0 # SKIP no programs chosen\n");
		results_end(results, "skip", "no programs chosen");
		return SKIP;
	}
	tap_plan(all.size());
	// The head of the stream is there at once, for whoever follows it.
	fflush(stdout);
	std::vector<size_t> order = start_order(all);

	for (;;) {
		double now = now_s();
		unsigned running = 0;
		for (const auto &in : all)
			running += in.st == RUNNING;
		for (size_t i : order) {
			instance &in = all[i];
			if (schedule_interrupted || running >= o.jobs || in.st != PENDING)
				continue;
			bool blocked = false;
			for (const auto &other : all)
				blocked |= other.st == RUNNING && plan_conflict(in, other);
			if (blocked)
				continue;
			bool spawns = in.run.not_run.empty() && in.run.skip_listed.empty() &&
				      in.run.feature_missing.empty();
			for (auto &other : all)
				if (spawns && other.st == RUNNING)
					other.alone = in.alone = false;
			start(in, now);
			running += in.st == RUNNING;
		}
		rep.flush(all);
		bool pending = false;
		for (const auto &in : all)
			pending |= in.st == PENDING;
		if (!running && (!pending || schedule_interrupted))
			break;

		std::vector<pollfd> fds;
		double wake = now + 1;
		for (const auto &in : all) {
			if (in.st != RUNNING)
				continue;
			for (int fd : {in.child.out, in.child.pidfd})
				if (fd >= 0)
					fds.push_back({fd, POLLIN, 0});
			wake = std::min(wake, next_wakeup(in, now));
		}
		if (health.kmsg >= 0)
			fds.push_back({health.kmsg, POLLIN, 0});
		prog.draw(all);
		int ms = std::max(0.0, (wake - now) * 1000) + 1;
		poll(fds.data(), fds.size(), ms);
		now = now_s();
		// The log first: what a program wrote before it ended is
		// still its own.
		take_kernel_log(all);
		reap(all);
		for (auto &in : all)
			if (in.st == RUNNING)
				step(in, now);
	}
	rep.flush(all);
	prog.clear();
	take_kernel_log(all);
	for (const auto &note : o.notes)
		printf("# plex-run: %s\n", text_neutral(note).c_str());
	for (const auto &note : run_notes)
		printf("# plex-run: %s\n", text_neutral(note).c_str());
	health_close(health);
	if (schedule_interrupted) {
		printf("Bail out! interrupted by signal %d\n", (int)schedule_interrupted);
		tap_totals();
		results_end(results, "bailed",
			    "interrupted by signal " + std::to_string(schedule_interrupted));
		return FAIL;
	}
	tap_totals();
	int status = tap_counters.fail ? FAIL : tap_counters.pass ? PASS : SKIP;
	results_end(results, status == FAIL ? "fail" : status == PASS ? "pass" : "skip", "");
	return status;
}
