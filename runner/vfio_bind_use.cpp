// vfio-bind: what the machine uses a device for, from sysfs and /proc: the
// block devices below it and what is stacked on them, the file systems
// mounted from them, active swap, and network interfaces that are up with
// an address or a route.
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vfio_bind.h"

std::string bind_basename(const std::string &s)
{
	size_t slash = s.rfind('/');
	return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string bind_read_attr(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return {};
	char buf[256] = "";
	if (!fgets(buf, sizeof(buf), f))
		buf[0] = 0;
	fclose(f);
	std::string s(buf);
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

namespace {

std::vector<std::string> split_words(std::string_view line)
{
	std::vector<std::string> words;
	size_t at = 0;
	while (at < line.size()) {
		size_t from = line.find_first_not_of(" \t", at);
		if (from == std::string_view::npos)
			break;
		size_t to = line.find_first_of(" \t", from);
		words.emplace_back(line.substr(from, to - from));
		at = to == std::string_view::npos ? line.size() : to;
	}
	return words;
}

std::vector<std::string> read_lines(const std::string &path)
{
	std::vector<std::string> lines;
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return lines;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	while ((n = getline(&line, &cap, f)) > 0) {
		std::string l(line, n);
		if (l.back() == '\n')
			l.pop_back();
		lines.push_back(l);
	}
	free(line);
	fclose(f);
	return lines;
}

std::vector<std::string> list_dir(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return names;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			names.push_back(e->d_name);
	closedir(d);
	return names;
}

// The members of a sysfs class (block devices, network interfaces) that
// sit below the device: their class link leads through its directory.
std::vector<std::string> class_members_below(const bind_context &c, const char *cls,
					     const std::string &bdf)
{
	std::vector<std::string> members;
	std::string dir = c.sysfs + "/class/" + cls;
	for (const std::string &name : list_dir(dir)) {
		char buf[PATH_MAX];
		ssize_t n = readlink((dir + "/" + name).c_str(), buf, sizeof(buf) - 1);
		if (n <= 0)
			continue;
		std::string target(buf, n);
		if (("/" + target + "/").find("/" + bdf + "/") != std::string::npos)
			members.push_back(name);
	}
	return members;
}

struct block_dev {
	std::string name;   // as in /sys/class/block: vda1, dm-0, md0
	std::string number; // major:minor
	std::string alias;  // /dev/mapper/NAME of a device-mapper device
};

// The device's block devices and partitions, and everything stacked on
// them (MD arrays, device-mapper volumes), with who holds which.
std::vector<block_dev> block_family(const bind_context &c, const std::string &bdf,
				    std::vector<std::string> *uses)
{
	std::vector<block_dev> family;
	std::set<std::string> seen;
	std::vector<std::string> todo = class_members_below(c, "block", bdf);
	while (!todo.empty()) {
		std::string name = todo.back();
		todo.pop_back();
		if (!seen.insert(name).second)
			continue;
		std::string dir = c.sysfs + "/class/block/" + name;
		block_dev b = {name, bind_read_attr(dir + "/dev"), ""};
		std::string dm = bind_read_attr(dir + "/dm/name");
		if (!dm.empty())
			b.alias = "/dev/mapper/" + dm;
		family.push_back(b);
		for (const std::string &holder : list_dir(dir + "/holders")) {
			std::string hdir = c.sysfs + "/class/block/" + holder;
			std::string what = !access((hdir + "/md").c_str(), F_OK) ? "an MD array"
					   : !access((hdir + "/dm").c_str(), F_OK)
						   ? "a device-mapper (LVM) volume"
						   : "a stacked block device";
			uses->push_back(name + " is a member of " + what + ", " + holder);
			todo.push_back(holder);
		}
	}
	return family;
}

const block_dev *find_block(const std::vector<block_dev> &family, const std::string &path_or_number)
{
	std::string base = bind_basename(path_or_number);
	for (const block_dev &b : family)
		if (b.number == path_or_number || b.name == base ||
		    (!b.alias.empty() && b.alias == path_or_number))
			return &b;
	return nullptr;
}

void mounted_users(const bind_context &c, const std::vector<block_dev> &family,
		   std::vector<std::string> *uses)
{
	// id parent major:minor root mount-point options ... - type source ...
	for (const std::string &line : read_lines(c.proc + "/self/mountinfo")) {
		std::vector<std::string> w = split_words(line);
		size_t dash = 0;
		while (dash < w.size() && w[dash] != "-")
			dash++;
		if (w.size() < 5 || dash + 2 >= w.size())
			continue;
		const block_dev *b = find_block(family, w[2]);
		if (!b && w[dash + 2].starts_with("/dev/"))
			b = find_block(family, w[dash + 2]);
		if (b)
			uses->push_back(b->name + " holds the file system mounted on " + w[4]);
	}
}

void swap_users(const bind_context &c, const std::vector<block_dev> &family,
		std::vector<std::string> *uses)
{
	std::vector<std::string> lines = read_lines(c.proc + "/swaps");
	for (size_t i = 1; i < lines.size(); i++) {
		std::vector<std::string> w = split_words(lines[i]);
		if (w.empty() || !w[0].starts_with("/dev/"))
			continue;
		if (const block_dev *b = find_block(family, w[0]))
			uses->push_back(b->name + " is active swap");
	}
}

// Whether an IPv6 address or route in /proc's 32-digit hex is link-local
// or multicast, which every interface that is up has by itself.
bool ipv6_automatic(const std::string &hex)
{
	return hex.starts_with("fe8") || hex.starts_with("ff");
}

bool has_address_or_route(const bind_context &c, const std::string &ifname)
{
	std::vector<std::string> v4 = read_lines(c.proc + "/net/route");
	for (size_t i = 1; i < v4.size(); i++) {
		std::vector<std::string> w = split_words(v4[i]);
		if (!w.empty() && w[0] == ifname)
			return true;
	}
	// address index prefix scope flags name
	for (const std::string &line : read_lines(c.proc + "/net/if_inet6")) {
		std::vector<std::string> w = split_words(line);
		if (w.size() == 6 && w[5] == ifname && !ipv6_automatic(w[0]))
			return true;
	}
	// destination length source length next-hop metric refs use flags name
	for (const std::string &line : read_lines(c.proc + "/net/ipv6_route")) {
		std::vector<std::string> w = split_words(line);
		if (w.size() == 10 && w[9] == ifname && !ipv6_automatic(w[0]))
			return true;
	}
	// IPv4 addresses have no file in /proc; the kernel is asked directly,
	// unless a stand-in /proc says otherwise.
	if (c.proc != "/proc")
		return false;
	ifaddrs *all;
	if (getifaddrs(&all) != 0)
		return false;
	bool found = false;
	for (ifaddrs *a = all; a && !found; a = a->ifa_next)
		found = a->ifa_addr && a->ifa_addr->sa_family == AF_INET && ifname == a->ifa_name;
	freeifaddrs(all);
	return found;
}

void network_users(const bind_context &c, const std::string &bdf, std::vector<std::string> *uses)
{
	for (const std::string &ifname : class_members_below(c, "net", bdf)) {
		unsigned long flags =
			strtoul(bind_read_attr(c.sysfs + "/class/net/" + ifname + "/flags").c_str(),
				nullptr, 16);
		if ((flags & IFF_UP) && has_address_or_route(c, ifname))
			uses->push_back("network interface " + ifname +
					" is up with an address or a route");
	}
}

} // namespace

std::vector<std::string> bind_users_of(const bind_context &c, const std::string &bdf)
{
	std::vector<std::string> uses;
	std::vector<block_dev> family = block_family(c, bdf, &uses);
	mounted_users(c, family, &uses);
	swap_users(c, family, &uses);
	network_users(c, bdf, &uses);
	return uses;
}
