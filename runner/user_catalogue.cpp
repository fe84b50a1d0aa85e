#include "user_catalogue.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "text.h"

namespace {

// What the entries point at: a deque keeps its elements where they are.
// The entries themselves are added only while the options are read,
// before anyone holds on to one.
std::deque<std::string> texts;
std::vector<program_entry> entries;
std::vector<const char *> groups;

constexpr const char *one_plain[] = {"plain"};

const char *keep(std::string_view s)
{
	return texts.emplace_back(s).c_str();
}

// A name as the TAP stream, the skip lists and --exclude take it.
bool good_name(std::string_view s)
{
	if (s.empty() || s.size() > NAME_MAX || s[0] == '-')
		return false;
	for (char c : s)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '_' || c == '-' || c == '.' || c == '+'))
			return false;
	return true;
}

// BEFORE"TEXT"AFTER: a name or value quoted in a message.
std::string quoted(std::string_view before, std::string_view text, std::string_view after)
{
	std::string out(before);
	out += '"';
	out += text;
	out += '"';
	out += after;
	return out;
}

// Why a name cannot be the user's, or empty.
std::string clash(std::string_view name)
{
	if (!good_name(name))
		return quoted("", name,
			      " is no name for a program (letters, digits, _ - . + only)");
	if (catalogue_find(name))
		return quoted("", name, " is a program of the suite's; name it otherwise");
	if (catalogue_is_group(name))
		return quoted("", name, " is a group of the suite's; name it otherwise");
	return {};
}

std::string executable(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st))
		return path + ": " + strerror(errno);
	if (!S_ISREG(st.st_mode))
		return path + " is not a file";
	if (access(path.c_str(), X_OK))
		return path + " is not executable";
	return {};
}

std::string absolute(const std::string &path)
{
	char *real = realpath(path.c_str(), nullptr);
	if (!real)
		return path;
	std::string out = real;
	free(real);
	return out;
}

// One program of the user's, once its fields are checked.
struct user_program {
	std::string name, path, group = user_default_group, tmp_path;
	int timeout_s = user_default_timeout_s;
	unsigned touches = 0;
	bool harness = false;
};

std::string add(const user_program &u)
{
	if (user_catalogue_find(u.name))
		return quoted("", u.name, " is named twice");
	if (user_catalogue_is_group(u.name))
		return quoted("", u.name, " is the name of a group");
	if (std::string why = clash(u.name); !why.empty())
		return why;
	if (catalogue_find(u.group) || user_catalogue_find(u.group))
		return quoted("group ", u.group, " is the name of a program");
	if (u.group != user_default_group && !catalogue_is_group(u.group) && !good_name(u.group))
		return quoted("", u.group, " is no name for a group");
	if (std::string why = executable(u.path); !why.empty())
		return why;
	program_entry p {};
	p.name = keep(u.name);
	p.path = keep(absolute(u.path));
	const char *group = nullptr;
	for (const char *g : catalogue_groups())
		if (u.group == g)
			group = g;
	for (const char *g : groups)
		if (u.group == g)
			group = g;
	if (!group)
		group = groups.emplace_back(keep(u.group));
	p.group = group;
	// With a device it is given every device of the run, or one of the
	// simulator's.
	p.kind = u.touches & TOUCH_DEVICE ? KIND_VFIO_ALL : KIND_TAP;
	if (p.kind == KIND_VFIO_ALL)
		p.sim_devices = one_plain;
	p.touches = u.touches;
	p.tmp_path = u.tmp_path.empty() ? nullptr : keep(u.tmp_path);
	p.timeout_s = u.timeout_s;
	p.expected_s = 1;
	p.plain_tap = !u.harness;
	entries.push_back(p);
	return {};
}

// "hugetlb,sysv,tracefs,device,/tmp/PATH" into bits; why set on a word
// it does not know.
bool parse_touches(std::string_view list, user_program &u, std::string &why)
{
	constexpr struct {
		const char *word;
		unsigned bit;
	} words[] = {
		{.word = "hugetlb", .bit = TOUCH_HUGETLB},
		{.word = "sysv", .bit = TOUCH_SYSV},
		{.word = "tracefs", .bit = TOUCH_TRACEFS},
		{.word = "device", .bit = TOUCH_DEVICE},
	};
	while (!list.empty()) {
		std::string_view w = list.substr(0, list.find(','));
		list.remove_prefix(std::min(list.size(), w.size() + 1));
		if (w.starts_with("/tmp/") && w.size() > 5 &&
		    w.find("/..") == std::string_view::npos) {
			if (!u.tmp_path.empty()) {
				why = "one /tmp path per program";
				return false;
			}
			u.touches |= TOUCH_TMP_PATH;
			u.tmp_path = w;
			continue;
		}
		bool known = false;
		for (const auto &k : words)
			if (w == k.word) {
				u.touches |= k.bit;
				known = true;
			}
		if (!known) {
			why = "touches: \"" + std::string(w) +
			      "\" is none of hugetlb, sysv, tracefs, device, /tmp/PATH";
			return false;
		}
	}
	return true;
}

bool parse_timeout(std::string_view v, int &out)
{
	if (v.empty() || v.size() > 7)
		return false;
	int n = 0;
	for (char c : v) {
		if (c < '0' || c > '9')
			return false;
		n = n * 10 + (c - '0');
	}
	if (n == 0)
		return false;
	out = n;
	return true;
}

// One line's KEY=VALUE fields, separated by blanks.
bool parse_line(std::string_view line, const std::string &dir, user_program &u, std::string &why)
{
	bool has_path = false;
	while (!(line = text_trim(line)).empty()) {
		size_t end = line.find_first_of(" \t");
		std::string_view field = line.substr(0, end);
		line.remove_prefix(field.size());
		size_t eq = field.find('=');
		if (eq == std::string_view::npos || eq + 1 == field.size()) {
			why = quoted("", field, " is no KEY=VALUE");
			return false;
		}
		std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
		if (key == "name") {
			u.name = value;
		} else if (key == "path") {
			u.path = value[0] == '/' ? std::string(value)
						 : dir + "/" + std::string(value);
			has_path = true;
		} else if (key == "group") {
			u.group = value;
		} else if (key == "timeout") {
			if (!parse_timeout(value, u.timeout_s)) {
				why = quoted("timeout wants a positive number of seconds, not ",
					     value, "");
				return false;
			}
		} else if (key == "touches") {
			if (value != "-" && !parse_touches(value, u, why))
				return false;
		} else if (key == "tap") {
			if (value != "plain" && value != "harness") {
				why = quoted("tap is plain or harness, not ", value, "");
				return false;
			}
			u.harness = value == "harness";
		} else {
			why = "unknown key \"" + std::string(key) +
			      "\" (name, path, group, timeout, touches, tap)";
			return false;
		}
	}
	if (u.name.empty() || !has_path) {
		why = "name= and path= are needed";
		return false;
	}
	return true;
}

} // namespace

std::string user_catalogue_add_path(const std::string &path, std::string &why)
{
	user_program u;
	u.path = path;
	std::string_view base = path;
	base.remove_prefix(base.rfind('/') + 1);
	u.name = base;
	if (std::string_view(path).ends_with("/")) {
		why = path + " is not a file";
		return {};
	}
	// Whether it is there says more than its name.
	why = executable(path);
	if (!why.empty())
		return {};
	why = add(u);
	if (!why.empty()) {
		why = path + ": " + why;
		return {};
	}
	return u.name;
}

bool user_catalogue_read(const std::string &file, std::string &why)
{
	FILE *f = fopen(file.c_str(), "re");
	if (!f) {
		why = file + ": " + strerror(errno);
		return false;
	}
	struct stat st;
	if (fstat(fileno(f), &st) || !S_ISREG(st.st_mode)) {
		fclose(f);
		why = file + " is not a regular file";
		return false;
	}
	// The paths it names are relative to its own directory.
	size_t slash = file.rfind('/');
	std::string dir = slash == std::string::npos ? std::string(".")
			  : slash == 0               ? std::string("/")
						     : file.substr(0, slash);
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	unsigned number = 0;
	bool ok = true;
	while (ok && (n = getline(&line, &cap, f)) >= 0) {
		number++;
		std::string_view l(line, n);
		if (!l.empty() && l.back() == '\n')
			l.remove_suffix(1);
		l = text_trim(l);
		if (l.empty() || l[0] == '#')
			continue;
		user_program u;
		std::string what;
		if (l.find('\0') != std::string_view::npos)
			what = "a NUL byte";
		else if (parse_line(l, dir, u, what))
			what = add(u);
		if (!what.empty()) {
			why = file + ":" + std::to_string(number) + ": " + what;
			ok = false;
		}
	}
	free(line);
	fclose(f);
	return ok;
}

std::span<const program_entry> user_catalogue_programs(void)
{
	return entries;
}

const program_entry *user_catalogue_find(std::string_view name)
{
	for (const auto &p : entries)
		if (name == p.name)
			return &p;
	return nullptr;
}

bool user_catalogue_is_group(std::string_view name)
{
	for (const char *g : groups)
		if (name == g)
			return true;
	return false;
}

std::span<const char *const> user_catalogue_groups(void)
{
	return groups;
}
