#!/bin/bash
# First process of the release check's private namespaces (PID 1 of a fresh
# PID namespace, in fresh mount, UTS, IPC and cgroup namespaces; the network is
# the host's). It makes the unpacked root look like a booted machine, pivots
# into it and runs the stages there.
#
# Usage: init.sh RUN_DIR LOG_DIR APT_CACHE LOCK_DIR GUEST_CACHE CHROOT_CACHE
#
#   RUN_DIR/root  the unpacked root, with the clone and /release-check in it
#   LOG_DIR       host directory shown as /release-check/logs
#   APT_CACHE     host directory shown as /var/cache/apt/archives, so the
#                 packages a stage downloads are downloaded once
#   LOCK_DIR      host directory shown as /release-check/locks, where checks
#                 running side by side take turns with the host's port 9199
#   GUEST_CACHE   host directory shown as /release-check/guests, where the vm
#                 stage keeps the guests it built, one a release and a day
#   CHROOT_CACHE  host directory shown as /release-check/sbuild, where the deb
#                 stage keeps sbuild's chroot tarballs, one a release and a day
#
# Every mount made here lives in this private mount namespace and goes with
# it; nothing is mounted on the host.
set -euo pipefail

run_dir=$1
log_dir=$2
apt_cache=$3
lock_dir=$4
guest_cache=$5
chroot_cache=$6
root=$run_dir/root
fail() {
	echo "release-check init: $*" >&2
	exit 1
}
[[ -d $root/release-check ]] || fail "$root is not a prepared root"

# unshare --propagation private already did this; a second time keeps any
# later mount from reaching the host if it did not.
mount --make-rprivate /
# pivot_root wants the new root to be a mount point of its own.
mount --bind "$root" "$root"

mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
# Kernel tunables are global in a shared kernel; package scripts that apply
# sysctl settings must not change the host's.
mount --bind "$root/proc/sys" "$root/proc/sys"
mount -o remount,bind,ro "$root/proc/sys"
# Writable, as on the host: the suite raises an ext4 error through
# /sys/fs/ext4/LOOP/trigger_fs_error.
mount -t sysfs -o nosuid,nodev,noexec sysfs "$root/sys"
# The unified hierarchy seen through this cgroup namespace: its root is the
# cgroup made for this check, where the test bed makes its own cgroups.
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"

# script(1) gave this process a pseudo terminal; it becomes the console.
console=$(readlink /proc/self/fd/0)
[[ $console == /dev/pts/* ]] || fail "stdin is $console, not a pseudo terminal"
mount --rbind /dev "$root/dev"
mount --make-rprivate "$root/dev"
touch "$root/dev/console" 2>/dev/null || true
mount --bind "$console" "$root/dev/console"
# A devpts instance of its own, so the test bed's script(1) gets terminals
# that belong to this namespace.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev release-check-shm "$root/dev/shm"

mount -t tmpfs -o mode=0755,nosuid,nodev release-check-run "$root/run"
# The kernel lets a user namespace mount a proc of its own (as sbuild's
# unshare mode does in the deb stage) only where a proc of the same kind is
# fully visible, nothing mounted over any of it; /proc is not, with /proc/sys
# made read-only above. This one is, out of the way below /run, where no
# package's script goes looking for sysctl settings.
mkdir -m 0 "$root/run/release-check-proc"
mount -t proc -o nosuid,nodev,noexec proc "$root/run/release-check-proc"
mount -t tmpfs -o mode=1777,nosuid,nodev release-check-tmp "$root/tmp"
mount -t tmpfs -o mode=1777,nosuid,nodev release-check-var-tmp "$root/var/tmp"

mount --bind "$log_dir" "$root/release-check/logs"
mkdir -p "$root/var/cache/apt/archives"
mount --bind "$apt_cache" "$root/var/cache/apt/archives"
mkdir -p "$root/release-check/locks"
mount --bind "$lock_dir" "$root/release-check/locks"
mkdir -p "$root/release-check/guests"
mount --bind "$guest_cache" "$root/release-check/guests"
mkdir -p "$root/release-check/sbuild"
mount --bind "$chroot_cache" "$root/release-check/sbuild"

hostname "release-check-$(<"$root/release-check/release")"

cd "$root"
# Stacking the old root under the new one and detaching it lazily needs no
# directory for it; see pivot_root(8).
pivot_root . .
umount -l .
cd /
# What a booted machine's PID 1 does, so that mounts made later (the test
# bed's, a service's) propagate as they would there; the peer groups are new
# ones inside this namespace.
mount --make-rshared /

exec env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM="${TERM:-dumb}" \
	PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
	/bin/bash /release-check/stages.sh
