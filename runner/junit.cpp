#include "junit.h"

#include <time.h>

#include <string>
#include <string_view>

#include "text.h"

namespace {

// XML 1.0 cannot carry most control characters, not even escaped, and a
// consumer rejects the whole file over one byte that is not UTF-8: both
// are shown as \xNN.
std::string xml_escape(std::string_view s)
{
	return text_markup(s, false);
}

std::string joined(const std::vector<std::string> &lines)
{
	std::string out;
	for (const auto &l : lines)
		out += l + "\n";
	return out;
}

enum case_state { PASSED, FAILED, ERRORED, SKIPPED };

struct suite_case {
	std::string name;
	case_state state;
	std::string message;
	std::string body; // the failure's text, or what a pass printed
	double seconds;
};

struct counts {
	unsigned tests = 0, failures = 0, errors = 0, skipped = 0;

	void add(const suite_case &c)
	{
		// Every case counts as a test; the comparisons add 0 or 1, so a passed case raises nothing
		// else.
		tests++;
		failures += c.state == FAILED;
		errors += c.state == ERRORED;
		skipped += c.state == SKIPPED;
	}
};

// The first line of the check report that explains a failure, as the
// harness prints it ("# FILE:LINE:TEST:..."), without its "# "; empty when
// there is none.
std::string check_report_line(const std::vector<std::string> &diagnostics)
{
	for (const auto &d : diagnostics) {
		std::string_view l = d;
		if (!l.starts_with("# ") || l.size() < 3 || l[2] == ' ')
			continue;
		l.remove_prefix(2);
		size_t colon = l.find(':');
		if (colon == std::string_view::npos || colon == 0 || l.find(' ') < colon)
			continue;
		std::string_view rest = l.substr(colon + 1);
		size_t digits = 0;
		while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
			digits++;
		if (digits && digits < rest.size() && rest[digits] == ':')
			return std::string(l);
	}
	return {};
}

// Jenkins takes what is before a classname's last dot for its package:
// the dot of a PCI address is none.
std::string classname_of(std::string_view suite)
{
	std::string out(suite);
	for (char &c : out)
		if (c == '.')
			c = '_';
	return out;
}

suite_case from_result(const tap_result &r)
{
	suite_case c {r.name.empty() ? "test " + std::to_string(r.number) : r.name, PASSED,
		      r.reason, joined(r.diagnostics), r.seconds};
	switch (r.directive) {
	case TAP_SKIP:
		c.state = SKIPPED;
		break;
	case TAP_XFAIL:
		c.state = SKIPPED;
		c.message = "expected failure" + (r.reason.empty() ? "" : ": " + r.reason);
		break;
	case TAP_TODO:
		if (!r.ok) {
			c.state = SKIPPED;
			c.message = "TODO" + (r.reason.empty() ? "" : ": " + r.reason);
		}
		break;
	case TAP_XPASS:
		c.body = "XPASS: unexpected pass" + (r.reason.empty() ? "" : ": " + r.reason) +
			 "\n" + c.body;
		break;
	case TAP_NONE:
		if (!r.ok) {
			c.state = FAILED;
			if (c.message.empty())
				c.message = check_report_line(r.diagnostics);
			if (c.message.empty())
				c.message = "not ok";
		}
		break;
	}
	if (c.state == PASSED && r.directive != TAP_XPASS)
		c.body.clear();
	return c;
}

// The testcases of one program: its own results when they can be
// believed, the planned tests it never got to, and one testcase of the
// program's own for a verdict that no result carries.
std::vector<suite_case> cases_of(const program_run &run, const verdict &v)
{
	std::vector<suite_case> cases;
	bool failure_carried = false;
	double accounted = 0;
	if (v.trusted) {
		for (const auto &r : v.tap.results) {
			cases.push_back(from_result(r));
			failure_carried |= cases.back().state == FAILED;
			accounted += r.seconds;
		}
		if (v.tap.has_plan && v.tap.plan > v.tap.results.size() && v.kind == VERDICT_FAIL)
			for (unsigned n = v.tap.results.size() + 1; n <= v.tap.plan; n++)
				cases.push_back({"test " + std::to_string(n),
						 ERRORED,
						 "not run: program ended early",
						 {},
						 0});
	}
	for (const auto &t : run.skipped_tests)
		cases.push_back(
			{t.test, SKIPPED, (t.skip_list ? "skip list: " : "") + t.reason, {}, 0});
	bool needs_own = cases.empty() || (v.kind == VERDICT_FAIL && (v.error || !failure_carried));
	if (needs_own) {
		std::string body;
		for (const auto &l : run.lines)
			body += l.text + "\n";
		double rest = run.seconds > accounted ? run.seconds - accounted : 0;
		suite_case c {run.name, PASSED, v.reason, {}, rest};
		if (v.kind == VERDICT_FAIL) {
			c.state = v.error ? ERRORED : FAILED;
			c.body = body;
		} else if (v.kind == VERDICT_SKIP) {
			c.state = SKIPPED;
		}
		cases.push_back(std::move(c));
	}
	return cases;
}

std::string iso_time(double epoch)
{
	// The fraction of the second is cut; the text is UTC and carries no zone.
	time_t t = (time_t)epoch;
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[32];
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
	return buf;
}

void write_case(FILE *f, const std::string &suite, const suite_case &c)
{
	fprintf(f, "    <testcase classname=\"%s\" name=\"%s\" time=\"%.3f\"",
		classname_of(suite).c_str(), xml_escape(c.name).c_str(), c.seconds);
	std::string msg = xml_escape(c.message), body = xml_escape(c.body);
	switch (c.state) {
	case PASSED:
		if (body.empty())
			fprintf(f, "/>\n");
		else
			fprintf(f, ">\n      <system-out>%s</system-out>\n    </testcase>\n",
				body.c_str());
		return;
	case SKIPPED:
		fprintf(f, ">\n      <skipped message=\"%s\"/>\n", msg.c_str());
		break;
	case FAILED:
		fprintf(f, ">\n      <failure message=\"%s\">%s</failure>\n", msg.c_str(),
			body.c_str());
		break;
	case ERRORED:
		fprintf(f, ">\n      <error message=\"%s\">%s</error>\n", msg.c_str(),
			body.c_str());
		break;
	}
	fprintf(f, "    </testcase>\n");
}

} // namespace

void junit_write(FILE *f, std::span<const junit_entry> entries, const run_metadata &meta)
{
	std::vector<std::vector<suite_case>> all;
	counts total;
	double seconds = 0;
	for (const auto &e : entries) {
		all.push_back(cases_of(*e.run, *e.outcome));
		for (const auto &c : all.back())
			total.add(c);
		// A sum over the programs, which can exceed the time on the clock when several ran at
		// once.
		seconds += e.run->seconds;
	}
	std::string host;
	for (const auto &[k, v] : meta)
		if (k == "hostname")
			host = xml_escape(v);
	fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
	fprintf(f,
		"<testsuites name=\"plex\" tests=\"%u\" failures=\"%u\" errors=\"%u\" time=\"%.3f\">\n",
		total.tests, total.failures, total.errors, seconds);
	for (size_t i = 0; i < entries.size(); i++) {
		const program_run &run = *entries[i].run;
		counts n;
		for (const auto &c : all[i])
			n.add(c);
		std::string name = xml_escape(run.name);
		fprintf(f,
			"  <testsuite name=\"%s\" tests=\"%u\" failures=\"%u\" errors=\"%u\" skipped=\"%u\" "
			"time=\"%.3f\" timestamp=\"%s\" hostname=\"%s\" id=\"%zu\">\n",
			name.c_str(), n.tests, n.failures, n.errors, n.skipped, run.seconds,
			iso_time(run.wall_start).c_str(), host.c_str(), i);
		fprintf(f, "    <properties>\n");
		for (const auto &[k, v] : meta)
			fprintf(f, "      <property name=\"%s\" value=\"%s\"/>\n",
				xml_escape(k).c_str(), xml_escape(v).c_str());
		fprintf(f, "      <property name=\"verdict\" value=\"%s%s\"/>\n",
			entries[i].outcome->kind == VERDICT_PASS   ? "ok"
			: entries[i].outcome->kind == VERDICT_SKIP ? "skip: "
								   : "not ok: ",
			xml_escape(entries[i].outcome->reason).c_str());
		fprintf(f, "    </properties>\n");
		for (const auto &c : all[i])
			write_case(f, name, c);
		fprintf(f, "  </testsuite>\n");
	}
	fprintf(f, "</testsuites>\n");
}

void junit_write_error(FILE *f, const std::string &name, const std::string &reason,
		       const run_metadata &meta)
{
	std::string n = xml_escape(name), host;
	for (const auto &[k, v] : meta)
		if (k == "hostname")
			host = xml_escape(v);
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
	fprintf(f,
		"<testsuites name=\"plex\" tests=\"1\" failures=\"0\" errors=\"1\" time=\"0.000\">\n");
	fprintf(f,
		"  <testsuite name=\"%s\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" "
		"time=\"0.000\" timestamp=\"%s\" hostname=\"%s\" id=\"0\">\n",
		n.c_str(), iso_time(now.tv_sec).c_str(), host.c_str());
	fprintf(f, "    <properties>\n");
	for (const auto &[k, v] : meta)
		fprintf(f, "      <property name=\"%s\" value=\"%s\"/>\n", xml_escape(k).c_str(),
			xml_escape(v).c_str());
	fprintf(f, "    </properties>\n");
	write_case(f, name,
		   {.name = "start",
		    .state = ERRORED,
		    .message = reason,
		    .body = reason,
		    .seconds = 0});
	fprintf(f, "  </testsuite>\n</testsuites>\n");
}
