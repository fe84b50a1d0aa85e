// The platform clock, seen by a program that sleeps and reads the clocks
// (clock_probe): waits only the platform could end are run through at
// once, with every clock the program reads moved on by their length;
// waits for something only the machine's time brings (a pipe another
// process writes, a timer's signal) and every wait of a process with a
// thread of its own, or of a run on real time, take their real time.
// The real time is the probe's own reading past the platform.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run.h"

namespace {

const std::string device = "0000:00:04.0=plain";

std::map<std::string, long> run_probe(const std::vector<std::string> &args, bool real_time = false)
{
	std::vector<std::string> argv = {plex_bin("vfio-sim")};
	if (real_time)
		argv.push_back("--real-time");
	argv.insert(argv.end(), {"--device", device, "--", plex_bin("clock_probe")});
	argv.insert(argv.end(), args.begin(), args.end());
	run_result r = run_program(argv, {.timeout_s = 60});
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::map<std::string, long> m;
	std::istringstream in(r.out);
	std::string key, value;
	while (in >> key >> value)
		m[key] = value == "x" ? 'x' : atol(value.c_str());
	return m;
}

// Long enough that running it out would show, short of the timeouts.
constexpr long long_ms = 30000, short_ms = 200;
// What a run through may take of the machine's time, however loaded.
constexpr long at_once_ms = 10000;

const char *const clocks[] = {"monotonic_ms", "boottime_ms", "realtime_ms", "gettimeofday_ms",
			      "coarse_ms"};

class sleeps : public testing::TestWithParam<const char *> {};

TEST_P(sleeps, are_run_through_on_the_platform_clock)
{
	auto m = run_probe({"sleep", GetParam(), std::to_string(long_ms)});
	EXPECT_EQ(0, m["rc"]);
	EXPECT_LT(m["real_ms"], at_once_ms);
	for (const char *c : clocks) {
		EXPECT_GE(m[c], long_ms) << c;
		EXPECT_LT(m[c], long_ms + at_once_ms) << c;
	}
	EXPECT_GE(m["time_s"], long_ms / 1000 - 1);
}

TEST_P(sleeps, take_their_time_on_real_time)
{
	auto m = run_probe({"sleep", GetParam(), std::to_string(short_ms)}, true);
	long want = std::string(GetParam()) == "sleep" ? 0 : short_ms;
	EXPECT_EQ(0, m["rc"]);
	EXPECT_GE(m["real_ms"], want);
	EXPECT_GE(m["monotonic_ms"], want);
}

INSTANTIATE_TEST_SUITE_P(clock, sleeps,
			 testing::Values("nanosleep", "clock_nanosleep", "clock_nanosleep_abs",
					 "usleep", "sleep", "poll", "ppoll", "select", "pselect"));

// The pipe's data comes after some 200 ms of real time, not as a timeout
// 10 s of platform time later: whether the writer is the child the poller
// waits for or a process it no longer knows.
TEST(clock, a_pipe_another_process_writes_is_waited_for_really)
{
	for (const char *writer : {"child", "orphan"}) {
		auto m = run_probe({"pipe", writer, std::to_string(short_ms)});
		EXPECT_EQ(1, m["ready"]) << writer;
		EXPECT_EQ('x', m["data"]) << writer;
		EXPECT_GE(m["real_ms"], short_ms - 20) << writer;
		EXPECT_LT(m["real_ms"], at_once_ms) << writer;
		// The platform clock follows the real wait.
		EXPECT_GE(m["monotonic_ms"], m["real_ms"] - 1) << writer;
	}
}

TEST(clock, a_process_with_a_thread_of_its_own_sleeps_really)
{
	auto m = run_probe({"thread", std::to_string(short_ms)});
	EXPECT_LE(m["back_ms"], 0) << "the clock went back";
	EXPECT_GE(m["real_ms"], short_ms);
	EXPECT_GE(m["monotonic_ms"], short_ms);
}

TEST(clock, a_child_starts_at_its_parents_time)
{
	auto m = run_probe({"fork", std::to_string(long_ms)});
	ASSERT_TRUE(m.count("child_after_parent_ms"));
	EXPECT_GE(m["child_after_parent_ms"], 0);
	EXPECT_LT(m["child_after_parent_ms"], at_once_ms);
}

// A sleep with a timer of the program's armed waits for its signal.
TEST(clock, a_sleep_with_a_timer_armed_is_real)
{
	auto m = run_probe({"itimer", std::to_string(short_ms)});
	EXPECT_GE(m["left_s"], 1) << "the timer's signal did not end the sleep";
	EXPECT_GE(m["real_ms"], short_ms - 20);
	EXPECT_LT(m["real_ms"], at_once_ms);
}

// The first line where A and B differ, and its number, as each has it.
std::string first_difference(const std::string &a, const std::string &b)
{
	auto la = split_lines(a), lb = split_lines(b);
	size_t i = 0;
	while (i < la.size() && i < lb.size() && la[i] == lb[i])
		i++;
	auto line = [i](const std::vector<std::string> &l) {
		return i < l.size() ? l[i].substr(0, 500) : std::string("(the end)");
	};
	return "line " + std::to_string(i + 1) + ":\n  " + line(la) + "\n  " + line(lb) + "\n";
}

// The same program with the same options twice on the platform clock:
// the same verdicts, the same model trace, the same driver waits to the
// nanosecond (their causes and lengths: the DSA driver's readings of its
// completion records included, which on real time follow a race between
// the engine's 20 us and the scheduler).
TEST(clock, runs_are_the_same_twice)
{
	char dir[] = "/tmp/sim_clock_test.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	for (const char *kind : {"ioat", "dsa", "igb", "nv_falcon"}) {
		std::string runs[2][3];
		for (int i = 0; i < 2; i++) {
			std::string waits = std::string(dir) + "/waits" + std::to_string(i);
			run_result r = run_program(
				{plex_bin("vfio-sim"), "--device",
				 "0000:00:04.0=" + std::string(kind) + ",trace=1", "--",
				 plex_bin("dma_engine_check"), "0000:00:04.0"},
				{.env = {"PLEX_DRIVER_WAITS=" + waits}, .timeout_s = 120});
			EXPECT_EQ(0, r.exit_code) << kind << ": " << r.err;
			std::ifstream in(waits);
			runs[i][0] = r.out;
			runs[i][1] = r.err;
			runs[i][2].assign(std::istreambuf_iterator<char>(in), {});
			unlink(waits.c_str());
		}
		EXPECT_NE(std::string::npos, runs[0][1].find("vfio-sim: 0000:00:04.0: ")) << kind;
		// The first line that differs, not gtest's diff: that one's cost
		// grows with the product of the two texts' lengths, and a long
		// trace that differs took the machine's memory with it.
		const char *what[] = {"the verdicts differ", "the model traces differ",
				      "the driver waits differ"};
		for (int part = 0; part < 3; part++)
			EXPECT_TRUE(runs[0][part] == runs[1][part])
				<< kind << ": " << what[part] << "; first at\n"
				<< first_difference(runs[0][part], runs[1][part]);
	}
	rmdir(dir);
}

} // namespace
