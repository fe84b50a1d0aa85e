// vm/verdicts --html: the places by program, each difference opened with
// its evidence and what the program printed about the test there; and
// the page generator alone on tables with output meant to break it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_build.h"
#include "testsupport/run.h"

namespace {

class verdicts_page : public ::testing::Test {
protected:
	std::string dir;

	void SetUp() override
	{
		char tmpl[] = "/tmp/vm-verdicts-html.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
	}
	void TearDown() override { run_program({"/bin/rm", "-rf", dir}); }
};

// The stand-ins of vm/tests/data/fake-build: the guest stops in one test,
// which therefore differs from the simulator's verdict.
TEST_F(verdicts_page, opens_each_difference_with_its_evidence)
{
	const std::string bin = dir + "/bin";
	ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
	ASSERT_NO_FATAL_FAILURE(
		link_fake_build(bin, {"vm-run", "vfio-sim", "iova_map_check", "bar_dma_map_check"},
				{"guest-probe", "plex-run", "verdicts-html"}));
	std::string page = dir + "/verdicts.html";
	auto r = run_program({PLEX_SOURCE_DIR "/vm/verdicts", "--build", dir, "--out", dir + "/out",
			      "--vfio-only", "--html", page},
			     {.env = {"FAKE_DIR=" + dir}, .timeout_s = 120});
	ASSERT_EQ(0, r.exit_code) << r.err;
	std::string html = read_file(page);
	EXPECT_NE(std::string::npos,
		  html.find("<p id=\"summary\">3 of 4 tests give the same verdict in every "
			    "place.</p>"))
		<< html;
	// The matrix: the simulator, this machine (no VFIO program runs
	// there), the guest.
	EXPECT_NE(std::string::npos,
		  html.find(
			  "<tr class=\"differs\"><td><a href=\"#iova_map_check\">iova_map_check</a>"
			  "</td><td>3 ok</td><td>-</td><td>1 ok, 1 timed out</td></tr>"))
		<< html;
	EXPECT_NE(std::string::npos, html.find("<tr class=\"same\"><td><a "
					       "href=\"#bar_dma_map_check\">bar_dma_map_check</"
					       "a></td><td>1 ok</td><td>-</td><td>1 ok</td></tr>"))
		<< html;
	EXPECT_NE(std::string::npos,
		  html.find("<details id=\"iova_map_check\" open><summary>iova_map_check: 1 of 3 "
			    "tests differ</summary>"))
		<< html;
	EXPECT_NE(std::string::npos,
		  html.find("<details id=\"bar_dma_map_check\"><summary>bar_dma_map_check: 0 of 1 "
			    "tests differ</summary>"))
		<< html;
	// The difference, with vm/verdicts' evidence and each place's output.
	EXPECT_NE(std::string::npos,
		  html.find("the guest stopped in this test twice (guest-0/vm-run.err)</p>"))
		<< html;
	EXPECT_NE(std::string::npos,
		  html.find(": timed out (guest-0/iova_map_check.out)</summary>\n<pre>#  RUN       "
			    "    iova_map_check.mode.hangs ...\n</pre>"))
		<< html;
	EXPECT_NE(
		std::string::npos,
		html.find(
			"simulator: ok (sim/iova_map_check.out)</summary>\n<pre>#  RUN       "
			"    iova_map_check.mode.hangs ...\nok 2 iova_map_check.mode.hangs\n</pre>"))
		<< html;
}

// Whatever the programs printed is text on the page.
TEST_F(verdicts_page, shows_what_programs_printed_as_text)
{
	for (const char *place : {"sim", "guest-0"})
		ASSERT_EQ(0, mkdir((dir + "/" + std::string(place)).c_str(), 0755));
	write_file(dir + "/verdicts.tsv", "program\ttest\tsimulator\t<i>6.1</i>\n"
					  "p<b>\tp.t\tok\tnot ok\n");
	write_file(dir + "/evidence", "p<b>\tp.t\tso_inq: 6.1 </pre><script>x()</script>\n");
	write_file(dir + "/guest-0/p<b>.out",
		   "TAP version 13\n1..1\n#  RUN p.t ...\nnot ok 1 p.t\n");
	write_file(dir + "/guest-0/p<b>.err",
		   "# p.c:3:t:Expected <script>alert(1)</script> \xff\n");
	std::string page = dir + "/page.html";
	auto r = run_program(
		{plex_bin("verdicts-html"), dir, dir + "/evidence", page, "sim", "guest-0"});
	ASSERT_EQ(0, r.exit_code) << r.err;
	std::string html = read_file(page);
	EXPECT_EQ(std::string::npos, html.find("<script")) << html;
	EXPECT_EQ(std::string::npos, html.find("<b>")) << html;
	EXPECT_NE(std::string::npos, html.find("<th>&lt;i&gt;6.1&lt;/i&gt;</th>")) << html;
	EXPECT_NE(std::string::npos,
		  html.find("<p class=\"why\">so_inq: 6.1 &lt;/pre&gt;&lt;script&gt;x()&lt;/"
			    "script&gt;</p>"))
		<< html;
	EXPECT_NE(std::string::npos,
		  html.find("<pre>#  RUN p.t ...\nnot ok 1 p.t\n# p.c:3:t:Expected "
			    "&lt;script&gt;alert(1)&lt;/script&gt; \\xff\n</pre>"))
		<< html;

	// A table that does not match the places given is refused.
	r = run_program({plex_bin("verdicts-html"), dir, dir + "/evidence", page, "sim"});
	EXPECT_EQ(2, r.exit_code);
	EXPECT_EQ("verdicts-html: 1 places given, verdicts.tsv has 2\n", r.err);
}

} // namespace
