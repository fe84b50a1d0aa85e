// Two runs of the huge-page programs on one machine at the same time, as
// two CI jobs on one runner or a developer's run beside CI start them:
// every program takes the machine-wide lock itself for its change and
// restore, so each finds the settings as the last one left them, passes,
// and the machine ends with every setting as it was. This binary holds no
// lock of its own, so the programs meet each other as strangers do.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <testsupport/run.h>

#include "lock/machine_lock.h"
#include "support.h"

namespace {

TEST(two_runs_at_once, each_program_passes_and_every_setting_is_as_it_was)
{
	if (!is_root())
		GTEST_SKIP() << "the programs change system settings: root only";
	if (getenv(MACHINE_LOCK_FD_ENV))
		GTEST_SKIP() << "run under a holder of the machine-wide lock";
	system_state before = system_snapshot();
	const char *programs[] = {"huge_map_check", "huge_remap_check", "huge_sysv_check"};
	struct started {
		std::string name;
		pid_t pid;
		int out;
	};
	std::vector<started> runs;
	for (int run = 0; run < 2; run++) {
		for (const char *p : programs) {
			int fds[2];
			ASSERT_EQ(0, pipe(fds));
			pid_t pid = fork();
			if (pid == 0) {
				dup2(fds[1], 1);
				dup2(fds[1], 2);
				close(fds[0]);
				close(fds[1]);
				std::string path = plex_bin(p);
				execl(path.c_str(), p, (char *)nullptr);
				_exit(127);
			}
			close(fds[1]);
			runs.push_back({p, pid, fds[0]});
		}
	}
	for (auto &r : runs) {
		std::string out;
		char buf[4096];
		ssize_t n;
		while ((n = read(r.out, buf, sizeof(buf))) > 0)
			out.append(buf, n);
		close(r.out);
		int status = 0;
		waitpid(r.pid, &status, 0);
		// A machine that cannot spare the memory skips, at any time.
		bool skipped = WIFEXITED(status) && WEXITSTATUS(status) == 4 &&
			       out.find("Not enough memory") != std::string::npos;
		EXPECT_TRUE(skipped || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
			<< r.name << " status " << status << "\n"
			<< out;
		EXPECT_EQ(std::string::npos, out.find("Bail out!")) << r.name << "\n" << out;
	}
	EXPECT_EQ(describe(before), describe(settled_snapshot(before)));
}

} // namespace
