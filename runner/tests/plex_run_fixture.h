// plex-run against fake programs of our own: shell scripts under the real
// names of the suite, in a bin directory of the test's own, that print
// chosen TAP, hang, crash or record when they ran.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testsupport/run.h"

namespace fake {

inline std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline void spit(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

// Gone, or a zombie that whoever inherited it has not reaped yet.
inline bool dead(pid_t pid)
{
	for (int i = 0; i < 100; i++) {
		std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
		size_t paren = stat.rfind(')');
		if (stat.empty() ||
		    (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z"))
			return true;
		usleep(20000);
	}
	return false;
}

inline constexpr const char passing[] =
	"printf 'TAP version 13\\n1..2\\nok 1 f.a\\nok 2 f.b\\n# Totals: pass:2\\n'\n";
inline constexpr const char failing[] = "printf 'TAP version 13\\n1..2\\n#  RUN f.a ...\\n'\n"
					"echo '# fake:12:a:Expected 0 (0) == r (1)' >&2\n"
					"printf 'not ok 1 f.a\\nok 2 f.b\\n'\nexit 1\n";
inline constexpr const char skipping[] =
	"printf 'TAP version 13\\n1..0 # SKIP no huge pages here\\n'\nexit 4\n";

class fake_suite : public ::testing::Test {
protected:
	std::string dir;
	std::string bin;

	void SetUp() override
	{
		char tmpl[] = "/tmp/plex-run-test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		bin = dir + "/bin";
		ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
		// The devices the tests name, as a sysfs of the test's own shows
		// them (plex-run refuses a --device it does not find).
		for (const char *bdf : fake_devices)
			std::filesystem::create_directories(dir + "/root/sys/bus/pci/devices/" +
							    bdf);
	}

	static constexpr const char *fake_devices[] = {"0000:3b:00.0", "0000:3b:00.1",
						       "0000:00:04.0", "0000:00:05.0"};

	void TearDown() override
	{
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	void add(const std::string &name, const std::string &body)
	{
		std::string path = bin + "/" + name;
		spit(path, "#!/bin/sh\n" + body);
		ASSERT_EQ(0, chmod(path.c_str(), 0755));
	}

	// The start of a harness program that lists these rows of its tests
	// (as "%-20s %-25s %s": fixture, variant, test) for -l.
	struct listed_row {
		const char *fixture, *variant, *test;
	};
	static std::string listing(const std::vector<listed_row> &rows)
	{
		std::string s =
			"if [ \"$1\" = -l ]; then\n"
			"\techo '# FIXTURE            VARIANT                   TEST' >&2\n";
		char buf[256];
		for (const auto &r : rows) {
			snprintf(buf, sizeof(buf), "%-20s %-25s %s", r.fixture, r.variant, r.test);
			s += std::string("\techo '") + buf + "' >&2\n";
		}
		return s + "\texit 0\nfi\n";
	}

	// A program that notes its start and end in the shared log and runs
	// for a while in between.
	void add_timed(const std::string &name, const char *tap = passing)
	{
		std::string tag = name + "${1:+@$1}";
		add(name, "echo \"" + tag + " start $(date +%s%N)\" >>" + dir + "/log\n" +
				  "sleep 0.4\n" + "echo \"" + tag + " end $(date +%s%N)\" >>" +
				  dir + "/log\n" + tap);
	}

	// The machine's kernel log and taint mask are everyone's: what other
	// tests make the kernel say must not change these verdicts. The
	// kernel-health tests name their own sources.
	std::vector<std::string> health_sources = {"--kernel-log", "/dev/null", "--kernel-taint",
						   "/dev/null"};
	// Nor what this machine's kernel lacks: the feature tests name what
	// they probe.
	std::vector<std::string> feature_sources = {"--no-feature-skips"};
	// More of the runner's environment, NAME=VALUE each, and where it
	// starts ("": here).
	std::vector<std::string> env;
	std::string cwd;

	run_result run(std::vector<std::string> args, int timeout_s = 60)
	{
		std::vector<std::string> argv = {plex_bin("plex-run"), "--bin", bin,
						 "--no-progress"};
		argv.insert(argv.end(), health_sources.begin(), health_sources.end());
		argv.insert(argv.end(), {"--probe-root", dir + "/root"});
		argv.insert(argv.end(), feature_sources.begin(), feature_sources.end());
		argv.insert(argv.end(), args.begin(), args.end());
		run_options opt;
		opt.timeout_s = timeout_s;
		// Nor where a guest of vm-run says its kernel came from.
		opt.unset = {"VFIO_SELFTESTS_BDF", "PLEX_TAP_LEVEL", "PLEX_KERNEL_PACKAGE"};
		// The durations of the last run stay the test's own.
		opt.env = {"XDG_CACHE_HOME=" + dir + "/cache"};
		opt.env.insert(opt.env.end(), env.begin(), env.end());
		opt.cwd = cwd;
		return run_program(argv, opt);
	}

	// The runner's result lines, without the nested output; a failure's
	// message from its YAML block is put back behind " # ".
	static std::vector<std::string> verdicts(const std::string &out)
	{
		std::vector<std::string> v;
		for (auto &l : split_lines(out)) {
			if (l.starts_with("ok ") || l.starts_with("not ok "))
				v.push_back(l);
			else if (l.starts_with("  message: \"") && !v.empty())
				v.back() += " # " + yaml_unquote(l.substr(11));
		}
		return v;
	}

	// The stream without the run's metadata, the "# " lines between the
	// version line and the plan; the names of those go to names.
	static std::string without_metadata(const std::string &out,
					    std::vector<std::string> *names = nullptr)
	{
		std::string rest;
		bool head = true;
		for (auto &l : split_lines(out)) {
			if (head && l.starts_with("# ")) {
				if (names)
					names->push_back(l.substr(2, l.find(':') - 2));
				continue;
			}
			head &= !l.starts_with("1..");
			rest += l + "\n";
		}
		return rest;
	}

	static std::string yaml_unquote(const std::string &q)
	{
		std::string out;
		for (size_t i = 1; i + 1 < q.size(); i++) {
			if (q[i] == '\\')
				i++;
			out += q[i];
		}
		return out;
	}
};

} // namespace fake

using namespace fake;
