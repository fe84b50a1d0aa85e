#include "results.h"

#include <ctype.h>

#include "text.h"

namespace {

// A field: safe text without tabs.
std::string field(std::string_view s)
{
	std::string out = text_neutral(s);
	for (char &c : out)
		if (c == '\t')
			c = ' ';
	return out;
}

void measurements(FILE *f, const std::string &run, const std::vector<std::string> &lines,
		  std::string &running)
{
	std::string label, value;
	for (const auto &l : lines) {
		if (std::string test = tap_run_line_test(l); !test.empty())
			running = test;
		else if (results_measurement(l, label, value))
			fprintf(f, "measure\t%s\t%s\t%s\t%s\tseconds\n", field(run).c_str(),
				field(running).c_str(), label.c_str(), value.c_str());
	}
}

const char *program_word(const verdict &v)
{
	switch (v.kind) {
	case VERDICT_PASS:
		return "pass";
	case VERDICT_SKIP:
		return "skip";
	case VERDICT_FAIL:
		break;
	}
	return v.error ? "error" : "fail";
}

} // namespace

const char *results_test_word(const tap_result &r)
{
	switch (r.directive) {
	case TAP_SKIP:
		return "skip";
	case TAP_TODO:
		return r.ok ? "pass" : "todo";
	case TAP_XFAIL:
		return "xfail";
	case TAP_XPASS:
		return "xpass";
	case TAP_NONE:
		break;
	}
	return r.ok ? "pass" : "fail";
}

bool results_measurement(std::string_view line, std::string &label, std::string &value)
{
	size_t colon = line.find(": ");
	if (colon == std::string_view::npos || colon == 0 || !isalpha((unsigned char)line[0]))
		return false;
	std::string_view name = line.substr(0, colon), number = line.substr(colon + 2);
	for (char c : name)
		if (!isalnum((unsigned char)c) &&
		    std::string_view(" ()_/-").find(c) == std::string_view::npos)
			return false;
	if (!number.ends_with('s'))
		return false;
	number.remove_suffix(1);
	size_t digits = 0, dot = std::string_view::npos;
	for (size_t i = 0; i < number.size(); i++) {
		if (isdigit((unsigned char)number[i]))
			digits++;
		else if (number[i] == '.' && dot == std::string_view::npos && i > 0)
			dot = i;
		else
			return false;
	}
	if (!digits || dot == number.size() - 1)
		return false;
	// "Min init time (per device)" becomes "min_init_time_per_device".
	label.clear();
	bool in_separators = false;
	for (char c : name) {
		bool sep = c == ' ' || c == '(' || c == ')' || c == '/';
		if (!sep)
			label += (char)tolower((unsigned char)c);
		else if (!in_separators)
			label += '_';
		in_separators = sep;
	}
	while (!label.empty() && label.back() == '_')
		label.pop_back();
	value = number;
	return true;
}

void results_head(FILE *f, const run_metadata &meta)
{
	if (!f)
		return;
	fprintf(f, "plex-results\t%d\n", results_version);
	for (const auto &[name, value] : meta)
		fprintf(f, "meta\t%s\t%s\n", field(name).c_str(), field(value).c_str());
	fflush(f);
}

void results_program(FILE *f, unsigned number, const program_run &run, const verdict &v)
{
	if (!f)
		return;
	// What the program printed, read as it printed it: the verdict may
	// have set its report aside (a loader payload's, an untrusted one).
	tap_report tap = tap_read(run.lines);
	std::string name = field(run.name), running;
	for (const auto &r : tap.results) {
		measurements(f, run.name, r.diagnostics, running);
		running.clear();
		fprintf(f, "test\t%s\t%u\t%s\t%s\t%s\n", name.c_str(), r.number,
			field(r.name).c_str(), results_test_word(r), field(r.reason).c_str());
	}
	measurements(f, run.name, tap.trailing, running);
	// Tests the program was told not to run, with N 0.
	for (const auto &t : run.skipped_tests)
		fprintf(f, "test\t%s\t0\t%s\tskip\t%s%s\n", name.c_str(), field(t.test).c_str(),
			t.skip_list ? "skip list: " : "", field(t.reason).c_str());
	if (!tap.unfinished.empty())
		fprintf(f, "running\t%s\t%s\n", name.c_str(), field(tap.unfinished).c_str());
	fprintf(f, "program\t%s\t%u\t%s\t%s\n", name.c_str(), number, program_word(v),
		field(v.reason).c_str());
	fflush(f);
}

void results_end(FILE *f, const char *result, const std::string &reason)
{
	if (!f)
		return;
	fprintf(f, "end\t%s\t%s\n", result, field(reason).c_str());
	fflush(f);
}
