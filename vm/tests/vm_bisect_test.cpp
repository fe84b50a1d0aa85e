// git bisect run over Debian's kernels with vm-run: a throw-away history
// whose commits each select a kernel (6.12.95, .107, .117, .122), and
// splice_csum_check, whose UDP checksum of spliced fragments is wrong on
// the older ones. The bisection must name the first kernel where the
// verdict changed, and that kernel and the one before it must give the
// two verdicts when run on their own.
//
// It downloads four kernels (kept in vm-run's cache) and boots about
// four guests: run with PLEX_VM_BISECT=1 ./test -L vm-bisect.
#include <stdlib.h>

#include <stdio.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

constexpr int guest_timeout_s = 1800;

const std::vector<std::string> kernels = {"6.12.95", "6.12.107", "6.12.117", "6.12.122"};

// One step of the bisection: 1 ("fixed", the new term) where the check
// passes, 0 ("broken") where it fails, 125 where the kernel cannot be
// tested; vm-run maps "nothing tested" to 125 itself.
const char step[] = R"sh(
	"$VM_RUN" --untested-status 125 --kernel-release "$(cat kernel)" -- "$CHECK" >/dev/null
	case $? in
	0) exit 1 ;;
	125) exit 125 ;;
	*) exit 0 ;;
	esac
)sh";

TEST(VmBisect, NamesTheFirstKernelWhoseVerdictChanged)
{
	if (!getenv("PLEX_VM_BISECT"))
		GTEST_SKIP() << "downloads four kernels; run with PLEX_VM_BISECT=1";
	char dir_template[] = "/tmp/vm-bisect.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir_template));
	const std::string dir = dir_template;
	std::string history =
		"set -e; git init -q; git config user.email t@t; git config user.name t;";
	for (const auto &k : kernels)
		history += " echo " + k + " >kernel; git add kernel; git commit -qm 'kernel " + k +
			   "';";
	ASSERT_EQ(0, run_program({"/bin/sh", "-c", history}, {.cwd = dir}).exit_code);

	run_options opt {.env = {"PLEX_VM_QUIET=1", "VM_RUN=" + plex_bin("vm-run"),
				 "CHECK=" + plex_bin("splice_csum_check")},
			 .cwd = dir,
			 .timeout_s = guest_timeout_s};
	auto start = run_program({"/bin/sh", "-c",
				  "git bisect start --term-old=broken --term-new=fixed HEAD "
				  "$(git rev-list --max-parents=0 HEAD)"},
				 opt);
	ASSERT_EQ(0, start.exit_code) << start.out << start.err;
	auto bisect = run_program({"/usr/bin/git", "bisect", "run", "sh", "-c", step}, opt);
	ASSERT_EQ(0, bisect.exit_code) << bisect.out << bisect.err;
	auto first = run_program({"/bin/sh", "-c", "git show refs/bisect/fixed:kernel"}, opt);
	ASSERT_EQ(0, first.exit_code) << bisect.out;
	const std::string found = first.out.substr(0, first.out.find('\n'));
	EXPECT_NE(std::string::npos, bisect.out.find("is the first fixed commit")) << bisect.out;
	EXPECT_NE(std::string::npos, bisect.out.find("kernel " + found)) << bisect.out;

	// Checked on their own: the kernel named passes, the one before fails.
	size_t at = 0;
	while (at < kernels.size() && kernels[at] != found)
		at++;
	ASSERT_LT(at, kernels.size()) << found;
	ASSERT_GT(at, 0u) << "the oldest kernel already passes: nothing to bisect";
	auto on = [&](const std::string &k) {
		return run_program({plex_bin("vm-run"), "--kernel-release", k, "--",
				    plex_bin("splice_csum_check")},
				   opt)
			.exit_code;
	};
	EXPECT_EQ(0, on(found)) << found;
	EXPECT_EQ(1, on(kernels[at - 1])) << kernels[at - 1];
	fprintf(stderr, "first kernel passing splice_csum_check: %s\n", found.c_str());
	run_program({"/bin/rm", "-rf", dir});
}

} // namespace
