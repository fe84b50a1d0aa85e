// A program's output as plex-run reads it back. Lines that begin with
// byte 0x02 came on standard error.
#include <string>
#include <string_view>
#include <vector>

#include "exit_guard.h"
#include "tap_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text((const char *)data, size);
	std::vector<output_line> lines;
	while (!text.empty()) {
		size_t eol = text.find('\n');
		std::string_view line = text.substr(0, eol);
		output_stream stream = OUT_STDOUT;
		if (!line.empty() && line[0] == '\x02') {
			stream = OUT_STDERR;
			line.remove_prefix(1);
		}
		lines.push_back({stream, std::string(line)});
		if (eol == std::string_view::npos)
			break;
		text.remove_prefix(eol + 1);
	}
	tap_report report = tap_read(lines);
	for (const tap_result &r : report.results)
		tap_result_failed(r);
	return 0;
}
