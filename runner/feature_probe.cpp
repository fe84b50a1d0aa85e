#include "feature_probe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

bool has_iommufd(const probe_place &where)
{
	return exists(where.root + "/dev/iommu");
}

bool has_vfio_cdev(const probe_place &where)
{
	return exists(where.root + "/dev/vfio/devices");
}

bool has_2m_pages(const probe_place &where)
{
	return exists(where.root + "/sys/kernel/mm/hugepages/hugepages-2048kB");
}

bool has_1g_pages(const probe_place &where)
{
	return exists(where.root + "/sys/kernel/mm/hugepages/hugepages-1048576kB");
}

// What a child answers, by its exit status.
bool child_says(bool (*question)(void))
{
	pid_t pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0)
		_exit(question() ? 0 : 1);
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return false;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr const char tracefs_root[] = "/sys/kernel/tracing";

// Where tracefs is not mounted, ruleset_trace mounts it in a mount
// namespace of its own: so does the probe.
bool landlock_events_in_own_tracefs(void)
{
	return unshare(CLONE_NEWNS) == 0 &&
	       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
	       mount("tracefs", tracefs_root, "tracefs", 0, nullptr) == 0 &&
	       exists(std::string(tracefs_root) + "/events/landlock");
}

bool has_landlock_events(const probe_place &where)
{
	std::string events = where.root + tracefs_root + "/events";
	if (exists(events))
		return exists(events + "/landlock");
	if (exists(where.root + "/sys/kernel/debug/tracing/events"))
		return exists(where.root + "/sys/kernel/debug/tracing/events/landlock");
	return where.root.empty() && child_says(landlock_events_in_own_tracefs);
}

// The first line of a file under the probes' root, or empty.
std::string first_line(const probe_place &where, const char *path)
{
	FILE *f = fopen((where.root + path).c_str(), "re");
	if (!f)
		return {};
	char buf[512] = {};
	if (!fgets(buf, sizeof(buf), f))
		buf[0] = 0;
	fclose(f);
	return buf;
}

// The capabilities the privileged tests use: mount and namespaces,
// chown, access past permissions, owner checks, immutable files.
constexpr unsigned long long privileged_caps = 1ull << 21 /* CAP_SYS_ADMIN */ |
					       1ull << 0 /* CAP_CHOWN */ |
					       1ull << 1 /* CAP_DAC_OVERRIDE */ |
					       1ull << 3 /* CAP_FOWNER */ |
					       1ull << 9 /* CAP_LINUX_IMMUTABLE */;

// uid 0 of the machine itself: its capabilities, and no user namespace
// that maps it from another uid (a rootless container's root is not).
bool is_root(const probe_place &where)
{
	if (geteuid() != 0)
		return false;
	FILE *f = fopen((where.root + "/proc/self/status").c_str(), "re");
	if (!f)
		return false;
	char *line = nullptr;
	size_t cap = 0;
	unsigned long long eff = 0;
	while (getline(&line, &cap, f) > 0)
		if (sscanf(line, "CapEff: %llx", &eff) == 1)
			break;
	free(line);
	fclose(f);
	unsigned long inside, outside, count;
	std::string map = first_line(where, "/proc/self/uid_map");
	return (eff & privileged_caps) == privileged_caps &&
	       sscanf(map.c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
	       outside == 0 && count == 4294967295ul;
}

// A child makes a mount namespace of its own and its mounts private, as
// the programs that need one do.
bool unshare_private(void)
{
	return unshare(CLONE_NEWNS) == 0 &&
	       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool private_mount_ns(const probe_place &)
{
	return child_says(unshare_private);
}

// The root directory is a mount point when this process's mount table
// has one there (in a chroot it has none).
bool root_is_mount(const probe_place &where)
{
	FILE *f = fopen((where.root + "/proc/self/mountinfo").c_str(), "re");
	if (!f)
		return false;
	char *line = nullptr;
	size_t cap = 0;
	bool found = false;
	char at[8];
	// ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
	while (!found && getline(&line, &cap, f) > 0)
		found = sscanf(line, "%*s %*s %*s %*s %7s", at) == 1 && std::string_view(at) == "/";
	free(line);
	fclose(f);
	return found;
}

// A running program's file opened for writing fails with ETXTBSY only
// where the file system is writable at all, and the runner's user may
// write the file (else EROFS or EACCES comes first).
constexpr const char writes_itself[] = "exec_identity_probe";

bool writable_programs(const probe_place &where)
{
	struct statvfs vfs;
	if (statvfs(where.bin.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY))
		return false;
	std::string exe = where.bin + "/" + writes_itself;
	return faccessat(AT_FDCWD, exe.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

constexpr const char hugepages_dir[] = "/sys/kernel/mm/hugepages";

// The huge-page programs resize every pool: each nr_hugepages opens for
// writing (nothing is written). Without pools there is nothing to resize,
// and the programs say so themselves.
bool writable_pools(const probe_place &where)
{
	std::string dir = where.root + hugepages_dir;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return true;
	bool all = true;
	while (struct dirent *e = readdir(d)) {
		if (!std::string_view(e->d_name).starts_with("hugepages-"))
			continue;
		int fd = open((dir + "/" + e->d_name + "/nr_hugepages").c_str(),
			      O_WRONLY | O_CLOEXEC);
		all &= fd >= 0;
		if (fd >= 0)
			close(fd);
	}
	closedir(d);
	return all;
}

constexpr feature_decl table[] = {
	{.name = "iommufd",
	 .how = "/dev/iommu exists",
	 .missing = "this kernel has no /dev/iommu (CONFIG_IOMMUFD is not set)",
	 .probe = has_iommufd},
	{.name = "vfio_cdev",
	 .how = "/dev/vfio/devices exists",
	 .missing = "this kernel has no VFIO device files in /dev/vfio/devices "
		    "(CONFIG_VFIO_DEVICE_CDEV is not set)",
	 .probe = has_vfio_cdev},
	{.name = "hugepages_2M",
	 .how = "/sys/kernel/mm/hugepages/hugepages-2048kB exists",
	 .missing = "this kernel has no 2 MiB huge pages (no "
		    "/sys/kernel/mm/hugepages/hugepages-2048kB)",
	 .probe = has_2m_pages},
	{.name = "hugepages_1G",
	 .how = "/sys/kernel/mm/hugepages/hugepages-1048576kB exists",
	 .missing = "this machine has no 1 GiB huge pages (no "
		    "/sys/kernel/mm/hugepages/hugepages-1048576kB)",
	 .probe = has_1g_pages},
	{.name = "landlock_trace",
	 .how = "tracefs has events/landlock (mounted in a namespace of the probe's own where it is "
		"not mounted)",
	 .missing = "this kernel has no landlock trace events (no events/landlock in tracefs)",
	 .probe = has_landlock_events},
	{.name = "root",
	 .how = "uid 0 outside a user namespace, with CAP_SYS_ADMIN, CAP_CHOWN, CAP_DAC_OVERRIDE, "
		"CAP_FOWNER and CAP_LINUX_IMMUTABLE (/proc/self/status, /proc/self/uid_map)",
	 .missing = "plex-run does not run as root (uid 0 of the machine with its capabilities)",
	 .probe = is_root},
	{.name = "mount_ns",
	 .how = "a child can unshare its mount namespace and make / private",
	 .missing = "no private mount namespace can be made here",
	 .probe = private_mount_ns},
	{.name = "root_mount",
	 .how = "/proc/self/mountinfo has a mount at /",
	 .missing = "/ is not a mount point here (a chroot?)",
	 .probe = root_is_mount},
	{.name = "writable_programs",
	 .how = "the programs' directory is on a file system mounted read-write, and "
		"exec_identity_probe there is writable by plex-run's user",
	 .missing = "the programs are on a read-only file system, or not writable by "
		    "plex-run's user",
	 .probe = writable_programs},
	{.name = "hugepage_pools",
	 .how = "each /sys/kernel/mm/hugepages/hugepages-*/nr_hugepages opens for writing",
	 .missing = "the huge-page pools are not writable here (not root of the machine?)",
	 .probe = writable_pools},
};

bool glob(std::string_view pattern, std::string_view name)
{
	return fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

} // namespace

std::span<const feature_decl> feature_table(void)
{
	return table;
}

const feature_decl *feature_find(std::string_view name)
{
	for (const auto &f : table)
		if (name == f.name)
			return &f;
	return nullptr;
}

bool feature_facts::has(std::string_view name) const
{
	for (size_t i = 0; i < std::size(table) && i < present.size(); i++)
		if (name == table[i].name)
			return present[i];
	return false;
}

feature_facts features_probe(const probe_place &where)
{
	feature_facts facts;
	for (const auto &f : table)
		facts.present.push_back(f.probe(where));
	return facts;
}

bool feature_test_matches(std::string_view pattern, std::string_view fixture,
			  std::string_view variant, std::string_view test)
{
	std::vector<std::string_view> parts;
	for (size_t start = 0;;) {
		size_t dot = pattern.find('.', start);
		parts.push_back(pattern.substr(start, dot - start));
		if (dot == std::string_view::npos)
			break;
		start = dot + 1;
	}
	switch (parts.size()) {
	case 1:
		return (!variant.empty() && glob(parts[0], variant)) || glob(parts[0], test);
	case 2:
		return glob(parts[1], test) &&
		       (variant.empty() ? glob(parts[0], fixture) : glob(parts[0], variant));
	case 3:
		return glob(parts[0], fixture) && glob(parts[1], variant) && glob(parts[2], test);
	}
	return false;
}
