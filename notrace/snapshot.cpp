/*
 * Records system state that a program run could leave altered, as a flat table of names and text
 * values, and reports how two such tables differ. snapshot_take passes one snapshot through a
 * series of add_ helpers, which read procfs, sysfs, tracefs and directory trees below the paths in
 * snapshot_roots. Nothing here changes the system. Each helper builds names that carry their
 * source, so entries from different places don't collide, and snapshot_diff needs only names and
 * values to compare. The sources are read one after another, so a change made meanwhile may show
 * in one and not in another.
 */
#include "snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace {

// The whole file, or "<unreadable>"; trailing newlines dropped so values
// print on one line.
std::string read_text(const std::string &path, bool *ok = nullptr)
{
	// ok reports only whether the open succeeded: an empty file gives "" with ok true, and a read
	// error later just ends the text.
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (ok)
		*ok = fd >= 0;
	if (fd < 0)
		return "<unreadable>";
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, n);
	close(fd);
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

// A directory that can't be opened gives an empty list, the same as one without entries. Sorting
// is needed because readdir promises no order.
std::vector<std::string> list_dir(const std::string &path)
{
	std::vector<std::string> names;
	DIR *d = opendir(path.c_str());
	if (!d)
		return names;
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

// Empty parts are dropped, so columns padded with several spaces still count as one separator: "
// 0   5" gives "0" and "5". The parts point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep)
{
	std::vector<std::string_view> parts;
	while (!text.empty()) {
		size_t end = text.find(sep);
		if (end)
			parts.push_back(text.substr(0, end));
		if (end == std::string_view::npos)
			break;
		text.remove_prefix(end + 1);
	}
	return parts;
}

void add_pools(snapshot *s, const std::string &dir, const std::string &label)
{
	for (const std::string &pool : list_dir(dir)) {
		if (pool.rfind("hugepages-", 0) != 0)
			continue;
		for (const char *attr : {"nr_hugepages", "nr_overcommit_hugepages",
					 "free_hugepages", "resv_hugepages", "surplus_hugepages"}) {
			bool ok;
			std::string v = read_text(dir + "/" + pool + "/" + attr, &ok);
			// Attributes that can't be opened are left out, since the per-node pools don't have
			// all of those the global ones have.
			if (ok)
				s->items[label + "/" + pool + "/" + attr] = v;
		}
	}
}

void add_hugepages(snapshot *s, const snapshot_roots &r)
{
	add_pools(s, r.hugepages, "hugepages");
	for (const std::string &node : list_dir(r.nodes))
		if (node.rfind("node", 0) == 0)
			add_pools(s, r.nodes + "/" + node + "/hugepages", node);
}

void add_sysv(snapshot *s, const snapshot_roots &r)
{
	for (const char *limit : {"shmmax", "shmall", "shmmni"})
		s->items[std::string("kernel.") + limit] = read_text(r.proc + "/sys/kernel/" +
								     limit);
	// key shmid perms size cpid lpid nattch ...
	std::string table = read_text(r.proc + "/sysvipc/shm");
	bool header = true;
	for (std::string_view line : split(table, '\n')) {
		if (header) {
			header = false;
			continue;
		}
		std::vector<std::string_view> f = split(line, ' ');
		if (f.size() < 7)
			continue;
		char key[32];
		std::string k(f[0]);
		// The table prints keys as signed decimals. Masking to 32 bits turns "-2" into 0xfffffffe
		// instead of a 64-bit value.
		snprintf(key, sizeof(key), "%#llx",
			 strtoull(k.c_str(), nullptr, 10) & 0xffffffffull);
		s->items["SysV segment key " + std::string(key) + " id " + std::string(f[1])] =
			"size " + std::string(f[3]) + " attached " + std::string(f[6]);
	}
}

void add_tracefs(snapshot *s, const snapshot_roots &r)
{
	bool ok;
	std::string events = read_text(r.tracefs + "/set_event", &ok);
	if (!ok) {
		s->items["tracefs"] = "<not readable at " + r.tracefs + ">";
		return;
	}
	// One item per enabled event, so that a single event left on is reported by its own name.
	for (std::string_view event : split(events, '\n'))
		s->items["tracefs event " + std::string(event)] = "enabled";
	for (const char *file : {"set_event_pid", "set_event_notrace_pid", "set_ftrace_pid",
				 "options/event-fork", "tracing_on", "current_tracer"})
		s->items[std::string("tracefs ") + file] = read_text(r.tracefs + "/" + file);
	for (const std::string &instance : list_dir(r.tracefs + "/instances"))
		s->items["tracefs instance " + instance] = "present";
}

void add_mounts(snapshot *s, const snapshot_roots &r)
{
	// The mount and parent ids are left out: the same mount read twice
	// must compare equal, and a mount that is gone and back is no trace.
	std::map<std::string, int> seen;
	std::string table = read_text(r.proc + "/self/mountinfo");
	for (std::string_view line : split(table, '\n')) {
		size_t a = line.find(' ');
		size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
		if (b == std::string_view::npos)
			continue;
		// Cuts off the first two fields: "36 35 98:0 / /mnt ..." is stored as "98:0 / /mnt ...".
		// Identical lines are counted, so a second equal mount on top of the first changes the
		// value.
		seen[std::string(line.substr(b + 1))]++;
	}
	for (const auto &[mount, n] : seen)
		s->items["mount " + mount] = n == 1 ? "mounted"
						    : "mounted " + std::to_string(n) + " times";
}

const char *file_kind(mode_t mode)
{
	if (S_ISDIR(mode))
		return "directory";
	if (S_ISLNK(mode))
		return "link";
	if (S_ISSOCK(mode))
		return "socket";
	if (S_ISFIFO(mode))
		return "fifo";
	// Device nodes end up here too, along with regular files.
	return "file";
}

// Records names and kinds but not contents, so a rewritten file compares equal. lstat keeps links
// from being followed, and the depth limit bounds the recursion.
void add_tree(snapshot *s, const std::string &dir, int depth)
{
	for (const std::string &name : list_dir(dir)) {
		std::string path = dir + "/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		s->items["file " + path] = file_kind(st.st_mode);
		if (S_ISDIR(st.st_mode) && depth < 8)
			add_tree(s, path, depth + 1);
	}
}

// sriov_numvfs of every simulated device, wherever the state tree keeps it.
void add_sim(snapshot *s, const std::string &dir, int depth)
{
	for (const std::string &name : list_dir(dir)) {
		std::string path = dir + "/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		if (name == "sriov_numvfs" && S_ISREG(st.st_mode))
			s->items["simulated " + path] = read_text(path);
		else if (S_ISDIR(st.st_mode) && depth < 12)
			add_sim(s, path, depth + 1);
	}
}

} // namespace

snapshot snapshot_take(const snapshot_roots &roots)
{
	snapshot s;
	add_hugepages(&s, roots);
	add_sysv(&s, roots);
	add_tracefs(&s, roots);
	add_mounts(&s, roots);
	for (const std::string &dir : roots.tmp_dirs)
		add_tree(&s, dir, 0);
	for (const std::string &dir : roots.sim_states)
		add_sim(&s, dir, 0);
	return s;
}

// An empty result means the snapshots are equal. The first loop finds what vanished or changed,
// the second what is new; a pool count going from 0 to 512 ends its line with "0 -> 512".
std::vector<std::string> snapshot_diff(const snapshot &before, const snapshot &after)
{
	std::vector<std::string> lines;
	for (const auto &[name, value] : before.items) {
		auto it = after.items.find(name);
		if (it == after.items.end())
			lines.push_back("gone: " + name + ": " + value);
		else if (it->second != value)
			lines.push_back("changed: " + name + ": " + value + " -> " + it->second);
	}
	for (const auto &[name, value] : after.items)
		if (!before.items.count(name))
			lines.push_back("left behind: " + name + ": " + value);
	return lines;
}
