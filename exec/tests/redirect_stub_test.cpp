// interp_redirect_stub started by the kernel. The kernel takes the
// interpreter path "$ORIGIN/redirect_interp" literally, relative to the
// working directory, so a directory named "$ORIGIN" there, holding the
// system's dynamic loader as redirect_interp, lets the stub run.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "elf_file.h"
#include "launch.h"

namespace fs = std::filesystem;

namespace {

const std::string stub = std::string(PLEX_BIN) + "/interp_redirect_stub";

// The loader this very test was started with: the system's.
std::string system_loader()
{
	elf_file self;
	if (!elf_file_read("/proc/self/exe", &self).empty())
		return "";
	for (const Elf64_Phdr &p : self.segments)
		if (p.p_type == PT_INTERP)
			if (auto text = elf_file_bytes(self, p.p_offset, p.p_filesz))
				return std::string(text->substr(0, text->find('\0')));
	return "";
}

class redirect_stub : public testing::Test {
protected:
	void SetUp() override
	{
		loader = system_loader();
		ASSERT_NE(loader, "") << "no interpreter in this test's own ELF headers";
		dir = launch_temp_dir("interp_redirect_stub_test");
		ASSERT_NE(dir, "") << strerror(errno);
	}
	void TearDown() override
	{
		if (!dir.empty())
			fs::remove_all(dir);
	}

	launch_result start(const std::string &path)
	{
		launch_plan s;
		s.path = path;
		s.argv = {"interp_redirect_stub"};
		s.cwd = dir;
		return launch_run(s);
	}

	std::string loader, dir;
};

TEST_F(redirect_stub, starts_with_the_loader_linked_under_origin)
{
	fs::create_directory(dir + "/$ORIGIN");
	fs::create_symlink(loader, dir + "/$ORIGIN/redirect_interp");
	launch_result res = start(stub);
	ASSERT_EQ(res.failed_step, "") << strerror(res.error);
	EXPECT_EQ(res.exit_code, 0);
	EXPECT_EQ(res.out, "");
	EXPECT_EQ(res.err, "");
}

TEST_F(redirect_stub, starts_with_a_copy_of_the_loader_beside_it)
{
	fs::create_directory(dir + "/$ORIGIN");
	fs::copy_file(loader, dir + "/$ORIGIN/redirect_interp");
	fs::copy_file(stub, dir + "/interp_redirect_stub");
	launch_result res = start("./interp_redirect_stub");
	ASSERT_EQ(res.failed_step, "") << strerror(res.error);
	EXPECT_EQ(res.exit_code, 0);
	EXPECT_EQ(res.out, "");
	EXPECT_EQ(res.err, "");
}

// Without the redirect the kernel finds no interpreter and refuses the
// exec, which is what makes the runs above evidence of the redirect.
TEST_F(redirect_stub, refused_without_the_redirect)
{
	launch_result res = start(stub);
	EXPECT_EQ(res.failed_step, "exec");
	EXPECT_EQ(res.error, ENOENT) << strerror(res.error);

	fs::create_directory(dir + "/$ORIGIN");
	fs::create_symlink(loader, dir + "/$ORIGIN/other_interp");
	res = start(stub);
	EXPECT_EQ(res.failed_step, "exec");
	EXPECT_EQ(res.error, ENOENT) << strerror(res.error);
}

} // namespace
