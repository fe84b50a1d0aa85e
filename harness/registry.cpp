// The registry, the command line, the listing and the filter.
#include "harness.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace plex_harness {

harness_fixture global = {"global", nullptr, nullptr, &global, nullptr};
harness_fixture *fixture_list = &global;
const harness_variant default_variant = {"", nullptr, nullptr, nullptr, nullptr};

// Clear while the loader runs initialisers in reverse: registrations then
// prepend, which yields declaration order all the same.
static bool registration_forward;

__attribute__((constructor(101))) static void harness_start_registration(void)
{
	registration_forward = true;
}

namespace {

// Every list: the head's prev is the tail, the tail's next is none.
template <typename T> void list_add(T *&head, T *item)
{
	if (!head) {
		head = item;
		item->prev = item;
		item->next = nullptr;
	} else if (registration_forward) {
		item->next = nullptr;
		item->prev = head->prev;
		head->prev->next = item;
		head->prev = item;
	} else {
		item->next = head;
		item->prev = item;
		head->prev = item;
		head = item;
	}
}

constexpr const char usage_format[] =
	"Usage: %s [-h|-l|-d] [-t|-T|-v|-V|-f|-F|-r name]\n"
	"\t-h       print help\n"
	"\t-l       list all tests\n"
	"\t-d       enable debug prints\n"
	"\n"
	"\t-t name  include test\n"
	"\t-T name  exclude test\n"
	"\t-v name  include variant\n"
	"\t-V name  exclude variant\n"
	"\t-f name  include fixture\n"
	"\t-F name  exclude fixture\n"
	"\t-r name  run specified test\n"
	"\n"
	"Test filter options can be specified multiple times. The filtering stops\n"
	"at the first match. For example to include all tests from variant 'bla'\n"
	"but not test 'foo' specify '-T foo -v bla'.\n";

// -r names a test by its full name; the separators are not compared.
bool full_name_matches(std::string_view arg, std::string_view f, std::string_view v,
		       std::string_view t)
{
	size_t want = f.size() + 1 + v.size() + (v.empty() ? 0 : 1) + t.size();
	if (arg.size() != want)
		return false;
	if (!arg.starts_with(f))
		return false;
	if (arg.substr(f.size() + 1, v.size()) != v)
		return false;
	return arg.ends_with(t);
}

template <typename F> void for_each_case(F &&visit)
{
	for (harness_fixture *f = fixture_list; f; f = f->next) {
		const harness_variant *v = f->variants ? f->variants : &default_variant;
		for (; v; v = v->next)
			visit(f, v);
	}
}

} // namespace

void register_fixture(harness_fixture *fixture)
{
	list_add(fixture_list, fixture);
}

void register_variant(harness_fixture *fixture, harness_variant *variant)
{
	list_add(fixture->variants, variant);
}

void register_test(harness_test *test)
{
	list_add(test->fixture->tests, test);
}

void register_xfail(harness_xfail *xfail)
{
	list_add(xfail->variant->xfails, xfail);
}

// "fixture.variant.test", or "fixture.test" for the empty variant, cut to
// what the buffer holds. Put together by hand: the runner builds a name
// for every test right after a fork, and the formatted-output machinery
// would touch stack pages the fork has just made copy-on-write.
const char *test_full_name(const harness_fixture *fixture, const harness_variant *variant,
			   const harness_test *test, char buf[1024])
{
	constexpr size_t room = 1023;
	size_t len = 0;
	auto add = [&](std::string_view part) {
		size_t n = std::min(part.size(), room - len);
		memcpy(buf + len, part.data(), n);
		len += n;
	};
	add(fixture->name);
	if (variant->name[0]) {
		add(".");
		add(variant->name);
	}
	add(".");
	add(test->name);
	buf[len] = '\0';
	return buf;
}

void list_tests(void)
{
	for (harness_fixture *f = fixture_list; f; f = f->next) {
		if (f == fixture_list)
			fprintf(stderr, "%-20s %-25s %s\n", "# FIXTURE", "VARIANT", "TEST");
		else
			fprintf(stderr, "%.80s\n",
				"----------------------------------------"
				"----------------------------------------");
		const harness_variant *v = f->variants;
		const harness_test *t = f->tests;
		do {
			fprintf(stderr, "%-20s %-25s %s\n", t == f->tests ? f->name : "",
				v ? v->name : "", t ? t->name : "");
			if (v)
				v = v->next;
			if (t)
				t = t->next;
		} while (v || t);
	}
}

namespace {

// A filter option as the parser returned it: its letter and its argument.
struct filter_option {
	int letter;
	const char *arg;
};

// Reads the filter options from the whole command line, in order.
std::vector<filter_option> parse_filters(int argc, char **argv)
{
	std::vector<filter_option> options;
	int opt;
	optind = 1;
	while ((opt = getopt(argc, argv, "dF:f:V:v:t:T:r:")) != -1)
		if (opt != 'd' && opt != '?' && opt != ':')
			options.push_back({opt, optarg});
	return options;
}

// The first option that matches decides; without a decision a test runs
// only when no include filter was given.
bool filters_select(std::span<const filter_option> options, const harness_fixture *fixture,
		    const harness_variant *variant, const harness_test *test)
{
	bool include_given = false;
	for (const filter_option &o : options) {
		bool include = o.letter >= 'a' && o.letter <= 'z';
		include_given |= include;
		const char *name = nullptr;
		switch (o.letter) {
		case 'f':
		case 'F':
			name = fixture->name;
			break;
		case 'v':
		case 'V':
			name = variant->name;
			break;
		case 't':
		case 'T':
			name = test->name;
			break;
		case 'r':
			if (full_name_matches(o.arg, fixture->name, variant->name, test->name))
				return true;
			continue;
		}
		if (name && strcmp(name, o.arg) == 0)
			return include;
	}
	return !include_given;
}

} // namespace

bool test_selected(int argc, char **argv, const harness_fixture *fixture,
		   const harness_variant *variant, const harness_test *test)
{
	return filters_select(parse_filters(argc, argv), fixture, variant, test);
}

} // namespace plex_harness

int harness_main(int argc, char **argv)
{
	using namespace plex_harness;
	int opt;
	// Complaints about the command line come only from this first pass;
	// the filters are read again below with the parser kept quiet.
	while ((opt = getopt(argc, argv, "dhlF:f:V:v:t:T:r:")) != -1) {
		switch (opt) {
		case 'f':
		case 'F':
		case 'v':
		case 'V':
		case 't':
		case 'T':
		case 'r':
		case 'd':
			break;
		case 'l':
			list_tests();
			return SKIP;
		case 'h':
			fprintf(stderr, usage_format, argv[0]);
			return SKIP;
		default:
			fprintf(stderr, usage_format, argv[0]);
			return FAIL;
		}
	}
	opterr = 0;
	// The filters are the same for every test: read once. Parsing again
	// per test would rewrite the parser's state each time, and the
	// runner's memory is copied at every fork.
	const std::vector<filter_option> filters = parse_filters(argc, argv);

	uint32_t tests = 0, cases = 0;
	for_each_case([&](harness_fixture *f, const harness_variant *v) {
		uint32_t here = 0;
		for (harness_test *t = f->tests; t; t = t->next)
			here += filters_select(filters, f, v, t);
		tests += here;
		cases += here != 0;
	});

	auto *results = new (harness_shared_alloc(sizeof(harness_results), argv[0]))
		harness_results {};
	tap_header();
	tap_plan(tests);
	tap_note("Starting %u tests from %u test cases.\n", tests, cases);

	uint32_t run = 0, passed = 0;
	bool failed = false;
	harness_hold_counters();
	for_each_case([&](harness_fixture *f, const harness_variant *v) {
		for (harness_test *t = f->tests; t; t = t->next) {
			if (!filters_select(filters, f, v, t))
				continue;
			run++;
			t->results = results;
			run_test(f, v, t);
			t->results = nullptr;
			if (t->result == FAIL || t->result > SKIP)
				failed = true;
			else
				passed++;
		}
	});

	harness_release_counters();
	harness_flush_output();
	// Processes earlier runs left behind may have failed since; told after
	// the last result line.
	harness_late_count late = harness_late_failures();
	if (late.runs)
		failed = true;
	passed -= late.passed;
	tap_note("%s: %u / %u tests passed.\n", failed ? "FAILED" : "PASSED", passed, run);
	tap_totals();
	exit(failed ? FAIL : PASS);
}
