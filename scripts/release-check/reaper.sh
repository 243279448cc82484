#!/bin/bash
# Cleans up after a release check whose script is gone, however it went (even
# by SIGKILL, when its own trap cannot run). Started by release-check.sh with
# the read end of a pipe as stdin; only that script holds the write end, so
# end of file means it has ended. After a normal end its trap has already
# cleaned up and this finds nothing to do.
#
# Usage: reaper.sh CGROUP_DIR RUN_DIR KEEP(yes|no)
set -uo pipefail

cgroup=$1
run_dir=$2
keep=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Both paths come from release-check.sh; refuse anything that is not its own.
[[ $(basename "$cgroup") == tessaryn-release-check.* &&
	$run_dir == /var/tmp/tessaryn-release-check.* ]] || {
	echo "release-check reaper: refusing $cgroup $run_dir" >&2
	exit 2
}
# Read now: by the time the check ends the checkout may hold something else.
reap_cgroup=$(<"$here/../reap-cgroup.sh") || exit 2

cat >/dev/null

/bin/bash -c "$reap_cgroup" reap-cgroup.sh "$cgroup"
# The mounts lived only in the check's mount namespace, gone with its
# processes: this sees plain directories.
[[ $keep == yes || ! -d $run_dir ]] || rm -rf --one-file-system "$run_dir"
exit 0
