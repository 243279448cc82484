#!/bin/bash
# First process of a test bed's private namespaces (PID 1 of a fresh PID
# namespace, in fresh mount, network, UTS, IPC and cgroup namespaces). It builds
# a throwaway root, pivots into it and becomes systemd.
#
# Usage: testbed-init.sh STATE_DIR
#
# STATE_DIR is the launcher's own directory on the host. It holds:
#   units/     unit files, copied into /run/systemd/system of the new root
#   shares     host paths to show at the same path inside, one per line,
#              each prefixed with "rw " or "ro "
#   mnt/       an empty directory; a tmpfs goes on it, in this mount
#              namespace only, holding the overlay's upper layer and the new root
#   pid        written here: this process's PID as the host sees it
#   target     name of the unit systemd boots
#
# Everything mounted here lives in this process's private mount namespace and
# vanishes with it. Nothing is ever written to the host's own /tmp or /run: the
# new root gets fresh tmpfs instances there before anything runs inside.
set -euo pipefail

state=$1
fail() {
	echo "testbed-init: $*" >&2
	exit 1
}
[[ -d $state/units && -d $state/mnt && -f $state/shares && -f $state/target ]] ||
	fail "incomplete state directory $state"

# The host's /proc still belongs to the host's PID namespace, so its "self"
# gives the host PID of this shell, which is what the launcher needs to record.
# The builtin read keeps it this process rather than a child.
read -r host_pid _ </proc/self/stat
echo "$host_pid" >"$state/pid.tmp"
mv "$state/pid.tmp" "$state/pid"

# unshare --propagation private already did this; a second time costs nothing
# and keeps every later mount from leaking into the host if it did not.
mount --make-rprivate /

scratch=$state/mnt
mount -t tmpfs -o mode=0755 testbed-scratch "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
# The host's root file system is the read-only lower layer: the new root shows
# the installed system, and any write, stray or intended, lands in the tmpfs.
# Only the root file system itself is seen this way, not the host's submounts.
mount -t overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" testbed-root "$scratch/root"
root=$scratch/root

mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
# systemd and the test units may try kernel tunables; in a shared kernel most of
# them are global, so they stay read-only.
mount --bind "$root/proc/sys" "$root/proc/sys"
mount -o remount,bind,ro "$root/proc/sys"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
# A cgroup2 hierarchy seen through this cgroup namespace: its root is the cgroup
# the launcher made for this test bed, so systemd manages only that subtree.
# On a host with the v1 or hybrid layout this is the only place systemd finds
# the unified hierarchy it wants.
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"

# The console is the pseudo terminal that script(1) runs us on: systemd wants a
# tty as /dev/console, and script copies everything written there to the log.
console=$(readlink /proc/self/fd/0)
[[ $console == /dev/pts/* ]] || fail "stdin is $console, not a pseudo terminal"
mount --rbind /dev "$root/dev"
mount --make-rprivate "$root/dev"
mount --bind "$console" "$root/dev/console"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev testbed-shm "$root/dev/shm"

mount -t tmpfs -o mode=0755,nosuid,nodev testbed-run "$root/run"
mount -t tmpfs -o mode=1777,nosuid,nodev testbed-tmp "$root/tmp"
mount -t tmpfs -o mode=1777,nosuid,nodev testbed-var-tmp "$root/var/tmp"

# Host paths shown at the same path inside. They come after the fresh tmpfs
# mounts so a build directory under the host's /tmp still shows. The launcher
# orders parents before children.
while read -r access path; do
	[[ -n $path ]] || continue
	[[ -e $path ]] || fail "shared path $path does not exist"
	if [[ -d $path ]]; then
		mkdir -p "$root$path"
		mount --rbind "$path" "$root$path"
	else
		mkdir -p "$(dirname "$root$path")"
		[[ -e $root$path ]] || touch "$root$path"
		mount --bind "$path" "$root$path"
	fi
	mount --make-rprivate "$root$path"
	if [[ $access == ro ]]; then
		mount -o remount,bind,ro "$root$path"
	fi
done <"$state/shares"

mkdir -p "$root/run/systemd/system"
cp "$state/units/." -r "$root/run/systemd/system/"
target=$(<"$state/target")

# Guard rails against booting the real system by accident. A unit with default
# dependencies (any unit file that lacks DefaultDependencies=no, and every
# transient unit from systemd-run) pulls in sysinit.target, whose tmpfiles run
# empties /tmp, including host directories shared under it; its other wants
# enable swap, load kernel modules, check file systems. So default dependencies
# are switched off for every unit type that has them, and the big targets and
# the tmpfiles services are masked: starting one of them fails loudly instead.
# This goes into the overlay's /etc, which outranks /run/systemd/system.
guard=$root/etc/systemd/system
mkdir -p "$guard"
for unit in default.target graphical.target multi-user.target basic.target sysinit.target \
	rescue.target emergency.target local-fs.target swap.target sockets.target timers.target paths.target \
	systemd-tmpfiles-setup.service systemd-tmpfiles-setup-dev.service \
	systemd-tmpfiles-clean.service systemd-tmpfiles-clean.timer; do
	rm -rf "${guard:?}/$unit"
	ln -s /dev/null "$guard/$unit"
done
for type in service socket timer path scope; do
	mkdir -p "$guard/$type.d"
	printf '[Unit]\nDefaultDependencies=no\n' >"$guard/$type.d/00-testbed-no-default-dependencies.conf"
done

cd "$root"
# Stacking the old root under the new one and detaching it lazily needs no
# directory for it; see pivot_root(8).
pivot_root . .
umount -l .
cd /
# A real PID 1 makes every mount shared so that mounts made later propagate into
# services with their own mount namespaces (PrivateTmp, ProtectSystem, ...).
# The peer groups are new ones inside this namespace; nothing reaches the host.
mount --make-rshared /
ip link set lo up
# A host has more than loopback, and resolvers behave by that: getaddrinfo()
# with AI_ADDRCONFIG, as D-Bus clients call it for tcp: addresses, finds
# nothing where loopback is the only interface with an address. A veth pair
# whose two ends both stay in this namespace gives the bed a documentation
# address (RFC 5737 / RFC 3849) that routes nowhere.
if ip link add tb-host type veth peer name tb-peer 2>/dev/null; then
	ip addr add 192.0.2.1/24 dev tb-host
	ip addr add 2001:db8::1/64 dev tb-host nodad
	ip link set tb-peer up
	ip link set tb-host up
fi

exec env -i container=testbed PATH=/usr/sbin:/usr/bin:/sbin:/bin \
	/lib/systemd/systemd --system --unit="$target" \
	--log-target=console --log-level=info --show-status=no \
	--default-standard-output=tty --default-standard-error=tty
