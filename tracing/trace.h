// Tracefs access and the parsing of trace text.
//
// The parsing half (tracefs_count_matches, tracefs_extract_field) works on
// a zero-terminated buffer only and touches nothing else, so it can be fed
// captured or generated text. The access half reads and writes the fixed
// control files under /sys/kernel/tracing.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/capability.h>
#include <unistd.h>

#include <string_view>

#define TRACEFS_ROOT "/sys/kernel/tracing"
#define TRACEFS_TRACE TRACEFS_ROOT "/trace"
#define TRACEFS_LANDLOCK_EVENTS TRACEFS_ROOT "/events/landlock"
#define TRACEFS_ADD_RULE_PATH_BENEATH_ENABLE \
	TRACEFS_LANDLOCK_EVENTS "/landlock_add_rule_path_beneath/enable"
#define TRACEFS_CHECK_RULE_FS_ENABLE TRACEFS_LANDLOCK_EVENTS "/landlock_check_rule_inode/enable"
#define TRACEFS_DENY_ACCESS_FS_ENABLE TRACEFS_LANDLOCK_EVENTS "/landlock_deny_access_fs/enable"
#define TRACEFS_SET_EVENT_PID TRACEFS_ROOT "/set_event_pid"
#define TRACEFS_EVENT_FORK TRACEFS_ROOT "/options/event-fork"

// The kernel shows this program's processes under their file name, so the
// program only finds its own events when it runs under exactly this name.
// Task names are cut at 15 characters; this one fits.
#define TRACE_TASK "ruleset_trace"
static_assert(sizeof(TRACE_TASK) - 1 <= 15);

// One snapshot of the trace buffer, terminator included.
constexpr size_t TRACE_SNAPSHOT_SIZE = 65536;
// Room for one extracted path.
constexpr size_t TRACE_SEQUENCE_SIZE = 8192;

// Line patterns, POSIX basic regular expressions. The task column shows
// "<...>" when the kernel has no name cached for the task.
#define REGEX_PREFIX(task)                                                  \
	"^ *\\(<\\.\\.\\.>\\|" task "\\)-[0-9]\\+ *\\[[0-9]\\+\\] [^ ]\\+ " \
	"\\+[0-9]\\+\\.[0-9]\\+: "
#define REGEX_ADD_RULE_PATH_BENEATH(task)                                 \
	REGEX_PREFIX(task)                                                \
	"landlock_add_rule_path_beneath: ruleset=[0-9a-f]\\+\\.[0-9]\\+ " \
	"access_rights=[a-z_|]* dev=[0-9]\\+:[0-9]\\+ ino=[0-9]\\+ "      \
	"path=[^ ]\\+$"
#define REGEX_DENY_ACCESS_FS_LOGGED(task, logged)                     \
	REGEX_PREFIX(task)                                            \
	"landlock_deny_access_fs: domain=[0-9a-f]\\+ same_exec=[01] " \
	"logged=" logged " blockers=[a-z_|]* dev=[0-9]\\+:[0-9]\\+ "  \
	"ino=[0-9]\\+ path=[^ ]*$"
#define REGEX_DENY_ACCESS_FS_ANY(task) REGEX_DENY_ACCESS_FS_LOGGED(task, "[01]")
#define REGEX_CHECK_RULE_FS(task)                                     \
	REGEX_PREFIX(task)                                            \
	"landlock_check_rule_inode: domain=[0-9a-f]\\+ "              \
	"access_request=[a-z_|]* dev=[0-9]\\+:[0-9]\\+ ino=[0-9]\\+ " \
	"grants={[a-z_|,]*}$"

// ---- parsing ----------------------------------------------------------------

namespace trace_detail {

// A compiled pattern that frees itself.
struct compiled_regex {
	regex_t re;
	bool ok;
	explicit compiled_regex(const char *pattern) : ok(regcomp(&re, pattern, 0) == 0) {}
	~compiled_regex()
	{
		if (ok)
			regfree(&re);
	}
	compiled_regex(const compiled_regex &) = delete;
	compiled_regex &operator=(const compiled_regex &) = delete;
};

// The matcher needs each line on its own, zero-terminated; one buffer is
// grown as needed and reused for every line.
struct line_copy {
	char *buf = nullptr;
	size_t cap = 0;
	~line_copy() { free(buf); }
	const char *set(std::string_view line)
	{
		if (line.size() + 1 > cap) {
			char *grown = (char *)realloc(buf, line.size() + 1);
			if (!grown)
				return nullptr;
			buf = grown;
			cap = line.size() + 1;
		}
		memcpy(buf, line.data(), line.size());
		buf[line.size()] = '\0';
		return buf;
	}
};

// Calls fn(line) for every line of text (without its newline) until fn
// returns true; a text ending in a newline has no empty last line.
template <typename Fn> inline void for_each_line(std::string_view text, Fn fn)
{
	while (!text.empty()) {
		size_t end = text.find('\n');
		std::string_view line = text.substr(0, end);
		if (fn(line))
			return;
		if (end == std::string_view::npos)
			return;
		text.remove_prefix(end + 1);
	}
}

// The value of field `name` in one line: the first occurrence of the name
// at the start of the line or after a space, directly followed by '='.
inline bool find_field(std::string_view line, std::string_view name, std::string_view *value)
{
	for (size_t at = line.find(name); at != std::string_view::npos;
	     at = line.find(name, at + 1)) {
		size_t eq = at + name.size();
		if ((at == 0 || line[at - 1] == ' ') && eq < line.size() && line[eq] == '=') {
			std::string_view rest = line.substr(eq + 1);
			*value = rest.substr(0, rest.find(' '));
			return true;
		}
	}
	return false;
}

} // namespace trace_detail

// Number of lines of buffer that match pattern, or -EINVAL when the
// pattern does not compile.
inline int tracefs_count_matches(const char *buffer, const char *pattern)
{
	trace_detail::compiled_regex re(pattern);
	if (!re.ok)
		return -EINVAL;
	trace_detail::line_copy copy;
	int count = 0;
	trace_detail::for_each_line(buffer, [&](std::string_view line) {
		const char *s = copy.set(line);
		if (s && regexec(&re.re, s, 0, nullptr, 0) == 0)
			count++;
		return false;
	});
	return count;
}

// Copies the value of field `name` of the first line that matches pattern
// into out, cut to size - 1 bytes and terminated. Returns 0, -ENOENT when no
// line matches or the first matching line lacks the field, -EINVAL when the
// pattern does not compile or out has no room even for the terminator.
inline int tracefs_extract_field(const char *buffer, const char *pattern, const char *name,
				 char *out, size_t size)
{
	if (size == 0)
		return -EINVAL;
	trace_detail::compiled_regex re(pattern);
	if (!re.ok)
		return -EINVAL;
	trace_detail::line_copy copy;
	int ret = -ENOENT;
	trace_detail::for_each_line(buffer, [&](std::string_view line) {
		const char *s = copy.set(line);
		if (!s || regexec(&re.re, s, 0, nullptr, 0) != 0)
			return false;
		std::string_view value;
		if (trace_detail::find_field(line, name, &value)) {
			size_t n = value.size() < size - 1 ? value.size() : size - 1;
			memcpy(out, value.data(), n);
			out[n] = '\0';
			ret = 0;
		}
		return true; // only the first matching line counts
	});
	return ret;
}

// ---- access -----------------------------------------------------------------

// 0, -EIO on a short write, else the negated error number. An empty value
// truncates the file and writes nothing.
inline int tracefs_write(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	size_t len = strlen(value);
	ssize_t n = len ? write(fd, value, len) : 0;
	int err = errno;
	close(fd);
	if (n < 0)
		return -err;
	return (size_t)n < len ? -EIO : 0;
}

inline int tracefs_enable_event(const char *enable_file, bool enable)
{
	return tracefs_write(enable_file, enable ? "1" : "0");
}

inline int tracefs_clear(void)
{
	return tracefs_write(TRACEFS_TRACE, "");
}

namespace trace_detail {

// Raises or lowers CAP_SYS_ADMIN in the effective set of caps and applies it.
inline bool set_sys_admin(cap_t caps, bool raise)
{
	const cap_value_t cap = CAP_SYS_ADMIN;
	return cap_set_flag(caps, CAP_EFFECTIVE, 1, &cap, raise ? CAP_SET : CAP_CLEAR) == 0 &&
	       cap_set_proc(caps) == 0;
}

// At most TRACE_SNAPSHOT_SIZE - 1 bytes of path, terminated; nullptr when the
// file cannot be opened or the buffer not allocated.
inline char *read_snapshot(const char *path)
{
	char *buf = (char *)malloc(TRACE_SNAPSHOT_SIZE);
	if (!buf)
		return nullptr;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		free(buf);
		return nullptr;
	}
	size_t total = 0;
	while (total < TRACE_SNAPSHOT_SIZE - 1) {
		ssize_t n = read(fd, buf + total, TRACE_SNAPSHOT_SIZE - 1 - total);
		if (n <= 0)
			break;
		total += (size_t)n;
	}
	buf[total] = '\0';
	close(fd);
	return buf;
}

} // namespace trace_detail

// A snapshot of the trace buffer (free it), or nullptr on any failure.
inline char *tracefs_read_trace(void)
{
	cap_t caps = cap_get_proc();
	if (!caps)
		return nullptr;
	if (!trace_detail::set_sys_admin(caps, true)) {
		cap_free(caps);
		return nullptr;
	}
	char *buf = trace_detail::read_snapshot(TRACEFS_TRACE);
	trace_detail::set_sys_admin(caps, false);
	cap_free(caps);
	return buf;
}

// tracefs_clear with CAP_SYS_ADMIN raised around it; -1 when it cannot be.
inline int tracefs_clear_buf(void)
{
	cap_t caps = cap_get_proc();
	if (!caps)
		return -1;
	if (!trace_detail::set_sys_admin(caps, true)) {
		cap_free(caps);
		return -1;
	}
	int ret = tracefs_clear();
	trace_detail::set_sys_admin(caps, false);
	cap_free(caps);
	return ret;
}
