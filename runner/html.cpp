#include "html.h"

#include <vector>

#include "text.h"

namespace {

// What the page looks like, the only style it has.
constexpr const char style[] = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; }
td.n { text-align: right; }
pre { background: #f7f7f7; border: 1px solid #ddd; padding: 0.5em; overflow-x: auto; white-space: pre-wrap; }
.pass { color: #176f2c; }
.fail { color: #b00020; font-weight: bold; }
.skip { color: #8a6d00; }
tr.failed td { background: #fdecee; }
section.program { border-top: 1px solid #ccc; margin-top: 1em; }
)";

const char *word(verdict_kind k)
{
	return k == VERDICT_PASS ? "pass" : k == VERDICT_FAIL ? "fail" : "skip";
}

const char *shown(verdict_kind k)
{
	return k == VERDICT_PASS ? "ok" : k == VERDICT_FAIL ? "not ok" : "skip";
}

struct test_counts {
	unsigned pass = 0, fail = 0, skip = 0;
};

// The tests of a program the runner believes, and the ones it left out.
test_counts tests_of(const program_run &run, const verdict &v)
{
	test_counts c;
	if (v.trusted)
		for (const auto &r : v.tap.results) {
			if (r.directive == TAP_SKIP || r.directive == TAP_XFAIL ||
			    (r.directive == TAP_TODO && !r.ok))
				c.skip++;
			else if (!r.ok)
				c.fail++;
			else
				c.pass++;
		}
	c.skip += run.skipped_tests.size();
	return c;
}

void put(FILE *f, std::string_view s)
{
	fwrite(s.data(), 1, s.size(), f);
}

void put_text(FILE *f, std::string_view s)
{
	put(f, html_escape(s));
}

// A block of lines as they were printed.
void put_pre(FILE *f, const std::vector<std::string> &lines)
{
	put(f, "<pre>");
	for (const auto &l : lines) {
		put_text(f, l);
		put(f, "\n");
	}
	put(f, "</pre>\n");
}

// Why a program's result is what it is, besides the verdict's reason: the
// runner's notes as the TAP stream has them.
std::vector<std::string> health_lines(const program_run &run)
{
	std::vector<std::string> out;
	for (const auto &l : run.kernel_lines)
		out.push_back("kernel log: " + l);
	if (run.taint_new)
		out.push_back("kernel tainted: " + run.taint_text);
	for (const auto &n : run.kernel_notes)
		out.push_back(n);
	return out;
}

void put_program(FILE *f, size_t number, const program_run &run, const verdict &v)
{
	fprintf(f, "<section class=\"program\" id=\"program-%zu\">\n<h3 class=\"%s\">%zu ", number,
		word(v.kind), number);
	put_text(f, run.name);
	fprintf(f, ": %s</h3>\n", shown(v.kind));
	if (!v.reason.empty()) {
		put(f, "<p class=\"reason\">");
		put_text(f, v.reason);
		put(f, "</p>\n");
	}
	// Each failed test with the check report printed before its result.
	if (v.trusted)
		for (const auto &r : v.tap.results) {
			if (r.ok || r.directive != TAP_NONE)
				continue;
			fprintf(f, "<h4 class=\"fail\">not ok %u ", r.number);
			put_text(f, r.name);
			put(f, "</h4>\n");
			if (!r.diagnostics.empty())
				put_pre(f, r.diagnostics);
		}
	if (!run.skipped_tests.empty()) {
		put(f, "<p>Tests left out:</p>\n<ul>\n");
		for (const auto &t : run.skipped_tests) {
			put(f, "<li>");
			put_text(f, t.test);
			put(f, t.skip_list ? " (skip list): " : ": ");
			put_text(f, t.reason);
			put(f, "</li>\n");
		}
		put(f, "</ul>\n");
	}
	std::vector<std::string> notes = health_lines(run);
	notes.insert(notes.end(), run.plan_notes.begin(), run.plan_notes.end());
	if (!notes.empty()) {
		put(f, "<p>Notes:</p>\n");
		put_pre(f, notes);
	}
	// A failure's whole output is open; others' can be opened.
	if (!run.lines.empty()) {
		fprintf(f, "<details%s><summary>Output (%zu lines)</summary>\n",
			v.kind == VERDICT_FAIL ? " open" : "", run.lines.size());
		put(f, "<pre>");
		for (const auto &l : run.lines) {
			put_text(f, l.text);
			put(f, "\n");
		}
		put(f, "</pre>\n</details>\n");
	}
	put(f, "</section>\n");
}

} // namespace

std::string html_escape(std::string_view s)
{
	return text_markup(s, true);
}

void html_write(FILE *f, std::span<const html_entry> entries, const run_metadata &meta,
		std::span<const std::string> notes, int interrupted)
{
	std::string host, kernel;
	for (const auto &[name, value] : meta) {
		if (name == "hostname")
			host = value;
		else if (name == "kernel_release")
			kernel = value;
	}
	test_counts programs, tests;
	for (const auto &e : entries) {
		programs.pass += e.outcome->kind == VERDICT_PASS;
		programs.fail += e.outcome->kind == VERDICT_FAIL;
		programs.skip += e.outcome->kind == VERDICT_SKIP;
		test_counts t = tests_of(*e.run, *e.outcome);
		tests.pass += t.pass, tests.fail += t.fail, tests.skip += t.skip;
	}

	put(f, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
	put(f, "<title>plex-run: ");
	put_text(f, host + " " + kernel);
	put(f, "</title>\n<style>");
	put(f, style);
	put(f, "</style>\n</head>\n<body>\n<h1>plex-run on ");
	put_text(f, host);
	put(f, ", ");
	put_text(f, kernel);
	put(f, "</h1>\n");

	put(f, "<h2>Totals</h2>\n<table id=\"totals\">\n"
	       "<tr><th></th><th>ok</th><th>not ok</th><th>skip</th></tr>\n");
	fprintf(f,
		"<tr><th>programs</th><td class=\"n pass\" id=\"programs-pass\">%u</td>"
		"<td class=\"n fail\" id=\"programs-fail\">%u</td>"
		"<td class=\"n skip\" id=\"programs-skip\">%u</td></tr>\n",
		programs.pass, programs.fail, programs.skip);
	fprintf(f,
		"<tr><th>tests</th><td class=\"n pass\" id=\"tests-pass\">%u</td>"
		"<td class=\"n fail\" id=\"tests-fail\">%u</td>"
		"<td class=\"n skip\" id=\"tests-skip\">%u</td></tr>\n</table>\n",
		tests.pass, tests.fail, tests.skip);
	if (interrupted)
		fprintf(f,
			"<p class=\"fail\" id=\"interrupted\">Interrupted by signal %d: the run "
			"is incomplete.</p>\n",
			interrupted);

	put(f, "<h2>Programs</h2>\n<table id=\"programs\">\n<tr><th>#</th><th>program</th>"
	       "<th>group</th><th>result</th><th>tests ok / not ok / skip</th><th>seconds</th>"
	       "<th>why</th></tr>\n");
	for (size_t i = 0; i < entries.size(); i++) {
		const program_run &run = *entries[i].run;
		const verdict &v = *entries[i].outcome;
		test_counts t = tests_of(run, v);
		fprintf(f, "<tr class=\"%s\"><td class=\"n\">%zu</td><td><a href=\"#program-%zu\">",
			v.kind == VERDICT_FAIL ? "failed" : word(v.kind), i + 1, i + 1);
		put_text(f, run.name);
		put(f, "</a></td><td>");
		put_text(f, run.entry ? run.entry->group : "");
		fprintf(f,
			"</td><td class=\"%s\">%s</td><td class=\"n\">%u / %u / %u</td>"
			"<td class=\"n\">%.1f</td><td>",
			word(v.kind), shown(v.kind), t.pass, t.fail, t.skip, run.seconds);
		put_text(f, v.reason);
		put(f, "</td></tr>\n");
	}
	put(f, "</table>\n");

	// What was skipped on purpose, and why: the skip lists, the
	// expectations, what the kernel or the machine lacks.
	put(f, "<h2>Skipped, and why</h2>\n<table id=\"skips\">\n"
	       "<tr><th>program</th><th>test</th><th>why</th></tr>\n");
	bool any_skip = false;
	for (const auto &e : entries) {
		const program_run &run = *e.run;
		auto row = [&](std::string_view test, const std::string &why) {
			any_skip = true;
			put(f, "<tr><td>");
			put_text(f, run.name);
			put(f, "</td><td>");
			put_text(f, test);
			put(f, "</td><td>");
			put_text(f, why);
			put(f, "</td></tr>\n");
		};
		if (e.outcome->kind == VERDICT_SKIP)
			row("(all)", e.outcome->reason);
		for (const auto &t : run.skipped_tests)
			row(t.test, (t.skip_list ? "skip list: " : "") + t.reason);
	}
	if (!any_skip)
		put(f, "<tr><td colspan=\"3\">Nothing was skipped.</td></tr>\n");
	put(f, "</table>\n");

	std::vector<std::string> health;
	for (const auto &e : entries)
		for (const auto &l : health_lines(*e.run))
			health.push_back(e.run->name + ": " + l);
	put(f, "<h2>Kernel health</h2>\n");
	if (health.empty())
		put(f,
		    "<p id=\"kernel-health\">No kernel log line or taint during a program.</p>\n");
	else
		put_pre(f, health);
	if (!notes.empty()) {
		put(f, "<h2>Notes on the run</h2>\n");
		std::vector<std::string> lines(notes.begin(), notes.end());
		put_pre(f, lines);
	}

	put(f, "<h2>Each program</h2>\n");
	for (size_t i = 0; i < entries.size(); i++)
		put_program(f, i + 1, *entries[i].run, *entries[i].outcome);

	put(f, "<h2>The run</h2>\n<table id=\"metadata\">\n");
	for (const auto &[name, value] : meta) {
		put(f, "<tr><th>");
		put_text(f, name);
		put(f, "</th><td>");
		put_text(f, value);
		put(f, "</td></tr>\n");
	}
	put(f, "</table>\n</body>\n</html>\n");
}
