#!/bin/bash
# Starts one test bed: makes its cgroup below the one it was started in and
# joins it, then runs the namespace init under a hard time limit and a pseudo
# terminal.
#
# Usage: testbed-launch.sh CGROUP2_MOUNT STATE_DIR LIFETIME_SECONDS
#
# Where it starts decides where the cgroup goes. On a host without systemd
# that is the owner's own cgroup. Where systemd is PID 1 it owns the cgroup
# tree, so the owner starts this script in a transient scope with Delegate=yes
# (systemd-run --scope): below that scope's cgroup the subtree is ours, and
# the scope ends by itself once its cgroup has no processes left.
#
# The test bed's cgroup path is written to STATE_DIR/cgroup before the
# cgroup is made, so that whoever tears down (the owner or the reaper) finds
# it even if this script dies halfway.
#
# The chain, as the host sees it:
#   timeout -s KILL  bounds the whole test bed's life
#   script           gives it a pseudo terminal for /dev/console and logs it
#                    to STATE_DIR/console.log
#   unshare          makes the namespaces; its child, PID 1 inside, runs
#                    testbed-init.sh and becomes systemd
# When timeout fires it kills script; the pseudo terminal hangs up, which ends
# unshare, and --kill-child then kills the namespace's PID 1, which takes every
# process in the PID namespace with it.
set -euo pipefail

mount_point=$1
state=$2
lifetime=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

own=$(sed -n 's/^0:://p' /proc/self/cgroup)
[[ -n $own ]] || {
	echo "testbed-launch: not in a cgroup2 hierarchy" >&2
	exit 1
}
cgroup=${mount_point%/}${own%/}/$(basename "$state")
echo "$cgroup" >"$state/cgroup.tmp"
mv "$state/cgroup.tmp" "$state/cgroup"
mkdir "$cgroup"
# Joining before anything else starts means every process of the chain, and
# the cgroup namespace unshare makes, sit in this cgroup. It also leaves a
# delegated scope's own cgroup without processes, as cgroup2 wants of a
# cgroup whose children may get controllers.
echo $$ >"$cgroup/cgroup.procs"

printf -v inner '%q ' exec unshare --pid --fork --kill-child=SIGKILL --mount --propagation private \
	--net --uts --ipc --cgroup /bin/bash "$here/testbed-init.sh" "$state"
# script(1) runs its command with $SHELL -c; %q quoting is bash syntax.
export SHELL=/bin/bash
exec setsid timeout -s KILL "$lifetime" script -qfe -c "$inner" "$state/console.log"
