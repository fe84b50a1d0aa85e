#include "plan.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fnmatch.h>
#include <stdlib.h>

#include <algorithm>

#include "elf_interp.h"
#include "environment.h"
#include "test_list.h"
#include "user_catalogue.h"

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

bool excluded(const options &o, std::string_view name)
{
	return std::find(o.excluded.begin(), o.excluded.end(), name) != o.excluded.end();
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

// What the plan consults for each program: the features found, whether
// the VFIO programs run on the simulator, and which skip-list entries
// matched anything.
struct plan_context {
	const feature_facts *facts;
	bool sim;
	std::vector<bool> matched;    // by entry of o.skips
	std::vector<bool> considered; // tried on a program's list of tests
	std::vector<std::string> notes;
	// Each harness program's tests, listed once.
	std::vector<std::pair<std::string, std::vector<listed_test>>> lists;
};

bool glob(const std::string &pattern, std::string_view name)
{
	return fnmatch(pattern.c_str(), std::string(name).c_str(), 0) == 0;
}

bool is_vfio(const program_entry &p)
{
	return p.kind == KIND_VFIO_ONE || p.kind == KIND_VFIO_ALL || p.kind == KIND_VFIO_DMA;
}

// A test of the program to leave out, by a pattern over its tests.
struct leave_out {
	std::string pattern;
	std::string reason;
	bool skip_list;
	size_t entry; // of o.skips, when from the skip list
};

// device: the real device a VFIO program is to get, or empty. Most list
// their tests without opening the address; those that open their device
// first (dma_engine_check, say) list them only with a device that works.
const std::vector<listed_test> &tests_of(plan_context &ctx, const instance &in,
					 const program_entry &p, const std::string &device)
{
	for (const auto &[exe, list] : ctx.lists)
		if (exe == in.exe)
			return list;
	std::vector<std::string> args;
	if (is_vfio(p))
		args.push_back(device.empty() ? "0000:00:00.0" : device);
	ctx.lists.emplace_back(in.exe, test_list_of(in.exe, args, in.env));
	return ctx.lists.back().second;
}

// Tells the program which of its tests to run when some are left out,
// and records those with their reasons: the whole of it when none is left.
void leave_out_tests(plan_context &ctx, instance &in, const program_entry &p,
		     const std::string &device, const std::vector<leave_out> &rules)
{
	if (rules.empty())
		return;
	const std::vector<listed_test> &tests = tests_of(ctx, in, p, device);
	if (tests.empty()) {
		in.run.plan_notes.push_back("its tests could not be listed (" +
					    std::string(p.name) + " -l), so none is left out");
		return;
	}
	for (const auto &r : rules)
		if (r.skip_list && !tests.empty())
			ctx.considered[r.entry] = true;
	std::vector<std::string> keep;
	for (const auto &t : tests) {
		const leave_out *hit = nullptr;
		for (const auto &r : rules)
			if (!hit && feature_test_matches(r.pattern, t.fixture, t.variant, t.test))
				hit = &r;
		if (!hit) {
			keep.push_back(t.full());
			continue;
		}
		if (hit->skip_list)
			ctx.matched[hit->entry] = true;
		in.run.skipped_tests.push_back({t.full(), hit->reason, hit->skip_list});
	}
	if (in.run.skipped_tests.empty())
		return;
	if (keep.empty()) {
		// Nothing of it is left to run.
		const left_out_test &first = in.run.skipped_tests.front();
		if (first.skip_list)
			in.run.skip_listed = first.reason;
		else
			in.run.feature_missing = first.reason;
		in.run.skipped_tests.clear();
		return;
	}
	for (const auto &k : keep)
		in.argv.insert(in.argv.end(), {"-r", k});
}

// device: the real device of a VFIO program's run, if any.
instance make_instance(const options &o, plan_context &ctx, const program_entry &p,
		       const std::string &suffix, const std::string &device = "")
{
	instance in;
	in.run.entry = &p;
	in.run.name = suffix.empty() ? p.name : std::string(p.name) + "@" + suffix;
	in.run.timeout_s = o.timeout_s ? o.timeout_s : p.timeout_s;
	in.exe = p.path ? p.path : o.bin + "/" + p.name;
	in.argv = {p.name};
	in.env = env_base();
	in.expected_s = p.expected_s;
	std::vector<leave_out> rules;
	for (size_t i = 0; i < o.skips.size(); i++) {
		const skip_entry &s = o.skips[i];
		if (!glob(s.name, p.name) && !glob(s.name, p.group) && !glob(s.name, in.run.name))
			continue;
		if (s.test.empty()) {
			ctx.matched[i] = true;
			if (in.run.skip_listed.empty())
				in.run.skip_listed = s.reason;
		} else if (!p.plain_tap) {
			rules.push_back({s.test, s.reason, true, i});
		} else if (!ctx.matched[i]) {
			ctx.matched[i] = true;
			ctx.notes.push_back(s.where + ": " + p.name +
					    " has no single tests to leave out; \"" + s.written +
					    "\" ignored");
		}
	}
	// What the kernel or the machine lacks: the simulated platform has
	// every VFIO feature of its own.
	bool on_sim = ctx.sim && is_vfio(p);
	if (ctx.facts && in.run.skip_listed.empty()) {
		for (const auto &need : p.needs) {
			if (ctx.facts->has(need.feature) || (on_sim && !need.on_sim))
				continue;
			const feature_decl *f = feature_find(need.feature);
			if (!need.tests) {
				if (in.run.feature_missing.empty())
					in.run.feature_missing = f->missing;
			} else {
				rules.push_back({need.tests, f->missing, false, 0});
			}
		}
		// A program of one default IOMMU mode is given one the kernel has.
		constexpr const char mode_var[] = "VFIO_SELFTESTS_IOMMU_MODE";
		if (p.default_iommu_mode && !on_sim && !ctx.facts->has("iommufd") &&
		    !getenv(mode_var)) {
			env_set(in.env, mode_var, "vfio_type1v2_iommu");
			in.run.plan_notes.push_back(
				std::string(mode_var) +
				"=vfio_type1v2_iommu: " + feature_find("iommufd")->missing);
		}
	}
	if (in.run.skip_listed.empty() && in.run.feature_missing.empty()) {
		in.run.not_run = not_startable(in.exe);
		if (in.run.not_run.empty())
			leave_out_tests(ctx, in, p, device, rules);
	}
	in.argv.insert(in.argv.end(), o.pass.begin(), o.pass.end());
	return in;
}

// Puts the program under the simulator with the given simulated devices.
void simulate(const options &o, instance &in, const std::vector<std::string> &kinds)
{
	std::string sim = o.bin + "/vfio-sim";
	std::vector<std::string> argv = {"vfio-sim"};
	if (in.run.entry->sim_option)
		argv.push_back(in.run.entry->sim_option);
	// A program that measures time measures the machine's, not the
	// platform's own clock, on which waits for devices cost nothing.
	if (in.run.entry->timing)
		argv.push_back("--real-time");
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
void add_vfio(const options &o, plan_context &ctx, const vfio_plan &plan, const program_entry &p,
	      std::vector<instance> &out)
{
	if (plan.sim) {
		if (p.kind == KIND_VFIO_DMA) {
			for (const auto &dma : catalogue_sim_dma_kinds()) {
				instance in = make_instance(o, ctx, p, dma.kind);
				in.expected_s = dma.expected_s;
				simulate(o, in, {dma.kind});
				out.push_back(std::move(in));
			}
			return;
		}
		instance in = make_instance(o, ctx, p, "");
		simulate(o, in, {p.sim_devices.begin(), p.sim_devices.end()});
		out.push_back(std::move(in));
		return;
	}
	if (plan.devices.empty() || p.kind == KIND_VFIO_ALL) {
		// Without a device the program says so itself and skips.
		instance in = make_instance(o, ctx, p, "",
					    plan.devices.empty() ? "" : plan.devices.front());
		in.argv.insert(in.argv.end(), plan.devices.begin(), plan.devices.end());
		in.devices = plan.devices;
		out.push_back(std::move(in));
		return;
	}
	for (const auto &bdf : plan.devices) {
		instance in = make_instance(o, ctx, p, plan.devices.size() > 1 ? bdf : "", bdf);
		in.argv.push_back(bdf);
		in.devices = {bdf};
		out.push_back(std::move(in));
	}
}

// The instances of one program, when it is chosen.
void add_program(const options &o, plan_context &ctx, const vfio_plan &plan, const program_entry &p,
		 std::vector<instance> &out)
{
	if (!chosen(o, p))
		return;
	switch (p.kind) {
	case KIND_VFIO_ONE:
	case KIND_VFIO_ALL:
	case KIND_VFIO_DMA:
		add_vfio(o, ctx, plan, p, out);
		break;
	case KIND_LOADER_PROBE: {
		// The arguments and environment the loader test would
		// give it, for a native start without a loader.
		instance in = make_instance(o, ctx, p, "");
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
		instance in = make_instance(o, ctx, p, "");
		if (in.run.not_run.empty())
			in.run.elf_interp = elf_read_interp(in.exe);
		in.argv = {system_loader, in.exe};
		in.exe = system_loader;
		out.push_back(std::move(in));
		break;
	}
	case KIND_TAP:
		out.push_back(make_instance(o, ctx, p, ""));
		break;
	}
}

} // namespace

std::vector<instance> plan_run(const options &o, const vfio_plan &plan, const feature_facts *facts,
			       std::vector<std::string> &notes)
{
	std::vector<instance> out;
	plan_context ctx {facts,
			  plan.sim,
			  std::vector<bool>(o.skips.size()),
			  std::vector<bool>(o.skips.size()),
			  {},
			  {}};
	for (const auto &list : {catalogue_programs(), user_catalogue_programs()})
		for (const auto &p : list)
			add_program(o, ctx, plan, p, out);
	std::erase_if(out, [&](const instance &in) { return !instance_chosen(o, in); });
	notes.insert(notes.end(), ctx.notes.begin(), ctx.notes.end());
	for (size_t i = 0; i < o.skips.size(); i++) {
		const skip_entry &s = o.skips[i];
		if (ctx.matched[i])
			continue;
		std::string program = s.name.substr(0, s.name.find('@'));
		bool named = false;
		for (const auto &list : {catalogue_programs(), user_catalogue_programs()})
			for (const auto &p : list)
				named |= glob(s.name, p.name) || glob(s.name, p.group) ||
					 glob(program, p.name);
		if (!named)
			notes.push_back(s.where + ": \"" + s.written +
					"\" names no program or group, ignored");
		else if (ctx.considered[i])
			notes.push_back(s.where + ": \"" + s.written +
					"\" matches no test, ignored");
	}
	for (const auto &c : o.chosen) {
		bool found = false;
		for (const auto &in : out)
			found |= c == in.run.name || c == in.run.entry->name ||
				 c == in.run.entry->group;
		if (!found)
			run_usage_error("no program or group \"%s\" (--list shows them)",
					c.c_str());
	}
	// Left out after the names were checked: what is chosen and
	// excluded is no unknown name.
	std::erase_if(out, [&](const instance &in) {
		return excluded(o, in.run.name) || excluded(o, in.run.entry->name) ||
		       excluded(o, in.run.entry->group);
	});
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
	for (const auto &list : {catalogue_programs(), user_catalogue_programs()}) {
		for (const auto &p : list) {
			if (!chosen(o, p))
				continue;
			std::string touches = catalogue_touches_text(p);
			const char *kind = "";
			for (const auto &k : kinds)
				if (k.kind == p.kind)
					kind = k.name;
			std::string needs;
			for (const auto &n : p.needs)
				if (("," + needs + ",").find(std::string(",") + n.feature + ",") ==
				    std::string::npos)
					needs.append(needs.empty() ? "" : ",").append(n.feature);
			std::string path = p.path ? p.path : o.bin + "/" + p.name;
			printf("%s\t%s\t%s\t%s\t%d\t%d\t%s\t%d\t%d\t%s\t%s\n", p.name, p.group,
			       path.c_str(), touches.empty() ? "-" : touches.c_str(), p.expected_s,
			       p.guest_mem_mib ? p.guest_mem_mib : catalogue_guest_mem_mib,
			       p.guest_hugepages ? p.guest_hugepages : "-", p.guest_thp, p.timing,
			       needs.empty() ? "-" : needs.c_str(), kind);
		}
	}
}
