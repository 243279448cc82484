#!/bin/bash
# Runs the selected stages of the release check, inside the fresh root, as
# its first process (see init.sh). The stages are listed one a line in
# /release-check/stages; each one's output goes to
# /release-check/logs/STAGE.log and its verdict to results.txt there.
#
# A stage that fails does not stop the next ones, which each start from what
# the README asks of a new user; lintian, install and vm need the package
# from deb.
set -uo pipefail

readonly kSource=/root/src/tessaryn-health
# Where deb builds, in reach of its unprivileged build user.
readonly kPackageTree=/srv/deb/tessaryn-health
readonly kLogs=/release-check/logs
readonly kHealthUrl=http://127.0.0.1:9199/health
readonly kPort=9199
# Checks side by side share the host's network: they take turns with the port.
readonly kPortLock=/release-check/locks/port-9199
readonly kHealthyFreshAnswer="200 Not provisioned"
# The first build of the daemon on a loaded machine can take a while.
readonly kDaemonStartSeconds=2700
# A stage exits with this to say it was skipped; its last line says why.
readonly kSkipped=77

# shellcheck disable=SC2034 # both are read by stage-lib.sh
release=$(</release-check/release)
# shellcheck disable=SC2034
results=$kLogs/results.txt
# shellcheck source=stage-lib.sh
. /release-check/stage-lib.sh
export DEBIAN_FRONTEND=noninteractive

# --- helpers used by the stages ---------------------------------------------

# The process state letter of PID, or nothing once it is gone. A child that
# ended but was not yet waited for is a zombie (Z) and no longer serves.
process_state() {
	local stat
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
	stat=${stat##*) }
	echo "${stat%% *}"
}

port_listeners() {
	ss -Hltnp "sport = :$kPort"
}

# check_daemon_answers PID WHAT
# Starts nothing itself: waits until the daemon started as PID answers
# /health, then checks that the listener on the port really is that process
# and that the answer is the one a fresh, unprovisioned machine gives.
# Returns non-zero with a reason on standard output otherwise.
check_daemon_answers() {
	local pid=$1 what=$2 deadline=$((SECONDS + kDaemonStartSeconds)) code state listeners
	while :; do
		state=$(process_state "$pid")
		if [[ -z $state || $state == Z ]]; then
			local status=0
			wait "$pid" || status=$?
			echo "$what (PID $pid) ended with status $status before $kHealthUrl answered"
			return 1
		fi
		code=$(curl -s -o /tmp/health.body -w '%{http_code}' --max-time 10 "$kHealthUrl") && break
		if ((SECONDS > deadline)); then
			echo "no answer on $kHealthUrl after $kDaemonStartSeconds s"
			return 1
		fi
		sleep 2
	done
	listeners=$(port_listeners)
	echo "listening on $kPort: $listeners"
	# ss reads this PID namespace's /proc: a listener of a process outside it
	# shows without a user, and one of ours shows with its PID here.
	if ! grep -q "pid=$pid," <<<"$listeners" || grep -qv "pid=$pid," <<<"$listeners"; then
		echo "port $kPort is not (only) held by the daemon started here (PID $pid)"
		return 1
	fi
	local answer
	answer="$code $(tr -d '\n' </tmp/health.body)"
	echo "GET $kHealthUrl: $answer"
	if [[ $answer != "$kHealthyFreshAnswer" ]]; then
		echo "expected \"$kHealthyFreshAnswer\" on a machine without a provisioning file"
		return 1
	fi
}

# Stops PID with SIGTERM, then SIGKILL after ten seconds; reaps it. It may
# have ended already, so neither kill nor wait has to succeed.
stop_daemon() {
	local pid=$1 state
	kill -TERM "$pid" 2>/dev/null || true
	for _ in $(seq 100); do
		state=$(process_state "$pid")
		[[ -z $state || $state == Z ]] && break
		sleep 0.1
	done
	kill -KILL "$pid" 2>/dev/null || true
	wait "$pid" 2>/dev/null || true
	echo "stopped the daemon (PID $pid)"
}

require_free_port() {
	local listeners
	listeners=$(port_listeners)
	if [[ -n $listeners ]]; then
		echo "port $kPort is already taken on this host, so the daemon cannot be checked: $listeners"
		return 1
	fi
}

# Installs what scripts/test.sh installs, the way it does: its own install
# line is run, so a change of the lists or of their format is followed here.
install_test_packages() {
	local line
	line=$(grep -m 1 -E '^[^#]*scripts/[A-Za-z0-9_-]*(install|deps)[A-Za-z0-9_-]*\.sh' scripts/test.sh) || {
		echo "scripts/test.sh has no line that installs packages"
		return 1
	}
	echo "as scripts/test.sh: $line"
	eval "$line"
}

skip() {
	echo "$*"
	exit "$kSkipped"
}

# --- the stages ----------------------------------------------------------------
# Each runs in a subshell with -e, in the clone, with its output in its log.

stage_build() {
	# Held from before the build to the daemon's end, since run-daemon.sh
	# builds and then becomes the daemon.
	exec 8>"$kPortLock"
	echo "waiting for port $kPort if another release check holds it"
	flock 8
	require_free_port
	# The README's first command, as a new user runs it: it installs, builds
	# and then becomes the daemon, so its PID is the daemon's.
	bash scripts/run-daemon.sh </dev/null 8>&- &
	local pid=$! status=0
	check_daemon_answers "$pid" scripts/run-daemon.sh || status=1
	stop_daemon "$pid"
	return "$status"
}

stage_unit() {
	install_test_packages
	cmake -S . -B build-unit -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
	cmake --build build-unit --target unit_tests
	cd build-unit
	# The unit label where the tree has one; before that, everything but the
	# integration scenarios, which the unit_tests target alone does not build.
	if ctest -N -L '^unit$' | grep -q 'Total Tests: [1-9]'; then
		ctest --output-on-failure -L '^unit$'
	else
		ctest --output-on-failure -E '^integration\.'
	fi
}

# Whether the integration test bed can run in this root, asked as its
# scenarios ask it; prints its reason when it cannot. ctest shows a skipped
# scenario's output nowhere, so the reason is said here, in the stage's log.
testbed_refuses() {
	[[ -x scripts/kit-python && -f tests/testkit/testbed.py ]] || return 1
	local verdict
	if verdict=$(scripts/kit-python -c 'from testkit.testbed import skip_unless_possible; skip_unless_possible()' 2>&1); then
		echo "the integration test bed can run here"
		return 1
	fi
	echo "the integration test bed cannot run here, so every integration scenario is skipped: $verdict"
}

stage_test() {
	local refusal
	# As scripts/test.sh installs them, so the bed is asked with its tools.
	install_test_packages
	refusal=$(testbed_refuses) || refusal=
	echo "${refusal:-the integration test bed can run here}"
	# The README's second command.
	bash scripts/test.sh </dev/null
	# A suite whose scenarios were all skipped has not shown what the
	# README promises.
	if [[ -n $refusal ]]; then
		echo "$refusal"
		return 1
	fi
}

# sbuild's chroots, a tarball a release and a day (/release-check/sbuild,
# the host's cache), and the unprivileged user sbuild runs as: its unshare
# mode maps the chroot's root to that user and the chroot's other users to
# its subordinate ranges, which a user namespace of its own is given.
readonly kChrootCache=/release-check/sbuild
readonly kBuildUser=tessaryn-build
readonly kBuildUserIds=231072:65536
# How long building a chroot may take (mmdebstrap, like the root's).
readonly kChrootSeconds=1800

# Makes the build user, with subordinate user and group IDs, unless there is
# one already.
ensure_build_user() {
	id -u "$kBuildUser" >/dev/null 2>&1 || useradd --create-home --user-group --shell /bin/bash "$kBuildUser"
	local map
	for map in /etc/subuid /etc/subgid; do
		grep -q "^$kBuildUser:" "$map" 2>/dev/null || echo "$kBuildUser:$kBuildUserIds" >>"$map"
	done
	grep "^$kBuildUser:" /etc/subuid /etc/subgid
}

# Prints the path of today's buildd chroot of this release, made by this
# release's mmdebstrap from the archive's sources of the root (the clone's
# scripts/release-check/sources.sh) unless cached; older tarballs of the same
# recipe go.
buildd_chroot() {
	local mirror security valid_until suites aptopts recipe today tarball tmp
	# shellcheck disable=SC2034 # the three are read by sources.sh
	mirror=$(</release-check/mirror)
	# shellcheck disable=SC2034
	security=$(</release-check/security)
	# shellcheck disable=SC2034
	valid_until=$(cat /release-check/valid-until 2>/dev/null || echo check)
	# shellcheck source=sources.sh
	. "$kSource/scripts/release-check/sources.sh"
	recipe=$(printf '%s\n' buildd "${suites[@]}" "${aptopts[@]}" | sha256sum | cut -c1-8)
	today=$(date -u +%Y%m%d)
	tarball=$kChrootCache/chroot-$release-$today-$recipe.tar
	exec 9>"$kChrootCache/.lock-$release"
	flock 9
	if [[ ! -s $tarball ]]; then
		echo "building the $release buildd chroot with mmdebstrap (${suites[*]})" >&2
		tmp=$(mktemp -d /root/chroot-build.XXXXXX)
		chmod 0755 "$tmp"
		# In a private mount and PID namespace, as the root's and the guest's
		# builds; with no descriptor but the standard three (see vm.sh).
		(
			for fd in /proc/"$BASHPID"/fd/*; do
				fd=${fd##*/}
				((fd > 2)) && eval "exec $fd>&-"
			done
			TMPDIR=$tmp exec timeout -s KILL "$kChrootSeconds" \
				unshare --mount --propagation private --pid --fork --kill-child=SIGKILL \
				mmdebstrap --variant=buildd --format=tar "${aptopts[@]}" \
				"$release" "$tmp/chroot.tar" "${suites[@]}"
		) </dev/null >&2 || {
			rm -rf --one-file-system "$tmp"
			return 1
		}
		mv "$tmp/chroot.tar" "$tarball.part" && mv "$tarball.part" "$tarball"
		rm -rf --one-file-system "$tmp"
		find "$kChrootCache" -maxdepth 1 -name "chroot-$release-*-$recipe.tar" ! -name "${tarball##*/}" -delete
	else
		echo "the $release buildd chroot from the cache: $tarball" >&2
	fi
	exec 9>&-
	chmod 0644 "$tarball"
	echo "$tarball"
}

stage_deb() {
	[[ -d debian ]] || skip "no debian/ directory in the tree"
	local dir version upstream chroot jobs resolve status=0
	dir=$(dirname "$kPackageTree")
	# A pristine tree of the same commit: the package must build from what is
	# committed, not from what the other stages left behind.
	rm -rf "$dir"
	mkdir -p "$dir"
	git clone -q "$kSource" "$kPackageTree"
	cd "$kPackageTree"
	apt-get update -q
	apt-get install -y -q --no-install-recommends sbuild mmdebstrap uidmap dpkg-dev xz-utils blhc
	sbuild --version | head -n 1
	ensure_build_user
	# sbuild's own test says only "unable to unshare"; this says what is
	# missing. A kernel may forbid users their own user namespaces
	# (user.max_user_namespaces at 0, or a distribution's switch such as
	# kernel.unprivileged_userns_clone or AppArmor's
	# kernel.apparmor_restrict_unprivileged_userns).
	if ! runuser -u "$kBuildUser" -- unshare --user --map-root-user true; then
		echo "the build user cannot make a user namespace here, which sbuild's unshare mode needs;" \
			"user.max_user_namespaces is $(cat /proc/sys/user/max_user_namespaces)"
		return 1
	fi
	chroot=$(buildd_chroot)
	# The source package as it would be uploaded: the commit's tree without
	# debian/ as the upstream tarball, debian/ beside it.
	version=$(dpkg-parsechangelog -S Version)
	upstream=${version%-*}
	git archive --format=tar --prefix="tessaryn-health-$upstream/" HEAD -- . ':!debian' |
		xz -T1 >"$dir/tessaryn-health_$upstream.orig.tar.xz"
	dpkg-source -b .
	chown -R "$kBuildUser:" "$dir"
	jobs=$(nproc)
	((jobs > 3)) && jobs=3
	# The build daemons of a release's own suite take the first of each
	# build dependency's alternatives; Boost's first is the default package
	# at 1.83 or newer, which bookworm's (1.74) is not. Bookworm is built as
	# its backports are, with apt choosing among the alternatives
	# (libboost1.81-dev there).
	resolve=()
	[[ $release == bookworm ]] && resolve=(--resolve-alternatives)
	# The distribution is the changelog's, as the .changes must name it; the
	# chroot is the release's, named by its path.
	# sbuild's unshare mode: the chroot unpacked in a user namespace of the
	# build user's, the build dependencies installed from the archive, then
	# the build in a network namespace with loopback alone. Lintian,
	# piuparts and autopkgtest are the check's own stages.
	runuser -u "$kBuildUser" -- env -i HOME="/home/$kBuildUser" PATH="$PATH" LANG=C.UTF-8 \
		DEB_BUILD_OPTIONS="parallel=$jobs" \
		sbuild --chroot-mode=unshare --chroot="$chroot" --dist="$(dpkg-parsechangelog -S Distribution)" --arch-any --no-arch-all "${resolve[@]}" \
		--no-run-lintian --no-run-piuparts --no-run-autopkgtest \
		--build-dir="$dir" "$dir/tessaryn-health_$version.dsc" || status=$?
	cp -L "$dir/tessaryn-health_${version}_$(dpkg --print-architecture).build" "$kLogs/sbuild.build" 2>/dev/null || true
	ls -l "$dir"
	((status == 0)) || return "$status"
	grep -E '^(Build needed|Status|Finished)|^[0-9]+% tests passed|Total Test time' "$kLogs/sbuild.build" || true
	# The compiler and linker lines of the log against the release's
	# hardening flags (hardening=+all in debian/rules, so --all).
	echo "blhc --all --debian --line-numbers sbuild.build"
	blhc --all --debian --line-numbers "$kLogs/sbuild.build"
}

# The files matching PATTERN that deb wrote beside the package tree, one a
# line, or nothing when deb did not run.
built_files() {
	local dir
	dir=$(dirname "$kPackageTree")
	[[ -d $dir ]] || return 0
	find "$dir" -maxdepth 1 -name "$1" | sort
}

stage_lintian() {
	local changes dsc debs output status=0
	changes=$(built_files '*.changes' | head -n 1)
	[[ -n $changes ]] || skip "no package: stage deb did not build one"
	dsc=$(built_files '*.dsc' | head -n 1)
	mapfile -t debs < <(built_files '*.deb')
	apt-get install -y -q --no-install-recommends lintian
	lintian --version
	# lintian checks the .changes and every file it lists; the .deb files are
	# named again so that a .changes that forgot one still gets it checked,
	# and the source package (debian/control's fields, debian/watch,
	# debian/upstream/metadata are checked only there) is named beside them.
	# --pedantic adds the P: tags and --display-info the I: ones: every tag
	# of any of the four kinds fails the stage, so each one the package keeps
	# is overridden, with its reason, in debian/.
	output=$(lintian --pedantic --display-info --tag-display-limit 0 "$changes" ${dsc:+"$dsc"} "${debs[@]}" 2>&1) || status=$?
	echo "$output"
	if ((status > 1)); then
		echo "lintian itself failed (exit $status)"
		return 1
	fi
	# The I: and P: tags that scripts/release-check/lintian-accepted.txt
	# accepts on this release, with their reasons, are left out.
	local tag tags accepted=()
	tags=$(grep -E '^[EWIP]: ' <<<"$output" || true)
	mapfile -t accepted < <(awk -v r="$release" '$1 == r { print $2 }' scripts/release-check/lintian-accepted.txt 2>/dev/null)
	for tag in "${accepted[@]}"; do
		tags=$(grep -vE "^[IP]: [^:]+: $tag( |\$)" <<<"$tags" || true)
	done
	if [[ -n $tags ]]; then
		echo "lintian reported tags:"
		echo "$tags"
		return 1
	fi
}

stage_install() {
	local debs
	mapfile -t debs < <(built_files 'tessaryn-health_*.deb')
	[[ ${#debs[@]} -gt 0 ]] || skip "no package: stage deb did not build one"
	apt-get update -q
	apt install -y "${debs[@]}"
	dpkg -s tessaryn-health | sed -n '/^Version/p;/^Depends/p'
	exec 8>"$kPortLock"
	echo "waiting for port $kPort if another release check holds it"
	flock 8
	require_free_port
	/usr/sbin/tessaryn-health </dev/null 8>&- &
	local pid=$! status=0
	check_daemon_answers "$pid" /usr/sbin/tessaryn-health || status=1
	stop_daemon "$pid"
	return "$status"
}

# Boots a guest of this release under qemu with the package from deb and runs
# the package's tests there (scripts/release-check/vm.sh of the clone). It
# runs here, inside the root, so that the check's namespaces, cgroup and time
# limit hold mmdebstrap and qemu too, and the guest is built by this
# release's own mmdebstrap. Guests are cached in /release-check/guests.
stage_vm() {
	local debs args
	mapfile -t debs < <(built_files 'tessaryn-health_*.deb')
	[[ ${#debs[@]} -gt 0 ]] || skip "no package: stage deb did not build one"
	[[ -f debian/tests/control ]] || skip "no debian/tests/control in the tree"
	[[ -f scripts/release-check/vm.sh ]] || skip "no scripts/release-check/vm.sh in the tree"
	apt-get update -q
	apt-get install -y -q --no-install-recommends mmdebstrap qemu-system-x86 e2fsprogs
	args=(--cache-dir /release-check/guests --mirror "$(</release-check/mirror)")
	[[ $(</release-check/security) == yes ]] || args+=(--no-security)
	[[ $(cat /release-check/valid-until 2>/dev/null) == ignore ]] && args+=(--ignore-valid-until)
	# The guest's folder and disks are a few GB: on disk in the root, not
	# in the memory of /var/tmp's tmpfs.
	mkdir -p /root/vm-tmp
	TMPDIR=/root/vm-tmp bash scripts/release-check/vm.sh "$release" "${debs[0]}" "$kSource" "$kLogs/vm" "${args[@]}"
}

# --- running them --------------------------------------------------------------

cd "$kSource" || exit 1
echo "release-check: in $(. /etc/os-release && echo "$PRETTY_NAME"), $(uname -r), tree $(git log -1 --format=%h)"
failed=0
while read -r stage; do
	[[ -n $stage ]] || continue
	log=$kLogs/$stage.log
	stage_begin "$stage"
	(
		set -e
		cd "$kSource"
		"stage_$stage"
	) >"$log" 2>&1 </dev/null
	status=$?
	# The vm stage's verdict of each test of the package comes before the
	# stage's own line.
	if [[ $stage == vm ]]; then
		sed 's/^/  /' "$kLogs/vm/vm.txt" 2>/dev/null | tee -a "$results"
	fi
	case $status in
	0) stage_end "$stage" pass "log $stage.log" ;;
	"$kSkipped") stage_end "$stage" skip "$(tail -n 1 "$log")" ;;
	*)
		failed=1
		stage_end "$stage" fail "exit $status, log $stage.log"
		echo "----- last lines of $stage.log"
		tail -n 40 "$log"
		echo "-----"
		;;
	esac
done </release-check/stages
exit $failed
