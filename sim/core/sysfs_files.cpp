// The sysfs files whose contents the kernel makes as they are read: a
// device's config (its configuration space as the device holds it) and
// resourceN (its BARs), and the writable parameters of the VFIO modules.
// The rest of a device's sysfs is plain text in the state directory
// (tree.cpp).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "files.h"

namespace {

// A path the platform serves: /sys/devices/pci0000:00/BDF/NAME, with the
// device's name and the attribute's.
bool device_attr(std::string_view path, std::string_view *bdf, std::string_view *name)
{
	constexpr std::string_view dir = "/sys/devices/pci0000:00/";
	if (path.substr(0, dir.size()) != dir)
		return false;
	path.remove_prefix(dir.size());
	size_t slash = path.find('/');
	if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos)
		return false;
	*bdf = path.substr(0, slash);
	*name = path.substr(slash + 1);
	return true;
}

struct device_attr_file : sim_file {
	sim_device *dev;
	int bar; // resourceN; -1 for config
};

// The kernel gives a reader without CAP_SYS_ADMIN (in the machine's own
// user namespace) only the standard header of a device's configuration
// space, reads past it ending there; the capability is the reader's at
// the time of the read.
constexpr uint64_t unprivileged_config_size = 64;

bool reader_may_see_all_config()
{
	constexpr int cap_sys_admin = 21;
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capget, &header, data) < 0 ||
	    !(data[cap_sys_admin / 32].effective & (1u << (cap_sys_admin % 32))))
		return false;
	// The machine's own namespace maps every id to itself.
	int fd = raw_open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char map[128] = {};
	ssize_t n = raw_read(fd, map, sizeof(map) - 1);
	raw_close(fd);
	unsigned inside = 1, outside = 1, count = 0;
	return n > 0 && sscanf(map, "%u %u %u", &inside, &outside, &count) == 3 && inside == 0 &&
	       outside == 0 && count == UINT_MAX;
}

ssize_t config_pread(sim_file *f, void *buf, size_t count, off_t pos)
{
	auto *a = as<device_attr_file>(f);
	if (pos < 0)
		return -EINVAL;
	uint64_t size = a->dev->config_size;
	if (size > unprivileged_config_size && !reader_may_see_all_config())
		size = unprivileged_config_size;
	if ((uint64_t)pos >= size || !count)
		return 0;
	count = std::min<uint64_t>(count, size - pos);
	return sim_config_rw(a->dev, false, pos, buf, count);
}

ssize_t config_pwrite(sim_file *f, const void *buf, size_t count, off_t pos)
{
	auto *a = as<device_attr_file>(f);
	if (pos < 0)
		return -EINVAL;
	if ((uint64_t)pos >= a->dev->config_size || !count)
		return 0;
	return sim_config_rw(a->dev, true, pos, const_cast<void *>(buf), count);
}

// An I/O BAR is read and written a port access at a time (1, 2 or 4
// bytes); a memory BAR only through mmap.
bool port_access(const device_attr_file *a, size_t count, off_t pos)
{
	uint64_t size = sim_bar_decoded_size(a->dev->cfg.bars[a->bar]);
	return (count == 1 || count == 2 || count == 4) && pos >= 0 && (uint64_t)pos < size &&
	       count <= size - pos;
}

ssize_t resource_pread(sim_file *f, void *buf, size_t count, off_t pos)
{
	auto *a = as<device_attr_file>(f);
	if (!a->dev->cfg.bars[a->bar].io)
		return -EIO;
	if (!port_access(a, count, pos))
		return -EINVAL;
	return sim_bar_rw(a->dev, a->bar, false, pos, buf, count);
}

ssize_t resource_pwrite(sim_file *f, const void *buf, size_t count, off_t pos)
{
	auto *a = as<device_attr_file>(f);
	if (!a->dev->cfg.bars[a->bar].io)
		return -EIO;
	if (!port_access(a, count, pos))
		return -EINVAL;
	return sim_bar_rw(a->dev, a->bar, true, pos, const_cast<void *>(buf), count);
}

int resource_mmap(sim_file *f, size_t length, int, int, off_t offset, sim_device **dev, int *bar)
{
	auto *a = as<device_attr_file>(f);
	const sim_bar_config &b = a->dev->cfg.bars[a->bar];
	uint64_t end;
	if (b.io)
		return -ENODEV; // x86 maps no I/O ports
	if (offset < 0 || add_overflows(offset, length, &end) || end > sim_bar_decoded_size(b))
		return -EINVAL;
	*dev = a->dev;
	*bar = a->bar;
	return 0;
}

void device_attr_release(sim_file *f)
{
	delete as<device_attr_file>(f);
}

const sim_file_ops config_ops = {"sysfs config", nullptr, config_pread,
				 config_pwrite,  nullptr, device_attr_release};
const sim_file_ops resource_ops = {"sysfs resource", nullptr,       resource_pread,
				   resource_pwrite,  resource_mmap, device_attr_release};

struct param_file : sim_file {
	std::string path;
	sim_param_kind kind;
};

bool parse_bool(std::string_view text, bool *out)
{
	// As kstrtobool reads it: the first character decides, "on" and "off"
	// by their second.
	if (text.empty())
		return false;
	switch (text[0]) {
	case 'y':
	case 'Y':
	case '1':
		*out = true;
		return true;
	case 'n':
	case 'N':
	case '0':
		*out = false;
		return true;
	case 'o':
	case 'O':
		if (text.size() < 2)
			return false;
		if (text[1] == 'n' || text[1] == 'N')
			*out = true;
		else if (text[1] == 'f' || text[1] == 'F')
			*out = false;
		else
			return false;
		return true;
	}
	return false;
}

ssize_t param_pwrite(sim_file *f, const void *buf, size_t count, off_t)
{
	auto *p = as<param_file>(f);
	std::string_view text((const char *)buf, count);
	char value[24];
	if (p->kind == sim_param_bool) {
		bool v;
		if (!parse_bool(text, &v))
			return -EINVAL;
		snprintf(value, sizeof(value), "%c\n", v ? 'Y' : 'N');
	} else {
		if (!text.empty() && text.back() == '\n')
			text.remove_suffix(1);
		uint64_t v;
		if (!sim_parse_u64(text, &v))
			return -EINVAL;
		if (v > UINT_MAX)
			return -ERANGE;
		snprintf(value, sizeof(value), "%llu\n", (unsigned long long)v);
	}
	if (!sim_write_file(p->path, value))
		return -EIO;
	return count;
}

void param_release(sim_file *f)
{
	delete as<param_file>(f);
}

const sim_file_ops param_ops = {"sysfs parameter", nullptr, nullptr,
				param_pwrite,      nullptr, param_release};

} // namespace

const sim_module_param sim_module_params[sim_module_param_count] = {
	{"vfio", "enable_unsafe_noiommu_mode", "N\n", 0644, sim_param_bool},
	{"vfio_iommu_type1", "allow_unsafe_interrupts", "N\n", 0644, sim_param_bool},
	{"vfio_iommu_type1", "disable_hugepages", "N\n", 0644, sim_param_bool},
	{"vfio_iommu_type1", "dma_entry_limit", "65535\n", 0644, sim_param_uint},
	{"vfio_pci", "nointxmask", "N\n", 0644, sim_param_bool},
	{"vfio_pci", "disable_vga", "N\n", 0444, sim_param_bool},
	{"vfio_pci", "disable_idle_d3", "N\n", 0644, sim_param_bool},
	{"vfio_pci", "enable_sriov", "N\n", 0644, sim_param_bool},
	{"vfio_pci", "disable_denylist", "N\n", 0444, sim_param_bool},
};

uint32_t sim_type1_dma_entry_limit()
{
	constexpr uint32_t kernel_default = 65535;
	std::string text;
	uint64_t v;
	if (sim_state_root().empty() ||
	    !sim_read_file(sim_state_root() +
				   "/sys/module/vfio_iommu_type1/parameters/dma_entry_limit",
			   &text))
		return kernel_default;
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	return sim_parse_u64(text, &v) && v <= UINT_MAX ? (uint32_t)v : kernel_default;
}

sim_file *sim_sysfs_file_open(std::string_view canonical)
{
	std::string_view bdf, name;
	if (!device_attr(canonical, &bdf, &name))
		return nullptr;
	int bar = -1;
	if (name != "config") {
		constexpr std::string_view resource = "resource";
		if (name.size() != resource.size() + 1 ||
		    name.substr(0, resource.size()) != resource || name.back() < '0' ||
		    name.back() > '5')
			return nullptr;
		bar = name.back() - '0';
	}
	sim_device *dev = sim_device_get(bdf);
	if (!dev || (bar >= 0 && !dev->cfg.bars[bar].size))
		return nullptr;
	auto *a = new device_attr_file;
	a->ops = bar < 0 ? &config_ops : &resource_ops;
	a->seekable = true;
	a->dev = dev;
	a->bar = bar;
	return a;
}

sim_file *sim_sysfs_attr_open(std::string_view path)
{
	constexpr std::string_view dir = "/sys/module/";
	if (path.substr(0, dir.size()) == dir)
		for (const sim_module_param &p : sim_module_params) {
			std::string want = std::string(dir) + p.module + "/parameters/" + p.name;
			if (path != want)
				continue;
			if (!(p.mode & 0200))
				return nullptr;
			auto *f = new param_file;
			f->ops = &param_ops;
			f->path = sim_state_root() + want;
			f->kind = p.kind;
			return f;
		}
	return sim_sriov_attr_open(path);
}
