# shellcheck shell=bash
# vm-run's kernels, sourced by it: what the guest needs installed on the
# host (QEMU with the igb model, busybox), the kernel it boots (Debian's
# 6.12, any packaged series through an apt configuration of vm-run's own,
# or one the user built) and the checks of that kernel's configuration.

# ---------------------------------------------------------------- install

# The machine's apt configuration, read and never written: $PLEX_VM_ROOT
# stands for / in tests.
apt_etc() { echo "${PLEX_VM_ROOT:-}/etc/apt"; }

release_codename() {
	local code
	code=$(. "${PLEX_VM_ROOT:-}/etc/os-release" 2>/dev/null && echo "${VERSION_CODENAME:-}")
	[[ -n "$code" ]] || die "cannot tell the Debian release (no VERSION_CODENAME in ${PLEX_VM_ROOT:-}/etc/os-release)"
	echo "$code"
}

backports_suite() { echo "$(release_codename)-backports"; }

# The machine's enabled deb entries, one a line: URIS<TAB>SUITES<TAB>
# COMPONENTS<TAB>SIGNED-BY, from deb822 files (sources.list.d/*.sources)
# and one-line ones (sources.list, sources.list.d/*.list) alike.
machine_entries() {
	local etc f
	etc=$(apt_etc)
	for f in "$etc"/sources.list.d/*.sources; do
		[[ -r "$f" ]] || continue
		awk '
			function flush() {
				if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "" && enabled != "no")
					printf "%s\t%s\t%s\t%s\n", uris, suites, comps, keys
				types = uris = suites = comps = keys = enabled = ""
			}
			/^[ \t]*#/ { next }
			/^[ \t]*$/ { flush(); next }
			/^[ \t]/ { next }
			{
				key = tolower($0); sub(/:.*/, "", key)
				val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
			}
			key == "types" { types = val }
			key == "uris" { uris = val }
			key == "suites" { suites = val }
			key == "components" { comps = val }
			key == "signed-by" { keys = val }
			key == "enabled" { enabled = tolower(val) }
			END { flush() }' "$f"
	done
	for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
		[[ -r "$f" ]] || continue
		awk '
			{ sub(/#.*/, "") }
			$1 != "deb" { next }
			{
				keys = ""; i = 2
				if ($2 ~ /^\[/) {
					opts = ""
					for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
					gsub(/[][]/, "", opts)
					n = split(opts, o, " ")
					for (j = 1; j <= n; j++) if (o[j] ~ /^signed-by=/) { keys = o[j]; sub(/^signed-by=/, "", keys) }
				}
				if (i + 1 > NF) next
				uri = $i; suite = $(i + 1); comps = ""
				for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
				printf "%s\t%s\t%s\t%s\n", uri, suite, comps, keys
			}' "$f"
	done
}

# A deb822 stanza.
sources_stanza() { # URIS SUITES COMPONENTS SIGNED-BY
	printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n' "$1" "$2" "${3:-main}"
	[[ -z "$4" ]] || printf 'Signed-By: %s\n' "$4"
	echo
}

# A sources entry for SUITES..., taking its mirror and keyring from the
# machine's own entry for the suite FROM (the first that lists it) so
# that no host is named here. Fails when the machine has none.
derive_sources() { # FROM SUITES...
	local from=$1 uris suites comps keys
	shift
	while IFS=$'\t' read -r uris suites comps keys; do
		[[ " $suites " == *" $from "* ]] || continue
		sources_stanza "$uris" "$*" "$comps" "$keys"
		return 0
	done < <(machine_entries)
	return 1
}

# The entry vm-run would install QEMU from, as text for a message.
backports_entry() {
	derive_sources "$(release_codename)" "$(backports_suite)" | sed '/^$/d' | paste -sd ';' | sed 's/;/; /g'
}

# An apt configuration of our own for installing: the machine's own
# entries and the backports suite derived from them, in a directory of
# its own that goes when vm-run ends, so that the machine's sources and
# lists stay as they are. Sets apt_install_opts.
apt_install_dir=
private_install_apt() {
	local uris suites comps keys
	apt_install_dir=$(mktemp -d "${TMPDIR:-/tmp}/plex-vm-apt.XXXXXX")
	mkdir -p "$apt_install_dir/lists/partial" "$apt_install_dir/cache/archives/partial"
	{
		while IFS=$'\t' read -r uris suites comps keys; do
			sources_stanza "$uris" "$suites" "$comps" "$keys"
		done < <(machine_entries)
		machine_entries | awk -F '\t' -v s="$(backports_suite)" '{ n = split($2, a, " "); for (i = 1; i <= n; i++) if (a[i] == s) f = 1 } END { exit !f }' ||
			derive_sources "$(release_codename)" "$(backports_suite)" ||
			die "no entry for $(release_codename) in $(apt_etc)/sources.list or $(apt_etc)/sources.list.d to derive $(backports_suite) from"
	} >"$apt_install_dir/plex.sources"
	apt_install_opts=(-o "Dir::Etc::sourcelist=$apt_install_dir/plex.sources" -o Dir::Etc::sourceparts=-
		-o "Dir::State::Lists=$apt_install_dir/lists" -o "Dir::Cache=$apt_install_dir/cache")
}

# QEMU gained the igb model in 8.0; the release's own QEMU is older.
qemu_has_igb() {
	command -v qemu-system-x86_64 >/dev/null &&
		qemu-system-x86_64 -device help 2>/dev/null | grep -q '"igb"'
}

# The packages the guest needs, installed with --install (install=1)
# through apt_install_opts, or named with the entry QEMU comes from.
ensure_packages() {
	local missing=() p need_qemu=0
	local installed
	# One dpkg-query for all (packages dpkg never knew give no line).
	installed=" $(dpkg-query -W -f='${Package}=${db:Status-Status} ' busybox-static cpio kmod xz-utils 2>/dev/null || true) "
	for p in busybox-static cpio kmod xz-utils; do
		[[ "$installed" == *" $p=installed "* ]] || missing+=("$p")
	done
	qemu_has_igb || need_qemu=1
	((${#missing[@]} || need_qemu)) || return 0
	local names="${missing[*]}${need_qemu:+}"
	((need_qemu)) && names="${names:+$names }qemu-system-x86 (from $(backports_suite), for its igb model)"
	if ((!install)); then
		((need_qemu)) && echo "$prog: $(backports_suite) entry: $(backports_entry 2>/dev/null || echo "none: the machine has no $(release_codename) entry to derive it from")" >&2
		die "the guest needs packages that are not installed: $names; 'vm-run --install' installs them (as root, without changing apt's sources)"
	fi
	(($(id -u) == 0)) || die "--install: installing $names needs root"
	export DEBIAN_FRONTEND=noninteractive
	private_install_apt
	note "installing $names"
	apt-get "${apt_install_opts[@]}" update -qq >/dev/null || die "--install: apt cannot update its lists"
	if ((${#missing[@]})); then
		apt-get "${apt_install_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
			die "--install: cannot install ${missing[*]}"
	fi
	if ((need_qemu)); then
		apt-get "${apt_install_opts[@]}" install -y -qq --no-install-recommends -t "$(backports_suite)" qemu-system-x86 >/dev/null ||
			die "--install: cannot install qemu-system-x86 from $(backports_suite)"
		qemu_has_igb || die "--install: the installed QEMU has no igb device"
	fi
	rm -rf "$apt_install_dir"
	apt_install_dir=
}

# ---------------------------------------------------------------- Debian's kernels

# Debian's kernels are looked up and downloaded through an apt
# configuration of vm-run's own ($cache/apt: the machine's release, its
# backports and security suites, trixie's and sid, derived from the
# machine's entries; the machine's sources stay as they are), and unpacked
# (never installed) into $cache/kernel-PACKAGE_VERSION with a modules.dep
# of their own. Newer packages split the kernel into linux-binary-*,
# linux-modules-* and linux-base-*; all of them are unpacked then.
readonly lists_max_age_s=86400
private_apt() { # [update]: refresh the lists even when they are recent
	local dir=$cache/apt rel sources
	rel=$(release_codename)
	apt_opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$dir/sources.list.d"
		-o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o Debug::NoLocking=1)
	sources=$(
		derive_sources "$rel" "$(pinned_suites "$rel" "$rel-backports" trixie sid)" ||
			die "no entry for $rel in $(apt_etc)/sources.list or $(apt_etc)/sources.list.d to look up Debian's kernels with"
		derive_sources "$rel-security" "$rel-security" trixie-security || true
	) || exit $ST_NOBOOT
	# Lists of other sources (the machine's changed) are made anew.
	if [[ -n "${1:-}" || ! -r "$dir/updated" || "$(cat "$dir/sources.list.d/plex.sources" 2>/dev/null)" != "$sources" ]] ||
		(($(date +%s) - $(stat -c %Y "$dir/updated") > lists_max_age_s)); then
		mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
		echo "$sources" >"$dir/sources.list.d/plex.sources.new"
		mv "$dir/sources.list.d/plex.sources.new" "$dir/sources.list.d/plex.sources"
		apt-get "${apt_opts[@]}" update -qq >/dev/null 2>&1 ||
			die "apt cannot update its lists of $rel, trixie and sid (in $dir)"
		touch "$dir/updated"
	fi
}

# The package of a kernel release (6.12.95+deb12-amd64): the unsigned
# image where there is one.
release_package() {
	if apt-cache "${apt_opts[@]}" show "linux-image-$1-unsigned" >/dev/null 2>&1; then
		echo "linux-image-$1-unsigned"
	else
		echo "linux-image-$1"
	fi
}

# The kernel --kernel-release VALUE names, as "PACKAGE VERSION": a series
# (6.1, 7.2) its newest release, an exact one (6.12.95, 6.12.95+deb12,
# 6.1.0-50-amd64) that release; generic amd64 flavours only. Empty when
# Debian has none.
resolve_release() {
	local value=$1 esc re series rel pkg ver
	esc=$(sed 's/[.+]/\\&/g' <<<"$value")
	if [[ "$value" =~ ^[0-9]+\.[0-9]+$ ]]; then
		re="^$esc(\\.[0-9]+)*(-[0-9]+)?(\\+deb[0-9.]+)?-amd64\$"
	else
		re="^$esc([+-].*)?-amd64\$"
	fi
	series=$(sed -E 's/^([0-9]+\.[0-9]+).*/\1/' <<<"$value")
	rel=$(apt-cache "${apt_opts[@]}" pkgnames "linux-image-$series" 2>/dev/null |
		sed -E 's/^linux-image-//; s/-unsigned$//' | grep -E "$re" | grep -vE -- '-(cloud|rt)-amd64$' |
		sort -uV | tail -n 1) || true
	[[ -n "$rel" ]] || return 0
	pkg=$(release_package "$rel")
	ver=$(apt-cache "${apt_opts[@]}" show "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
	[[ -z "$ver" ]] || echo "$pkg $ver"
}

# A kernel unpacked into KDIR: its image and its modules' index are there.
kernel_dir_ready() { # KDIR
	local kver
	kver=$(cat "$1/release" 2>/dev/null) || return 1
	[[ -r "$1/root/boot/vmlinuz-$kver" && -r "$1/root/lib/modules/$kver/modules.dep" ]]
}

# Downloads and unpacks PACKAGE at VERSION into $cache/kernel-PACKAGE_VERSION
# unless it is there; sets kdir. Fails (status 1) when the archive does
# not serve that version.
ensure_debian_kernel() { # PACKAGE VERSION
	local pkg=$1 ver=$2 deps d kver
	kdir=$cache/kernel-${pkg}_$ver
	kernel_dir_ready "$kdir" && return 0
	private_apt
	apt-cache "${apt_opts[@]}" show "$pkg=$ver" >/dev/null 2>&1 || {
		private_apt update
		apt-cache "${apt_opts[@]}" show "$pkg=$ver" >/dev/null 2>&1
	} || return 1
	deps=$(apt-cache "${apt_opts[@]}" depends "$pkg=$ver" 2>/dev/null |
		awk '$1 == "Depends:" && $2 ~ "^linux-(binary|modules|base)-" { print $2 }' | sort -u)
	deps=$(for d in $deps; do [[ "$pkg" == *"${d#linux-*-}"* ]] && echo "$d=$ver"; done)
	note "unpacking $pkg $ver${deps:+ (and $(echo $deps))} into $kdir"
	rm -rf "$kdir" "$kdir.new"
	mkdir -p "$kdir.new/deb"
	# shellcheck disable=SC2086
	(cd "$kdir.new/deb" && apt-get "${apt_opts[@]}" download -qq "$pkg=$ver" $deps >/dev/null 2>&1) ||
		{ rm -rf "$kdir.new"; die "cannot download $pkg $ver"; }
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
	[[ -r "$kdir.new/root/boot/vmlinuz-$kver" ]] || { rm -rf "$kdir.new"; die "$pkg has no boot/vmlinuz-$kver"; }
	depmod -b "$kdir.new/root" "$kver"
	rm -rf "$kdir.new/deb"
	echo "$kver" >"$kdir.new/release"
	echo "$pkg" >"$kdir.new/package"
	echo "$ver" >"$kdir.new/version"
	mv "$kdir.new" "$kdir"
}

# The suites looked in: those given and the pinned kernel's.
pinned_suites() {
	local pin
	pin=$(sed -e 's/#.*//' "$parts/kernel.pin" | awk 'NF >= 3 { print $3; exit }')
	if [[ -z "$pin" || " $* " == *" $pin "* || "$pin" == *-security ]]; then
		echo "$*"
	else
		echo "$* $pin"
	fi
}

# The default kernel: the package and version pinned in kernel.pin (a
# newer one only when asked for with --kernel-release), so that a run
# boots the same kernel on every machine.
pinned_kernel() {
	sed -e 's/#.*//' "$parts/kernel.pin" | awk 'NF >= 2 { print $1, $2; exit }'
}

# The Debian kernel to boot: sets kdir, kernel_package, kernel_version.
# --kernel-release VALUE is resolved once a day (the lists' age).
ensure_chosen_kernel() {
	local value=$1 pick
	if [[ -z "$value" ]]; then
		read -r kernel_package kernel_version < <(pinned_kernel)
		[[ -n "${kernel_version:-}" ]] || die "no kernel in $parts/kernel.pin"
		ensure_debian_kernel "$kernel_package" "$kernel_version" ||
			die "the archive no longer serves the pinned kernel $kernel_package $kernel_version ($parts/kernel.pin); --kernel-release $(sed -E 's/^linux-image-([0-9]+\.[0-9]+).*/\1/' <<<"$kernel_package") boots the newest of its series"
		return 0
	fi
	pick=$cache/pick-$value
	if [[ ! -s "$pick" ]] || (($(date +%s) - $(stat -c %Y "$pick") > lists_max_age_s)); then
		private_apt
		resolve_release "$value" >"$pick.new"
		if [[ ! -s "$pick.new" ]]; then
			rm -f "$pick.new"
			die "--kernel-release $value: Debian offers no such kernel for amd64 (in $(release_codename), its backports and security suites, trixie or sid)"
		fi
		mv "$pick.new" "$pick"
	fi
	read -r kernel_package kernel_version <"$pick"
	ensure_debian_kernel "$kernel_package" "$kernel_version" ||
		die "--kernel-release $value: the archive no longer serves $kernel_package $kernel_version"
}

# ---------------------------------------------------------------- kernels

# What the guest needs of its kernel: option, the module it makes (- for
# none), must (the guest cannot run without it), vfio (the controllers on
# vfio-pci: a must for a VFIO program, a want for any other command) or
# want (some tests need it), and what for. Options marked with ? are
# needed only where the kernel knows them (VFIO_CONTAINER came in 6.2;
# before, the container was part of VFIO itself). vm/kernel.config lists
# the same options for kernel builds.
readonly kernel_needs="
VFIO                 vfio             vfio  VFIO itself
VFIO_CONTAINER       -                vfio? the VFIO container (/dev/vfio/vfio)
VFIO_IOMMU_TYPE1     vfio_iommu_type1 vfio  the type1 IOMMU of the container modes
VFIO_PCI             vfio_pci         vfio  vfio-pci, the controllers' driver in the guest
PCI_MSI              -                vfio  interrupts of the controllers
INTEL_IOMMU          -                vfio  the guest's Intel IOMMU
BLK_DEV_INITRD       -                must  the guest's init (an initramfs)
RD_GZIP              -                must  the gzip-compressed initramfs
DEVTMPFS             -                must  /dev in the guest
VIRTIO_PCI           virtio_pci       must  the shares and the command's streams
NET_9P               9pnet            must  the shares (9p)
NET_9P_VIRTIO        9pnet_virtio     must  the shares (9p over virtio)
9P_FS                9p               must  the shares (the 9p file system)
VIRTIO_CONSOLE       virtio_console   must  the command's standard streams
IOMMUFD              iommufd          want  the iommufd-based IOMMU modes
VFIO_DEVICE_CDEV     -                want  the vfio device nodes of the iommufd modes
PCI_IOV              -                want  virtual functions (--vfs, vf_token_check)
IRQ_REMAP            -                want  interrupt remapping of the IOMMU
HUGETLBFS            -                want  the huge-page programs and variants
TRANSPARENT_HUGEPAGE -                want  --thp
USERFAULTFD          -                want  userfaultfd
SERIAL_8250_CONSOLE  -                want  the kernel's log on the console
"

# What a need of the table is for this command: must or want.
need_kind() { # NEED (without ?)
	if [[ $1 == vfio ]]; then
		((vfio_required)) && echo must || echo want
	else
		echo "$1"
	fi
}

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
	# The options of the table as the config sets them (n: "is not set"),
	# read in one pass.
	local -A conf=()
	while IFS='=' read -r opt val; do
		conf[$opt]=$val
	done < <(awk -v want=" $(awk 'NF { printf "%s ", $1 }' <<<"$kernel_needs")" '
		/^CONFIG_[A-Z0-9_]+=/ { o = substr($0, 8, index($0, "=") - 8); v = substr($0, index($0, "=") + 1) }
		/^# CONFIG_[A-Z0-9_]+ is not set$/ { o = substr($2, 8); v = "n" }
		o != "" && index(want, " " o " ") { print o "=" v }
		{ o = "" }' "$config")
	while read -r opt mod need why; do
		[[ -n "$opt" ]] || continue
		val=${conf[$opt]:-}
		if [[ $need == *'?' ]]; then
			[[ -n "$val" ]] || continue
			need=${need%\?}
		fi
		[[ $val != n ]] || val=
		need=$(need_kind "$need")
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
	[[ "$(dd if="$img" bs=1 skip=$((0x202)) count=4 2>/dev/null | tr -d '\0')" == HdrS ]] || return 1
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
		# Modules of another kernel would not load: the release their
		# vermagic names must be the image's.
		local one magic
		one=$(awk -F: 'NF { print $1; exit }' "$root/lib/modules/$kver/modules.dep")
		if [[ -n "$one" ]]; then
			magic=$(modinfo -F vermagic "$root/lib/modules/$kver/$one" 2>/dev/null | awk '{ print $1; exit }')
			[[ -z "$magic" || "$magic" == "$kver" ]] ||
				die "--modules: '$user_modules' holds modules of $magic, not of the image's $kver"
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
