// Simulated PCI functions: configuration space with its capabilities, the
// MSI-X table, BAR access dispatch to the device model and reset, as
// vfio-pci presents them to its user. Interrupts are in pci_irq.cpp, the
// models' register tables in pci_regs.cpp.
#include <errno.h>
#include <linux/kcmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "core.h"

namespace {

constexpr uint16_t cmd_io = 0x1, cmd_mem = 0x2, cmd_master = 0x4;

// The map is allocated once and not freed, so it outlives static destructors at exit. std::less<>
// lets sim_device_get search with a string_view without building a string.
std::map<std::string, sim_device *, std::less<>> &devices()
{
	static auto *m = new std::map<std::string, sim_device *, std::less<>>;
	return *m;
}

// Each config byte carries a mask of bits the user may write and a mask of bits cleared by writing
// 1; sim_config_rw applies both. With the default masks the byte is read-only to the user.
void put8(sim_device *d, unsigned off, uint8_t v, uint8_t wmask = 0, uint8_t w1c = 0)
{
	d->config[off] = v;
	d->config_wmask[off] = wmask;
	d->config_w1c[off] = w1c;
}

void put16(sim_device *d, unsigned off, uint16_t v, uint16_t wmask = 0, uint16_t w1c = 0)
{
	for (unsigned i = 0; i < 2; i++)
		put8(d, off + i, v >> (8 * i), wmask >> (8 * i), w1c >> (8 * i));
}

void put32(sim_device *d, unsigned off, uint32_t v, uint32_t wmask = 0, uint32_t w1c = 0)
{
	for (unsigned i = 0; i < 4; i++)
		put8(d, off + i, v >> (8 * i), wmask >> (8 * i), w1c >> (8 * i));
}

// Rounds up: 1 gives 0, 5 and 8 both give 3. v must not exceed 0x80000000, or the shift would
// reach the width of the type.
unsigned log2u(unsigned v)
{
	unsigned r = 0;
	while ((1u << r) < v)
		r++;
	return r;
}

} // namespace

uint64_t sim_bar_decoded_size(const sim_bar_config &b)
{
	return std::max<uint64_t>(b.size, b.io ? 4 : 16);
}

// BAR addresses: one window per routing ID, each BAR aligned to its size.
void sim_bar_layout(const sim_device_config &c, uint64_t addr[6])
{
	unsigned rid = 0;
	{
		unsigned seg, bus, dev, fn;
		if (sscanf(c.bdf, "%x:%x:%x.%x", &seg, &bus, &dev, &fn) == 4)
			rid = bus << 8 | dev << 3 | fn;
	}
	uint64_t cursor32 = 0x80000000ull + (uint64_t)(rid % 64) * 0x1000000ull;
	uint64_t cursor64 = 0x380000000000ull + (uint64_t)rid * 0x1000000000ull;
	for (int i = 0; i < 6; i++) {
		const sim_bar_config &b = c.bars[i];
		addr[i] = 0;
		if (!b.size)
			continue;
		uint64_t size = sim_bar_decoded_size(b);
		uint64_t &cursor = b.mem64 ? cursor64 : cursor32;
		addr[i] = b.io ? 0xc000 + (uint64_t)i * 0x100 : (cursor + size - 1) & ~(size - 1);
		if (!b.io)
			cursor = addr[i] + size;
		if (b.mem64)
			addr[++i] = 0;
	}
}

namespace {

void build_config(sim_device *d)
{
	const sim_device_config &c = d->cfg;
	memset(d->config, 0, sizeof(d->config));
	memset(d->config_wmask, 0, sizeof(d->config_wmask));
	memset(d->config_w1c, 0, sizeof(d->config_w1c));
	d->config_size = c.pcie ? 4096 : 256;
	put16(d, 0x00, c.vendor);
	put16(d, 0x02, c.device);
	put16(d, 0x04, 0, 0x0547);
	put16(d, 0x06, 0x0010, 0, 0xf900);
	put8(d, 0x08, c.revision);
	put8(d, 0x09, c.class_code);
	put8(d, 0x0a, c.class_code >> 8);
	put8(d, 0x0b, c.class_code >> 16);
	put8(d, 0x0c, 0, 0xff);
	put8(d, 0x0d, 0, 0xff);
	put16(d, 0x2c, c.subsystem_vendor);
	put16(d, 0x2e, c.subsystem_device);
	put8(d, 0x3c, 0, 0xff);
	put8(d, 0x3d, c.interrupt_pin);

	sim_bar_layout(c, d->bar_addr);
	for (int i = 0; i < 6; i++) {
		const sim_bar_config &b = c.bars[i];
		if (!b.size)
			continue;
		uint64_t size = sim_bar_decoded_size(b);
		uint64_t addr = d->bar_addr[i];
		uint64_t mask = ~(size - 1);
		uint32_t flags = b.io ? 1 : (b.mem64 ? 4 : 0) | (b.prefetch ? 8 : 0);
		put32(d, 0x10 + 4 * i, (uint32_t)addr | flags,
		      (uint32_t)mask & (b.io ? ~3u : ~0xfu));
		if (b.mem64) {
			put32(d, 0x10 + 4 * (i + 1), addr >> 32, mask >> 32);
			i++;
		}
	}
	if (c.rom_size)
		put32(d, 0x30, sim_rom_address, (uint32_t) ~(c.rom_size - 1) | 1);

	// Capabilities: power management, MSI, MSI-X, PCI Express.
	unsigned caps[4], n = 0;
	caps[n++] = 0x40;
	if (c.msi_vectors)
		caps[n++] = 0x50;
	if (c.msix_vectors)
		caps[n++] = 0x70;
	if (c.pcie)
		caps[n++] = 0x80;
	put8(d, 0x34, 0x40);
	for (unsigned i = 0; i < n; i++) {
		unsigned at = caps[i], next = i + 1 < n ? caps[i + 1] : 0;
		put8(d, at + 1, next);
		switch (at) {
		case 0x40:
			put8(d, at, 0x01);
			put16(d, at + 2, 0x0003);
			put16(d, at + 4, 0x0008, 0x0003, 0x8000);
			break;
		case 0x50:
			d->msi_cap = at;
			put8(d, at, 0x05);
			put16(d, at + 2, 0x0080 | log2u(c.msi_vectors) << 1);
			put32(d, at + 4, 0, 0xfffffffc);
			put32(d, at + 8, 0, 0xffffffff);
			put16(d, at + 12, 0, 0xffff);
			break;
		case 0x70:
			d->msix_cap = at;
			put8(d, at, 0x11);
			put16(d, at + 2, c.msix_vectors - 1);
			put32(d, at + 4, (uint32_t)c.msix_table_offset | c.msix_bar);
			put32(d, at + 8, (uint32_t)c.msix_pba_offset | c.msix_bar);
			break;
		case 0x80:
			d->pcie_cap = at;
			put8(d, at, 0x10);
			put16(d, at + 2, 0x0002);
			put32(d, at + 4, c.reset ? 0x10008000u : 0x00008000u);
			put16(d, at + 8, 0x2810, 0x7eff);
			put16(d, at + 10, 0, 0, 0x000f);
			put32(d, at + 12, 0x00400c41);
			put16(d, at + 18, 0x1041);
			put32(d, at + 0x24, 0x00000010);
			break;
		}
	}
	if (c.pcie && c.total_vfs) {
		unsigned at = d->sriov_cap = 0x100;
		put32(d, at, 0x0010 | 1u << 16);
		put16(d, at + 0x0c, c.total_vfs);
		put16(d, at + 0x0e, c.total_vfs);
		put16(d, at + 0x14, c.vf_offset);
		put16(d, at + 0x16, c.vf_stride);
		put16(d, at + 0x1a, c.vf_device);
		put32(d, at + 0x1c, 0x553);
		put32(d, at + 0x20, 1);
	}
	d->msix_table.assign(c.msix_vectors * 16, 0);
	for (unsigned v = 0; v < c.msix_vectors; v++)
		d->msix_table[v * 16 + 12] = 1; // vector masked
	d->msix_pba.assign((c.msix_vectors + 63) / 64 * 8, 0);
}

// Sets rel and pba only when it returns true. Only the first byte of the access is tested, so
// callers bound the remaining bytes themselves. Comparing before subtracting keeps the unsigned
// difference from wrapping.
bool in_msix(const sim_device *d, int bar, uint64_t off, uint64_t *rel, bool *pba)
{
	const sim_device_config &c = d->cfg;
	if (!c.msix_vectors || bar != c.msix_bar)
		return false;
	if (off >= c.msix_table_offset && off - c.msix_table_offset < d->msix_table.size()) {
		*rel = off - c.msix_table_offset;
		*pba = false;
		return true;
	}
	if (off >= c.msix_pba_offset && off - c.msix_pba_offset < d->msix_pba.size()) {
		*rel = off - c.msix_pba_offset;
		*pba = true;
		return true;
	}
	return false;
}

} // namespace

const sim_device_config *sim_device_cfg(const sim_device *dev)
{
	return &dev->cfg;
}
void *sim_device_state(sim_device *dev)
{
	return dev->state;
}

// Bytes beyond the array read as 0. size must be at most 4 for the shift to fit the result.
uint32_t sim_config_read(const sim_device *dev, unsigned offset, unsigned size)
{
	uint32_t v = 0;
	for (unsigned i = 0; i < size && offset + i < sizeof(dev->config); i++)
		v |= (uint32_t)dev->config[offset + i] << (8 * i);
	return v;
}

bool sim_bus_master(const sim_device *dev)
{
	return dev->config[4] & cmd_master;
}

// Replaces value and both masks of the bytes it covers, and drops bytes beyond config_size.
void sim_config_define(sim_device *dev, unsigned offset, unsigned size, uint32_t value,
		       uint32_t writable, uint32_t w1c)
{
	for (unsigned i = 0; i < size && offset + i < dev->config_size; i++)
		put8(dev, offset + i, value >> (8 * i), writable >> (8 * i), w1c >> (8 * i));
}

// Sets bits from the device's side, regardless of the write mask, and leaves the other bits alone.
void sim_config_set_bits(sim_device *dev, unsigned offset, unsigned size, uint32_t bits)
{
	for (unsigned i = 0; i < size && offset + i < dev->config_size; i++)
		dev->config[offset + i] |= bits >> (8 * i);
}

void sim_log(const sim_device *dev, const char *fmt, ...)
{
	char buf[512];
	int n = snprintf(buf, sizeof(buf), "vfio-sim: %s: ", dev->cfg.bdf);
	va_list ap;
	va_start(ap, fmt);
	n += vsnprintf(buf + n, sizeof(buf) - n, fmt, ap);
	va_end(ap);
	// vsnprintf returns the length it wanted, not what fitted. Cutting n to 510 leaves room for
	// the newline, and the line still goes out in a single write.
	if (n >= (int)sizeof(buf) - 1)
		n = sizeof(buf) - 2;
	buf[n++] = '\n';
	(void)!raw_write(2, buf, n);
}

// Devices are created on first lookup and then shared for the life of the process. A missing or
// unparsable configuration gives nullptr and is not remembered, so a later call tries again.
sim_device *sim_device_get(std::string_view bdf)
{
	auto &m = devices();
	if (auto it = m.find(bdf); it != m.end())
		return it->second;
	const std::string &root = sim_state_root();
	std::string device_text, err;
	if (root.empty() ||
	    !sim_read_file(root + "/devices/" + std::string(bdf) + ".conf", &device_text))
		return nullptr;
	sim_device *d = new sim_device;
	if (!sim_config_parse(bdf, device_text, &d->cfg, &err)) {
		sim_log(d, "%s", err.c_str());
		delete d;
		return nullptr;
	}
	d->model = sim_model_find(d->cfg.kind);
	d->cdev_minor = -1;
	d->reset_eagain_left = d->cfg.reset_eagain;
	build_config(d);
	// The create hook sees a finished configuration space, but the device is not in the map yet.
	d->state = d->model->create ? d->model->create(d) : nullptr;
	m.emplace(std::string(bdf), d);
	return d;
}

void sim_device_reset(sim_device *dev)
{
	if (dev->model->reset)
		dev->model->reset(dev);
	dev->msix_pba.assign(dev->msix_pba.size(), 0);
}

void sim_device_first_open(sim_device *dev)
{
	// vfio-pci enables the device without bus mastering and resets it.
	uint16_t cmd = dev->config[4] | dev->config[5] << 8;
	cmd &= ~cmd_master;
	for (const sim_bar_config &b : dev->cfg.bars)
		if (b.size)
			cmd |= b.io ? cmd_io : cmd_mem;
	dev->config[4] = cmd;
	dev->config[5] = cmd >> 8;
	if (dev->cfg.reset)
		sim_device_reset(dev);
	sim_device_thread_add(dev);
}

void sim_device_last_close(sim_device *dev)
{
	sim_device_thread_remove(dev);
	sim_irqs_disable(dev);
	sim_irq_release(&dev->err);
	sim_irq_release(&dev->req);
	dev->config[4] &= ~cmd_master;
	if (dev->cfg.reset)
		sim_device_reset(dev);
}

ssize_t sim_config_rw(sim_device *dev, bool write, uint64_t pos, void *buf, size_t count)
{
	if (pos >= dev->config_size)
		return -EINVAL;
	count = std::min<uint64_t>(count, dev->config_size - pos);
	uint8_t *p = (uint8_t *)buf;
	size_t done = 0;
	while (done < count) {
		uint64_t at = pos + done;
		size_t left = count - done;
		// Splits the transfer into the largest naturally aligned accesses: 7 bytes at offset 1
		// become 1 at 1, 2 at 2 and 4 at 4.
		unsigned size = (left >= 4 && !(at % 4)) ? 4 : (left >= 2 && !(at % 2)) ? 2 : 1;
		for (unsigned i = 0; i < size; i++) {
			uint8_t &cur = dev->config[at + i];
			if (!write) {
				p[done + i] = cur;
				continue;
			}
			uint8_t v = p[done + i];
			// Read-only bits keep their value whatever is written; then each 1 written to a
			// write-1-to-clear bit clears it.
			cur = (cur & ~dev->config_wmask[at + i]) | (v & dev->config_wmask[at + i]);
			cur &= ~(v & dev->config_w1c[at + i]);
		}
		// Called once per access after its bytes are stored, so the model can read the new value
		// back.
		if (write && dev->model->config_written)
			dev->model->config_written(dev, at, size);
		done += size;
	}
	return count;
}

uint64_t sim_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	uint64_t rel;
	bool pba;
	// The MSI-X table and pending bits are served from the device's own arrays; the model is not
	// asked about accesses that start there.
	if (in_msix(dev, bar, offset, &rel, &pba)) {
		const std::vector<uint8_t> &t = pba ? dev->msix_pba : dev->msix_table;
		uint64_t v = 0;
		for (unsigned i = 0; i < size && rel + i < t.size(); i++)
			v |= (uint64_t)t[rel + i] << (8 * i);
		return v;
	}
	return dev->model->mmio_read ? dev->model->mmio_read(dev, bar, offset, size) : 0;
}

void sim_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	uint64_t rel;
	bool pba;
	if (in_msix(dev, bar, offset, &rel, &pba)) {
		// The pending bits are read-only, so writes to them are dropped.
		if (!pba)
			for (unsigned i = 0; i < size && rel + i < dev->msix_table.size(); i++)
				dev->msix_table[rel + i] = value >> (8 * i);
		return;
	}
	if (dev->model->mmio_write)
		dev->model->mmio_write(dev, bar, offset, size, value);
}

// A model without a 64-byte hook sees eight 8-byte writes at ascending offsets. memcpy is used
// because data need not be aligned.
void sim_mmio_write64b(sim_device *dev, int bar, uint64_t offset, const void *data)
{
	if (dev->model->mmio_write64b) {
		dev->model->mmio_write64b(dev, bar, offset, data);
		return;
	}
	for (unsigned i = 0; i < 8; i++) {
		uint64_t v;
		memcpy(&v, (const uint8_t *)data + 8 * i, 8);
		sim_mmio_write(dev, bar, offset + 8 * i, 8, v);
	}
}

// bar must be a valid index. A BAR of size 0 rejects every position; otherwise the count is cut at
// the end, and 12 bytes at offset 6 go as 2, 8 and 2.
ssize_t sim_bar_rw(sim_device *dev, int bar, bool write, uint64_t pos, void *buf, size_t count)
{
	uint64_t size = dev->cfg.bars[bar].size;
	if (pos >= size)
		return -EINVAL;
	count = std::min<uint64_t>(count, size - pos);
	uint8_t *p = (uint8_t *)buf;
	size_t done = 0;
	while (done < count) {
		uint64_t at = pos + done;
		size_t left = count - done;
		unsigned n = (left >= 8 && !(at % 8))   ? 8
			     : (left >= 4 && !(at % 4)) ? 4
			     : (left >= 2 && !(at % 2)) ? 2
							: 1;
		uint64_t v = 0;
		if (write) {
			memcpy(&v, p + done, n);
			sim_mmio_write(dev, bar, at, n, v);
		} else {
			v = sim_mmio_read(dev, bar, at, n);
			memcpy(p + done, &v, n);
		}
		done += n;
	}
	return count;
}

bool sim_device_eventfd(int fd)
{
	pid_t self = getpid();
	auto same = [&](const irq_vector &v) {
		return v.eventfd >= 0 &&
		       syscall(SYS_kcmp, self, self, KCMP_FILE, fd, v.eventfd) == 0;
	};
	for (const auto &[bdf, d] : devices()) {
		if (same(d->intx) || same(d->err) || same(d->req))
			return true;
		for (const irq_vector &v : d->vectors)
			if (same(v))
				return true;
	}
	return false;
}
