#!/bin/bash
# Cleans up after a test bed whose owner is gone. Runs outside the test bed's
# cgroup, started by the owner with the read end of a pipe as stdin; only the
# owner holds the write end, so end of file means the owner has ended, by
# stop() or by dying. It also gives up waiting after DEADLINE seconds, a little
# past the test bed's own lifetime, in case the owner hangs.
#
# Usage: testbed-reaper.sh STATE_DIR DEADLINE_SECONDS
#
# Then: kill whatever is left in the test bed's cgroup (its path is in
# STATE_DIR/cgroup, written by the launcher), wait for it to empty, remove
# the cgroup tree and the state directory. After a normal stop() all of that
# is already gone and this ends at once. Where the launcher ran in a
# transient scope, systemd ends the scope itself once its cgroup is empty.
set -uo pipefail

state=$1
deadline=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The path comes from tests/testkit/testbed.py; refuse anything that is not one of its own.
[[ $(basename "$state") == tessaryn-testbed.* ]] || {
	echo "testbed-reaper: refusing $state" >&2
	exit 2
}

timeout "$deadline" cat >/dev/null

cgroup=
[[ -f $state/cgroup ]] && cgroup=$(<"$state/cgroup")
if [[ -n $cgroup && $(basename "$cgroup") != "$(basename "$state")" ]]; then
	echo "testbed-reaper: refusing cgroup $cgroup" >&2
	cgroup=
fi
# Kills what is left, waits up to 30 s for it to end, removes the tree; a
# cgroup that systemd removed with its scope counts as reaped.
[[ -n $cgroup ]] && /bin/bash "$here/../../scripts/reap-cgroup.sh" "$cgroup"
[[ -d $state ]] && rm -rf --one-file-system "$state"
exit 0
