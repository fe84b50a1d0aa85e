// vm-run on kernels other than its own: one given by path with its modules,
// as a kernel build tree or a modules_install tree holds them, and kernels
// that lack what the guest needs, which vm-run must name before any test
// runs. The kernels are Debian's, from vm-run's own cache.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run.h"

namespace {

constexpr int noboot_status = 125;
constexpr int guest_timeout_s = 900;

run_result vm_run(std::vector<std::string> args)
{
	args.insert(args.begin(), plex_bin("vm-run"));
	return run_program(args, {.env = {"PLEX_VM_QUIET=1"}, .timeout_s = guest_timeout_s});
}

run_result sh(const std::string &script)
{
	return run_program({"/bin/sh", "-ec", script});
}

std::string cache_dir()
{
	if (const char *c = getenv("PLEX_VM_CACHE"))
		return c;
	if (const char *x = getenv("XDG_CACHE_HOME"))
		return std::string(x) + "/plex-vm";
	const char *home = getenv("HOME");
	return std::string(home ? home : "/root") + "/.cache/plex-vm";
}

// vm-run's own kernel, unpacked from its package, and scratch trees laid
// out from it as users hold their kernels.
class VmKernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The first run fills the cache.
		auto r = vm_run({"--", "true"});
		ASSERT_EQ(0, r.exit_code) << r.err;
		// The pinned kernel's directory: kernel-PACKAGE_VERSION.
		std::ifstream pin(PLEX_SOURCE_DIR "/vm/vm-run-parts/kernel.pin");
		std::string line, package, version;
		while (std::getline(pin, line))
			if (!line.empty() && line[0] != '#') {
				std::istringstream(line) >> package >> version;
				break;
			}
		const std::string kdir = cache_dir() + "/kernel-" + package + "_" + version;
		std::ifstream in(kdir + "/release");
		ASSERT_TRUE(std::getline(in, release)) << "no kernel in " << kdir;
		deb = kdir + "/root";
		char dir[] = "/tmp/vm-kernel.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(dir));
		scratch = dir;
	}
	void TearDown() override
	{
		if (!scratch.empty())
			sh("rm -rf '" + scratch + "'");
	}

	std::string release, deb, scratch;
};

// A kernel build tree: arch/x86/boot/bzImage, .config, modules.order and
// the modules where the build leaves them (here: links into the package).
TEST_F(VmKernel, BootsAKernelOfABuildTreeWithItsModules)
{
	std::string tree = scratch + "/linux";
	auto prep = sh("mkdir -p " + tree + "/arch/x86/boot && cp " + deb + "/boot/vmlinuz-" +
		       release + " " + tree + "/arch/x86/boot/bzImage && cp " + deb +
		       "/boot/config-" + release + " " + tree + "/.config && cp -as " + deb +
		       "/lib/modules/" + release + "/kernel/. " + tree + "/ && (cd " + tree +
		       " && find . -name '*.ko*' >modules.order)");
	ASSERT_EQ(0, prep.exit_code) << prep.err;
	auto r = vm_run(
		{"--kernel", tree + "/arch/x86/boot/bzImage", "--modules", tree, "--", "sh", "-c",
		 "uname -r; basename $(readlink /sys/bus/pci/devices/$VFIO_SELFTESTS_BDF/driver)"});
	ASSERT_EQ(0, r.exit_code) << r.err;
	EXPECT_EQ(release + "\nvfio-pci\n", r.out);
}

struct lacking_case {
	const char *what;
	bool config;         // config-RELEASE beside the image
	const char *modules; // --modules: "tree" (a modules_install tree), or none
	const char *message;
	bool boots; // the guest itself finds what is lacking
};

TEST_F(VmKernel, NamesWhatTheKernelLacksBeforeAnyTest)
{
	const lacking_case cases[] = {
		{"vfio-pci withheld, config beside the image", true, "tree",
		 "vm-run: the kernel lacks CONFIG_VFIO_PCI (vfio-pci, the controllers' driver in the guest): "
		 "it is a module (=m) and @TREE@ holds no vfio-pci module\n",
		 false},
		{"no modules given for a modular kernel", true, nullptr,
		 "vm-run: the kernel lacks CONFIG_VFIO (VFIO itself): it is a module (=m) and no --modules DIR was given\n",
		 false},
		{"vfio-pci withheld, no config", false, "tree",
		 "vm-run: the kernel lacks CONFIG_VFIO_PCI (vfio-pci, the controllers' driver in the guest): "
		 "the guest found none\n",
		 true},
	};
	std::string tree = scratch + "/mods";
	auto prep = sh("mkdir -p " + scratch + "/boot " + tree + "/lib/modules && cp " + deb +
		       "/boot/vmlinuz-" + release + " " + scratch + "/boot/ && cp -as " + deb +
		       "/lib/modules/" + release + " " + tree + "/lib/modules/ && find " + tree +
		       " -name 'vfio-pci.ko*' -delete && rm " + tree + "/lib/modules/" + release +
		       "/modules.dep");
	ASSERT_EQ(0, prep.exit_code) << prep.err;
	const std::string image = scratch + "/boot/vmlinuz-" + release,
			  config = scratch + "/boot/config-" + release;
	for (const auto &c : cases) {
		unlink(config.c_str());
		if (c.config) {
			ASSERT_EQ(0, sh("cp " + deb + "/boot/config-" + release + " " + config)
					     .exit_code);
		}
		std::vector<std::string> args = {"--kernel", image};
		if (c.modules)
			args.insert(args.end(), {"--modules", tree});
		args.insert(args.end(), {"--", "sh", "-c", "echo the command ran"});
		auto r = vm_run(args);
		std::string want = c.message;
		if (auto at = want.find("@TREE@"); at != std::string::npos)
			want.replace(at, 6, tree);
		EXPECT_EQ(noboot_status, r.exit_code) << c.what << "\n" << r.err;
		EXPECT_EQ("", r.out) << c.what;
		EXPECT_NE(std::string::npos, r.err.find(want)) << c.what << "\n" << r.err;
		EXPECT_NE(
			std::string::npos,
			r.err.find(
				"vm-run: the guest cannot run on this kernel; vm/kernel.config lists what it needs\n"))
			<< c.what;
		// Named from the config, the guest is not even started.
		EXPECT_EQ(c.boots, r.err.find("the guest found none") != std::string::npos)
			<< c.what;
	}
}

// The kernel's requirements follow the command: on a kernel without
// VFIO (its modules withheld) the runner's net group runs to its end in
// the guest, VFIO's lack only a note; a VFIO program there cannot be
// tested (125, the reason last on stderr), before any test.
TEST_F(VmKernel, AKernelWithoutVfioRunsWhatNeedsNoVfio)
{
	std::string tree = scratch + "/mods";
	auto prep = sh("mkdir -p " + scratch + "/boot " + tree + "/lib/modules && cp " + deb +
		       "/boot/vmlinuz-" + release + " " + deb + "/boot/config-" + release + " " +
		       scratch + "/boot/ && cp -as " + deb + "/lib/modules/" + release + " " +
		       tree + "/lib/modules/ && find " + tree +
		       " -name 'vfio*.ko*' -delete && rm " + tree + "/lib/modules/" + release +
		       "/modules.dep");
	ASSERT_EQ(0, prep.exit_code) << prep.err;
	const std::string image = scratch + "/boot/vmlinuz-" + release;
	auto r = run_program({plex_bin("plex-run"), "--vm", "net"},
			     {.env = {"PLEX_VM_KERNEL=" + image, "PLEX_VM_MODULES=" + tree},
			      .timeout_s = guest_timeout_s});
	EXPECT_NE(noboot_status, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos,
		  r.err.find("vm-run: the kernel lacks CONFIG_VFIO_PCI (vfio-pci, the controllers' "
			     "driver in the guest): it is a module (=m) and " +
			     tree + " holds no vfio-pci module\n"))
		<< r.err;
	size_t results = 0;
	for (const auto &l : split_lines(r.out))
		results += l.rfind("ok ", 0) == 0 || l.rfind("not ok ", 0) == 0;
	EXPECT_TRUE(r.out.find("\n1..") != std::string::npos || r.out.rfind("1..", 0) == 0)
		<< r.out;
	EXPECT_GE(results, 4u) << r.out;
	EXPECT_EQ(std::string::npos, r.out.find("Bail out!")) << r.out;

	auto vfio = vm_run(
		{"--kernel", image, "--modules", tree, "--", PLEX_BIN "/iova_map_check"});
	EXPECT_EQ(noboot_status, vfio.exit_code) << vfio.err;
	EXPECT_EQ("", vfio.out);
	EXPECT_NE(std::string::npos, vfio.err.find("vm-run: the kernel lacks CONFIG_VFIO_PCI ("))
		<< vfio.err;
	EXPECT_EQ(
		"vm-run: the guest cannot run on this kernel; vm/kernel.config lists what it needs",
		split_lines(vfio.err).back());
}

// Modules of another kernel than the image's cannot be tested: 125 before
// QEMU starts, naming both releases.
TEST_F(VmKernel, RefusesModulesOfAnotherKernel)
{
	auto other = vm_run({"--kernel-release", "6.1", "--", "true"});
	ASSERT_EQ(0, other.exit_code) << other.err;
	auto found = sh("ls -d '" + cache_dir() + "'/kernel-linux-image-6.1.0-*/root | tail -n 1");
	ASSERT_EQ(0, found.exit_code);
	const std::string root = found.out.substr(0, found.out.find('\n'));
	std::string tree = scratch + "/linux-6.1";
	auto prep = sh("mkdir -p " + tree + " && cp -as " + root + "/lib/modules/*/kernel/. " +
		       tree + "/ && (cd " + tree + " && find . -name '*.ko*' >modules.order) && " +
		       "basename " + root + "/lib/modules/*");
	ASSERT_EQ(0, prep.exit_code) << prep.err;
	const std::string other_release = prep.out.substr(0, prep.out.find('\n'));
	auto r = vm_run(
		{"--kernel", deb + "/boot/vmlinuz-" + release, "--modules", tree, "--", "true"});
	EXPECT_EQ(noboot_status, r.exit_code) << r.err;
	EXPECT_EQ("", r.out);
	auto lines = split_lines(r.err);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ("vm-run: --modules: '" + tree + "' holds modules of " + other_release +
			  ", not of the image's " + release,
		  lines.back());
}

// Debian's packaged kernels by series, each booted once: the guest runs
// that kernel, and device_region_check passes on its controller in a
// container mode (no Debian kernel has iommufd).
class VmKernelRelease : public ::testing::TestWithParam<const char *> {};

TEST_P(VmKernelRelease, BootsAndRunsDeviceRegionCheckInAContainerMode)
{
	const std::string series = GetParam();
	// sid's through the environment, as plex-run --vm passes it on.
	const bool by_env = series == "7.2";
	std::vector<std::string> argv = {plex_bin("vm-run")};
	if (!by_env)
		argv.insert(argv.end(), {"--kernel-release", series});
	argv.insert(argv.end(),
		    {"--", "sh", "-c", "uname -r; cd " PLEX_BIN " && ./device_region_check"});
	run_options opt {.env = {"PLEX_VM_QUIET=1", "VFIO_SELFTESTS_IOMMU_MODE=vfio_type1v2_iommu"},
			 .unset = {"PLEX_TAP_LEVEL"},
			 .timeout_s = guest_timeout_s};
	if (by_env)
		opt.env.push_back("PLEX_VM_KERNEL_RELEASE=" + series);
	auto r = run_program(argv, opt);
	auto lines = split_lines(r.out);
	ASSERT_FALSE(lines.empty()) << r.err;
	EXPECT_EQ(0u, lines[0].rfind(series + ".", 0)) << "guest kernel " << lines[0];
	size_t ok = 0, results = 0;
	for (const auto &l : lines) {
		ok += l.rfind("ok ", 0) == 0 && l.find("# SKIP") == std::string::npos;
		results += l.rfind("ok ", 0) == 0 || l.rfind("not ok ", 0) == 0;
	}
	EXPECT_EQ(5u, results) << r.out;
	EXPECT_EQ(5u, ok) << r.out << r.err;
	EXPECT_EQ(0, r.exit_code) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Debian, VmKernelRelease, ::testing::Values("6.1", "6.12", "7.2"),
			 [](const auto &info) {
				 std::string name = info.param;
				 name[name.find('.')] = '_';
				 return "linux_" + name;
			 });

// Everything vm-run checks a kernel for is in the fragment for kernel
// builds, enabled.
TEST(VmKernelConfig, TheFragmentEnablesEveryOptionVmRunChecks)
{
	auto slurp = [](const char *path) {
		std::ifstream in(path);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	};
	std::string kernel_sh = slurp(PLEX_SOURCE_DIR "/vm/vm-run-parts/kernel.sh"),
		    fragment = slurp(PLEX_SOURCE_DIR "/vm/kernel.config");
	auto from = kernel_sh.find("readonly kernel_needs=\"");
	ASSERT_NE(std::string::npos, from);
	from = kernel_sh.find('\n', from);
	std::istringstream table(kernel_sh.substr(from, kernel_sh.find('"', from) - from));
	std::set<std::string> enabled;
	std::istringstream lines(fragment);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("CONFIG_", 0) == 0 && line.size() > 2 &&
		    line.substr(line.size() - 2) == "=y")
			enabled.insert(line.substr(7, line.size() - 9));
	size_t checked = 0;
	for (std::string line; std::getline(table, line);) {
		std::istringstream f(line);
		std::string option;
		if (!(f >> option))
			continue;
		EXPECT_TRUE(enabled.count(option))
			<< "vm/kernel.config does not enable CONFIG_" << option;
		checked++;
	}
	EXPECT_GT(checked, 15u);
}

} // namespace
