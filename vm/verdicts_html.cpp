// verdicts-html: vm/verdicts' tables as one HTML page, a matrix of the
// places (the simulator, this machine, each guest's kernel) by program,
// each program's tests below it, and every test whose verdict differs
// between places opened with its evidence and what the program printed
// about it in each place.
//
//   verdicts-html OUT EVIDENCE PAGE PLACE...
//
// OUT is vm/verdicts' output directory (verdicts.tsv, and OUT/PLACE/ with
// each program's PROGRAM.out and PROGRAM.err); EVIDENCE lines are
// "PROGRAM<TAB>TEST<TAB>WHY" for the rows that differ; the PLACEs are
// the directories of verdicts.tsv's verdict columns, in order.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "html.h"
#include "tap_reader.h"

namespace {

// What a page shows of one program's output about one test at most.
constexpr size_t block_lines_max = 200;

constexpr const char style[] = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; }
tr.differs td { background: #fff4d6; }
td.evidence { background: #fafafa; }
pre { background: #f7f7f7; border: 1px solid #ddd; padding: 0.5em; white-space: pre-wrap; }
)";

std::vector<std::string> split(std::string_view line, char sep)
{
	std::vector<std::string> out;
	for (;;) {
		size_t at = line.find(sep);
		out.emplace_back(line.substr(0, at));
		if (at == std::string_view::npos)
			return out;
		line.remove_prefix(at + 1);
	}
}

std::vector<std::string> read_lines(const std::string &path)
{
	std::vector<std::string> out;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

struct row {
	std::string program, test;
	std::vector<std::string> verdicts; // one per place
	bool differs = false;
};

bool differs(const std::vector<std::string> &verdicts)
{
	std::string seen;
	for (const auto &v : verdicts) {
		if (v == "-")
			continue;
		if (!seen.empty() && v != seen)
			return true;
		seen = v;
	}
	return false;
}

// What a program printed about one test: its standard output from the
// line that announced the test (or the result before it) to the test's
// result, or to the end when it never came; of its standard error, the
// lines that name the test.
std::vector<std::string> printed_about(const std::string &dir, const std::string &program,
				       const std::string &test)
{
	std::vector<std::string> block, out;
	std::vector<output_line> one(1);
	bool found = false;
	for (auto &line : read_lines(dir + "/" + program + ".out")) {
		if (tap_run_line_test(line) == test)
			block.clear();
		one[0] = {OUT_STDOUT, line};
		tap_report r = tap_read(one);
		bool result = !r.results.empty();
		if (block.size() < block_lines_max)
			block.push_back(line);
		if (result && r.results[0].name == test) {
			found = true;
			break;
		}
		if (result)
			block.clear();
	}
	bool announced = !block.empty() && tap_run_line_test(block.front()) == test;
	if (found || announced)
		out = block;
	std::string_view name = test;
	name.remove_prefix(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
	std::string tagged = ":" + std::string(name) + ":";
	for (auto &line : read_lines(dir + "/" + program + ".err"))
		if ((line.find(tagged) != std::string::npos ||
		     line.find(test) != std::string::npos) &&
		    out.size() < 2 * block_lines_max)
			out.push_back(line);
	return out;
}

void put(FILE *f, std::string_view s)
{
	fwrite(s.data(), 1, s.size(), f);
}

void put_text(FILE *f, std::string_view s)
{
	put(f, html_escape(s));
}

// A place's tally of one program's verdicts: "3 ok, 1 not ok".
std::string tally(const std::vector<const row *> &rows, size_t place)
{
	std::vector<std::pair<std::string, unsigned>> counts;
	for (const row *r : rows) {
		const std::string &v = r->verdicts[place];
		if (v == "-")
			continue;
		bool known = false;
		for (auto &[word, n] : counts)
			if (word == v) {
				n++;
				known = true;
			}
		if (!known)
			counts.emplace_back(v, 1);
	}
	std::string out;
	for (const auto &[word, n] : counts)
		out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + word;
	return out.empty() ? "-" : out;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 5) {
		fprintf(stderr, "usage: verdicts-html OUT EVIDENCE PAGE PLACE...\n");
		return 2;
	}
	std::string out = argv[1];
	std::vector<std::string> places(argv + 4, argv + argc);
	std::vector<std::string> tsv = read_lines(out + "/verdicts.tsv");
	if (tsv.empty()) {
		fprintf(stderr, "verdicts-html: cannot read %s/verdicts.tsv\n", out.c_str());
		return 1;
	}
	std::vector<std::string> labels = split(tsv[0], '\t');
	if (labels.size() != places.size() + 2) {
		fprintf(stderr, "verdicts-html: %zu places given, verdicts.tsv has %zu\n",
			places.size(), labels.size() - 2);
		return 2;
	}
	labels.erase(labels.begin(), labels.begin() + 2);
	std::map<std::pair<std::string, std::string>, std::string> evidence;
	for (const auto &line : read_lines(argv[2])) {
		std::vector<std::string> f = split(line, '\t');
		if (f.size() >= 3)
			evidence[{f[0], f[1]}] = f[2];
	}
	std::vector<row> rows;
	std::vector<std::string> programs;
	for (size_t i = 1; i < tsv.size(); i++) {
		std::vector<std::string> f = split(tsv[i], '\t');
		if (f.size() != places.size() + 2)
			continue;
		row r {f[0], f[1], {f.begin() + 2, f.end()}};
		r.differs = differs(r.verdicts);
		if (programs.empty() || programs.back() != r.program)
			programs.push_back(r.program);
		rows.push_back(std::move(r));
	}

	FILE *f = fopen(argv[3], "we");
	if (!f) {
		fprintf(stderr, "verdicts-html: cannot write %s: %s\n", argv[3], strerror(errno));
		return 1;
	}
	size_t same = 0;
	for (const auto &r : rows)
		same += !r.differs;
	put(f, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
	       "<title>Verdicts by kernel</title>\n<style>");
	put(f, style);
	put(f, "</style>\n</head>\n<body>\n<h1>Verdicts by kernel</h1>\n");
	fprintf(f, "<p id=\"summary\">%zu of %zu tests give the same verdict in every place.</p>\n",
		same, rows.size());

	put(f, "<table id=\"matrix\">\n<tr><th>program</th>");
	for (const auto &l : labels) {
		put(f, "<th>");
		put_text(f, l);
		put(f, "</th>");
	}
	put(f, "</tr>\n");
	std::map<std::string, std::vector<const row *>> by_program;
	for (const auto &r : rows)
		by_program[r.program].push_back(&r);
	for (const auto &p : programs) {
		const auto &its = by_program[p];
		bool any = false;
		for (const row *r : its)
			any |= r->differs;
		fprintf(f, "<tr class=\"%s\"><td><a href=\"#", any ? "differs" : "same");
		put_text(f, p);
		put(f, "\">");
		put_text(f, p);
		put(f, "</a></td>");
		for (size_t i = 0; i < places.size(); i++) {
			put(f, "<td>");
			put_text(f, tally(its, i));
			put(f, "</td>");
		}
		put(f, "</tr>\n");
	}
	put(f, "</table>\n");

	for (const auto &p : programs) {
		const auto &its = by_program[p];
		size_t n = 0;
		for (const row *r : its)
			n += r->differs;
		put(f, "<details id=\"");
		put_text(f, p);
		fprintf(f, "\"%s><summary>", n ? " open" : "");
		put_text(f, p);
		fprintf(f, ": %zu of %zu tests differ</summary>\n<table>\n<tr><th>test</th>", n,
			its.size());
		for (const auto &l : labels) {
			put(f, "<th>");
			put_text(f, l);
			put(f, "</th>");
		}
		put(f, "</tr>\n");
		for (const row *r : its) {
			fprintf(f, "<tr class=\"%s\"><td>", r->differs ? "differs" : "same");
			put_text(f, r->test);
			put(f, "</td>");
			for (const auto &v : r->verdicts) {
				put(f, "<td>");
				put_text(f, v);
				put(f, "</td>");
			}
			put(f, "</tr>\n");
			if (!r->differs)
				continue;
			fprintf(f, "<tr><td class=\"evidence\" colspan=\"%zu\">",
				places.size() + 1);
			auto e = evidence.find({r->program, r->test});
			put(f, "<p class=\"why\">");
			put_text(f, e == evidence.end() ? "no evidence recorded" : e->second);
			put(f, "</p>\n");
			for (size_t i = 0; i < places.size(); i++) {
				if (r->verdicts[i] == "-")
					continue;
				std::vector<std::string> lines = printed_about(out + "/" +
										       places[i],
									       r->program, r->test);
				put(f, "<details open><summary>");
				put_text(f, labels[i] + ": " + r->verdicts[i] + " (" + places[i] +
						    "/" + r->program + ".out)");
				put(f, "</summary>\n<pre>");
				for (const auto &l : lines) {
					put_text(f, l);
					put(f, "\n");
				}
				put(f, "</pre>\n</details>\n");
			}
			put(f, "</td></tr>\n");
		}
		put(f, "</table>\n</details>\n");
	}
	put(f, "</body>\n</html>\n");
	if (fflush(f) || ferror(f) || fclose(f)) {
		fprintf(stderr, "verdicts-html: cannot write %s: %s\n", argv[3], strerror(errno));
		return 1;
	}
	return 0;
}
