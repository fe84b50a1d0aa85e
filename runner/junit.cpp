#include "junit.h"

#include <string>
#include <string_view>

namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
size_t utf8_length(std::string_view s)
{
	unsigned char c = s[0];
	size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
	if (n == 0 || n > s.size())
		return 0;
	for (size_t i = 1; i < n; i++)
		if (((unsigned char)s[i] >> 6) != 2)
			return 0;
	return n;
}

void hex_byte(std::string &out, unsigned char c)
{
	out += "\\x";
	out += "0123456789abcdef"[c >> 4];
	out += "0123456789abcdef"[c & 15];
}

// XML 1.0 has no way to carry most control characters, not even escaped,
// and a consumer rejects the whole file over one stray byte: both are
// shown as \xNN.
std::string xml_escape(std::string_view s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = s[i];
		if (c >= 0x80) {
			size_t n = utf8_length(s.substr(i));
			if (n == 0) {
				hex_byte(out, c);
			} else {
				out.append(s.substr(i, n));
				i += n - 1;
			}
			continue;
		}
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\t': case '\n': out += c; break;
		default:
			if (c < 0x20 || c == 0x7f)
				hex_byte(out, c);
			else
				out += c;
		}
	}
	return out;
}

std::string joined(const std::vector<std::string> &lines)
{
	std::string out;
	for (const auto &l : lines)
		out += l + "\n";
	return out;
}

struct counts {
	unsigned tests = 0, failures = 0, skipped = 0;
};

// The testcases of one program: its own results when they can be
// believed, plus one testcase for a verdict that no result carries.
struct suite_case {
	std::string name;
	enum { PASSED, FAILED, SKIPPED } state;
	std::string message;
	std::string body;
};

std::vector<suite_case> cases_of(const program_run &run, const verdict &v)
{
	std::vector<suite_case> cases;
	bool failure_carried = false;
	if (v.trusted) {
		for (const auto &r : v.tap.results) {
			suite_case c{r.name.empty() ? "test " + std::to_string(r.number) : r.name,
				     suite_case::PASSED, r.reason, joined(r.diagnostics)};
			if (tap_result_failed(r)) {
				c.state = suite_case::FAILED;
				if (c.message.empty())
					c.message = "not ok";
				failure_carried = true;
			} else if (r.directive == TAP_SKIP) {
				c.state = suite_case::SKIPPED;
			}
			cases.push_back(std::move(c));
		}
	}
	bool needs_own = cases.empty() || (v.kind == VERDICT_FAIL && !failure_carried);
	if (needs_own) {
		std::string body;
		for (const auto &l : run.lines)
			body += l.text + "\n";
		suite_case c{run.name, suite_case::PASSED, v.reason, body};
		if (v.kind == VERDICT_FAIL)
			c.state = suite_case::FAILED;
		else if (v.kind == VERDICT_SKIP)
			c.state = suite_case::SKIPPED;
		cases.push_back(std::move(c));
	}
	return cases;
}

} // namespace

void junit_write(FILE *f, std::span<const junit_entry> entries)
{
	std::vector<std::vector<suite_case>> all;
	counts total;
	double seconds = 0;
	for (const auto &e : entries) {
		all.push_back(cases_of(*e.run, *e.outcome));
		for (const auto &c : all.back()) {
			total.tests++;
			total.failures += c.state == suite_case::FAILED;
			total.skipped += c.state == suite_case::SKIPPED;
		}
		seconds += e.run->seconds;
	}
	fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
	fprintf(f, "<testsuites name=\"plex\" tests=\"%u\" failures=\"%u\" errors=\"0\" skipped=\"%u\" time=\"%.3f\">\n",
		total.tests, total.failures, total.skipped, seconds);
	for (size_t i = 0; i < entries.size(); i++) {
		const program_run &run = *entries[i].run;
		counts n;
		for (const auto &c : all[i]) {
			n.tests++;
			n.failures += c.state == suite_case::FAILED;
			n.skipped += c.state == suite_case::SKIPPED;
		}
		std::string name = xml_escape(run.name);
		fprintf(f, "  <testsuite name=\"%s\" tests=\"%u\" failures=\"%u\" errors=\"0\" skipped=\"%u\" time=\"%.3f\">\n",
			name.c_str(), n.tests, n.failures, n.skipped, run.seconds);
		for (const auto &c : all[i]) {
			fprintf(f, "    <testcase classname=\"%s\" name=\"%s\"", name.c_str(),
				xml_escape(c.name).c_str());
			std::string msg = xml_escape(c.message), body = xml_escape(c.body);
			switch (c.state) {
			case suite_case::PASSED:
				if (body.empty())
					fprintf(f, "/>\n");
				else
					fprintf(f, ">\n      <system-out>%s</system-out>\n    </testcase>\n",
						body.c_str());
				break;
			case suite_case::SKIPPED:
				fprintf(f, ">\n      <skipped message=\"%s\"/>\n    </testcase>\n",
					msg.c_str());
				break;
			case suite_case::FAILED:
				fprintf(f, ">\n      <failure message=\"%s\">%s</failure>\n    </testcase>\n",
					msg.c_str(), body.c_str());
				break;
			}
		}
		fprintf(f, "  </testsuite>\n");
	}
	fprintf(f, "</testsuites>\n");
}
