// fake-tracefs: run a program over a stand-in for tracefs.
//
//   fake-tracefs [--without-landlock] [--unwritable NAME] [--no-enable] STATE -- PROGRAM [ARGS...]
//
// In a mount namespace of its own, /sys/kernel/tracing becomes a tmpfs
// holding the control files ruleset_trace uses: trace ("stale line"),
// options/event-fork ("0"), set_event_pid ("stale") and the three landlock
// events' enable files ("0"). --without-landlock leaves out the event
// directory, --no-enable only the enable files, and --unwritable NAME makes
// that control file a directory, which no write can open. After the
// program ends, each file's contents are copied into the directory STATE
// under its base name (the enable files under their event's name). The
// probe exits with the program's status.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string root = "/sys/kernel/tracing";
const char *const events[] = {"landlock_add_rule_path_beneath", "landlock_check_rule_inode",
			      "landlock_deny_access_fs"};

[[noreturn]] void die(const std::string &what)
{
	fprintf(stderr, "fake-tracefs: %s: %s\n", what.c_str(), strerror(errno));
	exit(125);
}

void put(const std::string &rel, const std::string &text, const std::string &unwritable)
{
	std::string path = root + "/" + rel;
	if (rel == unwritable) {
		if (mkdir(path.c_str(), 0700))
			die(path);
		return;
	}
	std::ofstream(path) << text;
}

std::string get(const std::string &rel)
{
	std::ifstream in(root + "/" + rel);
	if (!in)
		return "<none>";
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

} // namespace

int main(int argc, char **argv)
{
	bool landlock = true, enables = true;
	std::string unwritable;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (!strcmp(argv[i], "--without-landlock"))
			landlock = false;
		else if (!strcmp(argv[i], "--no-enable"))
			enables = false;
		else if (!strcmp(argv[i], "--unwritable") && i + 1 < argc)
			unwritable = argv[++i];
		else
			break;
	}
	if (i + 2 >= argc || strcmp(argv[i + 1], "--") != 0) {
		fprintf(stderr,
			"usage: %s [--without-landlock] [--no-enable] [--unwritable NAME] "
			"STATE -- PROGRAM [ARGS...]\n",
			argv[0]);
		return 125;
	}
	std::string state = argv[i];
	char **program = argv + i + 2;

	if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
	    mount("fake-tracefs", root.c_str(), "tmpfs", 0, nullptr))
		die("namespace");
	mkdir((root + "/options").c_str(), 0755);
	put("trace", "stale line\n", unwritable);
	put("options/event-fork", "0\n", unwritable);
	put("set_event_pid", "stale\n", unwritable);
	if (landlock) {
		mkdir((root + "/events").c_str(), 0755);
		mkdir((root + "/events/landlock").c_str(), 0755);
		for (const char *ev : events) {
			std::string dir = std::string("events/landlock/") + ev;
			mkdir((root + "/" + dir).c_str(), 0755);
			if (enables)
				put(dir + "/enable", "0\n", unwritable);
		}
	}

	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		execv(program[0], program);
		fprintf(stderr, "fake-tracefs: exec %s: %s\n", program[0], strerror(errno));
		_exit(127);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		die("wait");

	auto save = [&](const std::string &name, const std::string &rel) {
		std::ofstream(state + "/" + name) << get(rel);
	};
	save("trace", "trace");
	save("event-fork", "options/event-fork");
	save("set_event_pid", "set_event_pid");
	for (const char *ev : events)
		save(ev, std::string("events/landlock/") + ev + "/enable");
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
