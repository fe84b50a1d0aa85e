/*
 * Readers of the procfs text that exec_identity_probe judges itself by.
 * Pure functions over a buffer: no file access, no allocation, no global
 * state, so they can be fed captured or hostile text directly.
 */
#ifndef EXEC_IDENTITY_PARSE_H
#define EXEC_IDENTITY_PARSE_H

#include <string_view>

/*
 * start_code and end_code (fields 26 and 27) of a /proc/PID/stat line.
 * The command field may hold spaces and parentheses, so fields are counted
 * from the last ")". Returns false when the text has no such fields.
 */
bool identity_stat_code_range(std::string_view stat, unsigned long *start_code,
			      unsigned long *end_code);

/*
 * Whether one /proc/PID/maps line maps the file at path: the text from
 * the line's first "/" begins with path.
 */
bool identity_maps_line_names(std::string_view line, std::string_view path);

/* Whether any line of a whole /proc/PID/maps text maps the file at path. */
bool identity_maps_names(std::string_view maps, std::string_view path);

#endif
