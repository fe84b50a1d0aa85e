#include "report.h"

#include <stdio.h>

#include <algorithm>
#include <string_view>

#include "results.h"
#include "tap.h"
#include "text.h"
#include "user_catalogue.h"

namespace {

// A YAML double-quoted scalar: safe for any text.
std::string yaml_quoted(std::string_view s)
{
	std::string out = "\"";
	for (char c : text_neutral(s)) {
		// A bare quote would end the scalar and a backslash would start an escape, so each gets a
		// backslash in front: a"b becomes "a\"b".
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

void nested(std::string_view text)
{
	std::string safe = text_neutral(text);
	printf("# %s\n", safe.c_str());
}

void loss_notes(const output_loss &loss)
{
	char buf[256];
	if (loss.dropped_bytes) {
		snprintf(
			buf, sizeof(buf),
			"plex-run: %zu byte(s) of output dropped beyond %zu bytes kept (TAP lines kept)",
			loss.dropped_bytes, child_output_cap);
		nested(buf);
	}
	if (loss.cut_lines) {
		snprintf(buf, sizeof(buf), "plex-run: %zu line(s) cut at %zu bytes", loss.cut_lines,
			 child_line_max);
		nested(buf);
	}
}

} // namespace

// Each program's output comes first, every line behind "# ", and its
// result line closes it, as nested TAP does; the result's description is
// the program's name alone. Why it failed follows the result line as a
// TAP 13 YAML block, which is where TAP consumers look for it.
void reporter::result(const instance &in)
{
	prog->clear();
	for (const auto &l : in.run.lines)
		nested(l.text);
	loss_notes(in.run.loss);
	for (const auto &line : in.run.kernel_lines)
		nested("plex-run: kernel log: " + line);
	if (in.run.taint_new)
		nested("plex-run: kernel tainted: " + in.run.taint_text);
	for (const auto &note : in.run.kernel_notes)
		nested("plex-run: " + note);
	for (const auto &note : in.run.plan_notes)
		nested("plex-run: " + note);
	for (const auto &t : in.run.skipped_tests)
		nested("plex-run: " + t.test +
		       (t.skip_list ? " left out by the skip list: " : " skipped: ") + t.reason);
	const char *name = in.run.name.c_str();
	switch (in.v.kind) {
	case VERDICT_PASS:
		tap_counters.pass++;
		printf("ok %u %s\n", tap_test_count(), name);
		break;
	case VERDICT_SKIP:
		tap_counters.skip++;
		printf("ok %u %s # SKIP %s\n", tap_test_count(), name,
		       text_neutral(in.v.reason).c_str());
		break;
	case VERDICT_FAIL:
		tap_counters.fail++;
		printf("not ok %u %s\n", tap_test_count(), name);
		printf("  ---\n  message: %s\n  ...\n", yaml_quoted(in.v.reason).c_str());
		break;
	}
	fflush(stdout);
	results_program(results, tap_test_count(), in.run, in.v);
}

void reporter::flush(std::vector<instance> &all)
{
	// next outlives the call, so no result is printed twice. With 0 and 2 done and 1 still
	// running, only 0 goes out; 2 follows once 1 is done.
	while (next < all.size() && all[next].st == DONE)
		result(all[next++]);
}

void report_summary(FILE *f, const std::vector<instance> &all)
{
	struct row {
		const char *group;
		unsigned ok = 0, failed = 0, skipped = 0;
	};
	std::vector<row> rows;
	for (const char *g : catalogue_groups())
		rows.push_back({g});
	for (const char *g : user_catalogue_groups())
		rows.push_back({g});
	std::vector<const instance *> ran;
	for (const auto &in : all) {
		if (in.st != DONE)
			continue;
		for (auto &r : rows) {
			if (std::string_view(r.group) != in.run.entry->group)
				continue;
			r.ok += in.v.kind == VERDICT_PASS;
			r.failed += in.v.kind == VERDICT_FAIL;
			r.skipped += in.v.kind == VERDICT_SKIP;
		}
		if (in.run.seconds > 0)
			ran.push_back(&in);
	}
	fprintf(f, "%-10s %6s %6s %6s\n", "group", "ok", "not ok", "skip");
	row total {"total"};
	for (const auto &r : rows) {
		if (r.ok + r.failed + r.skipped == 0)
			continue;
		fprintf(f, "%-10s %6u %6u %6u\n", r.group, r.ok, r.failed, r.skipped);
		total.ok += r.ok, total.failed += r.failed, total.skipped += r.skipped;
	}
	fprintf(f, "%-10s %6u %6u %6u\n", total.group, total.ok, total.failed, total.skipped);
	std::sort(ran.begin(), ran.end(), [](const instance *a, const instance *b) {
		return a->run.seconds > b->run.seconds;
	});
	if (!ran.empty())
		fprintf(f, "slowest:\n");
	for (size_t i = 0; i < ran.size() && i < 5; i++)
		fprintf(f, "  %8.1f s  %s\n", ran[i]->run.seconds, ran[i]->run.name.c_str());
}
