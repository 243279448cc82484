#!/bin/bash
# Starts one test bed: joins the cgroup made for it, then runs the namespace
# init under a hard time limit and a pseudo terminal.
#
# Usage: testbed-launch.sh CGROUP_DIR STATE_DIR LIFETIME_SECONDS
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

cgroup=$1
state=$2
lifetime=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Joining before anything else starts means every process of the chain, and
# the cgroup namespace unshare makes, sit in this cgroup.
echo $$ >"$cgroup/cgroup.procs"

printf -v inner '%q ' exec unshare --pid --fork --kill-child=SIGKILL --mount --propagation private \
	--net --uts --ipc --cgroup /bin/bash "$here/testbed-init.sh" "$state"
# script(1) runs its command with $SHELL -c; %q quoting is bash syntax.
export SHELL=/bin/bash
exec setsid timeout -s KILL "$lifetime" script -qfe -c "$inner" "$state/console.log"
