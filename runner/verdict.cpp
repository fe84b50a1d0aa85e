#include "verdict.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>

namespace {

// Text beyond 1023 bytes is cut, since vsnprintf bounds the write and still terminates the buffer.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

verdict fail(std::string reason, bool trusted = true)
{
	return {VERDICT_FAIL, std::move(reason), trusted, {}, false};
}

// Shares its kind with a failed test; only the last field tells the two apart.
verdict error(std::string reason)
{
	return {VERDICT_FAIL, std::move(reason), true, {}, true};
}

// Why a run tested nothing: the plan's reason, else the distinct reasons
// of its skips, the first three of them.
std::string skip_reasons(const tap_report &tap)
{
	if (!tap.plan_skip.empty())
		return tap.plan_skip;
	// Holds views into tap.results. Reasons past the third are still recorded, so four distinct
	// ones give "a; b; c; ...".
	std::vector<std::string_view> seen;
	std::string out;
	for (const auto &r : tap.results) {
		if (r.reason.empty() || std::find(seen.begin(), seen.end(), r.reason) != seen.end())
			continue;
		seen.push_back(r.reason);
		if (seen.size() <= 3)
			out += (out.empty() ? "" : "; ") + r.reason;
	}
	if (seen.size() > 3)
		out += "; ...";
	return out.empty() ? "nothing tested" : out;
}

// Also true for an empty list, so status 0 with no results and no TAP errors ends as a skip, not a
// pass.
bool nothing_tested(const tap_report &tap)
{
	for (const auto &r : tap.results)
		if (r.directive != TAP_SKIP)
			return false;
	return true;
}

// The first line that says something; without any TAP that is the
// program's own account of why it stopped.
std::string first_line(const program_run &run)
{
	for (const auto &l : run.lines)
		if (!l.text.empty() && !l.text.starts_with("TAP version"))
			return l.text;
	return {};
}

tap_result made_up(unsigned n, bool ok, const char *name, std::vector<std::string> diag = {})
{
	tap_result r {};
	r.number = n;
	r.ok = ok;
	r.directive = TAP_NONE;
	r.name = name;
	r.diagnostics = std::move(diag);
	return r;
}

std::vector<std::string> all_text(const program_run &run)
{
	std::vector<std::string> out;
	for (const auto &l : run.lines)
		out.push_back(l.text);
	return out;
}

verdict judge_probe(const program_run &run, int code)
{
	bool said_ok = false;
	for (const auto &l : run.lines)
		said_ok |= l.text == probe_success;
	verdict v {};
	v.trusted = true;
	// Both are required: the success line may come anywhere in the output but must match a whole
	// line, and it counts for nothing if the status is not 0.
	bool ok = code == 0 && said_ok;
	v.tap.results.push_back(made_up(1, ok, "native_identity", all_text(run)));
	v.tap.has_plan = true;
	v.tap.plan = 1;
	if (ok) {
		v.kind = VERDICT_PASS;
	} else {
		v.kind = VERDICT_FAIL;
		std::string why = first_line(run);
		// With status 0 the missing line is the cause, so it replaces whatever the program printed
		// first.
		if (code == 0)
			why = "exit status 0 without the success line";
		v.reason = "native identity: " +
			   (why.empty() ? format("exit status %d", code) : why);
	}
	return v;
}

verdict judge_stub(const program_run &run, int code)
{
	verdict v {};
	v.trusted = true;
	// A literal comparison: $ORIGIN is not expanded on either side.
	bool interp_ok = run.elf_interp == stub_interp;
	bool runs_ok = code == 0 && run.lines.empty();
	std::vector<std::string> interp_diag;
	if (!interp_ok)
		interp_diag.push_back("PT_INTERP is \"" + run.elf_interp + "\", expected \"" +
				      stub_interp + "\"");
	v.tap.results.push_back(made_up(1, interp_ok, "interpreter_path", interp_diag));
	v.tap.results.push_back(made_up(2, runs_ok, "runs_under_system_loader", all_text(run)));
	v.tap.has_plan = true;
	v.tap.plan = 2;
	if (interp_ok && runs_ok) {
		v.kind = VERDICT_PASS;
	} else {
		v.kind = VERDICT_FAIL;
		// The interpreter mismatch is named first; interp_diag has its one entry exactly when
		// interp_ok is false, so element 0 exists here.
		v.reason = !interp_ok ? interp_diag[0]
				      : format("under the system loader: exit status %d%s", code,
					       run.lines.empty() ? "" : " with output");
	}
	return v;
}

std::string first_failures(const tap_report &tap, unsigned *count)
{
	std::string names;
	*count = 0;
	for (const auto &r : tap.results) {
		if (!tap_result_failed(r))
			continue;
		// Counting goes on past the third name: five failures give a count of 5 and "a, b, c,
		// ...".
		if (++*count <= 3)
			names += (names.empty() ? "" : ", ") + r.name;
	}
	if (*count > 3)
		names += ", ...";
	return names;
}

verdict judge_tap(const program_run &run, int code)
{
	tap_report tap = tap_read(run.lines);
	unsigned failed;
	std::string failed_names = first_failures(tap, &failed);
	verdict v {};
	v.trusted = true;

	if (!tap.saw_tap) {
		// Device selection and driver matching end a VFIO program
		// before any TAP; the status and standard error say why.
		if (code == 4) {
			std::string why = first_line(run);
			v = {VERDICT_SKIP, why.empty() ? "nothing tested" : why, true, {}, false};
		} else if (code == 1) {
			std::string why = first_line(run);
			v = fail("failed before any TAP output" + (why.empty() ? "" : ": " + why));
		} else {
			// Only status 0 gets here, as judge_end passes on just 0, 1 and 4: success claimed
			// with no report behind it, hence not trusted.
			v = fail("malformed TAP: no TAP output", false);
		}
		v.tap = std::move(tap);
		return v;
	}
	// The order ranks the causes. A parse error comes first because counts from a broken report
	// mean little, and a bail-out precedes the status so that its reason is not lost behind "exit
	// status 1".
	if (!tap.errors.empty()) {
		v = fail("malformed TAP: " + tap.errors.front(), false);
	} else if (tap.bailed_out) {
		v = fail("Bail out! " + tap.bail_reason);
	} else if (code == 1) {
		v = fail(failed ? format("%u of %zu failed: %s", failed, tap.results.size(),
					 failed_names.c_str())
				: std::string("exit status 1"));
	} else if (failed) {
		// A status of 0 or 4 over failed results: one of the two lies.
		v = fail(format("exit status %d but %u of %zu failed: %s", code, failed,
				tap.results.size(), failed_names.c_str()),
			 false);
	} else if (code == 4 || nothing_tested(tap)) {
		// Whatever its status says, a run all of whose tests skipped
		// tested nothing.
		v = {VERDICT_SKIP, skip_reasons(tap), true, {}, false};
	} else {
		v = {VERDICT_PASS, {}, true, {}, false};
	}
	// Each branch above assigns a whole new verdict with an empty tap, so the report is moved in
	// last, after the messages have read it.
	v.tap = std::move(tap);
	return v;
}

verdict judge_end(const program_run &run)
{
	if (!run.skip_listed.empty())
		return {VERDICT_SKIP, "skip list: " + run.skip_listed, true, {}, false};
	if (!run.feature_missing.empty())
		return {VERDICT_SKIP, run.feature_missing, true, {}, false};
	if (!run.not_run.empty())
		return fail(run.not_run);
	if (!run.spawn_error.empty())
		return fail("cannot start: " + run.spawn_error);

	verdict v;
	int st = run.wait_status;
	if (run.abandoned_s > 0) {
		v = error(format(
			"still alive %.0f s after SIGKILL (stuck in the kernel?); given up on",
			run.abandoned_s));
	} else if (run.timed_out) {
		v = error(format("timed out after %d s; process group killed", run.timeout_s));
	} else if (run.interrupted) {
		v = error("stopped: the run was interrupted");
	} else if (WIFSIGNALED(st)) {
		int sig = WTERMSIG(st);
		v = error(format("killed by signal %d (SIG%s)%s", sig, sigabbrev_np(sig) ?: "?",
				 WCOREDUMP(st) ? ", core dumped" : ""));
	} else if (!WIFEXITED(st)) {
		v = error("ended in an unknown way");
	} else {
		int code = WEXITSTATUS(st);
		switch (run.entry->kind) {
		case KIND_LOADER_PROBE:
			return judge_probe(run, code);
		case KIND_LOADER_STUB:
			return judge_stub(run, code);
		default:
			break;
		}
		if (code != 0 && code != 1 && code != 4)
			v = fail(format("exit status %d", code));
		else
			return judge_tap(run, code);
	}
	// Killed: what it printed before is kept for the record.
	if (run.entry->kind != KIND_LOADER_PROBE && run.entry->kind != KIND_LOADER_STUB)
		v.tap = tap_read(run.lines);
	return v;
}

std::string leftover_text(const std::vector<child_leftover> &left)
{
	std::string out = format("left %zu process(es) running after it ended:", left.size());
	// One format call per process gives each its own length limit. Six leftovers print five and an
	// ellipsis.
	for (size_t i = 0; i < left.size() && i < 5; i++)
		out += format(" %s[%d]", left[i].command.c_str(), (int)left[i].pid);
	if (left.size() > 5)
		out += " ...";
	return out + "; killed";
}

// A verdict on the program's own report, amended by what the runner saw.
void add_failure(verdict &v, const std::string &why, bool trusted)
{
	// An earlier failure keeps its reason in front. A skip's reason is replaced, as it would not
	// explain a failure. The error flag is left alone, so a timeout with leftovers stays an error.
	if (v.kind == VERDICT_FAIL) {
		v.reason += "; " + why;
	} else {
		v.kind = VERDICT_FAIL;
		v.reason = why;
	}
	v.trusted &= trusted;
}

} // namespace

verdict judge(const program_run &run)
{
	verdict v = judge_end(run);
	if (run.loss.lost_tap)
		add_failure(
			v,
			format("%zu TAP line(s) dropped beyond %zu bytes of output: results incomplete",
			       run.loss.lost_tap, child_output_cap + child_tap_cap),
			false);
	// Leftovers and kernel trouble fail the run without casting doubt on the results it reported,
	// unlike dropped TAP lines.
	if (!run.leftovers.empty())
		add_failure(v, leftover_text(run.leftovers), true);
	// Only the kernel findings can be reduced to notes; lost TAP and leftovers count regardless.
	if (!run.health_note_only) {
		if (!run.kernel_lines.empty())
			add_failure(v,
				    format("%zu kernel log line(s) of warning level or worse: %s",
					   run.kernel_lines.size(), run.kernel_lines[0].c_str()),
				    true);
		if (run.taint_new)
			add_failure(v, "kernel tainted: " + run.taint_text, true);
	}
	return v;
}
