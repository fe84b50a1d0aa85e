# shellcheck shell=bash
# vm-run's kernels, sourced by it: what the guest needs installed on the
# host (QEMU with the igb model, busybox), the kernel it boots (Debian's
# 6.12, any packaged series through an apt configuration of vm-run's own,
# or one the user built) and the checks of that kernel's configuration.

# ---------------------------------------------------------------- install

backports_suite() {
	local code
	code=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
	[[ -n "$code" ]] || die "cannot tell the Debian release"
	echo "$code-backports"
}

# A sources entry for SUITES..., taking its mirror and keyring from the
# machine's own Debian entry (the first stanza whose suites include the
# machine's release) so that no host is named here.
derive_sources() {
	local src=/etc/apt/sources.list.d/debian.sources rel
	rel=$(backports_suite)
	rel=${rel%-backports}
	[[ -r "$src" ]] || die "no $src to derive the entry for $* from"
	awk -v rel="$rel" -v suite="$*" '
		function flush() {
			if (!done && uris != "" && match(" " suites " ", " " rel " ")) {
				print "Types: deb"; print "URIs: " uris; print "Suites: " suite
				print "Components: " (comps == "" ? "main" : comps)
				if (keys != "") print "Signed-By: " keys
				done = 1
			}
			uris = suites = comps = keys = ""
		}
		/^[ \t]*$/ { flush(); next }
		/^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
		/^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
		/^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
		/^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); keys = $0 }
		END { flush(); exit !done }' "$src" || die "no '$rel' entry in $src"
}

# Adds the backports suite next to the machine's own Debian entry, taking
# its mirror and keyring from that entry so that no host is named here.
ensure_backports() {
	local suite src=/etc/apt/sources.list.d/debian.sources out
	suite=$(backports_suite)
	out=/etc/apt/sources.list.d/plex-$suite.sources
	if grep -rqsE "^[^#]*\b$suite\b" /etc/apt/sources.list /etc/apt/sources.list.d/; then
		return 0
	fi
	derive_sources "$suite" >"$out.new" || { rm -f "$out.new"; exit $ST_NOBOOT; }
	mv "$out.new" "$out"
	note "added $suite to apt's sources ($out)"
	apt-get update -qq
}

have_pkg() {
	[[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == installed ]]
}

# QEMU gained the igb model in 8.0; the release's own QEMU is older.
qemu_has_igb() {
	command -v qemu-system-x86_64 >/dev/null &&
		qemu-system-x86_64 -device help 2>/dev/null | grep -q '"igb"'
}

ensure_packages() {
	local missing=() p
	for p in busybox-static cpio kmod xz-utils; do
		have_pkg "$p" || missing+=("$p")
	done
	if ((${#missing[@]})) || ! qemu_has_igb; then
		(($(id -u) == 0)) || die "missing packages (${missing[*]} qemu-system-x86); run once as root"
		export DEBIAN_FRONTEND=noninteractive
		ensure_backports
		if ((${#missing[@]})); then
			apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
				{ apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
				die "cannot install ${missing[*]}"
		fi
		if ! qemu_has_igb; then
			note "installing qemu-system-x86 from $(backports_suite)"
			apt-get install -y -qq --no-install-recommends -t "$(backports_suite)" qemu-system-x86 >/dev/null ||
				{ apt-get update -qq && apt-get install -y -qq --no-install-recommends -t "$(backports_suite)" qemu-system-x86 >/dev/null; } ||
				die "cannot install qemu-system-x86 from $(backports_suite)"
			qemu_has_igb || die "the installed QEMU has no igb device"
		fi
	fi
}

# The guest kernel: the newest 6.12 image the archive offers, unpacked
# (never installed) into the cache with a modules.dep of its own.
readonly kernel_re='^linux-image-6\.12\.[0-9]+[^-]*-amd64-unsigned$'
kernel_pkg() {
	local pkg
	pkg=$(apt-cache pkgnames linux-image-6.12 2>/dev/null |
		grep -E "$kernel_re" | sort -V | tail -n 1)
	if [[ -z "$pkg" ]]; then
		apt-get update -qq >/dev/null 2>&1 || true
		pkg=$(apt-cache pkgnames linux-image-6.12 2>/dev/null |
			grep -E "$kernel_re" | sort -V | tail -n 1)
	fi
	[[ -n "$pkg" ]] || die "the archive offers no linux-image-6.12.*-amd64-unsigned"
	echo "$pkg"
}

# A kernel unpacked into KDIR: its image and its modules' index are there.
kernel_dir_ready() { # KDIR
	local kver
	kver=$(cat "$1/release")
	[[ -r "$1/root/boot/vmlinuz-$kver" && -r "$1/root/lib/modules/$kver/modules.dep" ]]
}

# The end of unpacking PKG into KDIR.new: the modules indexed, the
# packages dropped, the release and package noted, KDIR.new made KDIR.
kernel_dir_finish() { # KDIR PKG KVER
	local kdir=$1 pkg=$2 kver=$3
	[[ -r "$kdir.new/root/boot/vmlinuz-$kver" ]] || die "$pkg has no boot/vmlinuz-$kver"
	depmod -b "$kdir.new/root" "$kver"
	rm -rf "$kdir.new/deb"
	echo "$kver" >"$kdir.new/release"
	echo "$pkg" >"$kdir.new/package"
	mv "$kdir.new" "$kdir"
}

ensure_kernel() {
	local kdir=$cache/kernel pkg deb kver
	[[ -r "$kdir/release" && "$(cat "$kdir/package" 2>/dev/null)" =~ $kernel_re ]] &&
		kernel_dir_ready "$kdir" && return 0
	pkg=$(kernel_pkg)
	note "unpacking $pkg into $kdir"
	rm -rf "$kdir" "$kdir.new"
	mkdir -p "$kdir.new/deb"
	(cd "$kdir.new/deb" && apt-get download -qq "$pkg" >/dev/null 2>&1) ||
		(cd "$kdir.new/deb" && apt-get update -qq && apt-get download -qq "$pkg" >/dev/null) ||
		die "cannot download $pkg"
	deb=$(ls "$kdir.new/deb"/*.deb)
	dpkg-deb -x "$deb" "$kdir.new/root"
	kver=$(ls "$kdir.new/root/lib/modules")
	kernel_dir_finish "$kdir" "$pkg" "$kver"
}

# Any packaged kernel series (--kernel-release 6.1, 7.2): looked up in the
# machine's release, its backports, trixie and sid through an apt
# configuration of vm-run's own (the machine's sources stay as they are),
# unpacked into $cache/kernel-SERIES. Newer packages split the kernel
# into linux-binary-*, linux-modules-* and linux-base-*; all three are
# unpacked then.
private_apt() {
	local dir=$cache/apt rel
	rel=$(backports_suite)
	rel=${rel%-backports}
	apt_opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$dir/sources.list.d"
		-o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o Debug::NoLocking=1)
	if [[ ! -r "$dir/updated" ]] || (($(date +%s) - $(stat -c %Y "$dir/updated") > 86400)); then
		mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
		derive_sources "$rel" "$rel-backports" trixie sid >"$dir/sources.list.d/plex.sources"
		apt-get "${apt_opts[@]}" update -qq >/dev/null 2>&1 || die "apt cannot update its lists for $rel, trixie and sid"
		touch "$dir/updated"
	fi
}

ensure_release_kernel() {
	local series=$1 kdir=$cache/kernel-$1 re pkg rel deps d kver
	[[ -r "$kdir/release" ]] && kernel_dir_ready "$kdir" && return 0
	private_apt
	re="^linux-image-(${series//./\\.}(\\.[0-9]+)*(-[0-9]+)?(\\+deb[0-9]+)?-amd64)(-unsigned)?$"
	rel=$(apt-cache "${apt_opts[@]}" pkgnames "linux-image-$series" 2>/dev/null | grep -E "$re" |
		sed -E "s/$re/\\1/" | sort -uV | tail -n 1)
	[[ -n "$rel" ]] || die "--kernel-release: Debian offers no $series kernel for amd64 (in $(backports_suite | sed 's/-backports//'), its backports, trixie or sid)"
	pkg=linux-image-$rel
	apt-cache "${apt_opts[@]}" show "$pkg-unsigned" >/dev/null 2>&1 && pkg=$pkg-unsigned
	deps=$(apt-cache "${apt_opts[@]}" depends "$pkg" 2>/dev/null |
		awk -v rel="$rel" '$1 == "Depends:" && $2 ~ "^linux-(binary|modules|base)-" && index($2, rel) { print $2 }' | sort -u)
	note "unpacking $pkg${deps:+ ($(echo $deps))} into $kdir"
	rm -rf "$kdir" "$kdir.new"
	mkdir -p "$kdir.new/deb"
	# shellcheck disable=SC2086
	(cd "$kdir.new/deb" && apt-get "${apt_opts[@]}" download -qq "$pkg" $deps >/dev/null 2>&1) ||
		die "cannot download $pkg $deps"
	for d in "$kdir.new/deb"/*.deb; do
		dpkg-deb -x "$d" "$kdir.new/root"
	done
	# Merged /usr: the modules may be under usr/lib.
	[[ -d "$kdir.new/root/lib/modules" || ! -d "$kdir.new/root/usr/lib/modules" ]] ||
		ln -s usr/lib "$kdir.new/root/lib"
	kver=$(ls "$kdir.new/root/lib/modules" | head -n 1)
	# Newer packages keep the image and its config beside the modules.
	mkdir -p "$kdir.new/root/boot"
	for d in vmlinuz config; do
		[[ -e "$kdir.new/root/boot/$d-$kver" || ! -e "$kdir.new/root/lib/modules/$kver/$d" ]] ||
			ln -s "../lib/modules/$kver/$d" "$kdir.new/root/boot/$d-$kver"
	done
	kernel_dir_finish "$kdir" "$pkg" "$kver"
}

# ---------------------------------------------------------------- kernels

# What the guest needs of its kernel: option, the module it makes (- for
# none), must (the guest cannot run without it) or want (some tests need
# it), and what for. Options marked must? are needed only where the kernel
# knows them (VFIO_CONTAINER came in 6.2; before, the container was part of
# VFIO itself). vm/kernel.config lists the same options for kernel builds.
readonly kernel_needs="
VFIO                 vfio             must  VFIO itself
VFIO_CONTAINER       -                must? the VFIO container (/dev/vfio/vfio)
VFIO_IOMMU_TYPE1     vfio_iommu_type1 must  the type1 IOMMU of the container modes
VFIO_PCI             vfio_pci         must  vfio-pci, the controllers' driver in the guest
PCI_MSI              -                must  interrupts of the controllers
INTEL_IOMMU          -                must  the guest's Intel IOMMU
BLK_DEV_INITRD       -                must  the guest's init (an initramfs)
RD_GZIP              -                must  the gzip-compressed initramfs
DEVTMPFS             -                must  /dev in the guest
VIRTIO_PCI           virtio_pci       must  the shares and the command's streams
NET_9P               9pnet            must  the shares (9p)
NET_9P_VIRTIO        9pnet_virtio     must  the shares (9p over virtio)
9P_FS                9p               must  the shares (the 9p file system)
VIRTIO_CONSOLE       virtio_console   must  the command's standard output and error
IOMMUFD              iommufd          want  the iommufd-based IOMMU modes
VFIO_DEVICE_CDEV     -                want  the vfio device nodes of the iommufd modes
PCI_IOV              -                want  virtual functions (--vfs, vf_token_check)
IRQ_REMAP            -                want  interrupt remapping of the IOMMU
HUGETLBFS            -                want  the huge-page programs and variants
TRANSPARENT_HUGEPAGE -                want  --thp
USERFAULTFD          -                want  userfaultfd
SERIAL_8250_CONSOLE  -                want  the kernel's log on the console
"

# The guest kernel's option lines from CONFIG, or from the guest (the init
# reports what it finds missing): an option that is not =y, or =m with its
# module in none of the modules given, is lacking. A lacking must ends
# the run with 125 before any test, a lacking want is a note.
lacks_message() {
	local opt=$1 how=$2 line
	line=$(awk -v o="$opt" '$1 == o' <<<"$kernel_needs")
	read -r _ _ need why <<<"$line"
	echo "the kernel lacks CONFIG_$opt ($why)${how:+: $how}"
}

# Module names (dashes as underscores) in ROOT/lib/modules/KVER.
module_names() {
	local dir=$1/lib/modules/$2
	{ cat "$dir/modules.dep" "$dir/modules.builtin" 2>/dev/null || true; } |
		awk '{ f = $1; sub(/:$/, "", f); sub(/.*\//, "", f); sub(/\.ko(\.[a-z]+)?$/, "", f); gsub(/-/, "_", f); print f }'
}

config_checked=0
check_kernel() {
	local config=$1 root=$2 given=${3:-$2} opt mod need why val musts=() have
	[[ -r "$config" ]] || return 0
	config_checked=1
	have=" $([[ -z "$root" ]] || module_names "$root" "$kver" | tr '\n' ' ') "
	while read -r opt mod need why; do
		[[ -n "$opt" ]] || continue
		val=$(sed -n "s/^CONFIG_$opt=//p" "$config")
		if [[ $need == 'must?' ]]; then
			grep -q "^# CONFIG_$opt is not set" "$config" || [[ -n "$val" ]] || continue
			need=must
		fi
		local how=
		case "$val" in
		y) continue ;;
		m)
			[[ $mod != - && "$have" == *" $mod "* ]] && continue
			how="it is a module (=m) and $given holds no ${mod//_/-} module"
			[[ -n "$root" ]] || how="it is a module (=m) and no --modules DIR was given"
			;;
		*) how="not set in $config" ;;
		esac
		if [[ $need == must ]]; then
			musts+=("$opt=$how")
		else
			note "$(lacks_message "$opt" "$how")"
		fi
	done <<<"$kernel_needs"
	((${#musts[@]})) || return 0
	local m
	for m in "${musts[@]}"; do
		echo "$prog: $(lacks_message "${m%%=*}" "${m#*=}")" >&2
	done
	die "the guest cannot run on this kernel; vm/kernel.config lists what it needs"
}

# The release a kernel image names in its boot header (x86 bzImage: the
# version string's offset at 0x20e, counted from 0x200).
image_release() {
	local img=$1 off
	[[ "$(dd if="$img" bs=1 skip=$((0x202)) count=4 2>/dev/null)" == HdrS ]] || return 1
	off=$(od -An -tu2 -j $((0x20e)) -N2 "$img" | tr -d ' ')
	dd if="$img" bs=1 skip=$((off + 0x200)) count=256 2>/dev/null | tr '\0' '\n' | head -n 1 | cut -d' ' -f1
}

# A kernel the user built: --kernel IMAGE, its modules from --modules DIR
# (a modules_install tree, DIR/lib/modules/RELEASE, or a kernel build tree
# with modules.order), its config beside it (config-RELEASE, as /boot
# holds it, or the build tree's .config) when there is one.
prepare_user_kernel() {
	kernel=$user_kernel
	kver=$(image_release "$kernel") || die "--kernel: '$kernel' is not an x86 kernel image (bzImage, vmlinuz)"
	[[ -n "$kver" ]] || die "--kernel: '$kernel' names no release"
	local root= config= d
	run_dir=$(mktemp -d "${TMPDIR:-/tmp}/plex-vm.XXXXXX")
	if [[ -n "$user_modules" ]]; then
		if [[ -r "$user_modules/lib/modules/$kver/modules.dep" ]]; then
			root=$user_modules
		elif [[ -d "$user_modules/lib/modules/$kver" || -r "$user_modules/modules.order" ]]; then
			# Not depmod'ed, or a build tree: a tree of our own.
			root=$run_dir/modules
			mkdir -p "$root/lib/modules/$kver"
			if [[ -d "$user_modules/lib/modules/$kver" ]]; then
				cp -as "$user_modules/lib/modules/$kver/." "$root/lib/modules/$kver/"
				rm -f "$root/lib/modules/$kver"/modules.*.bin "$root/lib/modules/$kver/modules.dep"
			else
				(cd "$user_modules" && find . -name '*.ko' -o -name '*.ko.xz' -o -name '*.ko.zst' -o -name modules.builtin |
					cpio -pdm --quiet "$root/lib/modules/$kver/kernel")
				[[ -r "$root/lib/modules/$kver/kernel/modules.builtin" ]] &&
					mv "$root/lib/modules/$kver/kernel/modules.builtin" "$root/lib/modules/$kver/"
			fi
			depmod -b "$root" "$kver" 2>/dev/null || die "--modules: depmod failed on $user_modules"
		else
			die "--modules: '$user_modules' has neither lib/modules/$kver nor modules.order (kernel $kver)"
		fi
	fi
	for d in "$(dirname "$kernel")/config-$kver" "$(dirname "$kernel")/../../../.config" "$(dirname "$kernel")/config" \
		${user_modules:+"$user_modules/.config" "$user_modules/lib/modules/$kver/build/.config"}; do
		[[ -r "$d" ]] && { config=$(readlink -f "$d"); break; }
	done
	if [[ -n "$config" ]]; then
		check_kernel "$config" "$root" "$user_modules"
	else
		note "no config beside $kernel; the guest reports what it lacks"
	fi
	initramfs=$(ensure_initramfs "$root" "$kver" "$run_dir" initramfs)
}
