/*
 * Gives the calling process a mount namespace whose /tmp is an empty tmpfs, while the build and
 * source trees stay in place. Each tree under /tmp is held through a descriptor as a detached
 * recursive clone, since its path vanishes once the tmpfs covers /tmp, and is then attached to a
 * recreated directory.
 */
#include "testsupport/private_tmp.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

#ifndef OPEN_TREE_CLONE
#define OPEN_TREE_CLONE 1
#endif
#ifndef MOVE_MOUNT_F_EMPTY_PATH
#define MOVE_MOUNT_F_EMPTY_PATH 0x00000004
#endif

namespace {

bool make_dirs(const std::string &path)
{
	// For /tmp/a/b this creates /tmp, /tmp/a and /tmp/a/b in turn; starting at 1 skips the empty
	// prefix.
	for (size_t at = 1; at <= path.size(); at++) {
		if (at != path.size() && path[at] != '/')
			continue;
		std::string part = path.substr(0, at);
		if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST)
			return false;
	}
	return true;
}

std::string real(const char *path)
{
	char buf[4096];
	return realpath(path, buf) ? buf : "";
}

} // namespace

bool private_tmp(std::vector<std::string> *kept)
{
	std::vector<std::string> trees;
	std::string tmp = real("/tmp");
	for (const char *root : {PLEX_BUILD_ROOT, PLEX_SOURCE_ROOT}) {
		std::string path = real(root);
		if (!tmp.empty() && path.starts_with(tmp + "/"))
			trees.push_back(path);
	}

	// Without MS_PRIVATE, a shared mount would pass the new tmpfs back to the original namespace.
	if (unshare(CLONE_NEWNS) < 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
		return false;

	std::vector<int> clones;
	for (const auto &tree : trees) {
		int fd = (int)syscall(SYS_open_tree, AT_FDCWD, tree.c_str(),
				      OPEN_TREE_CLONE | AT_RECURSIVE | O_CLOEXEC);
		if (fd < 0)
			return false;
		clones.push_back(fd);
	}
	if (mount("private-tmp", "/tmp", "tmpfs", 0, "mode=1777") < 0)
		return false;
	for (size_t i = 0; i < trees.size(); i++) {
		int ret = make_dirs(trees[i])
				  ? (int)syscall(SYS_move_mount, clones[i], "", AT_FDCWD,
						 trees[i].c_str(), MOVE_MOUNT_F_EMPTY_PATH)
				  : -1;
		// close may change errno, which the caller reads.
		int saved = errno;
		close(clones[i]);
		if (ret < 0) {
			errno = saved;
			return false;
		}
		if (kept) {
			std::string_view rest = std::string_view(trees[i]).substr(tmp.size() + 1);
			kept->emplace_back(rest.substr(0, rest.find('/')));
		}
	}
	return true;
}
