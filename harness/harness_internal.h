// The harness's machinery behind the macros of harness.h: the records,
// registration, the runner's entry points and the plumbing of the checks
// and declarations. Test code uses harness.h; what is here may change.
#pragma once

#include <stdint.h>

#include <memory>
#include <type_traits>

#include "harness_compare.h"
#include "tap.h"

struct harness_test;
struct harness_variant;

struct harness_results {
	char reason[1024];
};

struct harness_xfail;

struct harness_variant {
	const char *name;
	const void *data;
	harness_xfail *xfails;
	harness_variant *prev, *next;
};

struct harness_test {
	const char *name;
	void (*run)(harness_test *, const harness_variant *);
	int32_t pid;
	unsigned char teardown_flag; // what teardown_claimed points to, in a run's record
	// A run's record is closed once its test child has taken the result
	// for its exit status; a check that fails after that is a late failure
	// (late_noted: already told to the runner).
	unsigned char run_closed, late_noted;
	bool counted_passed; // the run's verdict, once the runner has given it
	struct harness_fixture *fixture;
	void (*teardown_guard)(bool in_parent, harness_test *, void *fixture_data,
			       const void *variant_data);
	int32_t expected_signal;
	int32_t result;
	int32_t failure_pending;
	int32_t timeout;
	unsigned char *teardown_claimed;
	void *fixture_data;
	const void *variant_data;
	harness_results *results;
	const harness_variant *variant; // of the run, in a run's record
	// A fixture test's body, behind the fixture's own setup, teardown and
	// run functions, which all tests of the fixture share.
	void (*body)(harness_test *, void *fixture_data, const void *variant_data);
	harness_test *prev, *next;
};

struct harness_fixture {
	const char *name;
	harness_test *tests;
	harness_variant *variants;
	harness_fixture *prev, *next;
};

struct harness_xfail {
	harness_fixture *fixture;
	harness_variant *variant;
	harness_test *test;
	harness_xfail *prev, *next;
	const char *reason; // as declared, or none
};

// The machinery's names are its own: a test program declares what it
// likes (a global, a run_test) without meeting them.
namespace plex_harness {

extern harness_fixture global;
extern harness_fixture *fixture_list;
extern const harness_variant default_variant;

void register_fixture(harness_fixture *fixture);
void register_variant(harness_fixture *fixture, harness_variant *variant);
void register_test(harness_test *test);
void register_xfail(harness_xfail *xfail);

void list_tests(void);
bool test_selected(int argc, char **argv, const harness_fixture *fixture,
		   const harness_variant *variant, const harness_test *test);
// Writes the display name into buf (1024 bytes) and returns buf.
const char *test_full_name(const harness_fixture *fixture, const harness_variant *variant,
			   const harness_test *test, char buf[1024]);

void run_test(harness_fixture *fixture, const harness_variant *variant, harness_test *test);
void report_test_result(int code, const char *name, const char *fmt, ...) TAP_PRINTF(3, 4);
// Writes what the runner has gathered of its own lines; due before the
// program prints anything else on standard output.
void harness_flush_output(void);
// While the tests run, the runner counts its results apart from
// tap_counters (which it leaves untouched and clear); release puts them
// back, before anything else reads tap_counters.
void harness_hold_counters(void);
void harness_release_counters(void);

// Shared memory for the runner's own records (zero-filled, never freed);
// a program that cannot have it ends with a message naming `what`.
void *harness_shared_alloc(size_t size, const char *what);

// A plain test's record, of the fixture global. It is kept in shared
// memory like a fixture test's, so that the runner's memory, copied at
// every fork, does not grow with the number of tests; the test itself
// runs on a copy of its own in the test child.
harness_test *harness_new_plain_test(const char *name,
				     void (*run)(harness_test *, const harness_variant *),
				     int32_t expected_signal, int32_t timeout);

// Allocates a fixture test's record in shared memory. Each run works on a
// fresh shared copy of it, so that what the grandchild writes is seen by
// the test child and by no other run.
harness_test *harness_new_fixture_test(const char *name, harness_fixture *fixture,
				       void (*run)(harness_test *, const harness_variant *),
				       void (*guard)(bool, harness_test *, void *, const void *),
				       void (*body)(harness_test *, void *, const void *),
				       int32_t expected_signal, int32_t timeout);

// Runs a fixture test in the grandchild: setup, body, teardown. The
// fixture data, zero-filled, is the caller's, in the test child's memory.
struct harness_fixture_ops {
	void (*setup)(harness_test *, void *, const void *);
	void (*body)(harness_test *, void *, const void *);
	void (*teardown_guard)(bool, harness_test *, void *, const void *);
};
void run_fixture_test(harness_test *test, const harness_variant *variant,
		      const harness_fixture_ops *ops, void *fixture_data);
// The teardown guard's shared part: test-and-set of the claim flag.
bool harness_claim_teardown(harness_test *test);

// Marks the test failed; in a run that was already reported, also tells
// the runner, which says so with the test it runs next or at the end.
void harness_note_failure(harness_test *test);
// The earlier runs that processes they left behind failed in after they
// were reported, so far: how many, and how many of them the runner had
// counted as passed.
struct harness_late_count {
	uint32_t runs, passed;
};
harness_late_count harness_late_failures(void);

// ---- checks ---------------------------------------------------------------

[[noreturn]] void abort_test(harness_test *test);

} // namespace plex_harness

// Where a check reports: a file, a line and the running test.
struct harness_site {
	const char *file;
	int line;
	harness_test *test;
};

namespace plex_harness {

// Prints the report of a failed value check and marks the test failed.
void harness_report_compare(const harness_site &site, harness_op op, harness_value expected,
			    const char *expected_text, harness_value seen, const char *seen_text);
// After the on-failure action: continue (expectation) or abort (assertion).
void harness_check_done(harness_test *test, bool is_assert);

template <harness_op op, typename A, typename B>
inline bool harness_compare(const harness_site &site, const A &expected, const char *expected_text,
			    const B &seen, const char *seen_text)
{
	if (harness_holds<op>(expected, seen))
		return true;
	harness_report_compare(site, op, harness_widen(expected), expected_text,
			       harness_widen(seen), seen_text);
	return false;
}

// The two texts of a text check, in the order the check names them: the
// members of a braced list are evaluated left to right, the arguments of
// a call in no set order.
struct harness_texts {
	const char *expected;
	const char *seen;
};

bool harness_compare_strings(const harness_site &site, bool want_equal, const char *expected,
			     const char *seen);
inline bool harness_compare_strings(const harness_site &site, bool want_equal, harness_texts texts)
{
	return harness_compare_strings(site, want_equal, texts.expected, texts.seen);
}

void harness_test_log(const harness_site &site, const char *fmt, ...) TAP_PRINTF(2, 3);
// Logs at the site, marks the test failed and ends it as a failed
// assertion does.
[[noreturn]] void harness_fail_at(const harness_site &site, const char *fmt, ...) TAP_PRINTF(2, 3);
void harness_skip(harness_test *test, const char *fmt, ...) TAP_PRINTF(2, 3);

} // namespace plex_harness

#ifndef HARNESS_FILE
#define HARNESS_FILE __FILE__
#endif
#define HARNESS_SITE (harness_site {HARNESS_FILE, __LINE__, _test})

// The site first, then both operands, each exactly once, expected first.
// The texts are taken by the outermost macro, before its arguments expand,
// so a check of errno prints "errno".
#define HARNESS_CHECK_AT(site, is_assert, op, expected, etext, seen, stext, ...)         \
	do {                                                                             \
		const harness_site &harness_at_ = (site);                                \
		const auto &harness_e_ = (expected);                                     \
		const auto &harness_s_ = (seen);                                         \
		if (!::plex_harness::harness_compare<op>(harness_at_, harness_e_, etext, \
							 harness_s_, stext)) {           \
			__VA_ARGS__;                                                     \
			::plex_harness::harness_check_done(harness_at_.test, is_assert); \
		}                                                                        \
	} while (0)
#define HARNESS_CHECK(is_assert, op, expected, etext, seen, stext, ...) \
	HARNESS_CHECK_AT(HARNESS_SITE, is_assert, op, expected, etext, seen, stext, __VA_ARGS__)

#define HARNESS_CHECK_STR_AT(site, is_assert, equal, expected, seen, ...)                \
	do {                                                                             \
		const harness_site &harness_at_ = (site);                                \
		if (!::plex_harness::harness_compare_strings(                            \
			    harness_at_, equal,                                          \
			    ::plex_harness::harness_texts {(expected), (seen)})) {       \
			__VA_ARGS__;                                                     \
			::plex_harness::harness_check_done(harness_at_.test, is_assert); \
		}                                                                        \
	} while (0)
#define HARNESS_CHECK_STR(is_assert, equal, expected, seen, ...) \
	HARNESS_CHECK_STR_AT(HARNESS_SITE, is_assert, equal, expected, seen, __VA_ARGS__)

// Truth and null checks report through the value formats with the fixed
// operand written as "0" or "NULL".
#define HARNESS_ZERO_CHECK_AT(site, is_assert, op, text, x, xtext, ...)                       \
	do {                                                                                  \
		const harness_site &harness_at_ = (site);                                     \
		const auto &harness_s_ = (x);                                                 \
		if (!::plex_harness::harness_compare<op>(                                     \
			    harness_at_, ::plex_harness::harness_zero_like(harness_s_), text, \
			    harness_s_, xtext)) {                                             \
			__VA_ARGS__;                                                          \
			::plex_harness::harness_check_done(harness_at_.test, is_assert);      \
		}                                                                             \
	} while (0)
#define HARNESS_ZERO_CHECK(is_assert, op, text, x, xtext, ...) \
	HARNESS_ZERO_CHECK_AT(HARNESS_SITE, is_assert, op, text, x, xtext, __VA_ARGS__)

namespace plex_harness {
template <typename T> constexpr auto harness_zero_like(const T &)
{
	if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
		return (T) nullptr;
	else
		return 0;
}
} // namespace plex_harness

// ---- declarations ---------------------------------------------------------

#define HARNESS_CAT2(a, b) a##b
#define HARNESS_CAT(a, b) HARNESS_CAT2(a, b)

// Registration runs from ordinary static initialisers, which C++ runs in
// declaration order within a translation unit; the harness's own state is
// constant-initialised, so it is ready whatever order the units start in.
#define HARNESS_AT_START(name)                                                          \
	static void name(void);                                                         \
	[[maybe_unused]] static const int HARNESS_CAT(name, _registered) = (name(), 0); \
	static void name(void)

#define HARNESS_FIXTURE_DATA(f) struct _fixture_data_##f
#define HARNESS_FIXTURE(f)                                                              \
	struct _fixture_variant_##f;                                                    \
	HARNESS_FIXTURE_DATA(f);                                                        \
	static harness_fixture _fixture_##f = {#f, nullptr, nullptr, nullptr, nullptr}; \
	HARNESS_AT_START(_fixture_register_##f)                                         \
	{                                                                               \
		::plex_harness::register_fixture(&_fixture_##f);                        \
	}                                                                               \
	static void _fixture_setup_##f(harness_test *, HARNESS_FIXTURE_DATA(f) *,       \
				       const struct _fixture_variant_##f *);            \
	static void _fixture_teardown_##f(harness_test *, HARNESS_FIXTURE_DATA(f) *,    \
					  const struct _fixture_variant_##f *);         \
	HARNESS_FIXTURE_DATA(f)

#define HARNESS_FIXTURE_VARIANT(f) struct _fixture_variant_##f

#define HARNESS_FIXTURE_VARIANT_ADD(f, v)                                                   \
	extern const struct _fixture_variant_##f _variant_data_##f##_##v;                   \
	static harness_variant _variant_##f##_##v = {#v, &_variant_data_##f##_##v, nullptr, \
						     nullptr, nullptr};                     \
	HARNESS_AT_START(_variant_register_##f##_##v)                                       \
	{                                                                                   \
		::plex_harness::register_variant(&_fixture_##f, &_variant_##f##_##v);       \
	}                                                                                   \
	const struct _fixture_variant_##f _variant_data_##f##_##v =

#define HARNESS_FIXTURE_SETUP(f)                                 \
	[[maybe_unused]] static void _fixture_setup_##f(         \
		[[maybe_unused]] harness_test *_test,            \
		[[maybe_unused]] HARNESS_FIXTURE_DATA(f) * self, \
		[[maybe_unused]] const struct _fixture_variant_##f *variant)

#define HARNESS_FIXTURE_TEARDOWN(f)                              \
	[[maybe_unused]] static void _fixture_teardown_##f(      \
		[[maybe_unused]] harness_test *_test,            \
		[[maybe_unused]] HARNESS_FIXTURE_DATA(f) * self, \
		[[maybe_unused]] const struct _fixture_variant_##f *variant)

namespace plex_harness {
// One per fixture, shared by its tests: what a test child runs is then
// the same code from one test to the next, a few pages of text that each
// new process maps again, rather than a copy of its own per test.
template <typename Data, typename Variant, void (*Setup)(harness_test *, Data *, const Variant *),
	  void (*Teardown)(harness_test *, Data *, const Variant *)>
struct harness_fixture_glue {
	static void setup(harness_test *t, void *d, const void *v)
	{
		Setup(t, static_cast<Data *>(d), static_cast<const Variant *>(v));
	}
	static void guard(bool in_parent, harness_test *t, void *d, const void *v)
	{
		if (in_parent || !harness_claim_teardown(t))
			return;
		Teardown(t, static_cast<Data *>(d), static_cast<const Variant *>(v));
	}
	// Fixture data of ordinary size lives on the test child's stack: a
	// heap allocation would dirty the allocator's pages in a process
	// that lives for one test. Large records go to the heap.
	static void run(harness_test *t, const harness_variant *v)
	{
		const harness_fixture_ops ops = {setup, t->body, guard};
		if constexpr (sizeof(Data) <= 64 * 1024) {
			Data data {};
			run_fixture_test(t, v, &ops, &data);
		} else {
			std::unique_ptr<Data> data(new Data {});
			run_fixture_test(t, v, &ops, data.get());
		}
	}
	// A test's body, as the record holds it.
	template <void (*Body)(harness_test *, Data *, const Variant *)>
	static void body(harness_test *t, void *d, const void *v)
	{
		Body(t, static_cast<Data *>(d), static_cast<const Variant *>(v));
	}
};

} // namespace plex_harness

#define HARNESS_TEST_F(f, name, signal, seconds)                                                  \
	static void _test_body_##f##_##name(harness_test *, HARNESS_FIXTURE_DATA(f) *,            \
					    const struct _fixture_variant_##f *);                 \
	HARNESS_FIXTURE_VARIANT(f);                                                               \
	using _test_glue_##f##_##name = ::plex_harness::harness_fixture_glue<                     \
		HARNESS_FIXTURE_DATA(f), _fixture_variant_##f, _fixture_setup_##f,                \
		_fixture_teardown_##f>;                                                           \
	static harness_test *_test_##f##_##name;                                                  \
	HARNESS_AT_START(_test_register_##f##_##name)                                             \
	{                                                                                         \
		_test_##f##_##name = ::plex_harness::harness_new_fixture_test(                    \
			#name, &_fixture_##f, _test_glue_##f##_##name::run,                       \
			_test_glue_##f##_##name::guard,                                           \
			_test_glue_##f##_##name::body<_test_body_##f##_##name>, signal, seconds); \
		::plex_harness::register_test(_test_##f##_##name);                                \
	}                                                                                         \
	static void _test_body_##f##_##name(                                                      \
		[[maybe_unused]] harness_test *_test,                                             \
		[[maybe_unused]] HARNESS_FIXTURE_DATA(f) * self,                                  \
		[[maybe_unused]] const struct _fixture_variant_##f *variant)


#define HARNESS_TEST(id, signal, seconds)                                                   \
	static void _test_fn_##id(harness_test *);                                          \
	static void _test_run_##id(harness_test *t, const harness_variant *)                \
	{                                                                                   \
		_test_fn_##id(t);                                                           \
	}                                                                                   \
	HARNESS_AT_START(_test_register_##id)                                               \
	{                                                                                   \
		::plex_harness::register_test(                                              \
			::plex_harness::harness_new_plain_test(#id, _test_run_##id, signal, \
							       seconds));                   \
	}                                                                                   \
	static void _test_fn_##id([[maybe_unused]] harness_test *_test)


#define HARNESS_XFAIL_ADD(f, v, name, ...)                                                    \
	static harness_xfail _xfail_##f##_##v##_##name = {&_fixture_##f, &_variant_##f##_##v, \
							  nullptr,       nullptr,             \
							  nullptr,       __VA_ARGS__};        \
	HARNESS_AT_START(_xfail_register_##f##_##v##_##name)                                  \
	{                                                                                     \
		_xfail_##f##_##v##_##name.test = _test_##f##_##name;                          \
		::plex_harness::register_xfail(&_xfail_##f##_##v##_##name);                   \
	}                                                                                     \
	static_assert(true)
