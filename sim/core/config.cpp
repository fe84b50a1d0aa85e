// Device configurations: the model registry and the option parser shared
// by the vfio-sim command and the preloaded platform.
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "core.h"
#include "kernel.h"

namespace {

// Zero-initialised arrays, so static constructors can register models in whatever order they run.
// Registrations past the limit are dropped, and a lookup of such a kind then finds nothing.
constexpr unsigned max_models = 32;
const sim_model_ops *models[max_models];
unsigned nr_models;

// Flags take effect in the order written, and a later one overrides only the fields it sets:
// "io:mem64" ends as 64-bit memory, yet keeps mmap off because mem64 doesn't turn it back on.
struct bar_flag {
	std::string_view name;
	void (*apply)(sim_bar_config *);
};

constexpr bar_flag bar_flags[] = {
	{"mem32",
	 [](sim_bar_config *b) {
		 b->mem64 = false;
		 b->io = false;
	 }},
	{"mem64",
	 [](sim_bar_config *b) {
		 b->mem64 = true;
		 b->io = false;
	 }},
	{"io",
	 [](sim_bar_config *b) {
		 b->io = true;
		 b->mem64 = false;
		 b->mmap = false;
		 b->prefetch = false;
	 }},
	{"prefetch", [](sim_bar_config *b) { b->prefetch = true; }},
	{"mmap", [](sim_bar_config *b) { b->mmap = true; }},
	{"nommap", [](sim_bar_config *b) { b->mmap = false; }},
};

// The match is case-sensitive, and any other word fails with *out untouched.
bool parse_bool(std::string_view v, bool *out)
{
	if (v == "1" || v == "yes" || v == "on" || v == "true") {
		*out = true;
		return true;
	}
	if (v == "0" || v == "no" || v == "off" || v == "false") {
		*out = false;
		return true;
	}
	return false;
}

// The limit is checked on the 64-bit value before the cast, so max must fit in T or the cast would
// truncate. On failure *out keeps its old value.
template <typename T> bool parse_uint(std::string_view v, T *out, uint64_t max)
{
	uint64_t x;
	if (!sim_parse_u64(v, &x) || x > max)
		return false;
	*out = static_cast<T>(x);
	return true;
}

// Replaces the whole BAR, including what the model's defaults set, starting from mappable,
// non-prefetchable 32-bit memory. "16K:mem64:prefetch" gives 16384 bytes with mem64, prefetch and
// mmap set. A size of 0 is accepted and removes the BAR, as validate() skips empty ones.
bool parse_bar(std::string_view v, sim_bar_config *bar)
{
	size_t colon = v.find(':');
	uint64_t size;
	if (!sim_parse_size(v.substr(0, colon), &size))
		return false;
	*bar = {.size = size, .io = false, .mem64 = false, .prefetch = false, .mmap = true};
	while (colon != std::string_view::npos) {
		v.remove_prefix(colon + 1);
		colon = v.find(':');
		std::string_view flag = v.substr(0, colon);
		const bar_flag *found = nullptr;
		for (const bar_flag &f : bar_flags)
			if (f.name == flag)
				found = &f;
		if (!found)
			return false;
		found->apply(bar);
	}
	return true;
}

// "START-LAST[:START-LAST...]", inclusive ends.
bool parse_ranges(std::string_view v, sim_iova_range *out, unsigned *count)
{
	// Ranges go straight into out, so a failure can leave some of them overwritten, while *count
	// changes only on success. Empty text fails, but a colon after the last range is tolerated.
	unsigned n = 0;
	while (!v.empty()) {
		size_t colon = v.find(':');
		std::string_view one = v.substr(0, colon);
		size_t dash = one.find('-');
		// The count is tested before the store, so no more than sim_max_ranges entries are
		// written.
		if (dash == std::string_view::npos || n == sim_max_ranges)
			return false;
		if (!sim_parse_u64(one.substr(0, dash), &out[n].start) ||
		    !sim_parse_u64(one.substr(dash + 1), &out[n].last))
			return false;
		n++;
		// Without this break npos + 1 would wrap to 0, and the last range would be parsed again
		// until the limit made the call fail.
		if (colon == std::string_view::npos)
			break;
		v.remove_prefix(colon + 1);
	}
	*count = n;
	return n > 0;
}

bool parse_report_ranges(std::string_view v, sim_device_config *cfg)
{
	// Faulty reports built from the Intel layout: the window below the
	// interrupt range made to overlap, or to touch, the range above it.
	if (v == "overlap") {
		// Both ranges contain 0xfed00000 to 0xfedfffff, an overlap of 1 MiB.
		cfg->report_ranges[0] = {0, 0xfedfffff};
		cfg->report_ranges[1] = {0xfed00000, 0xffffffffffff};
		cfg->nr_report_ranges = 2;
		return true;
	}
	if (v == "touch") {
		// Ends are inclusive, so the two ranges share exactly one address, 0xfee00000.
		cfg->report_ranges[0] = {0, 0xfee00000};
		cfg->report_ranges[1] = {0xfee00000, 0xffffffffffff};
		cfg->nr_report_ranges = 2;
		return true;
	}
	return parse_ranges(v, cfg->report_ranges, &cfg->nr_report_ranges);
}

bool is_power_of_2(uint64_t x)
{
	// x & (x - 1) clears the lowest set bit, which leaves 0 only for a single bit: 24 & 23 is 16,
	// so 24 is refused. Zero needs its own test.
	return x && !(x & (x - 1));
}

// Shared keys are matched first, so the model's hook sees only keys not listed here. A shared key
// with a bad value fails at once and is not offered to the model.
bool apply_option(sim_device_config *cfg, const sim_model_ops *model, std::string_view key,
		  std::string_view v)
{
	if (key == "vendor")
		return parse_uint(v, &cfg->vendor, 0xffff);
	if (key == "device")
		return parse_uint(v, &cfg->device, 0xffff);
	if (key == "subsystem_vendor")
		return parse_uint(v, &cfg->subsystem_vendor, 0xffff);
	if (key == "subsystem_device")
		return parse_uint(v, &cfg->subsystem_device, 0xffff);
	if (key == "class")
		return parse_uint(v, &cfg->class_code, 0xffffff);
	if (key == "revision")
		return parse_uint(v, &cfg->revision, 0xff);
	if (key == "intx")
		return parse_uint(v, &cfg->interrupt_pin, 4);
	if (key == "pcie")
		return parse_bool(v, &cfg->pcie);
	// The digit check also bounds the index into bars to 0 through 5.
	if (key.size() == 4 && key.substr(0, 3) == "bar" && key[3] >= '0' && key[3] <= '5')
		return parse_bar(v, &cfg->bars[key[3] - '0']);
	if (key == "rom")
		return sim_parse_size(v, &cfg->rom_size);
	// MSI encodes its vector count as a power of two up to 32; 0 leaves the capability out of that
	// rule.
	if (key == "msi")
		return parse_uint(v, &cfg->msi_vectors, 32) &&
		       (cfg->msi_vectors == 0 || is_power_of_2(cfg->msi_vectors));
	if (key == "msix")
		return parse_uint(v, &cfg->msix_vectors, 2048);
	if (key == "msix_bar")
		return parse_uint(v, &cfg->msix_bar, 5);
	if (key == "msix_table")
		return sim_parse_size(v, &cfg->msix_table_offset);
	if (key == "msix_pba")
		return sim_parse_size(v, &cfg->msix_pba_offset);
	if (key == "reset")
		return parse_bool(v, &cfg->reset);
	if (key == "reset_eagain")
		return parse_uint(v, &cfg->reset_eagain, 1000000);
	if (key == "totalvfs")
		return parse_uint(v, &cfg->total_vfs, 255);
	if (key == "vf_device")
		return parse_uint(v, &cfg->vf_device, 0xffff);
	if (key == "vf_offset")
		return parse_uint(v, &cfg->vf_offset, 0xffff);
	if (key == "vf_stride")
		return parse_uint(v, &cfg->vf_stride, 0xffff);
	if (key == "iommu_group")
		return parse_uint(v, &cfg->iommu_group, 1000000);
	if (key == "viable")
		return parse_bool(v, &cfg->viable);
	if (key == "config_mmap")
		return parse_bool(v, &cfg->config_mmap);
	if (key == "vfio_dev")
		return parse_bool(v, &cfg->vfio_dev);
	if (key == "cap_cycle")
		return parse_bool(v, &cfg->cap_cycle);
	if (key == "iova_ranges")
		return parse_ranges(v, cfg->ranges, &cfg->nr_ranges);
	if (key == "report_ranges")
		return parse_report_ranges(v, cfg);
	if (key == "physfn")
		return sim_bdf_canonical(v, cfg->physfn);
	if (key == "vf_index")
		return parse_uint(v, &cfg->vf_index, 0xffff);
	// A model may have no option hook; every key not handled above is then an error.
	return model->option && model->option(cfg, key, v);
}

// PCI sizes a BAR by the address bits it leaves writable, so a size is a
// power of two: at least 16 bytes for memory, 4 to 256 bytes for I/O, at
// most 2 GiB below 4 GiB; an expansion ROM starts at 2 KiB.
constexpr uint64_t bar_mem_min = 16, bar_io_min = 4, bar_io_max = 256;
constexpr uint64_t bar_mem32_max = 1ull << 31, rom_min = 2048, rom_max = 1ull << 31;

// Writes msg only when the size is wrong, so an empty msg means it passed. The caller skips size
// 0, which would be reported here as not a power of two.
void check_bar_size(int i, const sim_bar_config &b, char *msg, size_t len)
{
	const char *kind = b.io ? "I/O" : b.mem64 ? "64-bit memory" : "32-bit memory";
	uint64_t lo = b.io ? bar_io_min : bar_mem_min;
	uint64_t hi = b.io ? bar_io_max : b.mem64 ? 1ull << 63 : bar_mem32_max;
	if (!is_power_of_2(b.size))
		snprintf(msg, len, "BAR%d size %llu is not a power of two", i,
			 (unsigned long long)b.size);
	else if (b.size < lo || b.size > hi)
		snprintf(msg, len, "BAR%d size %llu is outside %llu..%llu for %s", i,
			 (unsigned long long)b.size, (unsigned long long)lo, (unsigned long long)hi,
			 kind);
}

bool validate(sim_device_config *cfg, std::string *err)
{
	// msg doubles as the error flag: each check runs only while it is empty, so the first problem
	// found is the one reported.
	char msg[160] = "";
	for (int i = 0; i < 6 && !msg[0]; i++) {
		const sim_bar_config &b = cfg->bars[i];
		if (!b.size)
			continue;
		check_bar_size(i, b, msg, sizeof(msg));
		// A 64-bit BAR occupies two consecutive slots, so the next one must be empty. Testing i ==
		// 5 first keeps the lookup from reading past the last BAR.
		if (!msg[0] && b.mem64 && (i == 5 || cfg->bars[i + 1].size))
			snprintf(msg, sizeof(msg), "64-bit BAR%d needs BAR%d free", i, i + 1);
		// Steps over the slot that holds the upper half of the address.
		if (b.mem64)
			i++;
	}
	if (!msg[0] && cfg->rom_size &&
	    (!is_power_of_2(cfg->rom_size) || cfg->rom_size < rom_min || cfg->rom_size > rom_max))
		snprintf(msg, sizeof(msg), "ROM size %llu is not a power of two from %llu to %llu",
			 (unsigned long long)cfg->rom_size, (unsigned long long)rom_min,
			 (unsigned long long)rom_max);
	if (!msg[0] && cfg->msix_vectors) {
		int i = cfg->msix_bar;
		const sim_bar_config &b = cfg->bars[i];
		// A table entry takes 16 bytes, and the PBA holds one bit per vector in whole 64-bit
		// words: 65 vectors need 1040 bytes of table and 16 of PBA. Both must lie in the same BAR
		// without overlapping; with 3 vectors and the table at 0, a PBA at 48 fits but one at 40
		// does not.
		uint64_t table = cfg->msix_vectors * 16ull;
		uint64_t pba = (cfg->msix_vectors + 63) / 64 * 8ull;
		if (i < 0 || !b.size || b.io)
			snprintf(msg, sizeof(msg), "MSI-X table BAR%d is not a memory BAR", i);
		else if (cfg->msix_table_offset + table > b.size ||
			 cfg->msix_pba_offset + pba > b.size ||
			 (cfg->msix_table_offset < cfg->msix_pba_offset + pba &&
			  cfg->msix_pba_offset < cfg->msix_table_offset + table))
			snprintf(msg, sizeof(msg),
				 "MSI-X table and PBA of %u vectors do not fit BAR%d",
				 cfg->msix_vectors, i);
	}
	// With a stride of 0, successive virtual functions would land on the same address.
	if (!msg[0] && cfg->total_vfs && !cfg->vf_stride)
		snprintf(msg, sizeof(msg), "vf_stride must not be 0");
	if (msg[0]) {
		*err = msg;
		return false;
	}
	return true;
}

} // namespace

// Keeps the pointer, not a copy, so ops must stay valid for as long as lookups can happen.
void sim_model_register(const sim_model_ops *ops)
{
	if (nr_models < max_models)
		models[nr_models++] = ops;
}

// The kind must match in full, and if two models share one, the first registered wins.
const sim_model_ops *sim_model_find(std::string_view kind)
{
	for (unsigned i = 0; i < nr_models; i++)
		if (kind == models[i]->kind)
			return models[i];
	return nullptr;
}

// Accepts decimal or 0x-prefixed hex; a leading zero alone doesn't mean octal, so "010" is ten.
// Signs, spaces and overflow fail.
bool sim_parse_u64(std::string_view text, uint64_t *out)
{
	int base = 10;
	if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		text.remove_prefix(2);
		base = 16;
	}
	if (text.empty())
		return false;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
	// The whole text must be consumed: "12z" is refused, although *out already holds 12 by then.
	return ec == std::errc() && end == text.data() + text.size();
}

// Suffixes are powers of 1024 and, not being hex digits, also work after hex: "0x10K" is 16384. A
// suffix with no number fails.
bool sim_parse_size(std::string_view text, uint64_t *out)
{
	unsigned shift = 0;
	if (!text.empty()) {
		switch (text.back()) {
		case 'K':
		case 'k':
			shift = 10;
			break;
		case 'M':
		case 'm':
			shift = 20;
			break;
		case 'G':
		case 'g':
			shift = 30;
			break;
		}
		if (shift)
			text.remove_suffix(1);
	}
	uint64_t v;
	// Checked before shifting so that no high bits are lost: 17179869183G is the largest G value
	// that passes.
	if (!sim_parse_u64(text, &v) || (shift && v > (UINT64_MAX >> shift)))
		return false;
	*out = v << shift;
	return true;
}

bool sim_bdf_canonical(std::string_view text, char out[16])
{
	char buf[32];
	unsigned seg, bus, dev, fn;
	int n = 0;
	// sscanf needs a terminated string, which a string_view doesn't promise, hence the bounded
	// copy.
	if (text.size() >= sizeof(buf))
		return false;
	memcpy(buf, text.data(), text.size());
	buf[text.size()] = 0;
	// %n isn't counted among the four conversions; comparing it with the length rejects trailing
	// text. Short forms are padded, so "0:0:4.0" becomes "0000:00:04.0".
	if (sscanf(buf, "%4x:%2x:%2x.%2x%n", &seg, &bus, &dev, &fn, &n) != 4 ||
	    (size_t)n != text.size() || dev > 0x1f || fn > 7)
		return false;
	snprintf(out, 16, "%04x:%02x:%02x.%x", seg, bus, dev, fn);
	return true;
}

// Settings are layered: shared defaults, the model's defaults, then the options from left to
// right, so the last mention of a key wins. Validation waits until the end, which lets options
// that depend on each other come in any order. On failure *cfg is left partly filled.
bool sim_config_parse(std::string_view bdf, std::string_view device_text, sim_device_config *cfg,
		      std::string *err)
{
	*cfg = {};
	if (!sim_bdf_canonical(bdf, cfg->bdf)) {
		*err = "bad PCI address \"" + std::string(bdf) + "\"";
		return false;
	}
	size_t comma = device_text.find(',');
	std::string_view kind = device_text.substr(0, comma);
	const sim_model_ops *model = sim_model_find(kind);
	if (!model) {
		*err = "unknown device kind \"" + std::string(kind) + "\"";
		return false;
	}
	snprintf(cfg->kind, sizeof(cfg->kind), "%.*s", (int)kind.size(), kind.data());
	// The option accepts only 0 to 1000000, so -1 can't be confused with a group the user chose.
	cfg->iommu_group = -1;
	cfg->viable = true;
	cfg->vfio_dev = true;
	cfg->reset = true;
	cfg->pcie = true;
	cfg->vf_offset = 0x80;
	cfg->vf_stride = 1;
	cfg->vf_index = -1;
	// Called without a null check, so every model must provide defaults, unlike the optional
	// option hook.
	model->defaults(cfg);
	while (comma != std::string_view::npos) {
		device_text.remove_prefix(comma + 1);
		comma = device_text.find(',');
		std::string_view opt = device_text.substr(0, comma);
		size_t eq = opt.find('=');
		std::string_view key = opt.substr(0, eq);
		// A bare key counts as "1": "cap_cycle" switches it on, and "msix" asks for one vector.
		std::string_view value = eq == std::string_view::npos ? std::string_view("1")
								      : opt.substr(eq + 1);
		if (!apply_option(cfg, model, key, value)) {
			*err = "bad option \"" + std::string(opt) + "\" for " + cfg->kind;
			return false;
		}
	}
	// Done after all options because "io:mmap" would otherwise leave an I/O BAR marked mappable.
	for (sim_bar_config &b : cfg->bars)
		if (b.io)
			b.mmap = false;
	// Overrides even an explicit vfio_dev=1 when the kernel version in effect predates the
	// feature.
	if (sim_kernel_before(sim_kernel_vfio_cdev))
		cfg->vfio_dev = false;
	return validate(cfg, err);
}

std::vector<sim_iova_range> sim_config_ranges(const sim_device_config *cfg)
{
	// Configured ranges replace the default windows entirely rather than adding to them.
	if (cfg->nr_ranges)
		return {cfg->ranges, cfg->ranges + cfg->nr_ranges};
	// A 48-bit address width with the interrupt window carved out.
	return {{0, 0xfedfffff}, {0xfef00000, 0xffffffffffff}};
}
