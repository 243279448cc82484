# shellcheck shell=bash disable=SC2034
# (The constants are used by the tests that source this file.)
# What the package's tests share: asking the daemon over HTTP, comparing its
# answers, and fixtures that are put back as they were when a test ends.

readonly kUnit=tessaryn-health.service
readonly kPort=9199
readonly kProvisioningFile=/usr/share/nginx/www/tessaryn_conf.py
readonly kMgmtSite=/etc/nginx/sites-enabled/tessarynmgmt
readonly kOneContext=/etc/one-context.d
readonly kTank=/tank

readonly kHealthy="System is healthy"
readonly kNotProvisioned="Not provisioned"
readonly kNotMounted="Storage pool is not mounted"
readonly kReadOnly="Storage pool: read-only filesystem"
readonly kWrongLocal="Storage pool: wrong type of local filesystem"
readonly kWrongRemote="Storage pool: wrong type of remote filesystem"
readonly kNoServices="Couldn't check services"
readonly kIoStall="Some process spending >90% time during the last 5 minutes on IO. Stale disk?"

work=${AUTOPKGTEST_TMP:-$(mktemp -d)}
failures=0

# Cleanups run last in, first out when the test ends, whichever way.
cleanups=()
on_exit() {
	local i
	for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
		eval "${cleanups[i]}" || echo "cleanup failed: ${cleanups[i]}"
	done
}
trap on_exit EXIT
defer() { cleanups+=("$*"); }

# answer [HOST [PATH]]: "STATUS BODY" of one request, the body's line feeds
# written as \n; "no answer (curl N)" when none came within $answer_timeout
# seconds.
answer_timeout=30
answer() {
	local host=${1:-127.0.0.1} path=${2:-/health} body code status=0
	body=$(mktemp -p "$work" body.XXXXXX)
	[[ $host == *:* ]] && host="[$host]"
	code=$(curl -sS -o "$body" -w '%{http_code}' --max-time "$answer_timeout" \
		"http://$host:$kPort$path" 2>/dev/null) || status=$?
	if ((status != 0)); then
		echo "no answer (curl $status)"
	else
		printf '%s %s' "$code" "$(sed -z 's/\n/\\n/g' "$body")"
	fi
	rm -f "$body"
}

# lines TEXT...: the body that holds each TEXT as a line, as answer() shows it.
lines() {
	local text out=
	for text in "$@"; do out+="$text\\n"; done
	printf '%s' "$out"
}

# expect WHAT EXPECTED ACTUAL
expect() {
	if [[ $2 == "$3" ]]; then
		echo "ok: $1: $3"
	else
		echo "FAIL: $1: expected \"$2\", got \"$3\""
		failures=$((failures + 1))
	fi
}

# expect_answer WHAT STATUS BODY [HOST]: one request to /health.
expect_answer() { expect "$1" "$2 $3" "$(answer "${4:-127.0.0.1}")"; }

finish() {
	if ((failures > 0)); then
		echo "$failures check(s) failed"
		exit 1
	fi
	echo "all checks passed"
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds.
wait_until() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		((SECONDS < deadline)) || return 1
		sleep 0.5
	done
}

answers_404() { [[ $(answer 127.0.0.1 /healthz) == 404* ]]; }

# The daemon is up and its listener answers.
wait_for_daemon() {
	wait_until 60 answers_404 || {
		echo "FAIL: the daemon does not answer on port $kPort"
		systemctl status --no-pager "$kUnit" || true
		exit 1
	}
}

# keep PATH: PATH (file, directory or link, or its absence) comes back as it
# was when the test ends.
keep() {
	local path=$1 saved
	saved=$work/saved$(echo "$path" | tr / _)
	if [[ -e $path || -L $path ]]; then
		rm -rf "$saved"
		cp -a "$path" "$saved"
		defer "rm -rf '$path'; cp -a '$saved' '$path'"
	else
		defer "rm -rf '$path'"
	fi
}

# The provisioning file as the web application writes it, mode 0640 of
# www-data, naming the server.
provision() {
	mkdir -p "$(dirname "$kProvisioningFile")"
	printf 'DEBUG = False\nserver_id="srv-0001"\n' >"$kProvisioningFile"
	chown www-data:www-data "$kProvisioningFile"
	chmod 0640 "$kProvisioningFile"
}

role_mgmt() {
	mkdir -p "$(dirname "$kMgmtSite")"
	echo 'server {}' >"$kMgmtSite"
}
role_storage() { rm -f "$kMgmtSite"; }
opennebula_on() { mkdir -p "$kOneContext"; }
opennebula_off() { rm -rf "$kOneContext"; }

# The fixtures every test touches come back as they were.
keep_host_fixtures() {
	keep "$kProvisioningFile"
	keep "$kMgmtSite"
	keep "$kOneContext"
}

# --- the storage pool ----------------------------------------------------------

# Nothing of ours stays mounted on /tank, and /tank is gone unless it was
# there before the test.
keep_tank() {
	if [[ -e $kTank ]]; then
		defer "tank_unmount"
	else
		defer "tank_unmount; rmdir '$kTank' 2>/dev/null || true"
	fi
}
# Whether something is mounted on /tank, read from the mount table alone:
# mountpoint(1) stats the path, which a stale NFS mount refuses (ESTALE), and
# then calls it not mounted, as on Debian 14, leaving the stale mount behind.
tank_mounted() {
	awk -v tank="$kTank" '$5 == tank { found = 1 } END { exit !found }' /proc/self/mountinfo
}
tank_unmount() {
	local tries=0
	while tank_mounted && ((tries++ < 10)); do umount "$kTank" || umount -l "$kTank"; done
}
tank_missing() {
	tank_unmount
	rmdir "$kTank" 2>/dev/null || true
	[[ ! -e $kTank ]] || { echo "FAIL: $kTank is there and not ours to remove"; exit 1; }
}

# ext4_pool OPTIONS: a fresh ext4 image of the test's own, loop-mounted on
# /tank with OPTIONS.
ext4_pool() {
	tank_unmount
	mkdir -p "$kTank"
	rm -f "$work/pool.img"
	truncate -s 64M "$work/pool.img"
	mkfs.ext4 -q -F "$work/pool.img"
	mount -o "loop,$1" "$work/pool.img" "$kTank"
}

# Raises an error in the ext4 filesystem on /tank, as a failing disk would.
ext4_error() {
	local device
	device=$(basename "$(findmnt -n -o SOURCE --target "$kTank")")
	echo 1 >"/sys/fs/ext4/$device/trigger_fs_error"
}

# An NFS export of a directory of the test's own, from this machine to itself.
readonly kExport=/srv/tessaryn-test-pool
readonly kExportsFile=/etc/exports.d/tessaryn-test.exports
nfs_serve() {
	local was_active
	was_active=$(systemctl is-active nfs-server.service || true)
	mkdir -p "$kExport" "$(dirname "$kExportsFile")"
	echo "$kExport 127.0.0.1(rw,sync,no_subtree_check,no_root_squash)" >"$kExportsFile"
	defer "rm -f '$kExportsFile'; exportfs -ra; rm -rf '$kExport'"
	if [[ $was_active != active ]]; then
		defer "systemctl stop nfs-server.service"
	fi
	systemctl restart nfs-server.service
	exportfs -ra
}
# nfs_pool rw|ro: the export mounted on /tank, NFS 4.2, hard.
# The pool is unmounted when the test ends before its export goes (cleanups
# run last first), so that no stale mount is left on /tank.
nfs_pool() {
	tank_unmount
	mkdir -p "$kTank"
	mount -t nfs -o "vers=4.2,hard,$1" "127.0.0.1:$kExport" "$kTank"
	defer "tank_unmount"
}

# --- stand-in units ------------------------------------------------------------

# standin NAME KIND: a unit NAME below /run that ends up active, failed or
# activating (it never says it is ready), removed when the test ends.
standin() {
	local name=$1 kind=$2 file=/run/systemd/system/$1
	# A description of its own: without one the manager lists the unit's
	# name there too.
	printf '[Unit]\nDescription=Stand-in of a watched unit\n' >"$file"
	case $kind in
	active) printf '[Service]\nExecStart=/bin/sleep infinity\n' >>"$file" ;;
	failed) printf '[Service]\nType=oneshot\nExecStart=/bin/false\n' >>"$file" ;;
	activating) printf '[Service]\nType=notify\nTimeoutStartSec=infinity\nExecStart=/bin/sleep infinity\n' >>"$file" ;;
	*) echo "standin: unknown kind $kind"; exit 1 ;;
	esac
	defer "systemctl stop '$name' 2>/dev/null; systemctl reset-failed '$name' 2>/dev/null; rm -f '$file'; systemctl daemon-reload"
	systemctl daemon-reload
	systemctl start --no-block "$name"
}

# listed_order NAME...: the NAMEs in the order the service manager lists
# its units (ListUnits), as the daemon sees them; names it does not hold
# are left out.
listed_order() {
	local pattern
	pattern=$(printf '%s\n' "$@" | sed 's/[.]/[.]/g' | paste -sd '|')
	busctl --system call org.freedesktop.systemd1 /org/freedesktop/systemd1 \
		org.freedesktop.systemd1.Manager ListUnits | grep -oE "\"($pattern)\"" | tr -d '"' |
		awk '!seen[$0]++'
}

not_running() { printf 'Service %s is not running' "$1"; }

daemon_pid() { systemctl show -P MainPID "$kUnit"; }
# unit_is NAME STATE: the unit's active state is STATE.
unit_is() { [[ $(systemctl is-active "$1" || true) == "$2" ]]; }
