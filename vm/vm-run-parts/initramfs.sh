# shellcheck shell=bash
# vm-run's initramfs, sourced by it: the guest's init (guest-init, beside
# this file) with busybox and the modules the guest loads.

# Modules the guest loads, named as the kernel names them; their
# dependencies are added in front from modules.dep.
# They are those of kernel_needs (kernel.sh) that are modules where the kernel
# has them, and igb.
guest_modules() {
	awk 'NF == 4 || NF > 4 { if ($2 != "-") printf "%s ", $2 }' <<<"$kernel_needs"
	echo igb
}

# The drivers of simulated devices left to the guest kernel's own
# (--sim-device KIND,driver=guest) that the guest does not load otherwise:
# in the initramfs, loaded only when such a device is there.
guest_driver_modules() {
	echo ioatdma idxd
}

# Prints the module files to load, each once after its dependencies, as
# "LEVEL FILE": a module's level is one more than its dependencies'
# highest, so that the modules of one level can load at once. With
# "extra", those of guest_driver_modules that guest_modules leave out.
module_order() {
	local root=$1 kver=$2 extra=
	[[ "${3:-}" != extra ]] || extra=$(guest_driver_modules)
	awk -v want="$(guest_modules)" -v extra="$extra" '
		function base(p) { sub(/.*\//, "", p); sub(/\.ko(\.[a-z]+)?$/, "", p); gsub(/-/, "_", p); return p }
		function visit(m,   i, n, d, l) {
			if (m in level) return level[m]
			level[m] = 0
			if (!(m in path)) return 0
			n = split(deps[m], d, " ")
			for (i = 1; i <= n; i++) { l = visit(base(d[i])); if (l > level[m]) level[m] = l }
			level[m]++
			if (!quiet) print level[m], path[m]
			return level[m]
		}
		{
			f = $1; sub(/:$/, "", f); m = base(f)
			path[m] = f; $1 = ""; deps[m] = $0
		}
		END {
			quiet = extra != ""
			n = split(want, w, " ")
			for (i = 1; i <= n; i++) visit(w[i])
			quiet = 0
			n = split(extra, w, " ")
			for (i = 1; i <= n; i++) visit(w[i])
		}' "$root/lib/modules/$kver/modules.dep"
}

# The guest's PID 1, as the guest gets it: without the file's indentation.
init_script() {
	sed 's/^\t*//' "$parts/guest-init"
}

# The initramfs of the kernel whose modules are in ROOT/lib/modules/KVER
# (none: ROOT empty), made in DIR under NAME. It is named after what goes
# into it, so a changed init or module list builds a new one beside the old.
ensure_initramfs() {
	local root=$1 kver=$2 dir=$3 name=$4 key img tmp m
	key=$( {
		echo "$root $kver $(guest_modules) / $(guest_driver_modules)"
		init_script
		sha256sum /bin/busybox
	} | sha256sum | cut -c1-16)
	img=$dir/$name-$key.cpio.gz
	if [[ -r "$img" ]]; then
		touch "$img"
		echo "$img"
		return 0
	fi
	tmp=$(mktemp -d "$dir/initramfs.XXXXXX")
	mkdir -p "$tmp"/{busybox,modules,proc,sys,dev,tmp,run,usr,etc,root}
	ln -s usr/bin "$tmp/bin"
	ln -s usr/sbin "$tmp/sbin"
	ln -s usr/lib "$tmp/lib"
	ln -s usr/lib64 "$tmp/lib64"
	cp /bin/busybox "$tmp/busybox/busybox"
	init_script >"$tmp/init"
	chmod 755 "$tmp/init"
	printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$tmp/etc/passwd"
	printf 'root:x:0:\nnogroup:x:65534:\n' >"$tmp/etc/group"
	: >"$tmp/modules/order"
	: >"$tmp/modules/guest-order"
	local level list
	while read -r list level m; do
		local file=${m##*/}
		case "$m" in
		*.xz) xz -dc "$root/lib/modules/$kver/$m" >"$tmp/modules/${file%.xz}"; file=${file%.xz} ;;
		*.zst) zstd -qdc "$root/lib/modules/$kver/$m" >"$tmp/modules/${file%.zst}"; file=${file%.zst} ;;
		*) cp "$root/lib/modules/$kver/$m" "$tmp/modules/$file" ;;
		esac
		case "$file" in
		vfio-pci.ko) echo "$level $file enable_sriov=1" ;;
		*) echo "$level $file" ;;
		esac >>"$tmp/modules/$list.new"
	done < <([[ -z "$root" ]] || {
		module_order "$root" "$kver" | sed 's/^/order /'
		module_order "$root" "$kver" extra | sed 's/^/guest-order /'
	})
	for list in order guest-order; do
		[[ ! -e "$tmp/modules/$list.new" ]] || sort -n -s -k1,1 "$tmp/modules/$list.new" >"$tmp/modules/$list"
		rm -f "$tmp/modules/$list.new"
	done
	(cd "$tmp" && find . | cpio -o -H newc --quiet | gzip -1) >"$img.new"
	rm -rf "$tmp"
	mv "$img.new" "$img"
	# Other images of this kernel are of another init (an older one, or
	# another tree's sharing the cache): those unused for a day go.
	find "$dir" -maxdepth 1 -name "$name-????????????????.cpio.gz" ! -path "$img" -mmin +1440 -delete
	echo "$img"
}
