// VF tokens: the secret a PF's user sets and its VFs' users present, kept
// in the state directory so that every process sees the same one.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>

#include <algorithm>

#include "files.h"

std::string dev_state_path(const char *bdf, const char *suffix)
{
	return sim_state_root() + "/devices/" + bdf + suffix;
}

bool read_token(const char *pf, uint8_t out[16])
{
	int fd = raw_open(dev_state_path(pf, ".token").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = raw_pread(fd, out, 16, 0) == 16;
	raw_close(fd);
	return ok;
}

void write_token(const char *pf, const uint8_t token[16])
{
	sim_write_file(dev_state_path(pf, ".token"), std::string_view((const char *)token, 16));
}

// Whether some process has a VF of this PF open.
bool vf_users(const char *pf)
{
	int fd = raw_open(dev_state_path(pf, ".vfusers").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool busy = raw_flock(fd, LOCK_EX | LOCK_NB) != 0;
	raw_close(fd);
	return busy;
}

int validate_vf_token(sim_device *dev, bool has_token, const uint8_t *uuid)
{
	if (dev->cfg.physfn[0]) {
		if (!has_token)
			return -EACCES;
		uint8_t cur[16];
		if (!read_token(dev->cfg.physfn, cur) || memcmp(cur, uuid, 16))
			return -EACCES;
		return 0;
	}
	if (dev->cfg.total_vfs) {
		if (vf_users(dev->cfg.bdf)) {
			if (!has_token)
				return -EACCES;
			uint8_t cur[16];
			if (!read_token(dev->cfg.bdf, cur) || memcmp(cur, uuid, 16))
				return -EACCES;
		} else if (has_token) {
			write_token(dev->cfg.bdf, uuid);
		}
		return 0;
	}
	return has_token ? -EINVAL : 0;
}

bool parse_uuid(const char *s, uint8_t out[16])
{
	static constexpr int dash_at[] = {8, 13, 18, 23};
	int o = 0;
	for (int i = 0; i < 36;) {
		if (std::find(std::begin(dash_at), std::end(dash_at), i) != std::end(dash_at)) {
			if (s[i] != '-')
				return false;
			i++;
			continue;
		}
		unsigned v;
		if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1]) ||
		    sscanf(s + i, "%2x", &v) != 1)
			return false;
		out[o++] = v;
		i += 2;
	}
	return true;
}
