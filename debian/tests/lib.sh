# shellcheck shell=bash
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
# written as \n; "no answer (curl N)" when none came within 30 s.
answer() {
	local host=${1:-127.0.0.1} path=${2:-/health} body=$work/body code status=0
	[[ $host == *:* ]] && host="[$host]"
	code=$(curl -sS -o "$body" -w '%{http_code}' --max-time 30 "http://$host:$kPort$path" 2>/dev/null) ||
		status=$?
	if ((status != 0)); then
		echo "no answer (curl $status)"
		return 0
	fi
	printf '%s %s' "$code" "$(sed -z 's/\n/\\n/g' "$body")"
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

# provision [VALUE]: the provisioning file as the web application writes it,
# mode 0640 of www-data, with VALUE as the server id (default: a real one).
provision() {
	local value=${1:-'"srv-0001"'}
	mkdir -p "$(dirname "$kProvisioningFile")"
	printf 'DEBUG = False\nserver_id=%s\n' "$value" >"$kProvisioningFile"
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
