# shellcheck shell=bash
# Sourced by vm-run: devices of the simulated VFIO platform assigned to the
# guest (--sim-device KIND[,OPTION=VALUE...], repeatable, or the
# space-separated PLEX_VM_SIM_DEVICES). QEMU runs under vfio-sim, which
# simulates each device at a host address of its own; QEMU's vfio-pci
# assigns it to the guest behind a root port of its own, under the emulated
# Intel IOMMU, and the guest's init binds it to vfio-pci there.
#
# Host side: the N-th device is 0000:00:SIM_HOST_SLOT+N.0 of the simulated
# platform (only QEMU sees it). Guest side: its root port is 00:SIM_PORT_SLOT+N.0
# on pcie.0, after the igb controllers' ports, so the device is 00.0 of
# the root port's bus; the guest's init finds it behind that port.

readonly SIM_HOST_SLOT=0x10 SIM_PORT_SLOT=0x18 SIM_MAX=6
sim_specs=()

sim_device_add() {
	[[ -n "${1:-}" && "$1" != -* ]] || usage_error "--sim-device needs KIND[,OPTION=VALUE...]"
	sim_specs+=("$1")
}

# The vfio-sim beside vm-run: in the build tree's bin and in PREFIX/bin.
sim_wrapper() {
	local w=$here/vfio-sim
	[[ -x "$w" ]] || w=$(command -v vfio-sim 2>/dev/null) || die "--sim-device: no vfio-sim beside $prog ($here)"
	echo "$w"
}

sim_host_bdf() { printf '0000:00:%02x.0' $((SIM_HOST_SLOT + $1)); }
sim_port_addr() { printf '%02x.0' $((SIM_PORT_SLOT + $1)); }

# vfio-sim's --device arguments, one per device.
sim_device_args() {
	local i
	for ((i = 0; i < ${#sim_specs[@]}; i++)); do
		printf -- '--device\n%s=%s\n' "$(sim_host_bdf "$i")" "${sim_specs[i]}"
	done
}

# DSA submits descriptors with MOVDIR64B (and ENQCMD for shared queues):
# the guest's processor has it only under KVM on a host processor that has
# it; QEMU's TCG offers neither, whatever -cpu says.
# (The guest runs under KVM as vm-run decides, checked here before its
# own want_kvm is defined.)
sim_guest_has_movdir64b() {
	[[ -z "${PLEX_VM_NO_KVM:-}" && -w /dev/kvm ]] && grep -qwE 'vmx|svm' /proc/cpuinfo &&
		grep -qw movdir64b /proc/cpuinfo
}

# vm-run's options of each device out of its text, into sim_drivers and
# sim_no_mmap; sim_given keeps the text as given.
sim_split() {
	local i opt kept driver no_mmap parts
	sim_given=("${sim_specs[@]}")
	for ((i = 0; i < ${#sim_specs[@]}; i++)); do
		IFS=, read -ra parts <<<"${sim_specs[i]}"
		kept=${parts[0]} driver=vfio-pci no_mmap=off
		for opt in "${parts[@]:1}"; do
			case "$opt" in
			driver=guest | driver=vfio-pci) driver=${opt#*=} ;;
			driver=*) usage_error "--sim-device ${sim_given[i]}: driver= is guest or vfio-pci, not '${opt#*=}'" ;;
			x-no-mmap=on | x-no-mmap=off) no_mmap=${opt#*=} ;;
			x-no-mmap=*) usage_error "--sim-device ${sim_given[i]}: x-no-mmap= is on or off, not '${opt#*=}'" ;;
			*) kept+=",$opt" ;;
			esac
		done
		sim_specs[i]=$kept sim_drivers[i]=$driver sim_no_mmap[i]=$no_mmap
	done
}

# Checked before anything is prepared: the devices' text by vfio-sim itself
# (its own message and status 2 for an unknown kind or option), then what
# the guest can drive.
sim_devices_check() {
	(($# == 0)) || sim_specs=("$@")
	((${#sim_specs[@]})) || return 0
	((${#sim_specs[@]} <= SIM_MAX)) || die "--sim-device: at most $SIM_MAX devices"
	sim_split
	local wrapper args i given rc=0
	wrapper=$(sim_wrapper)
	mapfile -t args < <(sim_device_args)
	"$wrapper" "${args[@]}" -- true || rc=$?
	((rc == 0)) || exit "$rc"
	# Left to the guest kernel's driver, a DSA is only seen by the guest
	# (its idxd submits nothing without MOVDIR64B either).
	for ((i = 0; i < ${#sim_specs[@]}; i++)); do
		given=${sim_given[i]}
		if [[ "${given%%,*}" == dsa && ${sim_drivers[i]} == vfio-pci ]] && ! sim_guest_has_movdir64b; then
			echo "$prog: --sim-device $given: the guest's processor has no MOVDIR64B, which DSA's descriptors are submitted with (QEMU's TCG never offers it; KVM on a processor with movdir64b would)" >&2
			exit 2
		fi
	done
}

# QEMU's part: the emulated IOMMU must tell QEMU of every mapping the guest
# makes (caching-mode) for an assigned device's DMA to be mapped in the
# host's IOMMU, here the simulated one.
sim_iommu_options() {
	((${#sim_specs[@]} == 0)) || printf ',caching-mode=on'
}

sim_qemu_args() {
	local i
	for ((i = 0; i < ${#sim_specs[@]}; i++)); do
		printf -- '-device\npcie-root-port,id=simrp%d,chassis=%d,slot=%d,bus=pcie.0,addr=%s\n' \
			"$i" $((16 + i)) $((16 + i)) "$(sim_port_addr "$i")"
		printf -- '-device\nvfio-pci,host=%s,bus=simrp%d,rombar=0%s\n' "$(sim_host_bdf "$i")" "$i" \
			"$([[ ${sim_no_mmap[i]} == off ]] || echo ,x-no-mmap=on)"
	done
}

# The command QEMU is started with: under vfio-sim when a device is given.
sim_qemu_prefix() {
	((${#sim_specs[@]})) || return 0
	sim_wrapper
	sim_device_args
	echo --
}

# For the guest's init: the root ports of the devices, in order, each with
# the driver it binds the device to (vfio-pci, or guest: the kernel's own).
sim_write_ctl() {
	local i
	: >"$1/sim-ports"
	for ((i = 0; i < ${#sim_specs[@]}; i++)); do
		echo "0000:00:$(sim_port_addr "$i") ${sim_drivers[i]}" >>"$1/sim-ports"
	done
}

# Whether QEMU stopped because it could not realize an assigned device
# (its own lines name the -device it refused).
sim_unrealized() {
	((${#sim_specs[@]})) && grep -q -- '-device vfio-pci,host=' "$1" 2>/dev/null
}

# What the simulated platform said in QEMU (its faults: a DMA to an IOVA
# the guest did not map, as the host's IOMMU would log it), on standard
# error after the guest's end, marked as the host's.
sim_host_lines() {
	((${#sim_specs[@]})) || return 0
	grep '^vfio-sim: ' "$1" 2>/dev/null | sed "s/^/$prog: host: /" >&2 || true
}
