// plex-run --html: the page of a run, read back by a headless Chromium
// (Debian's), with what a program printed (markup, a script, bytes that
// are not UTF-8) shown as text and no script of it run.
#include "plex_run_fixture.h"

#include <regex>

namespace {

constexpr const char chromium[] = "/usr/bin/chromium";

// A program whose output is meant to break a page: markup that would
// close the block it is shown in, a script that would retitle the page,
// an image whose error handler would, and bytes that are not UTF-8.
constexpr const char hostile[] =
	"printf 'TAP version 13\\n1..2\\n'\n"
	"echo '# hostile:7:a:<b>bold</b> </pre></details><script>document.title=\"pwned\"</script>'\n"
	"echo '# <img src=x onerror=\"document.title=1\"> & &amp;'\n"
	"printf '# bad \\377\\376 bytes\\n'\n"
	"printf 'not ok 1 f.a\\nok 2 f.b\\n'\nexit 1\n";

class html_page : public fake_suite {
protected:
	std::string profile;

	void SetUp() override
	{
		fake_suite::SetUp();
		profile = dir + "/chromium-profile";
	}

	// Chromium as the machine runs it headless: no network of its own,
	// a new empty profile, the sandbox off only for root, which it
	// refuses otherwise.
	run_result browse(const std::vector<std::string> &what)
	{
		std::filesystem::remove_all(profile);
		std::filesystem::create_directories(profile);
		std::vector<std::string> argv = {chromium,
						 "--headless",
						 "--disable-gpu",
						 "--disable-quic",
						 "--no-first-run",
						 "--disable-background-networking",
						 "--disable-component-update",
						 "--disable-sync",
						 "--user-data-dir=" + profile};
		if (geteuid() == 0)
			argv.push_back("--no-sandbox");
		argv.insert(argv.end(), what.begin(), what.end());
		run_options opt;
		opt.timeout_s = 60;
		opt.env = {"HOME=" + dir};
		return run_program(argv, opt);
	}

	static std::string cell(const std::string &dom, const std::string &id)
	{
		std::smatch m;
		std::regex re("id=\"" + id + "\">([^<]*)<");
		return std::regex_search(dom, m, re) ? m[1].str() : "(none)";
	}

	static std::string title(const std::string &dom)
	{
		std::smatch m;
		return std::regex_search(dom, m, std::regex("<title>([^<]*)</title>")) ? m[1].str()
										       : "(none)";
	}
};

TEST_F(html_page, shows_the_run_and_runs_nothing_a_program_printed)
{
	add("peek_cursor_check", passing);
	add("inq_cmsg_check", hostile);
	add("huge_map_check", skipping);
	add("reset_on_close_check", passing);
	spit(dir + "/skips", "reset_on_close_check <i>flaky</i> here\n");
	// One program taints the kernel, as the mask it is given says.
	std::string taint = dir + "/taint";
	spit(taint, "0\n");
	add("sb_stat_check", "echo 512 >" + taint + "\n" + passing);
	health_sources = {"--kernel-log", "/dev/null", "--kernel-taint", taint};
	std::string page = dir + "/run.html";
	run_result r = run({"-j", "1", "--html", page, "--skip-file", dir + "/skips",
			    "peek_cursor_check", "inq_cmsg_check", "huge_map_check",
			    "reset_on_close_check", "sb_stat_check"});
	EXPECT_EQ(1, r.exit_code) << r.err;
	std::string html = slurp(page);

	// One page, nothing fetched, no script.
	EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n")) << html;
	for (const char *never : {"<script", "<img", "href=\"http", "<link", "@import"})
		EXPECT_EQ(std::string::npos, html.find(never)) << never;
	EXPECT_NE(std::string::npos,
		  html.find(
			  "<pre># hostile:7:a:&lt;b&gt;bold&lt;/b&gt; &lt;/pre&gt;&lt;/details&gt;"
			  "&lt;script&gt;document.title=&quot;pwned&quot;&lt;/script&gt;\n"
			  "# &lt;img src=x onerror=&quot;document.title=1&quot;&gt; &amp; "
			  "&amp;amp;\n# bad \\xff\\xfe bytes\n</pre>"))
		<< html;
	EXPECT_NE(std::string::npos,
		  html.find("<tr><td>reset_on_close_check</td><td>(all)</td><td>skip list: "
			    "&lt;i&gt;flaky&lt;/i&gt; here</td></tr>"))
		<< html;
	EXPECT_NE(std::string::npos, html.find("<h2>Kernel health</h2>\n<pre>sb_stat_check: "
					       "kernel tainted: "))
		<< html;
	EXPECT_NE(std::string::npos,
		  html.find("<tr><td>huge_map_check</td><td>(all)</td><td>no huge pages "
			    "here</td></tr>"))
		<< html;

	if (access(chromium, X_OK))
		GTEST_SKIP() << "no " << chromium << " (Debian's chromium) to read the page back";

	// The probe sees a script that runs: a page whose script retitles it
	// is dumped with the new title.
	spit(dir + "/control.html", "<!DOCTYPE html><html><head><title>before</title></head><body>"
				    "<script>document.title=\"pwned\"</script></body></html>\n");
	run_result control = browse({"--dump-dom", "file://" + dir + "/control.html"});
	ASSERT_EQ(0, control.exit_code) << control.err;
	ASSERT_EQ("pwned", title(control.out)) << control.out;

	run_result dom = browse({"--dump-dom", "file://" + page});
	ASSERT_EQ(0, dom.exit_code) << dom.err;
	EXPECT_EQ(title(html), title(dom.out));
	EXPECT_TRUE(title(dom.out).starts_with("plex-run: ")) << dom.out;
	EXPECT_EQ(std::string::npos, dom.out.find("<script")) << dom.out;
	EXPECT_EQ(std::string::npos, dom.out.find("<img")) << dom.out;
	// The totals as the browser reads them: programs and their tests.
	const std::pair<const char *, const char *> totals[] = {
		{"programs-pass", "1"}, {"programs-fail", "2"}, {"programs-skip", "2"},
		{"tests-pass", "5"},    {"tests-fail", "1"},    {"tests-skip", "0"},
	};
	for (const auto &[id, value] : totals)
		EXPECT_EQ(value, cell(dom.out, id)) << id << "\n" << dom.out;

	// A screenshot, kept in the build tree for people to look at.
	std::string shot = std::string(PLEX_BIN) + "/../plex-run-html.png";
	unlink(shot.c_str());
	run_result png = browse(
		{"--window-size=1200,1600", "--screenshot=" + shot, "file://" + page});
	EXPECT_EQ(0, png.exit_code) << png.err;
	EXPECT_TRUE(slurp(shot).starts_with("\x89PNG\r\n")) << png.err;
}

} // namespace
