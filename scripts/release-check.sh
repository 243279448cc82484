#!/usr/bin/env bash
# Checks that a fresh Debian machine of the given release can do what the
# README promises, starting from a clone of this tree's HEAD: build and run the
# daemon, run the test suite, build, lint and install the Debian package.
#
#   scripts/release-check.sh bookworm|trixie|forky|sid [options]
#
# forky is Debian 14 while it is testing; sid (unstable) is the same a step
# earlier and has no -updates or security suite.
#
#   --stages LIST      comma-separated, in any order; they run in the order
#                      build,unit,test,deb,lintian,install,vm
#                      (default: build,test,deb,lintian,install,vm; "all" adds unit)
#   --fresh-root       build a new root even if today's is cached
#   --no-security      leave the security suite out of the root's sources
#   --mirror URL       Debian mirror (default http://deb.debian.org/debian)
#   --time-limit SEC   hard bound on the stages after root (default 5400;
#                      building the root has its own, 1800 s)
#   --log-dir DIR      where the logs go (default
#                      /var/log/tessaryn-release-check/RELEASE-TIMESTAMP)
#   --keep             keep the root of this run (its path is printed)
#   --ignore-valid-until
#                      accept an archive whose Release file has expired (a
#                      snapshot of testing, say): apt's Check-Valid-Until is
#                      off in the root, and in the vm stage's guest build
#   -h, --help         print this and exit
#
# Stages:
#   build    scripts/run-daemon.sh in the background; /health must answer
#            "Not provisioned" from that very process; then it is stopped by PID
#   unit     the unit tests alone (a build with tests, ctest of the unit label)
#   test     scripts/test.sh: the whole suite, sanitizers and fuzzing included
#   deb      the source package of a clean clone built by sbuild in unshare
#            mode, as an unprivileged user, in a buildd chroot of the release
#            (mmdebstrap, cached a day), the build without network; blhc on
#            its log (skipped without debian/)
#   lintian  lintian --pedantic --display-info on the .changes and .deb: no
#            E: or W: line allowed
#   install  apt install ./PACKAGE.deb, then /health from /usr/sbin/tessaryn-health
#   vm       boots a guest of the release with its own kernel and systemd under
#            qemu (TCG), the package installed, and runs debian/tests there
#            (scripts/release-check/vm.sh); one line a test
#
# The bare root comes from mmdebstrap and is cached as a tarball in
# /var/cache/tessaryn-release-check/, one a release and a day; downloaded
# packages are kept there too. The stages run inside that root as the root of
# private mount, PID, UTS, IPC and cgroup namespaces (the network is the
# host's, for the package archive), on a pseudo terminal from script(1), in a
# cgroup of their own, under timeout -s KILL. Every mount dies with the mount
# namespace and every process with the PID namespace's first process; the
# cgroup is emptied and removed, and the run's directory deleted, on every way
# out.
#
# Exit status: 0 when no stage failed, 1 when one did, 2 when the check could
# not be set up.
set -euo pipefail
# The braces make bash read the whole script before running it, so editing
# the file during a check does not change the running one.
{

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
helpers=$here/release-check
repo=$(git -C "$here" rev-parse --show-toplevel)

readonly kAllStages=(build unit test deb lintian install vm)
readonly kDefaultStages=build,test,deb,lintian,install,vm
readonly kCacheDir=/var/cache/tessaryn-release-check
readonly kRunPrefix=/var/tmp/tessaryn-release-check.
readonly kCgroupPrefix=tessaryn-release-check.
# What a new user needs before the README's first command: git for the clone.
# curl and ss (iproute2, on every standard install) are the check's own tools.
readonly kRootPackages=git,ca-certificates,curl,iproute2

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
	echo "release-check: $*" >&2
	exit 2
}

release=
stages=$kDefaultStages
fresh_root=no
security=yes
mirror=http://deb.debian.org/debian
time_limit=5400
log_dir=
keep=no
valid_until=check
while [[ $# -gt 0 ]]; do
	case $1 in
	bookworm | trixie | forky | sid) release=$1 ;;
	--stages) stages=${2:?--stages needs a list}; shift ;;
	--stages=*) stages=${1#*=} ;;
	--fresh-root) fresh_root=yes ;;
	--no-security) security=no ;;
	--mirror) mirror=${2:?--mirror needs a URL}; shift ;;
	--time-limit) time_limit=${2:?--time-limit needs seconds}; shift ;;
	--log-dir) log_dir=${2:?--log-dir needs a directory}; shift ;;
	--keep) keep=yes ;;
	--ignore-valid-until) valid_until=ignore ;;
	-h | --help) usage 0 ;;
	*) echo "release-check: unknown argument $1" >&2; usage ;;
	esac
	shift
done
[[ -n $release ]] || usage
[[ $time_limit =~ ^[1-9][0-9]*$ ]] || die "--time-limit wants a number of seconds, not $time_limit"
[[ $stages == all ]] && stages=$(IFS=,; echo "${kAllStages[*]}")
selected=()
IFS=, read -r -a wanted <<<"$stages"
for stage in "${wanted[@]}"; do
	[[ " ${kAllStages[*]} " == *" $stage "* ]] || die "unknown stage '$stage' (known: ${kAllStages[*]})"
done
for stage in "${kAllStages[@]}"; do
	[[ ",$stages," == *",$stage,"* ]] && selected+=("$stage")
done
[[ ${#selected[@]} -gt 0 ]] || die "no stage selected"

[[ $(id -u) -eq 0 ]] || die "needs root (mmdebstrap, namespaces, mounts)"
# What the check itself needs on this host, from the host's own release.
bash "$here/apt-install.sh" mmdebstrap util-linux bsdutils coreutils tar git ||
	die "cannot install what the check needs on this host"
# pivot_root left util-linux for util-linux-extra in Debian 14.
command -v pivot_root >/dev/null || bash "$here/apt-install.sh" util-linux-extra ||
	die "cannot install util-linux-extra (pivot_root) on this host"
for tool in mmdebstrap unshare script timeout setsid flock tar pivot_root; do
	command -v "$tool" >/dev/null || die "needs $tool on this host"
done

started_at=$(date -u +%Y%m%dT%H%M%SZ)
log_dir=${log_dir:-/var/log/tessaryn-release-check/$release-$started_at}
mkdir -p "$log_dir"
log_dir=$(cd "$log_dir" && pwd)
results=$log_dir/results.txt
: >"$results"

# One line a stage, the same format inside and out (see stage-lib.sh).
# shellcheck source=release-check/stage-lib.sh
. "$helpers/stage-lib.sh"

head_sha=$(git -C "$repo" rev-parse HEAD)
echo "release-check: $release, stages ${selected[*]}, tree $(git -C "$repo" log -1 --format='%h %s' HEAD)"
if [[ -n $(git -C "$repo" status --porcelain --untracked-files=no) ]]; then
	echo "release-check: note: the tree has uncommitted changes; only HEAD is checked"
fi
echo "release-check: logs in $log_dir"

# --- this run's directory and cgroup, and what is left to clean up -----------

# The teardown of the cgroup, as this tree has it now: the check may end
# hours later, when the checkout holds something else.
reap_cgroup=$(<"$here/reap-cgroup.sh") || die "cannot read $here/reap-cgroup.sh"
run_dir=$(mktemp -d "${kRunPrefix}XXXXXX")
cgroup=
launcher_pid=
cleanup() {
	local status=$?
	trap - EXIT INT TERM HUP
	if [[ -n $launcher_pid ]]; then
		# The chain (timeout, script, unshare, the namespace's PID 1) is all in
		# the cgroup, which is killed below; once unshare is gone, --kill-child
		# has ended PID 1 and with it every process of the PID namespace.
		kill -KILL "$launcher_pid" 2>/dev/null || true
	fi
	if [[ -n $cgroup && -d $cgroup ]]; then
		# Whatever is still in the cgroup (a test bed's launcher, a reaper)
		# ends at once; then the cgroup and its children go.
		/bin/bash -c "$reap_cgroup" reap-cgroup.sh "$cgroup" ||
			echo "release-check: could not remove cgroup $cgroup" >&2
	fi
	# Killed above, it ends with 137, which must not end this trap early
	# under set -e.
	if [[ -n $launcher_pid ]]; then
		wait "$launcher_pid" 2>/dev/null || true
	fi
	# The mounts lived only in the namespace, so this sees plain directories.
	if [[ $keep == yes ]]; then
		echo "release-check: the root is kept in $run_dir/root"
	else
		rm -rf --one-file-system "$run_dir"
	fi
	exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

cgroup2=$(awk '$9 == "cgroup2" && $4 == "/" { print $5; exit }' /proc/self/mountinfo)
[[ -n $cgroup2 ]] || die "no cgroup2 hierarchy is mounted on this host (the test bed needs one)"
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
cgroup=${cgroup2}${own%/}/${kCgroupPrefix}$(basename "$run_dir" | cut -d. -f2)
mkdir "$cgroup"
# Should this script be killed outright, the reaper still empties the cgroup
# and removes the run's directory; see reaper.sh.
exec {reaper_fd}> >(exec setsid /bin/bash "$helpers/reaper.sh" "$cgroup" "$run_dir" "$keep" >/dev/null 2>&1)

# --- the bare root, cached -------------------------------------------------

# shellcheck source=release-check/sources.sh
. "$helpers/sources.sh"
# The key names the release, the day and everything that shapes the root, so a
# change of packages or sources never reuses an old tarball.
recipe=$(printf '%s\n' minbase "$kRootPackages" "${suites[@]}" "${aptopts[@]}" | sha256sum | cut -c1-8)
today=$(date -u +%Y%m%d)
root_tar=$kCacheDir/root-$release-$today-$recipe.tar
apt_cache=$kCacheDir/apt-archives-$release
lock_dir=$kCacheDir/locks
guest_cache=$kCacheDir/guests
chroot_cache=$kCacheDir/sbuild
mkdir -p "$kCacheDir" "$apt_cache/partial" "$lock_dir" "$guest_cache" "$chroot_cache"

build_root() {
	local tmp=$run_dir/mmdebstrap part=$run_dir/root.tar
	mkdir "$tmp"
	# apt downloads as _apt, which must be able to reach the directory.
	chmod 0755 "$run_dir" "$tmp"
	# mmdebstrap mounts /proc, /sys and /dev inside the root it builds; in a
	# private mount and PID namespace those mounts, and anything it starts,
	# cannot outlive it even when it is killed. It runs in the check's cgroup
	# and writes into the run's directory, so the reaper cleans up after it
	# too.
	(
		echo "$BASHPID" >"$cgroup/cgroup.procs"
		TMPDIR=$tmp exec timeout -s KILL 1800 unshare --mount --propagation private --pid --fork --kill-child=SIGKILL \
			mmdebstrap --variant=minbase --include="$kRootPackages" --format=tar "${aptopts[@]}" \
			"$release" "$part" "${suites[@]}"
	) {reaper_fd}>&- || return 1
	rm -rf --one-file-system "$tmp"
	mv "$part" "$root_tar.part" && mv "$root_tar.part" "$root_tar" || return 1
	# Older roots of the same recipe are stale from today on.
	find "$kCacheDir" -maxdepth 1 -name "root-$release-*-$recipe.tar" ! -name "$(basename "$root_tar")" -delete
}

stage_begin root
# Two checks of the same release wait for each other's root here.
exec 9>"$kCacheDir/.lock-$release"
flock 9
if [[ $fresh_root == yes || ! -s $root_tar ]]; then
	echo "release-check: building the $release root with mmdebstrap (${suites[*]})"
	if ! build_root >"$log_dir/root.log" 2>&1; then
		stage_end root fail "mmdebstrap failed, see $log_dir/root.log"
		tail -n 40 "$log_dir/root.log" >&2
		exit 1
	fi
	root_note="built $root_tar"
else
	root_note="cached $root_tar"
fi

# apt keeps no queue for its archive directory: a second apt there fails at
# once. A check that finds the shared one in use downloads into its own.
exec 7>"$apt_cache.lock"
if ! flock -n 7; then
	echo "release-check: another check uses $apt_cache; this one downloads its packages anew"
	apt_cache=$run_dir/apt-archives
	mkdir -p "$apt_cache/partial"
fi

root=$run_dir/root
mkdir "$root"
tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -xpf "$root_tar"
# Until here a check building a newer root must not delete this one.
exec 9>&-
# What a machine has that a bare root lacks: name resolution and a host name.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
echo "release-check-$release" >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\trelease-check-%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
	"$release" >"$root/etc/hosts"

# A fresh clone, as a new user would make, of exactly this HEAD.
mkdir -p "$root/root/src"
git clone -q --no-local "$repo" "$root/root/src/tessaryn-health"
git -C "$root/root/src/tessaryn-health" checkout -q --detach "$head_sha"

mkdir -p "$root/release-check/logs"
cp "$helpers/stages.sh" "$helpers/stage-lib.sh" "$root/release-check/"
printf '%s\n' "${selected[@]}" >"$root/release-check/stages"
echo "$release" >"$root/release-check/release"
# The vm stage builds its guest from the same sources.
echo "$mirror" >"$root/release-check/mirror"
echo "$security" >"$root/release-check/security"
echo "$valid_until" >"$root/release-check/valid-until"
stage_end root pass "$root_note"

# --- the namespaces ----------------------------------------------------------

printf -v inner '%q ' exec unshare --pid --fork --kill-child=SIGKILL --mount --propagation private \
	--uts --ipc --cgroup /bin/bash "$helpers/init.sh" "$run_dir" "$log_dir" "$apt_cache" "$lock_dir" "$guest_cache" "$chroot_cache"
# script(1) runs its command with $SHELL -c; %q quoting is bash syntax.
# The pseudo terminal turns line ends into CR LF; the console shows plain lines.
(
	echo "$BASHPID" >"$cgroup/cgroup.procs"
	SHELL=/bin/bash setsid timeout -s KILL "$time_limit" \
		script -qfec "$inner" "$log_dir/console.log" </dev/null 2>&1 | sed -u 's/\r$//'
) {reaper_fd}>&- &
launcher_pid=$!
set +e
wait "$launcher_pid"
launcher_status=$?
set -e
launcher_pid=

# --- the verdict ---------------------------------------------------------------

[[ $launcher_status -eq 137 ]] && echo "release-check: the time limit of $time_limit s was reached"
ran=$(awk '$1 == "release-check:" && $3 != "root" { n++ } END { print n + 0 }' "$results")
echo "release-check: summary ($release, $head_sha)"
sed 's/^/  /' "$results"
for stage in "${selected[@]}"; do
	grep -q "^release-check: $release $stage " "$results" ||
		echo "  release-check: $release $stage did not finish (the check ended first)"
done
if grep -q ' FAIL ' "$results" || [[ $ran -lt ${#selected[@]} ]]; then
	echo "release-check: $release FAILED"
	exit 1
fi
echo "release-check: $release passed"
exit 0
}
