#include "metadata.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string_view>

#include "plex/version.h"

namespace {

std::string read_text(const char *path, size_t max = 65536)
{
	std::string out;
	FILE *f = fopen(path, "re");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	// The limit is checked before each block, so the text may run past it by part of a block: a
	// max of 5000 can return 8192 bytes.
	while (out.size() < max && (n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

std::string trimmed(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"'))
		s.remove_prefix(1);
	while (!s.empty() &&
	       (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '"'))
		s.remove_suffix(1);
	return std::string(s);
}

// The value of the first "KEY<sep>VALUE" line of a text.
std::string field(const std::string &text, std::string_view key, char sep)
{
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		std::string_view line(text.data() + at, end - at);
		// Split at the first separator, so a value may contain more of them. "MemTotal:   16000
		// kB" gives "16000 kB".
		size_t s = line.find(sep);
		if (s != std::string_view::npos && trimmed(line.substr(0, s)) == key)
			return trimmed(line.substr(s + 1));
		at = end + 1;
	}
	return {};
}

// After kernel_version.
constexpr size_t kernel_package_place = 4;

std::string or_unknown(std::string s)
{
	return s.empty() ? "unknown" : s;
}

} // namespace

run_metadata metadata_collect(const std::string &vfio)
{
	struct utsname u;
	if (uname(&u))
		memset(&u, 0, sizeof(u));
	char host[256] = {};
	gethostname(host, sizeof(host) - 1);
	std::string cpuinfo = read_text("/proc/cpuinfo", 1 << 20);
	std::string meminfo = read_text("/proc/meminfo");
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	run_metadata meta = {
		{"suite_version", PLEX_VERSION},
		{"hostname", or_unknown(host)},
		{"kernel_release", or_unknown(u.release)},
		{"kernel_version", or_unknown(u.version)},
		{"kernel_cmdline", or_unknown(trimmed(read_text("/proc/cmdline")))},
		{"architecture", or_unknown(u.machine)},
		{"cpu_model", or_unknown(field(cpuinfo, "model name", ':'))},
		{"cpus", std::to_string(cpus > 0 ? cpus : 0)},
		{"memory", or_unknown(field(meminfo, "MemTotal", ':'))},
		{"distribution",
		 or_unknown(field(read_text("/etc/os-release"), "PRETTY_NAME", '='))},
		{"vfio", vfio},
	};
	// A guest of vm-run is told which package its kernel came from
	// ("linux-image-6.12.57+deb13-amd64 6.12.57-1", or "built: IMAGE"):
	// the release alone does not tell two builds of one version apart.
	const char *package = getenv("PLEX_KERNEL_PACKAGE");
	if (package && *package)
		meta.insert(meta.begin() + kernel_package_place, {"kernel_package", package});
	return meta;
}
