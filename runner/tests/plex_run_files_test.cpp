// The files plex-run is given, as a careless or hostile user gives them:
// a link planted where the state file's temporary copy goes, FIFOs that
// nobody writes or reads, a state file of 100 MB, a signal while a file
// is being read. None may hang the run, cost it without bound or make it
// write where it was not asked to.
#include "plex_run_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

namespace {

class given_files : public fake_suite {
protected:
	void SetUp() override
	{
		fake_suite::SetUp();
		add("peek_cursor_check", passing);
	}

	std::string fifo(const std::string &name)
	{
		std::string path = dir + "/" + name;
		EXPECT_EQ(0, mkfifo(path.c_str(), 0600)) << path;
		return path;
	}

	// plex-run started by a shell: the line runs first, then plex-run,
	// in the shell's own process, so that $$ is plex-run's pid.
	run_result run_after(const std::string &line, const std::vector<std::string> &args)
	{
		std::string cmd = line + "\nexec \"$@\"";
		std::vector<std::string> argv = {
			"/bin/sh", "-c",           cmd, "sh", plex_bin("plex-run"), "--bin",
			bin,       "--no-progress"};
		argv.insert(argv.end(), health_sources.begin(), health_sources.end());
		argv.insert(argv.end(), args.begin(), args.end());
		run_options opt;
		opt.timeout_s = 60;
		opt.unset = {"VFIO_SELFTESTS_BDF", "PLEX_TAP_LEVEL"};
		opt.env = {"XDG_CACHE_HOME=" + dir + "/cache"};
		return run_program(argv, opt);
	}

	static bool is_fifo(const std::string &path)
	{
		struct stat st;
		return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
	}
};

// The temporary copy of the state file is made under a name no one can
// plant a link at: the link's target is never written, whatever name the
// link has (the one of today's pid, which an older runner used).
TEST_F(given_files, a_link_planted_at_the_temporary_name_keeps_its_target)
{
	std::string state = dir + "/durations";
	std::string target = dir + "/precious";
	spit(target, "precious\n");
	run_result r = run_after("ln -s " + target + " " + state + ".tmp.$$",
				 {"--state", state, "peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("precious\n", slurp(target));
	std::string kept = slurp(state);
	EXPECT_TRUE(kept.starts_with("peek_cursor_check ")) << kept;
	struct stat st;
	ASSERT_EQ(0, lstat(state.c_str(), &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(0644u, st.st_mode & 07777);
	// Nothing of ours is left beside it.
	for (const auto &e : std::filesystem::directory_iterator(dir)) {
		std::string name = e.path().filename();
		if (name.starts_with("durations.tmp.")) {
			EXPECT_TRUE(e.is_symlink()) << name << " left behind";
		}
	}
}

// Lines of programs the catalogue does not have (an older suite's, or
// anything else) are not carried on; the catalogue's are, with and
// without their device.
TEST_F(given_files, the_state_keeps_to_the_catalogues_names)
{
	std::string state = dir + "/durations";
	spit(state, "no_such_program 5\ninq_cmsg_check 3\ndma_engine_check@0000:00:04.0 2\n"
		    "inq_cmsg_check@x 1\nreset_on_close_check -1\npeek_cursor_check 7 junk\n");
	run_result r = run({"--state", state, "peek_cursor_check"});
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::vector<std::string> names;
	for (auto &l : split_lines(slurp(state)))
		names.push_back(l.substr(0, l.find(' ')));
	EXPECT_EQ((std::vector<std::string> {"dma_engine_check@0000:00:04.0", "inq_cmsg_check",
					     "inq_cmsg_check@x", "peek_cursor_check"}),
		  names);
	EXPECT_EQ("", r.err);
}

// What is not a regular file is not read (a FIFO would wait for a writer
// for ever) nor replaced (--state /dev/null must leave /dev/null be).
TEST_F(given_files, a_state_file_that_is_no_regular_file_is_noted_and_left)
{
	struct state_case {
		const char *what;
		bool writer; // a writer holds the FIFO open and writes nothing
	} cases[] = {{"fifo", false}, {"fifo-with-writer", true}, {"directory", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string path = dir + "/" + c.what;
		int held = -1;
		if (std::string(c.what) == "directory") {
			ASSERT_EQ(0, mkdir(path.c_str(), 0755));
		} else {
			fifo(c.what);
			if (c.writer)
				held = open(path.c_str(), O_RDWR | O_CLOEXEC);
		}
		run_result r = run({"--state", path, "peek_cursor_check"}, 30);
		if (held >= 0)
			close(held);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(0, r.exit_code);
		EXPECT_EQ("plex-run: state file " + path +
				  ": not a regular file; no durations used\n",
			  r.err);
		EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check"}), verdicts(r.out));
		struct stat st;
		ASSERT_EQ(0, lstat(path.c_str(), &st));
		EXPECT_EQ(c.what[0] == 'd', S_ISDIR(st.st_mode));
		EXPECT_EQ(c.what[0] == 'f', S_ISFIFO(st.st_mode));
	}
}

// The most memory a command of ours took, as the kernel counts it for the
// children of a process of its own.
long max_rss_kib(const std::function<run_result()> &fn, run_result *out)
{
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		run_result r = fn();
		struct rusage ru = {};
		getrusage(RUSAGE_CHILDREN, &ru);
		std::string msg = std::to_string(ru.ru_maxrss) + " " + std::to_string(r.exit_code) +
				  "\n" + r.err;
		if (write(p[1], msg.data(), msg.size()) < 0)
			_exit(1);
		_exit(0);
	}
	close(p[1]);
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof(buf))) > 0)
		text.append(buf, n);
	close(p[0]);
	waitpid(pid, nullptr, 0);
	long rss = -1;
	std::istringstream in(text);
	in >> rss >> out->exit_code;
	std::getline(in, out->err);
	std::getline(in, out->err, '\0');
	return rss;
}

// 100 MB of names is no state of ours: it is refused at once, read no
// further than the bound, and replaced by the run's own durations.
TEST_F(given_files, a_huge_state_file_is_refused_with_bounded_memory)
{
	std::string state = dir + "/durations";
	{
		FILE *f = fopen(state.c_str(), "w");
		ASSERT_NE(nullptr, f);
		std::string chunk;
		for (int i = 0; i < 4096; i++)
			chunk += "peek_cursor_check@" + std::to_string(i) + " 1.0\n";
		for (size_t written = 0; written < 100u << 20; written += chunk.size())
			ASSERT_EQ(1u, fwrite(chunk.data(), chunk.size(), 1, f));
		ASSERT_EQ(0, fclose(f));
	}
	run_result r;
	long rss = max_rss_kib([&] { return run({"--state", state, "peek_cursor_check"}); }, &r);
	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ("plex-run: state file " + state + ": larger than " + std::to_string(1 << 20) +
			  " bytes; no durations used\n",
		  r.err);
	ASSERT_GT(rss, 0);
	// Keeping every name took about 420 MiB; a run takes a few.
	EXPECT_LT(rss, 128 << 10) << "KiB";
	std::vector<std::string> lines = split_lines(slurp(state));
	ASSERT_EQ(1u, lines.size());
	EXPECT_TRUE(lines[0].starts_with("peek_cursor_check ")) << lines[0];
}

// A FIFO as the taint mask is not waited for, whether or not a writer
// holds it open: the run goes on with no taint read, and says so.
TEST_F(given_files, a_fifo_as_the_taint_mask_is_noted_and_not_waited_for)
{
	std::string taint = fifo("tainted");
	for (bool writer : {false, true}) {
		SCOPED_TRACE(writer ? "a writer holds it" : "no writer");
		int held = writer ? open(taint.c_str(), O_RDWR | O_CLOEXEC) : -1;
		health_sources = {"--kernel-log", "/dev/null", "--kernel-taint", taint};
		run_result r = run({"peek_cursor_check"}, 30);
		if (held >= 0)
			close(held);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(0, r.exit_code);
		EXPECT_EQ("plex-run: taint mask " + taint +
				  ": not a regular file or a device; not read\n",
			  r.err);
		EXPECT_EQ((std::vector<std::string> {"ok 1 peek_cursor_check"}), verdicts(r.out));
	}
}

// A FIFO as the kernel log would poll readable for ever; a directory too.
TEST_F(given_files, a_kernel_log_that_is_no_device_or_file_is_noted)
{
	std::string log = fifo("kmsg");
	for (const std::string &path : {log, dir}) {
		SCOPED_TRACE(path);
		health_sources = {"--kernel-log", path, "--kernel-taint", "/dev/null"};
		run_result r = run({"peek_cursor_check"}, 30);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(0, r.exit_code);
		EXPECT_EQ("plex-run: kernel log " + path +
				  ": not a device or a regular file; not read\n",
			  r.err);
	}
}

// SIGTERM ends the run wherever it is, here while the taint mask is a
// FIFO that nobody writes (which once held the run before its first
// program, deaf to SIGTERM).
TEST_F(given_files, sigterm_ends_a_run_given_a_fifo_as_the_taint_mask)
{
	std::string taint = fifo("tainted");
	add("peek_cursor_check", "printf '1..1\\n'\nwhile :; do sleep 0.1; done\n");
	std::vector<std::string> argv = {plex_bin("plex-run"), "--bin",        bin,
					 "--no-progress",      "--kernel-log", "/dev/null",
					 "--kernel-taint",     taint,          "peek_cursor_check"};
	std::string cmd = "\"$@\" & p=$!; sleep 1; kill -TERM $p; wait $p; echo status $? >&2";
	argv.insert(argv.begin(), {"/bin/sh", "-c", cmd, "sh"});
	run_options opt;
	opt.timeout_s = 60;
	opt.unset = {"VFIO_SELFTESTS_BDF", "PLEX_TAP_LEVEL"};
	opt.env = {"XDG_CACHE_HOME=" + dir + "/cache"};
	run_result r = run_program(argv, opt);
	EXPECT_FALSE(r.timed_out) << "plex-run did not end on SIGTERM";
	EXPECT_NE(std::string::npos, r.err.find("status 1\n")) << r.err;
	EXPECT_NE(std::string::npos, r.out.find("\nBail out! interrupted by signal 15\n")) << r.out;
}

// JUnit output into a FIFO that nobody reads would wait for ever: that is
// a usage error before anything runs. One that is read gets the XML.
TEST_F(given_files, junit_into_a_fifo_needs_a_reader)
{
	std::string xml = fifo("run.xml");
	add("peek_cursor_check", "touch " + dir + "/ran\n" + passing);
	run_result r = run({"--junit", xml, "peek_cursor_check"}, 30);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(2, r.exit_code);
	EXPECT_EQ("plex-run: cannot write " + xml + ": a FIFO that nobody reads\n", r.err);
	EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK));

	int reader = open(xml.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	r = run({"--junit", xml, "peek_cursor_check"}, 30);
	EXPECT_EQ(0, r.exit_code) << r.err;
	std::string got;
	char buf[65536];
	ssize_t n;
	while ((n = read(reader, buf, sizeof(buf))) > 0)
		got.append(buf, n);
	close(reader);
	EXPECT_TRUE(got.starts_with("<?xml")) << got;
	EXPECT_NE(std::string::npos, got.find("peek_cursor_check")) << got;
}

} // namespace
