#!/usr/bin/env bash
# Boots a real Debian guest of the given release, with Debian's own kernel and
# systemd, installs the package there and runs its tests (debian/tests/) in it.
# The release check's namespaces always run the host's kernel; the fleet runs
# Debian 12 (kernel 6.1, systemd 252) and Debian 13 (kernel 6.12, systemd 257),
# and next Debian 14 (forky, testing today).
#
#   scripts/release-check/vm.sh RELEASE PACKAGE.deb SOURCE_TREE LOG_DIR [options]
#
#   RELEASE            bookworm, trixie, forky or sid (sid: no -updates or
#                      security suite)
#   PACKAGE.deb        the package to test, built for RELEASE
#   SOURCE_TREE        the source of that package (its debian/tests/ is run);
#                      only what git tracks is copied when it is a checkout
#   LOG_DIR            gets console.log (the guest's console), results.txt
#                      (what the guest reported), the tests' logs and vm.txt
#   --time-limit SEC   bound on the guest's life, boot to power-off (default
#                      1800); the guest gives its tests this less 300 s
#   --mirror URL       Debian mirror (default http://deb.debian.org/debian)
#   --no-security      leave the security suite out of the guest's sources
#   --cache-dir DIR    where built guests are kept (default
#                      /var/cache/tessaryn-release-check/guests)
#   --fresh-guest      build the guest anew even if today's is cached
#   --memory MB        the guest's memory (default 1536)
#   --ignore-valid-until
#                      accept an archive whose Release file has expired (a
#                      snapshot of testing, say) when building the guest
#   -h, --help         print this and exit
#
# Run as root on Debian 12 or 13; what it needs on the host (mmdebstrap,
# qemu-system-x86, e2fsprogs) is installed first when missing.
#
# How: mmdebstrap --variant=minbase builds the guest into a tarball, cached
# one a release, a day and a recipe (kernel, systemd, the tests' Depends from
# debian/tests/control, the package's own Depends, autopkgtest, the small
# initrd). Each run unpacks it into a folder, installs the package with dpkg
# (enabled, so it starts at first boot under its unit as shipped), copies the
# source to /root/src/tessaryn-health and adds a unit that, once the boot has
# reached multi-user.target, runs autopkgtest with its null virtualisation
# server inside the guest, writes one line a test to the second serial port,
# the logs as a tar onto the second disk, and powers off. The folder becomes
# an ext4 disk (mkfs.ext4 -d, no loop mount) that qemu boots with the
# folder's own kernel and initrd, under TCG.
#
# Why not autopkgtest's own qemu runner: autopkgtest-virt-qemu adds
# -enable-kvm whenever /dev/kvm exists, and nested KVM hangs guests on these
# machines; it also wants an image from autopkgtest-build-qemu and a network
# with apt inside the guest. Here the guest has no network device at all:
# every dependency is installed before it boots, and the null runner inside
# installs nothing (autopkgtest only checks the dependencies are met). The
# guest waives isolation-machine (it is a machine of its own, thrown away
# after the run) and runs a breaks-testbed test last, in a pass of its own.
#
# Prints one line a test, "vm: RELEASE TEST RESULT", and exits 0 only when
# every test named in debian/tests/control reported PASS; a test that did not
# report is a failure. Exit status 2 when the guest could not be built or
# booted. Everything it makes (the folder, the disks, mmdebstrap's namespaces,
# qemu) is removed or ended on every way out; qemu is killed by its PID.
set -euo pipefail
# The braces make bash read the whole script before running it.
{

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# usage [STATUS]: the header above, on standard output when asked for with
# --help (status 0), on standard error otherwise.
usage() {
	local status=${1:-2}
	if [[ $status -eq 0 ]]; then
		sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
	else
		sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}" >&2
	fi
	exit "$status"
}
die() {
	echo "vm: $*" >&2
	exit 2
}
note() { echo "vm: $*"; }

# What every guest has: a kernel that boots from a virtio disk, systemd as
# PID 1 with its bus and device manager, and the runner of the tests
# (autopkgtest, with dpkg-dev for the dpkg-source it runs on a source tree).
readonly kBasePackages=(linux-image-amd64 initramfs-tools systemd-sysv dbus udev kmod autopkgtest dpkg-dev)
# The only modules the guest's initrd needs to mount its root.
readonly kInitrdModules=(virtio_pci virtio_blk ext4 crc32c)
readonly kGuestSource=/root/src/tessaryn-health
readonly kBuildSeconds=1800
# What the guest keeps for itself after its tests: writing the logs and
# powering off.
readonly kGuestMarginSeconds=300

release=
deb=
src=
log_dir=
time_limit=1800
mirror=${TESSARYN_MIRROR:-http://deb.debian.org/debian}
security=yes
cache_dir=/var/cache/tessaryn-release-check/guests
fresh_guest=no
memory=1536
valid_until=check
positional=()
while [[ $# -gt 0 ]]; do
	case $1 in
	--time-limit) time_limit=${2:?--time-limit needs seconds}; shift ;;
	--mirror) mirror=${2:?--mirror needs a URL}; shift ;;
	--no-security) security=no ;;
	--cache-dir) cache_dir=${2:?--cache-dir needs a directory}; shift ;;
	--fresh-guest) fresh_guest=yes ;;
	--memory) memory=${2:?--memory needs megabytes}; shift ;;
	--ignore-valid-until) valid_until=ignore ;;
	-h | --help) usage 0 ;;
	-*) echo "vm: unknown option $1" >&2; usage ;;
	*) positional+=("$1") ;;
	esac
	shift
done
[[ ${#positional[@]} -eq 4 ]] || usage
release=${positional[0]}
deb=${positional[1]}
src=${positional[2]}
log_dir=${positional[3]}
[[ $release =~ ^(bookworm|trixie|forky|sid)$ ]] || die "release must be bookworm, trixie, forky or sid, not $release"
[[ -f $deb ]] || die "no package at $deb"
[[ -f $src/debian/tests/control ]] || die "$src has no debian/tests/control"
[[ $time_limit =~ ^[1-9][0-9]*$ && $time_limit -gt $kGuestMarginSeconds ]] ||
	die "--time-limit wants more than $kGuestMarginSeconds seconds, not $time_limit"
[[ $memory =~ ^[1-9][0-9]*$ ]] || die "--memory wants megabytes, not $memory"
[[ $(id -u) -eq 0 ]] || die "needs root (mmdebstrap, chroot, the guest's files)"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
src=$(cd "$src" && pwd)
mkdir -p "$log_dir" "$cache_dir"
log_dir=$(cd "$log_dir" && pwd)
cache_dir=$(cd "$cache_dir" && pwd)

tools=(mmdebstrap qemu-system-x86_64 mkfs.ext4 unshare timeout setsid flock tar dpkg-deb chroot)
missing=()
for tool in "${tools[@]}"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [[ ${#missing[@]} -gt 0 ]]; then
	note "installing what this host lacks for ${missing[*]}"
	bash "$here/../apt-install.sh" mmdebstrap qemu-system-x86 e2fsprogs util-linux coreutils tar dpkg ||
		die "cannot install what the guest needs on this host"
fi

# --- the tests and what they need, from debian/tests/control -------------------

# One line a stanza's test ("test NAME") and a package it depends on ("dep
# NAME"), as autopkgtest reads the file: fields are case-insensitive and go
# on over lines that start with white space; a Test-Command stanza is named
# by its test-name feature or "commandN"; "@" is the package itself, which is
# installed from PACKAGE.deb. Of alternatives the first is taken, and
# versions are left to the release. A test with the breaks-testbed
# restriction is also named on a line "breaks NAME".
parse_control() {
	awk '
	function flush(   n, i, names, deps, d, alt, breaks) {
		if (!have) return
		breaks = ("restrictions" in f && f["restrictions"] ~ /(^|[ ,])breaks-testbed([ ,]|$)/)
		n = 0
		if ("tests" in f) {
			gsub(",", " ", f["tests"])
			n = split(f["tests"], names, " ")
		} else if ("test-command" in f) {
			name = ""
			if ("features" in f && match(f["features"], /test-name=[^ ,]+/))
				name = substr(f["features"], RSTART + 10, RLENGTH - 10)
			if (name == "") name = "command" (++commands)
			names[n = 1] = name
		}
		for (i = 1; i <= n; i++) {
			print "test " names[i]
			if (breaks) print "breaks " names[i]
		}
		if ("depends" in f) {
			n = split(f["depends"], deps, ",")
			for (i = 1; i <= n; i++) {
				split(deps[i], alt, "|")
				d = alt[1]
				sub(/\(.*$/, "", d); sub(/\[.*$/, "", d); sub(/<.*$/, "", d)
				gsub(/[ \t]/, "", d); sub(/:native$/, "", d)
				if (d == "@builddeps@" || d == "@recommends@") {
					print "unsupported " d
					continue
				}
				if (d != "" && d != "@") print "dep " d
			}
		}
		delete f; have = 0
	}
	/^#/ { next }
	/^[ \t]*$/ { flush(); next }
	/^[ \t]/ { if (key != "") f[key] = f[key] " " $0; next }
	{
		key = tolower(substr($0, 1, index($0, ":") - 1))
		f[key] = substr($0, index($0, ":") + 1)
		have = 1
	}
	END { flush() }
	' "$src/debian/tests/control"
}
control=$(parse_control)
mapfile -t tests < <(sed -n 's/^test //p' <<<"$control")
mapfile -t test_deps < <(sed -n 's/^dep //p' <<<"$control" | sort -u)
mapfile -t breaking < <(sed -n 's/^breaks //p' <<<"$control")
[[ ${#tests[@]} -gt 0 ]] || die "$src/debian/tests/control names no test"
if grep -q '^unsupported ' <<<"$control"; then
	die "debian/tests/control asks for $(sed -n 's/^unsupported //p' <<<"$control" | sort -u | tr '\n' ' ')which the offline guest cannot install"
fi
# The package's own dependencies, so that dpkg -i needs nothing from the
# network in the guest's folder.
mapfile -t deb_deps < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
	sed -e 's/|.*//' -e 's/(.*//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u)
package=$(dpkg-deb -f "$deb" Package)
packages=$(printf '%s\n' "${kBasePackages[@]}" "${test_deps[@]}" "${deb_deps[@]}" | sort -u | paste -sd, -)

# --- what goes on around the guest -----------------------------------------------

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tessaryn-vm.XXXXXX")
build_pid=
qemu_pid=
cleanup() {
	local status=$?
	trap - EXIT INT TERM HUP
	# A group killed here ends with status 137: nothing below may stop the
	# cleanup.
	set +e
	# Both were started by setsid, so each leads a process group of its own:
	# mmdebstrap's timeout, unshare and what runs in its PID namespace; qemu.
	[[ -n $build_pid ]] && kill -KILL -- "-$build_pid" 2>/dev/null
	[[ -n $qemu_pid ]] && kill -KILL "$qemu_pid" 2>/dev/null
	[[ -n $build_pid ]] && wait "$build_pid" 2>/dev/null
	[[ -n $qemu_pid ]] && wait "$qemu_pid" 2>/dev/null
	# mmdebstrap's mounts lived in its own mount namespace: plain files here.
	rm -rf --one-file-system "$work"
	exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# shellcheck source=sources.sh
. "$here/sources.sh"

# Run in the guest's folder before any package is installed (an mmdebstrap
# setup hook, $1 the folder): the initrd that installing the kernel makes
# then holds only what mounting a virtio ext4 root needs. Neither file is a
# package's configuration file, so dpkg asks nothing about them.
hook=$work/setup.sh
cat >"$hook" <<EOF
#!/bin/sh
set -e
mkdir -p "\$1/etc/initramfs-tools/conf.d" "\$1/usr/share/initramfs-tools/modules.d"
printf 'MODULES=list\n' >"\$1/etc/initramfs-tools/conf.d/tessaryn-vm.conf"
printf '%s\n' ${kInitrdModules[*]} >"\$1/usr/share/initramfs-tools/modules.d/tessaryn-vm"
EOF
chmod 0755 "$hook"

# The cache key: release, day and everything that shapes the guest.
recipe=$(printf '%s\n' minbase "$packages" "${suites[@]}" "${aptopts[@]}" | cat - "$hook" | sha256sum | cut -c1-8)
today=$(date -u +%Y%m%d)
guest_tar=$cache_dir/guest-$release-$today-$recipe.tar

# --- the guest, cached ---------------------------------------------------------------

build_started=$(date +%s)
exec 9>"$cache_dir/.lock-$release"
flock 9
if [[ $fresh_guest == yes || ! -s $guest_tar ]]; then
	note "building the $release guest with mmdebstrap ($packages)"
	tmp=$work/mmdebstrap
	mkdir "$tmp"
	chmod 0755 "$work" "$tmp"
	# In a private mount and PID namespace, mmdebstrap's mounts and whatever
	# it starts cannot outlive it; timeout bounds it. It gets no descriptor
	# but the standard three: it hands apt the next free one for a shell
	# command, and dash cannot redirect one above 9, which the lock here and
	# those a caller leaves open (the release check's) would push it to.
	(
		for fd in /proc/"$BASHPID"/fd/*; do
			fd=${fd##*/}
			((fd > 2)) && eval "exec $fd>&-"
		done
		TMPDIR=$tmp exec setsid timeout -s KILL "$kBuildSeconds" \
			unshare --mount --propagation private --pid --fork --kill-child=SIGKILL \
			mmdebstrap --variant=minbase --include="$packages" --format=tar "${aptopts[@]}" \
			--setup-hook="$hook" "$release" "$work/guest.tar" "${suites[@]}"
	) >"$log_dir/mmdebstrap.log" 2>&1 </dev/null &
	build_pid=$!
	status=0
	wait "$build_pid" || status=$?
	build_pid=
	if ((status != 0)); then
		tail -n 40 "$log_dir/mmdebstrap.log" >&2
		die "mmdebstrap failed (exit $status), see $log_dir/mmdebstrap.log"
	fi
	mv "$work/guest.tar" "$guest_tar.part"
	mv "$guest_tar.part" "$guest_tar"
	find "$cache_dir" -maxdepth 1 -name "guest-$release-*-$recipe.tar" ! -name "$(basename "$guest_tar")" -delete
	guest_note="built $guest_tar"
else
	guest_note="cached $guest_tar"
fi

root=$work/root
mkdir "$root"
tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -xpf "$guest_tar"
exec 9>&-
note "guest $guest_note"

# --- this run's guest: the package, the source, the stage's unit ------------------------

cp "$deb" "$root/root/"
chroot "$root" dpkg -i "/root/$(basename "$deb")" >"$log_dir/dpkg.log" 2>&1 ||
	{ cat "$log_dir/dpkg.log" >&2; die "dpkg -i $(basename "$deb") failed in the guest"; }
rm -f "$root/root/$(basename "$deb")"

mkdir -p "$root$kGuestSource"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	git -C "$src" ls-files -z | tar -C "$src" --null -T - -cf - | tar -C "$root$kGuestSource" -xf -
else
	cp -a "$src/." "$root$kGuestSource/"
fi

# A machine of its own: an identity (so that systemd does not run its first
# boot questions on the console), a name, its root file system.
tr -d '-' </proc/sys/kernel/random/uuid >"$root/etc/machine-id"
echo "vm-$release" >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tvm-%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' "$release" >"$root/etc/hosts"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"

test_seconds=$((time_limit - kGuestMarginSeconds))
cat >"$root/usr/local/sbin/tessaryn-vm-tests" <<EOF
#!/bin/bash
# Runs the package's tests in this guest (see scripts/release-check/vm.sh of
# the source): one line a test to the second serial port, the logs as a tar
# onto the second disk. The unit powers the guest off when this ends.
set -u
report=/dev/ttyS1
stty -F "\$report" raw -echo 2>/dev/null
say() { printf '%s\n' "\$*" >"\$report"; }
say "booted \$(cut -d' ' -f1 /proc/uptime)"
say "system \$(. /etc/os-release && echo "\$PRETTY_NAME"), kernel \$(uname -r), \$(systemctl --version | head -n 1)"
say "state \$(systemctl is-system-running 2>&1)"
out=/var/tmp/tessaryn-vm
rm -rf "\$out"
mkdir -p "\$out"
start=\$(cut -d' ' -f1 /proc/uptime)
# The tree, the package and every dependency are in place: nothing is built
# and nothing is downloaded. autopkgtest only checks the dependencies.
# This guest is a machine of its own, thrown away after the run: the tests
# may have it whole (isolation-machine). The null server of bookworm's
# autopkgtest says so itself; trixie's (5.49) no longer does, and declaring
# it with its --fake-capability trips an assertion of the server's about a
# scratch directory the host can see. So the restriction is waived instead.
# run NAME ARGS...: one pass of autopkgtest, its output in \$out/NAME.
deadline=\$((SECONDS + $test_seconds))
statuses=
run() {
	local name=\$1 status=0 left=\$((deadline - SECONDS))
	shift
	((left > 0)) || left=1
	timeout -k 30 "\$((left + 60))" autopkgtest --no-built-binaries --timeout-test="\$left" \\
		--output-dir "\$out/\$name" --summary-file "\$out/\$name.summary" \\
		--ignore-restrictions=isolation-machine "\$@" \\
		$kGuestSource -- null >"\$out/\$name.log" 2>&1 || status=\$?
	statuses+=" \$name \$status"
	while read -r test result detail; do
		say "result \$test \$result \$detail"
	done <"\$out/\$name.summary"
}
# A test that may break the machine (breaks-testbed) needs a testbed that
# is reverted after it, which the null server cannot do; this guest is thrown
# away instead, so such tests run last, each in a pass of its own.
breaking=(${breaking[*]})
skips=()
for test in "\${breaking[@]}"; do skips+=(--skip-test="\$test"); done
((${#tests[@]} > ${#breaking[@]})) && run autopkgtest "\${skips[@]}"
for test in "\${breaking[@]}"; do
	run "autopkgtest-\$test" --test-name="\$test" --ignore-restrictions=breaks-testbed
done
say "autopkgtest exit\$statuses"
say "tests \$(awk -v s="\$start" '{ printf "%.0f", \$1 - s }' /proc/uptime)"
systemctl --no-pager status $package.service >"\$out/service-status.txt" 2>&1
journalctl -b --no-pager >"\$out/journal.txt" 2>&1
tar -C "\$out" -cf /dev/vdb . && sync
say "logs \$?"
say "end"
EOF
chmod 0755 "$root/usr/local/sbin/tessaryn-vm-tests"
cat >"$root/etc/systemd/system/tessaryn-vm-tests.service" <<'EOF'
[Unit]
Description=The package's tests, then power-off
After=multi-user.target
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
Environment=HOME=/root
WorkingDirectory=/root
ExecStart=/usr/local/sbin/tessaryn-vm-tests
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/tessaryn-vm-tests.service \
	"$root/etc/systemd/system/multi-user.target.wants/tessaryn-vm-tests.service"

kernel=$(find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' | sort -V | tail -n 1)
initrd=$root/boot/initrd.img-${kernel##*/vmlinuz-}
[[ -f $kernel && -f $initrd ]] || die "no kernel and initrd in the guest's /boot"
cp "$kernel" "$work/vmlinuz"
cp "$initrd" "$work/initrd.img"
note "kernel ${kernel##*/vmlinuz-}, initrd $(du -k "$work/initrd.img" | cut -f1) KiB"

# The folder as the guest's disk, with room for the tests' own files.
used_mb=$(du -sm --one-file-system "$root" | cut -f1)
mkfs.ext4 -q -F -L vm-root -d "$root" "$work/disk.raw" "$((used_mb * 3 / 2 + 1024))M" >"$log_dir/mkfs.log" 2>&1 ||
	{ cat "$log_dir/mkfs.log" >&2; die "mkfs.ext4 -d failed"; }
rm -rf --one-file-system "$root"
truncate -s 256M "$work/logs.raw"
build_seconds=$(($(date +%s) - build_started))
note "guest ready in $build_seconds s (disk $((used_mb * 3 / 2 + 1024)) MB, $used_mb MB used)"

# --- the boot -----------------------------------------------------------------------

# One guest at a time on this machine: TCG keeps both cores busy.
exec 8>"$cache_dir/.lock-qemu"
flock 8
: >"$log_dir/console.log"
: >"$log_dir/results.txt"
boot_started=$(date +%s)
# No KVM: nested KVM hangs the guest here. No network device: the tests ask
# the guest's own loopback. -no-reboot with panic=-1 ends qemu on a panic.
setsid qemu-system-x86_64 -accel tcg,thread=multi -cpu max -smp 2 -m "$memory" \
	-nodefaults -nic none -display none -no-reboot \
	-serial "file:$log_dir/console.log" -serial "file:$log_dir/results.txt" \
	-drive "file=$work/disk.raw,format=raw,if=virtio" \
	-drive "file=$work/logs.raw,format=raw,if=virtio" \
	-kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
	-append "root=/dev/vda rw console=ttyS0 panic=-1" \
	>"$log_dir/qemu.log" 2>&1 </dev/null 8>&- &
qemu_pid=$!
note "qemu PID $qemu_pid, limit $time_limit s"
deadline=$((boot_started + time_limit))
booted_at=
timed_out=no
while kill -0 "$qemu_pid" 2>/dev/null && ! [[ $(ps -o stat= -p "$qemu_pid" 2>/dev/null) == Z* ]]; do
	# The guest's first three lines: booted, system, state.
	if [[ -z $booted_at ]] && grep -q '^state ' "$log_dir/results.txt" 2>/dev/null; then
		booted_at=$(date +%s)
		note "booted after $((booted_at - boot_started)) s: $(sed -n 's/\r$//;s/^system //p' "$log_dir/results.txt")"
	fi
	if (($(date +%s) >= deadline)); then
		timed_out=yes
		note "time limit of $time_limit s reached: killing qemu (PID $qemu_pid)"
		kill -KILL "$qemu_pid" 2>/dev/null || true
		break
	fi
	sleep 1
done
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
boot_seconds=$(($(date +%s) - boot_started))
sed -i 's/\r$//' "$log_dir/results.txt" "$log_dir/console.log"
mkdir -p "$log_dir/guest"
tar -C "$log_dir/guest" -xf "$work/logs.raw" 2>/dev/null || note "the guest wrote no logs"

# --- the verdict ------------------------------------------------------------------------

failed=0
lines=()
for t in "${tests[@]}"; do
	# The last word on a test counts: a test that breaks the testbed is
	# reported skipped by the first pass, then run by its own.
	line=$(awk -v t="$t" '$1 == "result" && $2 == t { $1 = ""; $2 = ""; sub(/^  /, ""); last = $0 } END { print last }' "$log_dir/results.txt")
	if [[ -z $line ]]; then
		line="MISSING (no result from the guest; see guest/autopkgtest.log)"
	fi
	[[ $line == PASS* ]] || failed=1
	lines+=("vm: $release $t $line")
done
[[ $timed_out == yes ]] && failed=1
booted_in=
[[ -n $booted_at ]] && booted_in=$((booted_at - boot_started))
{
	printf '%s\n' "${lines[@]}"
	echo "vm: $release guest $build_seconds s ($guest_note)," \
		"boot ${booted_in:-none} s (the guest's uptime $(sed -n 's/^booted //p' "$log_dir/results.txt") s)," \
		"tests $(sed -n 's/^tests //p' "$log_dir/results.txt") s ($(sed -n 's/^autopkgtest //p' "$log_dir/results.txt"))," \
		"qemu $boot_seconds s" \
		"(exit $qemu_status$([[ $timed_out == yes ]] && echo ', killed at the time limit')), total $(($(date +%s) - build_started)) s"
} | tee "$log_dir/vm.txt"
[[ -z $booted_at ]] && { tail -n 30 "$log_dir/console.log" >&2; die "the guest never reached its tests; see $log_dir/console.log"; }
exit "$failed"
}
