// sriov_numvfs: enabling SR-IOV creates VFs bound to vfio-pci, each with
// its group, cdev and sysfs entries; writing 0 removes them.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "files.h"

using namespace sim_uapi;

// ---- sriov_numvfs ----

struct sysfs_attr_file : sim_file {
	// BDF of the PF, cut from the path at open; each write looks the device up again by it.
	std::string pf;
};

std::string read_attr(const std::string &path)
{
	std::string s;
	sim_read_file(path, &s);
	return s;
}

// Returns one past the highest number in use, so gaps are not refilled: vfio0 and vfio3 give 4. A
// missing or empty directory gives 0.
int next_free(const std::string &dir, const char *prefix)
{
	int max = -1;
	if (DIR *d = opendir(dir.c_str())) {
		size_t plen = strlen(prefix);
		while (dirent *e = readdir(d)) {
			if (strncmp(e->d_name, prefix, plen))
				continue;
			char *end;
			long v = strtol(e->d_name + plen, &end, 10);
			// Only digits may follow the prefix. With an empty prefix this is also what drops "."
			// and "..".
			if (end != e->d_name + plen && !*end && v > max)
				max = v;
		}
		closedir(d);
	}
	return max + 1;
}

// The count moves only between 0 and n, never from one nonzero value to another. The current count
// is read from the attribute file, not from memory, so a change made by another process counts.
ssize_t sriov_numvfs_write(sim_file *f, const void *buf, size_t count, off_t)
{
	auto *a = as<sysfs_attr_file>(f);
	const std::string &root = sim_state_root();
	std::string text((const char *)buf, count);
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	uint64_t n;
	if (!sim_parse_u64(text, &n) || n > 0xffff)
		return -EINVAL;
	sim_device *pf = sim_device_get(a->pf);
	if (!pf)
		return -ENODEV;
	const std::string dir = root + "/sys/devices/pci0000:00/" + a->pf;
	unsigned cur = strtoul(read_attr(dir + "/sriov_numvfs").c_str(), nullptr, 10);
	if (n > pf->cfg.total_vfs)
		return -ERANGE;
	// Must precede the busy check below: writing the present count again succeeds and changes
	// nothing.
	if (n == cur)
		return count;
	std::string device_text;
	sim_read_file(root + "/devices/" + a->pf + ".conf", &device_text);
	if (n == 0) {
		for (unsigned i = 0; i < cur; i++) {
			char target[64];
			// The link reads "../BDF", as sim_tree_add_device makes it, hence the offset of 3
			// below. One byte is held back because readlink does not terminate its result.
			ssize_t len = raw_readlink((dir + "/virtfn" + std::to_string(i)).c_str(),
						   target, sizeof(target) - 1);
			if (len <= 3)
				continue;
			target[len] = 0;
			sim_device_config cfg;
			std::string err, vf_text;
			// Removal needs the VF's group, PF and index, which are recovered from its stored
			// option text.
			if (sim_read_file(root + "/devices/" + (target + 3) + ".conf", &vf_text) &&
			    sim_config_parse(target + 3, vf_text, &cfg, &err))
				sim_tree_remove_device(root, &cfg);
		}
	} else {
		if (cur)
			return -EBUSY;
		unsigned seg, bus, dv, fn;
		sscanf(a->pf.c_str(), "%x:%x:%x.%x", &seg, &bus, &dv, &fn);
		unsigned rid = bus << 8 | dv << 3 | fn;
		for (unsigned i = 0; i < n; i++) {
			// Routing IDs pack bus, device and function as 8, 5 and 3 bits. PF 01:00.0 is 0x100;
			// with offset 0x10 and stride 2, VF 1 is 0x112, that is 01:02.2.
			unsigned vrid = rid + pf->cfg.vf_offset + pf->cfg.vf_stride * i;
			char vbdf[16];
			snprintf(vbdf, sizeof(vbdf), "%04x:%02x:%02x.%x", seg, (vrid >> 8) & 0xff,
				 (vrid >> 3) & 0x1f, vrid & 7);
			struct stat st;
			if (stat((root + "/devices/" + vbdf + ".conf").c_str(), &st) == 0)
				return -EBUSY;
			char extra[160];
			// A VF is described by its PF's text plus these options. next_free runs again for each
			// VF, so it sees the group directory made in the round before.
			snprintf(extra, sizeof(extra),
				 ",totalvfs=0,device=0x%04x,physfn=%s,vf_index=%u,iommu_group=%d",
				 pf->cfg.vf_device, a->pf.c_str(), i,
				 next_free(root + "/sys/kernel/iommu_groups", ""));
			std::string vf_text = device_text + extra, err;
			sim_device_config cfg;
			if (!sim_config_parse(vbdf, vf_text, &cfg, &err) ||
			    !sim_tree_add_device(root, &cfg, vf_text,
						 next_free(root + "/dev/vfio/devices", "vfio"),
						 &err)) {
				sim_log(pf, "cannot create VF %s: %s", vbdf, err.c_str());
				return -ENOMEM;
			}
		}
	}
	// Reached only on success; the error returns above leave the recorded count as it was.
	sim_write_file(dir + "/sriov_numvfs", std::to_string(n) + "\n");
	if (pf->sriov_cap) {
		// Low byte first: 300 is stored as 0x2c, 0x01.
		pf->config[pf->sriov_cap + 0x10] = n;
		pf->config[pf->sriov_cap + 0x11] = n >> 8;
		pf->config[pf->sriov_cap + 8] = n ? 0x09 : 0;
	}
	return count;
}

void attr_release(sim_file *f)
{
	delete as<sysfs_attr_file>(f);
}

const sim_file_ops sysfs_attr_ops = {"sysfs", nullptr,     nullptr, sriov_numvfs_write,
				     nullptr, attr_release};

sim_file *sim_sriov_attr_open(std::string_view path)
{
	constexpr std::string_view prefix = "/sys/bus/pci/devices/";
	constexpr std::string_view attr = "/sriov_numvfs";
	if (path.substr(0, prefix.size()) != prefix || path.size() <= prefix.size() + attr.size() ||
	    path.substr(path.size() - attr.size()) != attr)
		return nullptr;
	std::string_view bdf = path.substr(prefix.size(),
					   path.size() - prefix.size() - attr.size());
	if (bdf.find('/') != std::string_view::npos)
		return nullptr;
	auto *a = new sysfs_attr_file;
	a->ops = &sysfs_attr_ops;
	a->pf = bdf;
	return a;
}
