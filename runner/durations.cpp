/*
 * Finds, loads and replaces a text file of program names and seconds. An empty path stands for no
 * file: the reader turns it into an empty map, the writer into false. New figures go to a
 * temporary file that is renamed over the old one, so a failed write leaves the old figures in
 * place.
 */
#include "durations.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
	FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "re");
	if (!f)
		return d;
	char name[256];
	double seconds;
	int n;
	while ((n = fscanf(f, "%255s %lf", name, &seconds)) != EOF) {
		// The range check also turns away NaN, which fails both comparisons.
		if (n == 2 && seconds >= 0 && seconds < 1e6)
			d[name] = seconds;
		else if (fscanf(f, "%*[^\n]") == EOF)
			break;
	}
	fclose(f);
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
	// In the same directory, so that rename stays on one filesystem; the process ID keeps two
	// runners apart.
	std::string tmp = path + ".tmp." + std::to_string(getpid());
	FILE *f = fopen(tmp.c_str(), "we");
	if (!f)
		return false;
	for (const auto &[name, seconds] : d)
		fprintf(f, "%s %.3f\n", name.c_str(), seconds);
	// A full disk may show only at the flush or the close, so both count.
	bool ok = fflush(f) == 0 && !ferror(f);
	ok &= fclose(f) == 0;
	if (!ok || rename(tmp.c_str(), path.c_str())) {
		unlink(tmp.c_str());
		return false;
	}
	return true;
}
