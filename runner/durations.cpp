#include "durations.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "catalogue.h"
#include "files.h"

namespace {

// A figure no program of ours takes: the line is not ours.
constexpr double max_seconds = 1e6;

// A name of the catalogue's, with or without its instance ("@DEVICE").
bool known_name(std::string_view name)
{
	return catalogue_find(name.substr(0, name.find('@'))) != nullptr;
}

void parse_line(std::string_view line, run_durations &d)
{
	size_t space = line.find(' ');
	if (space == std::string_view::npos || space == 0)
		return;
	std::string_view name = line.substr(0, space);
	std::string number(line.substr(space + 1));
	char *end;
	double seconds = strtod(number.c_str(), &end);
	if (end == number.c_str() || *end || !(seconds >= 0 && seconds < max_seconds))
		return;
	if (known_name(name))
		d[std::string(name)] = seconds;
}

} // namespace

std::string durations_path(const std::string &option)
{
	if (!option.empty())
		return option;
	const char *xdg = getenv("XDG_CACHE_HOME");
	if (xdg && *xdg == '/')
		return std::string(xdg) + "/plex/durations";
	const char *home = getenv("HOME");
	if (home && *home == '/')
		return std::string(home) + "/.cache/plex/durations";
	return {};
}

run_durations durations_read(const std::string &path)
{
	run_durations d;
	if (path.empty())
		return d;
	std::string why, text;
	int fd = files_open_input(path, false, &why);
	if (fd < 0 && errno == ENOENT)
		return d; // no run has left one yet
	bool ok = fd >= 0 && files_read_bounded(fd, durations_max_bytes, &text, &why);
	if (fd >= 0)
		close(fd);
	if (!ok) {
		fprintf(stderr, "plex-run: state file %s: %s; no durations used\n", path.c_str(),
			why.c_str());
		return d;
	}
	std::string_view rest = text;
	while (!rest.empty()) {
		size_t nl = rest.find('\n');
		parse_line(rest.substr(0, nl), d);
		rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
	}
	return d;
}

bool durations_write(const std::string &path, const run_durations &d)
{
	if (path.empty())
		return false;
	// The directory may not be there yet: make it, one level.
	size_t slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0)
		mkdir(path.substr(0, slash).c_str(), 0755);
	std::string text;
	for (const auto &[name, seconds] : d) {
		if (!known_name(name))
			continue;
		char figure[32];
		snprintf(figure, sizeof(figure), " %.3f\n", seconds);
		text += name + figure;
	}
	std::string why;
	return files_replace(path, text, &why);
}
