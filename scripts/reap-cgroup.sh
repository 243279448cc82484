#!/bin/bash
# Ends every process in a cgroup2 subtree and removes the subtree. The test
# bed (tests/testkit/testbed.py and tests/testbed/testbed-reaper.sh) and the
# release check (scripts/release-check.sh and its reaper) all tear down
# their cgroups with this. It needs nothing from its own path, so the
# release check, which may end long after it began, reads it at its start
# and runs the text with bash -c.
#
# Usage: reap-cgroup.sh [--grace SECONDS] [--wait SECONDS] CGROUP_DIR
#
#   --grace SECONDS  first wait this long for the cgroup to empty by itself
#                    (default 0)
#   --wait SECONDS   after cgroup.kill, wait this long for it to empty
#                    (default 30)
#
# SECONDS may have a fraction (2.5). Then the cgroup and everything below it
# is removed, deepest first; processes just killed can hold a cgroup busy
# for a moment, so removal is retried for up to 5 seconds. Where the cgroup
# sits in a delegated systemd scope, systemd removes it as soon as it has
# emptied: a cgroup that has vanished, or whose cgroup.events can no longer
# be read (ENODEV while it is being removed), counts as empty.
#
# CGROUP_DIR must be below /sys/fs/cgroup, on a cgroup2 file system but not
# where one is mounted nor with a mount below, with no "." or ".." in it,
# and must not hold the process that runs this. A CGROUP_DIR that does not exist is already reaped.
#
# Exit status: 0 when the cgroup is gone, 1 when it is left (stderr says
# whether it still had processes), 2 on bad arguments or a refused path.
set -uo pipefail

die() {
	echo "reap-cgroup: $*" >&2
	exit 2
}
# Microseconds from SECONDS[.FRACTION], for deadlines on $EPOCHREALTIME.
to_us() {
	[[ $1 =~ ^([0-9]{1,9})(\.([0-9]{0,6})[0-9]*)?$ ]] || return 1
	local frac=${BASH_REMATCH[3]}000000
	echo $((10#${BASH_REMATCH[1]} * 1000000 + 10#${frac:0:6}))
}
now_us() {
	local t=${EPOCHREALTIME/[.,]/}
	echo $((10#$t))
}

grace_us=0
wait_us=30000000
readonly kRemoveUs=5000000
while [[ $# -gt 0 ]]; do
	case $1 in
	--grace) grace_us=$(to_us "${2-}") || die "--grace wants seconds, not '${2-}'"; shift ;;
	--wait) wait_us=$(to_us "${2-}") || die "--wait wants seconds, not '${2-}'"; shift ;;
	--) shift; break ;;
	-*) die "unknown option $1" ;;
	*) break ;;
	esac
	shift
done
[[ $# -eq 1 ]] || die "usage: reap-cgroup.sh [--grace SECONDS] [--wait SECONDS] CGROUP_DIR"
cgroup=${1%/}

[[ $cgroup == /sys/fs/cgroup/* && /$cgroup/ != */./* && /$cgroup/ != */../* ]] ||
	die "refusing $1: not a path below /sys/fs/cgroup"
[[ -e $cgroup ]] || exit 0
[[ -d $cgroup && ! -L $cgroup && $(stat -f -c %T "$cgroup" 2>/dev/null) == cgroup2fs ]] ||
	die "refusing $1: not a directory of a cgroup2 file system"
# A mount point shows the root of a hierarchy, or of a cgroup namespace:
# reaping that would end every process of the machine or of the namespace
# and remove every empty cgroup. A mount below shows another view of the
# tree, which the removal would walk. (A cgroup2 mount on a cgroup's
# directory has the same device as its parent, so only the mount table
# tells; it writes a space, tab, newline or backslash in a path as \ooo.)
REAP_CGROUP_PATH=$cgroup awk '
	function decoded(s,   out, i) {
		out = ""
		for (i = 1; i <= length(s); i++) {
			if (substr(s, i, 1) == "\\" && substr(s, i + 1, 3) ~ /^[0-7][0-7][0-7]$/) {
				out = out sprintf("%c", substr(s, i + 1, 1) * 64 + substr(s, i + 2, 1) * 8 + substr(s, i + 3, 1))
				i += 3
			} else {
				out = out substr(s, i, 1)
			}
		}
		return out
	}
	BEGIN { path = ENVIRON["REAP_CGROUP_PATH"] }
	{ point = decoded($5) }
	point == path { at = 1 }
	index(point, path "/") == 1 { below = 1 }
	END { exit at ? 3 : below ? 4 : 0 }
' /proc/self/mountinfo
case $? in
0) ;;
3) die "refusing $1: the root of a cgroup2 mount" ;;
4) die "refusing $1: something is mounted below it" ;;
*) die "refusing $1: cannot read the mount table" ;;
esac
# Nor a cgroup that holds this very script, which would kill itself halfway.
! grep -rqsx --include=cgroup.procs -e "$$" "$cgroup" ||
	die "refusing $1: it holds this process"

# True once the cgroup has no process left, or is gone.
empty() {
	local events
	{ events=$(<"$cgroup/cgroup.events"); } 2>/dev/null || return 0
	[[ $'\n'$events$'\n' == *$'\npopulated 0\n'* ]]
}
# Polls empty until DEADLINE_US has passed; true once it is.
wait_empty() {
	local deadline=$1
	until empty; do
		(($(now_us) < deadline)) || return 1
		sleep 0.02
	done
}

status=0
if ! wait_empty $(($(now_us) + grace_us)); then
	# cgroup.kill (Linux 5.14) ends every process of the subtree at once.
	echo 1 >"$cgroup/cgroup.kill" 2>/dev/null
	if ! wait_empty $(($(now_us) + wait_us)); then
		echo "reap-cgroup: cgroup $cgroup still has processes" >&2
		status=1
	fi
fi
deadline=$(($(now_us) + kRemoveUs))
while [[ -d $cgroup ]]; do
	# Deepest first: a cgroup with children cannot go before they have.
	find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
	[[ -d $cgroup ]] || break
	if (($(now_us) >= deadline)); then
		echo "reap-cgroup: cannot remove cgroup $cgroup" >&2
		exit 1
	fi
	sleep 0.02
done
exit "$status"
