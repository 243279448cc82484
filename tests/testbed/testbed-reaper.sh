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
if [[ -n $cgroup && -d $cgroup ]]; then
	# cgroup.kill (Linux 5.14) ends every process in the subtree at once,
	# including any that a dying test left inside.
	echo 1 >"$cgroup/cgroup.kill" 2>/dev/null
	# Where the bed ran in a delegated scope, systemd removes the scope's
	# cgroup tree as soon as it has emptied, so a vanished cgroup is empty too.
	for _ in $(seq 300); do
		[[ -e $cgroup/cgroup.events ]] || break
		grep -qx 'populated 0' "$cgroup/cgroup.events" 2>/dev/null && break
		sleep 0.1
	done
	# Processes just killed can hold a cgroup busy for a moment.
	for _ in $(seq 50); do
		find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
		[[ -d $cgroup ]] || break
		sleep 0.1
	done
fi
[[ -d $state ]] && rm -rf --one-file-system "$state"
exit 0
