// The run's results for scripts (--results FILE): one line per record,
// its fields separated by tabs, the first field the record's kind:
//
//   plex-results  1                        the format and its version
//   meta          NAME  VALUE              the run's metadata, in order
//   test          RUN   N  NAME  RESULT  REASON
//   measure       RUN   TEST  LABEL  VALUE  UNIT
//   running       RUN   NAME               a test begun, never finished
//   program       RUN   N  RESULT  REASON
//   end           RESULT  REASON           the run ended (pass/fail/skip/bailed)
//
// RUN is the program run as the TAP stream names it (PROGRAM or
// PROGRAM@DEVICE), N a result's number. A program's records come as soon
// as its result line is printed: its tests and measurements in the order
// it printed them, then its own verdict. No field holds a tab or a line
// end; texts are made safe as in the TAP stream.
#pragma once

#include <stdio.h>

#include <string>

#include "metadata.h"
#include "verdict.h"

inline constexpr int results_version = 1;

void results_head(FILE *f, const run_metadata &meta);
void results_program(FILE *f, unsigned number, const program_run &run, const verdict &v);
// result: "pass", "fail", "skip" or "bailed"; reason: why it bailed out.
void results_end(FILE *f, const char *result, const std::string &reason);

// A test result's word: pass, fail, skip, xfail, xpass, or todo (failed,
// marked TODO).
const char *results_test_word(const tap_result &r);

// "wall_time" and "0.012345678" from a line of measured time such as
// "Wall time: 0.012345678s"; false for any other line.
bool results_measurement(std::string_view line, std::string &label, std::string &value);
