# shellcheck shell=bash disable=SC2154
# Stage bookkeeping shared by release-check.sh (on the host) and stages.sh
# (inside the root). Expects $release and $results (the results file).
#
# Every finished stage gives one line, on the console and in $results:
#   release-check: RELEASE STAGE RESULT start TIME end TIME SECONDS s  NOTE
# with RESULT one of PASS, FAIL, SKIP and the times in UTC.

declare -A stage_started_at stage_started_epoch

stage_begin() {
	local name=$1
	stage_started_epoch[$name]=$(date -u +%s)
	stage_started_at[$name]=$(date -u -d "@${stage_started_epoch[$name]}" +%Y-%m-%dT%H:%M:%SZ)
	echo "release-check: $release $name started ${stage_started_at[$name]}"
}

# stage_end NAME pass|fail|skip [NOTE]
stage_end() {
	local name=$1 result=${2^^} note=${3:-} now line
	now=$(date -u +%s)
	printf -v line 'release-check: %s %-7s %-4s start %s end %s %5d s  %s' "$release" "$name" "$result" \
		"${stage_started_at[$name]}" "$(date -u -d "@$now" +%Y-%m-%dT%H:%M:%SZ)" \
		$((now - stage_started_epoch[$name])) "$note"
	echo "$line"
	echo "$line" >>"$results"
}
