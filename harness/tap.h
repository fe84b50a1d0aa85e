// The TAP 13 reporting layer shared by every program of the suite.
//
// Result codes double as exit statuses. Every operation that prints a
// fixed part before the caller's message keeps errno intact for that
// message, so "%m" and strerror(errno) show the caller's error.
#pragma once

#include <stdint.h>

enum test_result {
	PASS = 0,
	FAIL = 1,
	XFAIL = 2,
	XPASS = 3,
	SKIP = 4,
};

struct tap_counters {
	uint32_t pass;
	uint32_t fail;
	uint32_t xfail;
	uint32_t xpass;
	uint32_t skip;
	uint32_t error;
	uint32_t plan;
};

// The one set of counters of this process.
extern struct tap_counters tap_counters;

#define TAP_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

uint32_t tap_test_count(void);
void tap_reset_counters(void);

void tap_header(void);
void tap_plan(uint32_t n);
void tap_note(const char *fmt, ...) TAP_PRINTF(1, 2);
void tap_note_errno(const char *what);

void tap_pass(const char *fmt, ...) TAP_PRINTF(1, 2);
void tap_fail(const char *fmt, ...) TAP_PRINTF(1, 2);
void tap_skip(const char *fmt, ...) TAP_PRINTF(1, 2);

[[noreturn]] void tap_exit_skip(const char *fmt, ...) TAP_PRINTF(1, 2);
[[noreturn]] void tap_bail_out(const char *fmt, ...) TAP_PRINTF(1, 2);
[[noreturn]] void tap_bail_out_errno(const char *what);

void tap_totals(void);
[[noreturn]] void tap_exit_pass(void);
[[noreturn]] void tap_exit_fail(void);
[[noreturn]] void tap_finish(void);
