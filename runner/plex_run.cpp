// plex-run: runs the programs of the suite, each as the leader of its own
// process group with a time limit, and reports the whole run as one TAP 13
// stream (one result per program, its output nested under it as "# "
// lines), optionally as JUnit XML too.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.h"
#include "durations.h"
#include "environment.h"
#include "files.h"
#include "html.h"
#include "junit.h"
#include "metadata.h"
#include "options.h"
#include "pci_address.h"
#include "plan.h"
#include "report.h"
#include "results.h"
#include "schedule.h"
#include "tap_reader.h"

namespace {

void on_signal(int sig)
{
	schedule_interrupted = sig;
}

// A path as the host sees it, for a guest that shares the host's paths.
std::string absolute(const std::string &path)
{
	if (path.empty() || path[0] == '/')
		return path;
	char cwd[PATH_MAX];
	if (!getcwd(cwd, sizeof(cwd)))
		run_die("cannot learn the current directory: %s", strerror(errno));
	// "./FILE" is FILE: its directory is shared once, by one name.
	std::string_view rel = path;
	while (rel.starts_with("./"))
		rel.remove_prefix(2);
	return std::string(cwd) + "/" + std::string(rel);
}

std::string parent_dir(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == 0 ? "/" : path.substr(0, slash);
}

// Opened (and so created or emptied) before anything runs, so that a
// path that cannot be written is found before a long run, not after it.
FILE *open_output(const std::string &path)
{
	std::string why;
	FILE *f = files_open_output(path, &why);
	if (!f)
		run_usage_error("cannot write %s: %s", path.c_str(), why.c_str());
	return f;
}

// vm-run's status where the guest could not be prepared or did not come
// up, its reason the last line on its standard error.
constexpr int vm_cannot_start = 125;
// plex-run's own "nothing tested".
constexpr int untested = 4;

struct guest_outcome {
	int status;
	bool wrote_out;       // something came on its standard output
	std::string last_err; // its last line on standard error
};

pid_t guest_pid;

void pass_on(int sig)
{
	kill(guest_pid, sig);
}

// Copies what is in fd to out, or notes that fd has ended; false then.
bool relay(int fd, int out, std::string *line, bool *wrote)
{
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof(buf));
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return true;
	if (n <= 0)
		return false;
	for (ssize_t done = 0; done < n;) {
		ssize_t w = write(out, buf + done, n - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			break; // a reader gone: the run goes on, as it would unread
		done += w;
	}
	if (wrote)
		*wrote = true;
	if (line) {
		// The last complete line, and one cut off at the end.
		constexpr size_t line_keep = 4096;
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] == '\n') {
				if (!line[1].empty())
					line[0] = std::move(line[1]);
				line[1].clear();
			} else if (line[1].size() < line_keep) {
				line[1] += buf[i];
			}
		}
	}
	return true;
}

// vm-run with its standard output and error passed on as they come, and
// its last line on standard error kept.
guest_outcome guest_run(std::vector<std::string> &args)
{
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		run_die("pipe: %s", strerror(errno));
	std::vector<char *> cargs;
	for (auto &a : args)
		cargs.push_back(a.data());
	cargs.push_back(nullptr);
	// The terminal's signals reach vm-run as well; the others are passed
	// on to it, which stops its guest. What plex-run passes on it keeps
	// reading to the end.
	for (int sig : {SIGINT, SIGQUIT, SIGPIPE})
		signal(sig, SIG_IGN);
	pid_t pid = fork();
	if (pid < 0)
		run_die("fork: %s", strerror(errno));
	if (pid == 0) {
		for (int sig : {SIGINT, SIGQUIT, SIGPIPE})
			signal(sig, SIG_DFL);
		dup2(out[1], 1);
		dup2(err[1], 2);
		execv(cargs[0], cargs.data());
		dprintf(2, "plex-run: cannot start %s: %s\n", cargs[0], strerror(errno));
		_exit(vm_cannot_start);
	}
	guest_pid = pid;
	struct sigaction sa = {};
	sa.sa_handler = pass_on;
	for (int sig : {SIGTERM, SIGHUP})
		sigaction(sig, &sa, nullptr);
	close(out[1]);
	close(err[1]);
	guest_outcome g {0, false, {}};
	std::string lines[2]; // the last complete line, the one being read
	struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			run_die("poll: %s", strerror(errno));
		}
		if (fds[0].revents && !relay(fds[0].fd, 1, nullptr, &g.wrote_out)) {
			close(fds[0].fd);
			fds[0].fd = -1;
		}
		if (fds[1].revents && !relay(fds[1].fd, 2, lines, nullptr)) {
			close(fds[1].fd);
			fds[1].fd = -1;
		}
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			run_die("waitpid: %s", strerror(errno));
	g.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	g.last_err = lines[1].empty() ? lines[0] : lines[1];
	return g;
}

// The guest runs this same runner over the same build tree, which vm-run
// shares at its host path. Its devices are the guest's igb controllers,
// already on vfio-pci; the runner finds them all itself (vm-run names only
// the first in VFIO_SELFTESTS_BDF), so that parallel_open_timing gets two.
// No VFs are made beforehand: vf_token_check makes its own. Every path it
// is given is the host's: the directory of each output file is shared at
// its own path too.
[[noreturn]] void run_in_guest(const options &o)
{
	std::string bin = absolute(o.bin);
	std::string vm_run = bin + "/vm-run";
	std::vector<std::string> args = {vm_run,       "--igb",     "2",   "--hugepages",
					 "2M:64,1G:1", "--timeout", "7200"};
	std::vector<std::string> inner = {"/usr/bin/env",    "-u",    "VFIO_SELFTESTS_BDF",
					  bin + "/plex-run", "--bin", bin,
					  "--no-progress"};
	auto share = [&](const std::string &dir) {
		for (size_t i = 0; i + 1 < args.size(); i++)
			if (args[i] == "--share" && args[i + 1] == dir)
				return;
		args.insert(args.end(), {"--share", dir});
	};
	// The options that mean the same in the guest, as their rows say.
	for (const auto &[id, value] : o.given) {
		const option_decl &d = option_table()[id];
		std::string name = std::string("--") + d.long_name;
		std::string arg = value;
		bool path = d.forward == FORWARD_PATH || d.forward == FORWARD_OUTPUT ||
			    (d.forward == FORWARD_NAME_OR_PATH &&
			     value.find('/') != std::string::npos);
		if (path) {
			arg = absolute(value);
			if (d.forward == FORWARD_OUTPUT)
				fclose(open_output(arg));
			share(parent_dir(arg));
		}
		inner.push_back(name);
		if (d.arg)
			inner.push_back(arg);
	}
	// The summary the host would show on its terminal, the guest shows.
	if (!o.summary && isatty(2))
		inner.push_back("--summary");
	inner.insert(inner.end(), o.chosen.begin(), o.chosen.end());
	if (!o.pass.empty()) {
		inner.push_back("--");
		inner.insert(inner.end(), o.pass.begin(), o.pass.end());
	}
	// The guest's kernel, where chosen here (else vm-run's environment,
	// PLEX_VM_KERNEL and the rest, or its pinned kernel).
	for (const auto &[option, value] : {std::pair {"--kernel", absolute(o.kernel)},
					    {"--modules", absolute(o.modules)},
					    {"--kernel-release", o.kernel_release}})
		if (!value.empty())
			args.insert(args.end(), {option, value});
	args.push_back("--");
	args.insert(args.end(), inner.begin(), inner.end());
	guest_outcome g = guest_run(args);
	if (g.status == vm_cannot_start) {
		// No guest, so no run: the TAP stream and the JUnit file say why,
		// and the status stays vm-run's, which git bisect run takes as
		// "cannot test this kernel".
		std::string reason = g.last_err.empty() ? "vm-run could not start the guest"
							: g.last_err;
		if (!g.wrote_out)
			fputs("TAP version 13\n", stdout);
		printf("Bail out! %s\n", reason.c_str());
		if (!o.junit.empty()) {
			FILE *j = open_output(absolute(o.junit));
			junit_write_error(j, "vm-run", reason, metadata_collect("none"));
			if (fflush(j) || ferror(j) || fclose(j))
				run_die("cannot write %s: %s", o.junit.c_str(), strerror(errno));
		}
		fflush(stdout);
		exit(vm_cannot_start);
	}
	exit(g.status == untested ? o.untested_status : g.status);
}

// Where the VFIO programs run, for the record. vm-run names the guest's
// devices in VM_BDFS.
std::string vfio_text(const vfio_plan &plan)
{
	if (plan.sim)
		return "simulator";
	if (plan.devices.empty())
		return "none";
	const char *vm = getenv("VM_BDFS");
	std::string out = vm && *vm ? "guest:" : "hardware:";
	for (const auto &d : plan.devices)
		out += " " + d;
	return out;
}

// --replay: the program's standard output as printed elsewhere, judged
// as if it had ended with the status its results call for, each line cut
// and the whole bounded as a run's own output is.
[[noreturn]] void replay(const options &o, const std::string &vfio)
{
	FILE *in = fopen(o.replay.c_str(), "re");
	if (!in)
		run_usage_error("cannot read %s: %s", o.replay.c_str(), strerror(errno));
	FILE *results = o.results.empty() ? nullptr : open_output(o.results);
	program_run run {};
	run.name = o.chosen[0];
	run.entry = catalogue_find(run.name);
	run.timeout_s = run.entry->timeout_s;
	char *line = nullptr;
	size_t cap = 0, kept = 0;
	ssize_t n;
	while ((n = getline(&line, &cap, in)) > 0 && kept < child_output_cap + child_tap_cap) {
		std::string text(line, std::min<size_t>(n, child_line_max));
		if (!text.empty() && text.back() == '\n')
			text.pop_back();
		kept += text.size() + sizeof(output_line);
		run.lines.push_back({OUT_STDOUT, std::move(text)});
	}
	free(line);
	fclose(in);
	tap_report tap = tap_read(run.lines);
	bool failed = tap.bailed_out || !tap.errors.empty();
	bool passed = false;
	for (const auto &r : tap.results) {
		failed |= tap_result_failed(r);
		passed |= r.ok && r.directive != TAP_SKIP;
	}
	int status = failed ? 1 : passed || !tap.saw_tap ? 0 : 4;
	run.wait_status = status << 8;
	verdict v = judge(run);
	results_head(results, metadata_collect(vfio));
	results_program(results, 1, run, v);
	results_end(results,
		    v.kind == VERDICT_FAIL   ? "fail"
		    : v.kind == VERDICT_PASS ? "pass"
					     : "skip",
		    "");
	if (results && (fflush(results) || ferror(results) || fclose(results)))
		run_die("cannot write %s: %s", o.results.c_str(), strerror(errno));
	exit(v.kind == VERDICT_FAIL ? 1 : v.kind == VERDICT_PASS ? 0 : 4);
}

void write_html(const options &o, FILE *f, const std::vector<instance> &all,
		const run_metadata &meta)
{
	std::vector<html_entry> entries;
	for (const auto &in : all)
		if (in.st == DONE)
			entries.push_back({&in.run, &in.v});
	std::vector<std::string> notes = o.notes;
	for (const auto &n : schedule_notes())
		notes.push_back(n);
	html_write(f, entries, meta, notes, schedule_interrupted);
	if (fflush(f) || ferror(f) || fclose(f))
		run_die("cannot write %s: %s", o.html.c_str(), strerror(errno));
}

unsigned processors(void)
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
		return CPU_COUNT(&set);
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? n : 1;
}

} // namespace

int main(int argc, char **argv)
{
	options o = options_parse(argc, argv);
	if (o.check_options)
		return 0;
	if (o.catalogue) {
		plan_catalogue(o);
		return 0;
	}
	if (!o.replay.empty())
		replay(o, "none");
	if (o.vm)
		run_in_guest(o);
	if (o.jobs == 0)
		o.jobs = processors();

	vfio_plan plan {o.sim, o.devices};
	if (!o.sim && plan.devices.empty()) {
		const char *env = getenv("VFIO_SELFTESTS_BDF");
		if (env && *env) {
			std::string bdf = pci_canonical(env);
			if (bdf.empty())
				run_usage_error("VFIO_SELFTESTS_BDF=\"%s\" is no PCI address", env);
			plan.devices.push_back(bdf);
		} else if (env_kernel_has_vfio()) {
			plan.devices = env_bound_devices();
		} else {
			plan.sim = true;
		}
	}

	// What the kernel and the machine offer, for the record and for the
	// tests that need what is missing.
	feature_facts facts = features_probe({o.probe_root, o.bin});
	std::vector<instance> all = plan_run(o, plan, o.feature_skips ? &facts : nullptr, o.notes);
	if (o.list) {
		plan_list(all);
		return 0;
	}
	FILE *junit = o.junit.empty() ? nullptr : open_output(o.junit);
	FILE *results = o.results.empty() ? nullptr : open_output(o.results);
	FILE *html = o.html.empty() ? nullptr : open_output(o.html);
	std::string state = durations_path(o.state);
	run_durations durations = durations_read(state);
	for (auto &in : all)
		if (auto it = durations.find(in.run.name); it != durations.end())
			in.expected_s = it->second;

	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(sig, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	int guard = child_start_guard("PLEX_RUN_TAG=" + std::to_string(getpid()) + ".");

	run_metadata meta = metadata_collect(vfio_text(plan));
	// The features found, before where VFIO ran.
	for (size_t i = 0; i < feature_table().size(); i++)
		meta.insert(meta.end() - 1, {std::string("feature_") + feature_table()[i].name,
					     facts.present[i] ? "yes" : "no"});
	int status = schedule_run(o, all, meta, results);
	if (results && (fflush(results) || ferror(results) || fclose(results)))
		run_die("cannot write %s: %s", o.results.c_str(), strerror(errno));
	child_release_guard(guard);
	if (o.summary || isatty(2))
		report_summary(stderr, all);
	for (const auto &in : all)
		if (in.st == DONE && in.run.not_run.empty() && !in.run.interrupted &&
		    in.run.seconds > 0)
			durations[in.run.name] = in.run.seconds;
	durations_write(state, durations);

	if (junit) {
		std::vector<junit_entry> entries;
		for (const auto &in : all)
			if (in.st == DONE)
				entries.push_back({&in.run, &in.v});
		junit_write(junit, entries, meta);
		if (fflush(junit) || ferror(junit) || fclose(junit))
			run_die("cannot write %s: %s", o.junit.c_str(), strerror(errno));
	}
	if (html)
		write_html(o, html, all, meta);
	return status == untested ? o.untested_status : status;
}
