// The machine-wide lock against holders of our own making, on a lock file
// of the test's own (PLEX_MACHINE_LOCK), so that the machine's lock and
// other runs are never involved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lock/machine_lock.h"
#include "mm/hugetlb.h"
#include "support.h"
#include "testsupport/lock_holder.h"

namespace {

std::string waiting_note(const std::string &path, pid_t pid)
{
	return "# Waiting for the machine-wide lock " + path + ", held by pid " +
	       std::to_string(pid) + "\n";
}

TEST(machine_lock, a_busy_lock_is_waited_for_with_a_note)
{
	temp_tree t;
	std::string path = t.path("lock");
	lock_holder h(path, 300);
	ASSERT_GT(h.pid, 0);
	auto r = in_child([] { mm_machine_lock(); }, {"PLEX_MACHINE_LOCK=" + path});
	EXPECT_TRUE(r.exited_with(0)) << r.out;
	EXPECT_EQ(waiting_note(path, h.pid), r.out);
}

TEST(machine_lock, a_lock_kept_beyond_the_wait_skips_naming_the_holder)
{
	temp_tree t;
	std::string path = t.path("lock");
	lock_holder h(path);
	ASSERT_GT(h.pid, 0);
	auto r = in_child([] { mm_machine_lock(); },
			  {"PLEX_MACHINE_LOCK=" + path, "PLEX_MACHINE_LOCK_WAIT=1"});
	EXPECT_TRUE(r.exited_with(4)) << r.out;
	EXPECT_TRUE(r.out.starts_with(waiting_note(path, h.pid) + "1..0 # SKIP Machine-wide lock " +
				      path + " held by pid " + std::to_string(h.pid) +
				      " for over 1 s\n"))
		<< r.out;
}

// flock's lock goes with the last descriptor of its open file: a holder
// killed by SIGKILL leaves it free at once.
TEST(machine_lock, a_killed_holder_leaves_it_free)
{
	temp_tree t;
	std::string path = t.path("lock");
	auto killed = in_child(
		[] {
			mm_machine_lock();
			raise(SIGKILL);
		},
		{"PLEX_MACHINE_LOCK=" + path});
	ASSERT_TRUE(WIFSIGNALED(killed.status));
	auto r = in_child([] { mm_machine_lock(); },
			  {"PLEX_MACHINE_LOCK=" + path, "PLEX_MACHINE_LOCK_WAIT=0"});
	EXPECT_TRUE(r.exited_with(0)) << r.out;
	EXPECT_EQ("", r.out);
}

// A process that holds the lock for its children passes it down: they
// never wait for their own parent. Without the descriptor, or with one
// that is not the lock's, a child is just another contender.
TEST(machine_lock, children_take_their_parents_lock_at_once)
{
	temp_tree t;
	std::string path = t.path("lock");
	t.put("other", "");
	std::string other = t.path("other");
	auto r = in_child(
		[&] {
			machine_lock parent = MACHINE_LOCK_INIT;
			if (machine_lock_take(&parent, 0, true, nullptr, nullptr) !=
			    MACHINE_LOCK_TAKEN)
				_exit(10);
			struct child_case {
				const char *fd_env; // nullptr: as passed down
				machine_lock_result want;
			} cases[] = {{nullptr, MACHINE_LOCK_INHERITED},
				     {"", MACHINE_LOCK_TIMED_OUT},
				     {"99", MACHINE_LOCK_TIMED_OUT},
				     {"other", MACHINE_LOCK_TIMED_OUT}};
			for (const auto &c : cases) {
				pid_t pid = fork();
				if (pid == 0) {
					if (c.fd_env && std::string(c.fd_env) == "other") {
						int fd = open(other.c_str(), O_RDONLY);
						setenv(MACHINE_LOCK_FD_ENV,
						       std::to_string(fd).c_str(), 1);
					} else if (c.fd_env) {
						setenv(MACHINE_LOCK_FD_ENV, c.fd_env, 1);
					}
					machine_lock child = MACHINE_LOCK_INIT;
					_exit(machine_lock_take(&child, 0, false, nullptr,
								nullptr) == c.want
						      ? 0
						      : 20);
				}
				int status;
				waitpid(pid, &status, 0);
				if (!WIFEXITED(status) || WEXITSTATUS(status))
					_exit(30 + (&c - cases));
			}
			// Still the parent's after a child took it as its own.
			pid_t pid = fork();
			if (pid == 0) {
				unsetenv(MACHINE_LOCK_FD_ENV);
				machine_lock other_run = MACHINE_LOCK_INIT;
				_exit(machine_lock_take(&other_run, 0, false, nullptr, nullptr) ==
						      MACHINE_LOCK_TIMED_OUT
					      ? 0
					      : 40);
			}
			int status;
			waitpid(pid, &status, 0);
			if (!WIFEXITED(status) || WEXITSTATUS(status))
				_exit(40);
		},
		{"PLEX_MACHINE_LOCK=" + path});
	EXPECT_TRUE(r.exited_with(0)) << "exit " << r.exit_code() << " " << r.err;
}

// The lock file lies in a directory everyone may write: a link planted
// there is not followed (its target is not made) and the program goes on
// without the lock, saying so; so does a FIFO, which is not waited for.
TEST(machine_lock, a_planted_link_or_fifo_is_not_used)
{
	temp_tree t;
	std::string link = t.path("link");
	std::string target = t.path("target");
	ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
	std::string fifo = t.path("fifo");
	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	struct plant_case {
		std::string path;
		const char *error;
	} cases[] = {{link, "Too many levels of symbolic links"}, {fifo, "Invalid argument"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		auto r = in_child([] { mm_machine_lock(); }, {"PLEX_MACHINE_LOCK=" + c.path});
		EXPECT_TRUE(r.exited_with(0)) << r.out;
		EXPECT_EQ("# Machine-wide lock " + c.path + " cannot be used: " + c.error +
				  "; going on without it\n",
			  r.out);
	}
	EXPECT_NE(0, access(target.c_str(), F_OK)) << "the link was followed";
}

} // namespace
