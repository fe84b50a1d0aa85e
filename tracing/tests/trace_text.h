// Trace text laid out as the kernel prints the trace file: the task name
// right-aligned in 16 columns, its pid, the CPU, the flags, the timestamp,
// then the event. Tests build their trace snapshots from these.
#pragma once

#include <stdio.h>

#include <string>

inline std::string trace_line(const std::string &task, int pid, const std::string &event)
{
	char prefix[128];
	snprintf(prefix, sizeof(prefix), "%16s-%-7d [%03d] ..... %6d.%06d: ", task.c_str(), pid,
		 pid % 16, 1000 + pid, pid * 7 % 1000000);
	return prefix + event + "\n";
}

inline std::string our_line(const std::string &event, int pid = 4242)
{
	return trace_line("ruleset_trace", pid, event);
}

// The task column when the kernel has no name cached for the task.
inline std::string anonymous_line(const std::string &event, int pid = 4243)
{
	return trace_line("<...>", pid, event);
}

inline std::string add_rule_event(const std::string &rights, const std::string &path,
				  const std::string &ruleset = "ffff88810a2b3c00.17")
{
	return "landlock_add_rule_path_beneath: ruleset=" + ruleset + " access_rights=" + rights +
	       " dev=0:42 ino=1185 path=" + path;
}

inline std::string deny_event(const std::string &blockers, const std::string &path,
			      const std::string &logged = "1",
			      const std::string &domain = "5b0a7c1e")
{
	return "landlock_deny_access_fs: domain=" + domain + " same_exec=1 logged=" + logged +
	       " blockers=" + blockers + " dev=0:42 ino=3 path=" + path;
}

inline std::string check_rule_event(const std::string &grants,
				    const std::string &request = "read_dir")
{
	return "landlock_check_rule_inode: domain=5b0a7c1e access_request=" + request +
	       " dev=254:0 ino=1185 grants=" + grants;
}

// The header the kernel puts before the first event.
inline std::string trace_header()
{
	return "# tracer: nop\n"
	       "#\n"
	       "# entries-in-buffer/entries-written: 3/3   #P:15\n"
	       "#\n"
	       "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n"
	       "#              | |         |   |||||     |         |\n";
}

// The path the kernel prints for the deep directory: "/tmp/", spaces as
// "\040", cut with an ellipsis.
inline std::string escaped_cut_path()
{
	std::string path = "/tmp/";
	for (int i = 0; i < 240; i++)
		path += "\\040";
	return path + "/" + "\\040\\040\\040" + "\xe2\x80\xa6";
}
