/*
 * Gathers facts about the machine from /proc, /sys and /dev, and edits environments held as
 * NAME=VALUE strings. The edits work on a vector such as env_base returns, so the runner's own
 * environment stays as it is.
 */
#include "environment.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "pci_address.h"

extern char **environ;

namespace {

bool exists(const char *path)
{
	return access(path, F_OK) == 0;
}

} // namespace

std::string env_self_dir(void)
{
	char buf[PATH_MAX];
	// readlink adds no terminating zero, so one byte is kept back for it.
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return ".";
	buf[n] = 0;
	std::string s(buf);
	return s.substr(0, s.rfind('/'));
}

bool env_kernel_has_vfio(void)
{
	return exists("/dev/vfio/vfio") || exists("/sys/module/vfio");
}

std::vector<std::string> env_bound_devices(void)
{
	std::vector<std::string> out;
	DIR *d = opendir("/sys/bus/pci/drivers/vfio-pci");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d))
		if (pci_is_address(e->d_name))
			out.push_back(e->d_name);
	closedir(d);
	std::sort(out.begin(), out.end());
	return out;
}

std::vector<std::string> env_base(void)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		env.push_back(*e);
	return env;
}

void env_set(std::vector<std::string> &env, const std::string &name, const std::string &value)
{
	// Dropping the old entries first leaves a single entry for the name.
	env_unset(env, name);
	env.push_back(name + "=" + value);
}

void env_unset(std::vector<std::string> &env, const std::string &name)
{
	// The '=' keeps longer names out: unsetting FOO leaves FOOBAR=1 alone.
	std::erase_if(env, [&](const std::string &e) { return e.starts_with(name + "="); });
}
