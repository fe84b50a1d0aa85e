#include "plan.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "elf_interp.h"
#include "environment.h"

namespace {

constexpr const char system_loader[] = "/lib64/ld-linux-x86-64.so.2";

// Whether a program has any instance chosen: by its name, its group, or
// the name of one of its instances.
bool chosen(const options &o, const program_entry &p)
{
	if (o.chosen.empty())
		return true;
	for (const auto &c : o.chosen)
		if (c == p.name || c == p.group || c.starts_with(std::string(p.name) + "@"))
			return true;
	return false;
}

bool instance_chosen(const options &o, const instance &in)
{
	if (o.chosen.empty())
		return true;
	for (const auto &c : o.chosen)
		if (c == in.run.entry->name || c == in.run.entry->group || c == in.run.name)
			return true;
	return false;
}

std::string sim_address(unsigned i)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0000:00:%02x.0", 4 + i);
	return buf;
}

// Why a program cannot be started, or nothing: a program the build did not
// make is a failure of the run like any other, named as what it is.
std::string not_startable(const std::string &exe)
{
	struct stat st;
	if (stat(exe.c_str(), &st))
		return errno == ENOENT ? "not built: " + exe + " is missing"
				       : "cannot start: " + exe + ": " + strerror(errno);
	if (!S_ISREG(st.st_mode))
		return "cannot start: " + exe + " is not a file";
	if (access(exe.c_str(), X_OK))
		return "not executable: " + exe;
	return {};
}

instance make_instance(const options &o, const program_entry &p, const std::string &suffix)
{
	instance in;
	in.run.entry = &p;
	in.run.name = suffix.empty() ? p.name : std::string(p.name) + "@" + suffix;
	in.run.timeout_s = o.timeout_s ? o.timeout_s : p.timeout_s;
	in.exe = o.bin + "/" + p.name;
	in.argv = {p.name};
	for (const auto &s : o.skips) {
		if (s.name != p.name && s.name != p.group && s.name != in.run.name)
			continue;
		if (s.test.empty()) {
			in.run.skip_listed = s.reason;
		} else {
			in.argv.insert(in.argv.end(), {"-T", s.test});
			in.run.skipped_tests.push_back({s.test, s.reason});
		}
	}
	in.argv.insert(in.argv.end(), o.pass.begin(), o.pass.end());
	in.env = env_base();
	in.expected_s = p.expected_s;
	if (in.run.skip_listed.empty())
		in.run.not_run = not_startable(in.exe);
	return in;
}

// Puts the program under the simulator with the given simulated devices.
void simulate(const options &o, instance &in, const std::vector<std::string> &kinds)
{
	std::string sim = o.bin + "/vfio-sim";
	std::vector<std::string> argv = {"vfio-sim"};
	if (in.run.entry->sim_option)
		argv.push_back(in.run.entry->sim_option);
	std::vector<std::string> addrs;
	for (size_t i = 0; i < kinds.size(); i++) {
		addrs.push_back(sim_address(i));
		argv.push_back("--device");
		argv.push_back(addrs.back() + "=" + kinds[i]);
	}
	argv.push_back("--");
	argv.push_back(in.exe);
	argv.insert(argv.end(), in.argv.begin() + 1, in.argv.end());
	argv.insert(argv.end(), addrs.begin(), addrs.end());
	if (in.run.not_run.empty() && in.run.skip_listed.empty())
		in.run.not_run = not_startable(sim);
	in.exe = sim;
	in.argv = std::move(argv);
}

// A simulated platform lives in its own vfio-sim process and state
// directory, so simulated devices are no shared state: only real devices
// are recorded as held.
void add_vfio(const options &o, const vfio_plan &plan, const program_entry &p,
	      std::vector<instance> &out)
{
	if (plan.sim) {
		if (p.kind == KIND_VFIO_DMA) {
			for (const auto &dma : catalogue_sim_dma_kinds()) {
				instance in = make_instance(o, p, dma.kind);
				in.expected_s = dma.expected_s;
				simulate(o, in, {dma.kind});
				out.push_back(std::move(in));
			}
			return;
		}
		instance in = make_instance(o, p, "");
		simulate(o, in, {p.sim_devices.begin(), p.sim_devices.end()});
		out.push_back(std::move(in));
		return;
	}
	if (plan.devices.empty() || p.kind == KIND_VFIO_ALL) {
		// Without a device the program says so itself and skips.
		instance in = make_instance(o, p, "");
		in.argv.insert(in.argv.end(), plan.devices.begin(), plan.devices.end());
		in.devices = plan.devices;
		out.push_back(std::move(in));
		return;
	}
	for (const auto &bdf : plan.devices) {
		instance in = make_instance(o, p, plan.devices.size() > 1 ? bdf : "");
		in.argv.push_back(bdf);
		in.devices = {bdf};
		out.push_back(std::move(in));
	}
}

} // namespace

std::vector<instance> plan_run(const options &o, const vfio_plan &plan)
{
	std::vector<instance> out;
	for (const auto &p : catalogue_programs()) {
		if (!chosen(o, p))
			continue;
		switch (p.kind) {
		case KIND_VFIO_ONE:
		case KIND_VFIO_ALL:
		case KIND_VFIO_DMA:
			add_vfio(o, plan, p, out);
			break;
		case KIND_LOADER_PROBE: {
			// The arguments and environment the loader test would
			// give it, for a native start without a loader.
			instance in = make_instance(o, p, "");
			in.argv = {"payload-argv0", "argone", "argtwo"};
			for (const char *v : {"BINFMT_TEST_INTERP", "BINFMT_TEST_MEMFD"})
				env_unset(in.env, v);
			env_set(in.env, "BINFMT_TEST_BINARY", in.exe);
			env_set(in.env, "BINFMT_TEST_STATIC", "1");
			out.push_back(std::move(in));
			break;
		}
		case KIND_LOADER_STUB: {
			// Its interpreter exists only beside the loader test; the
			// system's loader can still start it to show it runs.
			instance in = make_instance(o, p, "");
			if (in.run.not_run.empty())
				in.run.elf_interp = elf_read_interp(in.exe);
			in.argv = {system_loader, in.exe};
			in.exe = system_loader;
			out.push_back(std::move(in));
			break;
		}
		case KIND_TAP:
			out.push_back(make_instance(o, p, ""));
			break;
		}
	}
	std::erase_if(out, [&](const instance &in) { return !instance_chosen(o, in); });
	for (const auto &c : o.chosen) {
		bool found = false;
		for (const auto &in : out)
			found |= c == in.run.name || c == in.run.entry->name ||
				 c == in.run.entry->group;
		if (!found)
			run_usage_error("no program or group \"%s\" (--list shows them)",
					c.c_str());
	}
	if (!o.pass.empty()) {
		const program_entry *one = out.empty() ? nullptr : out.front().run.entry;
		for (const auto &in : out)
			if (in.run.entry != one)
				run_usage_error(
					"arguments after -- go to one program; %s and %s are chosen",
					one->name, in.run.entry->name);
		if (one && (one->kind == KIND_LOADER_PROBE || one->kind == KIND_LOADER_STUB))
			run_usage_error("%s takes no arguments", one->name);
	}
	char tag[64];
	for (size_t i = 0; i < out.size(); i++) {
		snprintf(tag, sizeof(tag), "PLEX_RUN_TAG=%d.%zu", (int)getpid(), i);
		out[i].marker = tag;
		out[i].env.insert(out[i].env.begin(), out[i].marker);
	}
	return out;
}

bool plan_conflict(const instance &a, const instance &b)
{
	if (catalogue_static_conflict(*a.run.entry, *b.run.entry))
		return true;
	for (const auto &d : a.devices)
		if (std::find(b.devices.begin(), b.devices.end(), d) != b.devices.end())
			return true;
	return false;
}

void plan_list(const std::vector<instance> &all)
{
	for (const auto &in : all) {
		const program_entry &p = *in.run.entry;
		std::string touches = catalogue_touches_text(p);
		for (const auto &d : in.devices)
			touches.append(touches.empty() ? "" : ",").append(d);
		printf("%s %s %s\n", in.run.name.c_str(), p.group,
		       touches.empty() ? "-" : touches.c_str());
	}
}

void plan_catalogue(const options &o)
{
	constexpr struct {
		program_kind kind;
		const char *name;
	} kinds[] = {
		{.kind = KIND_TAP, .name = "tap"},
		{.kind = KIND_VFIO_ONE, .name = "vfio_one"},
		{.kind = KIND_VFIO_ALL, .name = "vfio_all"},
		{.kind = KIND_VFIO_DMA, .name = "vfio_dma"},
		{.kind = KIND_LOADER_PROBE, .name = "loader_probe"},
		{.kind = KIND_LOADER_STUB, .name = "loader_stub"},
	};
	printf("name\tgroup\tpath\ttouches\tduration_s\tguest_mem_mib\tguest_hugepages\t"
	       "guest_thp\ttiming\tneeds\tkind\n");
	for (const auto &p : catalogue_programs()) {
		if (!chosen(o, p))
			continue;
		std::string touches = catalogue_touches_text(p);
		const char *kind = "";
		for (const auto &k : kinds)
			if (k.kind == p.kind)
				kind = k.name;
		std::string needs;
		for (const char *n : p.needs)
			needs.append(needs.empty() ? "" : ",").append(n);
		printf("%s\t%s\t%s/%s\t%s\t%d\t%d\t%s\t%d\t%d\t%s\t%s\n", p.name, p.group,
		       o.bin.c_str(), p.name, touches.empty() ? "-" : touches.c_str(), p.expected_s,
		       p.guest_mem_mib ? p.guest_mem_mib : catalogue_guest_mem_mib,
		       p.guest_hugepages ? p.guest_hugepages : "-", p.guest_thp, p.timing,
		       needs.empty() ? "-" : needs.c_str(), kind);
	}
}
