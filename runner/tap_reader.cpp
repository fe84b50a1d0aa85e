#include "tap_reader.h"

#include <stdarg.h>
#include <stdio.h>
#include <strings.h>

#include <charconv>

namespace {

// Ignores case and needs a blank or the end after the word, so "skip no pages" matches SKIP and
// "SKIPPED" does not. The size test comes first to keep strncasecmp inside the view.
bool starts_with_word(std::string_view s, std::string_view word)
{
	return s.size() >= word.size() && !strncasecmp(s.data(), word.data(), word.size()) &&
	       (s.size() == word.size() || s[word.size()] == ' ' || s[word.size()] == '\t');
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

// Leading decimal number; false when there is none or it overflows.
bool take_number(std::string_view &s, unsigned &out)
{
	// from_chars accepts neither blanks nor a sign here, so callers trim first; s shrinks only on
	// success.
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
	if (ec != std::errc() || end == s.data())
		return false;
	s.remove_prefix(end - s.data());
	return true;
}

bool is_garbage(std::string_view s)
{
	// unsigned char matters: as signed values the bytes of UTF-8 text would be negative and count
	// as control characters.
	for (unsigned char c : s)
		if ((c < 0x20 && c != '\t') || c == 0x7f)
			return true;
	return false;
}

// "# SKIP reason" and friends; a bare "# text" is a comment on the result.
void split_directive(std::string_view text, tap_result &r)
{
	size_t hash = text.find('#');
	if (hash == std::string_view::npos) {
		r.name = trim(text);
		return;
	}
	r.name = trim(text.substr(0, hash));
	std::string_view rest = trim(text.substr(hash + 1));
	static constexpr struct {
		std::string_view word;
		tap_directive directive;
	} words[] = {
		{"SKIP", TAP_SKIP},
		{"TODO", TAP_TODO},
		{"XFAIL", TAP_XFAIL},
		{"XPASS", TAP_XPASS},
	};
	// "f.a # SKIP no pages" gives name f.a, TAP_SKIP and reason "no pages"; with no known word the
	// directive stays TAP_NONE and the whole text is the reason.
	for (const auto &w : words) {
		if (starts_with_word(rest, w.word)) {
			r.directive = w.directive;
			rest.remove_prefix(w.word.size());
			break;
		}
	}
	r.reason = trim(rest);
}

struct reader {
	tap_report rep {};
	std::vector<std::string> pending; // diagnostics for the next result
	bool plan_at_end = false;
	// Counts stdout lines alone, so stderr output does not shift the numbers in error messages.
	unsigned lineno = 0;
	double last_result_t = 0; // the previous result line's time
	double run_t = -1;        // the current test's "RUN" line's time, if seen
	double now = 0;           // the line being read

	__attribute__((format(printf, 2, 3))) void error(const char *fmt, ...)
	{
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		char where[560];
		snprintf(where, sizeof(where), "line %u: %s", lineno, buf);
		rep.errors.push_back(where);
	}

	void plan_line(std::string_view s)
	{
		rep.saw_tap = true;
		std::string_view rest = s.substr(3);
		unsigned n;
		if (!take_number(rest, n)) {
			error("malformed plan \"%.*s\"", (int)s.size(), s.data());
			return;
		}
		rest = trim(rest);
		std::string skip;
		if (!rest.empty()) {
			if (rest.front() != '#') {
				error("malformed plan \"%.*s\"", (int)s.size(), s.data());
				return;
			}
			rest = trim(rest.substr(1));
			if (n == 0 && starts_with_word(rest, "SKIP"))
				skip = trim(rest.substr(4));
		}
		if (rep.has_plan) {
			error("second plan");
			return;
		}
		rep.has_plan = true;
		rep.plan = n;
		rep.plan_skip = skip;
		// A plan after the first result must close the stream; result_line reports whatever result
		// still follows.
		plan_at_end = !rep.results.empty();
		if (n == 0 && !rep.results.empty())
			error("plan 1..0 after %zu result(s)", rep.results.size());
	}

	void result_line(std::string_view s)
	{
		rep.saw_tap = true;
		tap_result r {};
		r.ok = s[0] == 'o';
		std::string_view rest = s.substr(r.ok ? 2 : 6);
		if (!rest.empty() && rest.front() != ' ') {
			error("malformed result \"%.*s\"", (int)s.size(), s.data());
			return;
		}
		rest = trim(rest);
		if (!take_number(rest, r.number)) {
			error("result without a number");
			return;
		}
		if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
			error("malformed result \"%.*s\"", (int)s.size(), s.data());
			return;
		}
		if (plan_at_end)
			error("result after the closing plan");
		unsigned expected = rep.results.size() + 1;
		if (r.number != expected)
			error("result numbered %u, expected %u", r.number, expected);
		rest = trim(rest);
		if (rest.starts_with("- "))
			rest.remove_prefix(2);
		split_directive(rest, r);
		r.diagnostics = std::move(pending);
		pending.clear();
		rep.unfinished.clear();
		r.seconds = now - (run_t >= 0 ? run_t : last_result_t);
		last_result_t = now;
		run_t = -1;
		rep.results.push_back(std::move(r));
	}

	// True for the structural lines that are no diagnostics.
	bool stdout_line(std::string_view s)
	{
		if (is_garbage(s)) {
			error("garbage (control characters)");
			return false;
		}
		if (s.starts_with("TAP version")) {
			if (rep.saw_tap)
				error("version line after the stream began");
			else if (trim(s.substr(11)) != "13")
				error("unsupported \"%.*s\"", (int)s.size(), s.data());
			rep.saw_tap = true;
		} else if (s.starts_with("1..")) {
			plan_line(s);
		} else if (s.starts_with("ok") || s.starts_with("not ok")) {
			result_line(s);
		} else {
			if (s.starts_with("Bail out!")) {
				rep.saw_tap = true;
				rep.bailed_out = true;
				rep.bail_reason = trim(s.substr(9));
			}
			// Anything else is an informational line some programs
			// print without "# "; TAP consumers pass such lines over.
			return false;
		}
		return true;
	}

	void finish()
	{
		// A bailed-out program may stop anywhere, so its plan is not checked.
		if (rep.bailed_out)
			return;
		if (!rep.has_plan) {
			// Output with no TAP at all is no error here; saw_tap stays false to tell the caller.
			if (rep.saw_tap)
				rep.errors.push_back("no plan");
			return;
		}
		if (rep.plan != rep.results.size()) {
			char buf[128];
			snprintf(buf, sizeof(buf), "planned %u test(s) but ran %zu", rep.plan,
				 rep.results.size());
			rep.errors.push_back(buf);
		}
	}
};

} // namespace

tap_report tap_read(const std::vector<output_line> &lines)
{
	reader rd;
	for (const auto &l : lines) {
		bool structural = false;
		rd.now = l.t;
		// The harness announces each test as "#  RUN name ...".
		if (rd.run_t < 0 && l.text.starts_with("#  RUN "))
			rd.run_t = l.t;
		if (std::string run = tap_run_line_test(l.text); !run.empty())
			rd.rep.unfinished = run;
		if (l.stream == OUT_STDOUT) {
			rd.lineno++;
			structural = rd.stdout_line(l.text);
		}
		if (!structural)
			rd.pending.push_back(l.text);
	}
	rd.finish();
	rd.rep.trailing = std::move(rd.pending);
	return rd.rep;
}

std::string tap_run_line_test(std::string_view line)
{
	constexpr std::string_view run = "#  RUN ", dots = " ...";
	if (!line.starts_with(run))
		return {};
	line = trim(line.substr(run.size()));
	if (line.ends_with(dots))
		line.remove_suffix(dots.size());
	return std::string(trim(line));
}

bool tap_result_failed(const tap_result &r)
{
	return !r.ok && r.directive != TAP_TODO;
}
