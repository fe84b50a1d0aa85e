// The run as one HTML page for people (--html FILE): the totals, each
// program's verdict, every failure with its check reports and output, the
// tests left out and why, the kernel's health, the notes on the run and
// its metadata. The page needs nothing else: its style is inline and it
// has no script. Whatever a program printed is shown as text.
#pragma once

#include <stdio.h>

#include <span>
#include <string>
#include <string_view>

#include "metadata.h"
#include "verdict.h"

struct html_entry {
	const program_run *run;
	const struct verdict *outcome;
};

// notes: the runner's notes on the run as a whole; interrupted: the signal
// that stopped the run, or 0.
void html_write(FILE *f, std::span<const html_entry> entries, const run_metadata &meta,
		std::span<const std::string> notes, int interrupted);

// Text as HTML shows it literally: markup escaped, control characters
// and bytes that are not UTF-8 as \xNN, line ends kept.
std::string html_escape(std::string_view s);
