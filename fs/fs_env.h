// What the environment cannot give the fs programs, told apart from what
// the kernel under test answers. A setup call that fails is a skip only
// when an independent look at the process confirms the cause (its
// capabilities, its user namespace's id map, whether "/" is a mount);
// otherwise the failure stands as the kernel's.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>
#include <linux/stat.h>

// The reasons, as the TAP skip lines show them.
#define FS_REASON_CHROOT "/ is not a mount point (a chroot?): cannot make a private mount namespace"
#define FS_REASON_NO_SYS_ADMIN "no CAP_SYS_ADMIN (not root?): cannot make a private mount namespace"
#define FS_REASON_HOST_PIDNS \
	"in a user namespace: no CAP_SYS_ADMIN over the host's PID namespace to return to"
#define FS_REASON_NO_CHOWN "no CAP_CHOWN (not root?): cannot give /tmp/d to uid 10000"
#define FS_REASON_UNMAPPED_OWNER \
	"this user namespace maps no uid or gid 10000: cannot give /tmp/d to them"
#define FS_REASON_NO_IMMUTABLE \
	"no CAP_LINUX_IMMUTABLE over this file system (a user namespace?): cannot make a file immutable"

// Whether the process holds cap in its effective set (of its own user
// namespace). A failing capget answers true: nothing confirms the lack.
inline bool fs_has_cap(int cap)
{
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capget, &header, data) != 0)
		return true;
	return data[cap / 32].effective & (1u << (cap % 32));
}

// Whether "/" is the root of a mount. In a chroot into a plain directory it
// is not, and the kernel refuses to change its propagation with EINVAL. A
// kernel that cannot tell (no STATX_ATTR_MOUNT_ROOT) answers true.
inline bool fs_root_is_mount()
{
	struct statx stx;
	if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &stx) != 0 ||
	    !(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
		return true;
	return stx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
}

// The id map of the process's user namespace, "/proc/self/uid_map" or
// "/proc/self/gid_map", read whole into buf; false when it cannot be read.
inline bool fs_read_id_map(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	return true;
}

// Whether the id map at path maps id, seen from inside the namespace. An
// unreadable map answers true.
inline bool fs_id_mapped(const char *path, unsigned id)
{
	char map[4096];
	if (!fs_read_id_map(path, map, sizeof(map)))
		return true;
	for (const char *line = map; *line;) {
		unsigned inside, outside, count;
		if (sscanf(line, "%u %u %u", &inside, &outside, &count) == 3 && id >= inside &&
		    id - inside < count)
			return true;
		const char *end = strchr(line, '\n');
		if (!end)
			break;
		line = end + 1;
	}
	return false;
}

// Whether the process is in the initial user namespace, whose user id map
// alone is the identity over all 32-bit ids; a namespace created with that
// same map cannot be told apart and counts as initial. An unreadable map
// answers true.
inline bool fs_in_initial_userns()
{
	char map[4096];
	if (!fs_read_id_map("/proc/self/uid_map", map, sizeof(map)))
		return true;
	unsigned inside, outside, count;
	char rest;
	return sscanf(map, "%u %u %u %c", &inside, &outside, &count, &rest) == 3 && inside == 0 &&
	       outside == 0 && count == UINT32_MAX;
}

// The reason to skip when making the process's private mount namespace
// failed with err at the unshare (unshared false) or at the propagation
// change of "/" (unshared true); nullptr when the failure is the kernel's.
// errno is kept for the check that reports a failure.
inline const char *fs_private_mntns_refused(int err, bool unshared)
{
	int saved = errno;
	const char *why = nullptr;
	if (!unshared && err == EPERM && !fs_has_cap(CAP_SYS_ADMIN))
		why = FS_REASON_NO_SYS_ADMIN;
	else if (unshared && err == EINVAL && !fs_root_is_mount())
		why = FS_REASON_CHROOT;
	errno = saved;
	return why;
}

// The same for a chown to uid and gid 10000 (tmpfile_owner_check's
// directory): EPERM without CAP_CHOWN, EINVAL where the user namespace
// does not map the ids.
inline const char *fs_chown_refused(int err, unsigned id)
{
	int saved = errno;
	const char *why = nullptr;
	if (err == EPERM && !fs_has_cap(CAP_CHOWN))
		why = FS_REASON_NO_CHOWN;
	else if (err == EINVAL && (!fs_id_mapped("/proc/self/uid_map", id) ||
				   !fs_id_mapped("/proc/self/gid_map", id)))
		why = FS_REASON_UNMAPPED_OWNER;
	errno = saved;
	return why;
}

// The same for making a file immutable: EPERM without CAP_LINUX_IMMUTABLE,
// which only the initial user namespace gives over a file system.
inline const char *fs_immutable_refused(int err)
{
	int saved = errno;
	const char *why = nullptr;
	if (err == EPERM && (!fs_has_cap(CAP_LINUX_IMMUTABLE) || !fs_in_initial_userns()))
		why = FS_REASON_NO_IMMUTABLE;
	errno = saved;
	return why;
}
