// The state directory: a real tree that stands in for the devices' sysfs,
// debugfs and /dev entries. The preloaded platform redirects those paths
// into it, so every process of the program (and every reader, whichever
// libc entry it uses) sees one consistent picture.
//
//	ROOT/devices/BDF.conf        the device's option text
//	ROOT/devices/BDF.lock        held while a user has the device open
//	ROOT/devices/BDF.vfusers     held shared by each open VF of a PF
//	ROOT/devices/BDF.token       a PF's current VF token (16 bytes)
//	ROOT/dev/vfio/...            the device nodes (descriptor holders)
//	ROOT/sys/...                 sysfs and debugfs as the kernel lays them out
//
// ROOT/sys/bus/pci/devices lists the machine's own devices too, each a
// link to its real directory, so that a listing shows what the kernel
// would; a simulated device replaces a machine's device at its address.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.h"
#include "kernel.h"

namespace {

// Reached from constructors of other files too, so it must not depend on
// this file's static initialisation.
std::string &state_root_value()
{
	// The variable is read once, at the first call, and later changes to the environment are not
	// seen. The string is never freed, so it can still be used while static objects are being
	// destroyed.
	static auto *root = [] {
		const char *env = getenv("VFIO_SIM_STATE");
		return new std::string(env ? env : "");
	}();
	return *root;
}

// Parents are made only when the directory itself cannot be: most of a
// tree's directories sit in ones made just before.
bool mkdirs(const std::string &path)
{
	if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
		return true;
	size_t slash = path.find_last_of('/');
	if (errno != ENOENT || slash == 0 || slash == std::string::npos)
		return false;
	return mkdirs(path.substr(0, slash)) && (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST);
}

bool link_to(const std::string &target, const std::string &path)
{
	// symlink() fails on an existing name, so an old link has to go first.
	unlink(path.c_str());
	return symlink(target.c_str(), path.c_str()) == 0;
}

int rm_entry(const char *path, const struct stat *, int type, struct FTW *)
{
	// FTW_DP is a directory whose contents have been visited already, so rmdir finds it empty.
	// Anything else, symlinks included, is unlinked.
	if (type == FTW_DP)
		return rmdir(path);
	return unlink(path);
}

void rm_rf(const std::string &path)
{
	// FTW_PHYS keeps the walk from following links: a device directory links to its driver and
	// group directories, which must not be emptied through it.
	nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string hex(const char *fmt, unsigned long v)
{
	// Large enough for the formats used here: "0x%04lx\n" with a full 64-bit value takes 19
	// characters and the terminator.
	char buf[32];
	snprintf(buf, sizeof(buf), fmt, v);
	return buf;
}

bool write_mode(const std::string &path, std::string_view text, mode_t mode)
{
	return sim_write_file(path, text) && chmod(path.c_str(), mode) == 0;
}

// A file whose contents the platform serves (config, resourceN): its
// size is what stat shows, its bytes are never read from the tree.
bool sized_file(const std::string &path, uint64_t size, mode_t mode)
{
	return write_mode(path, "", mode) && truncate(path.c_str(), (off_t)size) == 0;
}

constexpr mode_t mode_ro = 0444, mode_rw = 0644, mode_root = 0600;

// The flags the kernel shows for a resource (IORESOURCE_* of
// include/linux/ioport.h, with the BAR's own low bits as the kernel
// keeps them).
constexpr uint64_t res_io = 0x100, res_mem = 0x200, res_prefetch = 0x2000, res_readonly = 0x4000,
		   res_sizealign = 0x40000, res_mem64 = 0x100000;
// A function that is no bridge shows its six BARs, the expansion ROM and
// the six VF BARs of SR-IOV.
constexpr unsigned resource_lines = 13, rom_line = 6;

std::string resource_line(uint64_t start, uint64_t size, uint64_t flags)
{
	char buf[64];
	uint64_t end = size ? start + size - 1 : 0;
	snprintf(buf, sizeof(buf), "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
		 (unsigned long long)end, (unsigned long long)flags);
	return buf;
}

std::string resource_text(const sim_device_config *cfg, const uint64_t addr[6])
{
	std::string text;
	for (unsigned i = 0; i < resource_lines; i++) {
		if (i < 6 && cfg->bars[i].size) {
			const sim_bar_config &b = cfg->bars[i];
			uint64_t flags = b.io ? res_io | res_sizealign | 0x1
					      : res_mem | res_sizealign |
							 (b.mem64 ? res_mem64 | 0x4 : 0) |
							 (b.prefetch ? res_prefetch | 0x8 : 0);
			text += resource_line(addr[i], sim_bar_decoded_size(b), flags);
		} else if (i == rom_line && cfg->rom_size) {
			text += resource_line(sim_rom_address, cfg->rom_size,
					      res_mem | res_prefetch | res_readonly |
						      res_sizealign);
		} else {
			text += resource_line(0, 0, 0);
		}
	}
	return text;
}

bool add_modules(const std::string &root)
{
	bool ok = true;
	for (const char *m : {"vfio", "vfio_iommu_type1", "vfio_pci"}) {
		std::string dir = root + "/sys/module/" + m;
		ok = ok && mkdirs(dir + "/parameters") &&
		     write_mode(dir + "/initstate", "live\n", mode_ro);
	}
	for (const sim_module_param &p : sim_module_params)
		ok = ok && write_mode(root + "/sys/module/" + p.module + "/parameters/" + p.name,
				      p.value, p.mode);
	return ok && link_to("../../../../module/vfio_pci",
			     root + "/sys/bus/pci/drivers/vfio-pci/module");
}

// The machine's own PCI devices, as links to their real directories.
bool add_host_devices(const std::string &root)
{
	DIR *d = opendir("/sys/bus/pci/devices");
	if (!d)
		return true; // a machine without PCI
	bool ok = true;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string host = std::string("/sys/bus/pci/devices/") + e->d_name;
		char target[4096];
		if (!realpath(host.c_str(), target))
			continue;
		ok = ok && link_to(target, root + "/sys/bus/pci/devices/" + e->d_name);
	}
	closedir(d);
	return ok;
}

} // namespace

const std::string &sim_state_root()
{
	return state_root_value();
}


bool sim_write_file(const std::string &path, std::string_view text)
{
	int fd = raw_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	// A short write counts as failure.
	bool ok = raw_write(fd, text.data(), text.size()) == (ssize_t)text.size();
	raw_close(fd);
	return ok;
}

// If the file cannot be opened, out keeps its old content. After a read error the result is false,
// but out holds what was read up to then.
bool sim_read_file(const std::string &path, std::string *out)
{
	int fd = raw_open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	out->clear();
	char buf[4096];
	ssize_t n;
	while ((n = raw_read(fd, buf, sizeof(buf))) > 0)
		out->append(buf, n);
	raw_close(fd);
	return n == 0;
}

unsigned sim_tree_irq(const sim_device_config *cfg)
{
	constexpr unsigned first_pci_irq = 16, pci_irqs = 4;
	unsigned seg, bus, dev, fn;
	if (!cfg->interrupt_pin || sscanf(cfg->bdf, "%x:%x:%x.%x", &seg, &bus, &dev, &fn) != 4)
		return 0;
	return first_pci_irq + (dev + cfg->interrupt_pin - 1) % pci_irqs;
}

// The interrupt numbers a device's MSI and MSI-X vectors get: a block of
// its own per routing ID, above the legacy and INTx lines.
void sim_tree_msi_irqs(const sim_device *dev, bool msix, unsigned count)
{
	constexpr unsigned first_msi_irq = 64, irqs_per_function = 64;
	const std::string &root = sim_state_root();
	if (root.empty())
		return;
	const std::string dir = root + "/sys/devices/pci0000:00/" + dev->cfg.bdf + "/msi_irqs";
	rm_rf(dir);
	if (!count || !mkdirs(dir))
		return;
	unsigned seg, bus, slot, fn, rid = 0;
	if (sscanf(dev->cfg.bdf, "%x:%x:%x.%x", &seg, &bus, &slot, &fn) == 4)
		rid = bus << 8 | slot << 3 | fn;
	unsigned base = first_msi_irq + (rid % 256) * irqs_per_function;
	for (unsigned i = 0; i < count; i++)
		write_mode(dir + "/" + std::to_string(base + i), msix ? "msix\n" : "msi\n",
			   mode_ro);
}

bool sim_tree_init(const std::string &root, bool intel_debugfs, std::string *err)
{
	const char *dirs[] = {"/devices",
			      "/dev/vfio",
			      "/sys/devices/pci0000:00",
			      "/sys/bus/pci/devices",
			      "/sys/bus/pci/drivers/vfio-pci",
			      "/sys/kernel/iommu_groups",
			      "/sys/kernel/debug/iommu"};
	for (const char *d : dirs)
		if (!mkdirs(root + d)) {
			*err = "cannot create " + root + d;
			return false;
		}
	if (intel_debugfs && !mkdirs(root + "/sys/kernel/debug/iommu/intel")) {
		*err = "cannot create the debugfs directory";
		return false;
	}
	if (!sim_kernel_before(sim_kernel_vfio_cdev) && !mkdirs(root + "/dev/vfio/devices")) {
		*err = "cannot create " + root + "/dev/vfio/devices";
		return false;
	}
	if (!add_modules(root) || !add_host_devices(root)) {
		*err = "cannot create the sysfs entries of the modules and the machine's devices";
		return false;
	}
	bool iommufd = !sim_kernel_before(sim_kernel_iommufd);
	if (!sim_write_file(root + "/dev/vfio/vfio", "") ||
	    (iommufd && !sim_write_file(root + "/dev/iommu", ""))) {
		*err = "cannot create the device nodes";
		return false;
	}
	return true;
}

bool sim_tree_add_device(const std::string &root, const sim_device_config *cfg,
			 std::string_view device_text, int cdev_minor, std::string *err)
{
	const std::string bdf = cfg->bdf;
	const std::string dev = root + "/sys/devices/pci0000:00/" + bdf;
	const std::string group = std::to_string(cfg->iommu_group);
	const std::string gdir = root + "/sys/kernel/iommu_groups/" + group;
	bool ok = mkdirs(dev) && mkdirs(gdir + "/devices");

	ok = ok && sim_write_file(root + "/devices/" + bdf + ".conf", device_text);
	ok = ok && sim_write_file(root + "/devices/" + bdf + ".lock", "");
	ok = ok && sim_write_file(root + "/devices/" + bdf + ".vfusers", "");
	if (cfg->total_vfs) {
		unsigned char token[16];
		if (getrandom(token, sizeof(token), 0) != sizeof(token))
			ok = false;
		ok = ok && sim_write_file(root + "/devices/" + bdf + ".token",
					  std::string_view((const char *)token, sizeof(token)));
	}

	uint64_t bar_addr[6];
	sim_bar_layout(*cfg, bar_addr);
	struct attr {
		const char *name;
		std::string value;
		mode_t mode;
	} attrs[] = {
		{"vendor", hex("0x%04lx\n", cfg->vendor), mode_ro},
		{"device", hex("0x%04lx\n", cfg->device), mode_ro},
		{"subsystem_vendor", hex("0x%04lx\n", cfg->subsystem_vendor), mode_ro},
		{"subsystem_device", hex("0x%04lx\n", cfg->subsystem_device), mode_ro},
		{"class", hex("0x%06lx\n", cfg->class_code), mode_ro},
		{"revision", hex("0x%02lx\n", cfg->revision), mode_ro},
		{"irq", std::to_string(sim_tree_irq(cfg)) + "\n", mode_ro},
		{"resource", resource_text(cfg, bar_addr), mode_ro},
		{"numa_node", "-1\n", mode_rw},
		{"enable", "1\n", mode_rw},
		{"driver_override", cfg->physfn[0] ? "vfio-pci\n" : "(null)\n", mode_rw},
	};
	for (const attr &a : attrs)
		ok = ok && write_mode(dev + "/" + a.name, a.value, a.mode);
	ok = ok && sized_file(dev + "/config", cfg->pcie ? 4096 : 256, mode_rw);
	for (int i = 0; i < 6; i++)
		if (cfg->bars[i].size)
			ok = ok && sized_file(dev + "/resource" + std::to_string(i),
					      sim_bar_decoded_size(cfg->bars[i]), mode_root);
	if (cfg->total_vfs) {
		ok = ok &&
		     sim_write_file(dev + "/sriov_totalvfs", std::to_string(cfg->total_vfs) + "\n");
		ok = ok && sim_write_file(dev + "/sriov_numvfs", "0\n");
		ok = ok &&
		     sim_write_file(dev + "/sriov_offset", std::to_string(cfg->vf_offset) + "\n");
		ok = ok &&
		     sim_write_file(dev + "/sriov_stride", std::to_string(cfg->vf_stride) + "\n");
		ok = ok && sim_write_file(dev + "/sriov_vf_device", hex("%lx\n", cfg->vf_device));
		ok = ok && sim_write_file(dev + "/sriov_drivers_autoprobe", "1\n");
	}
	ok = ok && link_to("../../../bus/pci/drivers/vfio-pci", dev + "/driver");
	ok = ok && link_to("../../../../devices/pci0000:00/" + bdf,
			   root + "/sys/bus/pci/drivers/vfio-pci/" + bdf);
	ok = ok && link_to("../../../kernel/iommu_groups/" + group, dev + "/iommu_group");
	ok = ok && link_to("../../../../devices/pci0000:00/" + bdf, gdir + "/devices/" + bdf);
	ok = ok && sim_write_file(gdir + "/type", "DMA-FQ\n");
	ok = ok && sim_write_file(gdir + "/reserved_regions",
				  "0x00000000fee00000 0x00000000feefffff msi\n");
	ok = ok &&
	     link_to("../../../devices/pci0000:00/" + bdf, root + "/sys/bus/pci/devices/" + bdf);
	ok = ok && sim_write_file(root + "/dev/vfio/" + group, "");
	if (cfg->vfio_dev) {
		std::string name = "vfio" + std::to_string(cdev_minor);
		ok = ok && mkdirs(dev + "/vfio-dev/" + name);
		ok = ok && sim_write_file(dev + "/vfio-dev/" + name + "/dev",
					  "237:" + std::to_string(cdev_minor) + "\n");
		ok = ok && sim_write_file(root + "/dev/vfio/devices/" + name, bdf);
	}
	if (cfg->physfn[0]) {
		ok = ok && link_to("../" + std::string(cfg->physfn), dev + "/physfn");
		ok = ok && link_to("../" + bdf, root + "/sys/devices/pci0000:00/" + cfg->physfn +
							"/virtfn" + std::to_string(cfg->vf_index));
	}
	struct stat st;
	if (stat((root + "/sys/kernel/debug/iommu/intel").c_str(), &st) == 0) {
		ok = ok && mkdirs(root + "/sys/kernel/debug/iommu/intel/" + bdf);
		ok = ok && sim_write_file(root + "/sys/kernel/debug/iommu/intel/" + bdf +
						  "/domain_translation_struct",
					  "");
	}
	if (!ok)
		*err = "cannot build the sysfs entries of " + bdf;
	return ok;
}

void sim_tree_remove_device(const std::string &root, const sim_device_config *cfg)
{
	const std::string bdf = cfg->bdf;
	const std::string dev = root + "/sys/devices/pci0000:00/" + bdf;
	const std::string group = std::to_string(cfg->iommu_group);
	if (cfg->physfn[0])
		unlink((root + "/sys/devices/pci0000:00/" + cfg->physfn + "/virtfn" +
			std::to_string(cfg->vf_index))
			       .c_str());
	// The config does not record the cdev number, so the node names are taken from vfio-dev. This
	// has to happen before the device directory is removed below.
	if (DIR *d = opendir((dev + "/vfio-dev").c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				unlink((root + "/dev/vfio/devices/" + e->d_name).c_str());
		closedir(d);
	}
	unlink((root + "/sys/bus/pci/devices/" + bdf).c_str());
	unlink((root + "/sys/bus/pci/drivers/vfio-pci/" + bdf).c_str());
	rm_rf(root + "/sys/kernel/iommu_groups/" + group);
	unlink((root + "/dev/vfio/" + group).c_str());
	rm_rf(root + "/sys/kernel/debug/iommu/intel/" + bdf);
	rm_rf(dev);
	// Only a PF has a .token file; the failed unlink for other devices is ignored.
	for (const char *suffix : {".conf", ".lock", ".vfusers", ".token"})
		unlink((root + "/devices/" + bdf + suffix).c_str());
}
