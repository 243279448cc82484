# shellcheck shell=bash disable=SC2034,SC2154
# The archive's sources for a root or a guest of a release, shared by
# release-check.sh and vm.sh. Expects $release, $mirror, $security (yes or
# no) and $valid_until (ignore to accept an expired Release file); sets
# suites, one sources line each as mmdebstrap takes them, and aptopts,
# mmdebstrap's --aptopt arguments.

# Unstable has neither an -updates nor a security suite.
suites=("deb $mirror $release main")
if [[ $release != sid ]]; then
	suites+=("deb $mirror $release-updates main")
	[[ $security == yes ]] &&
		suites+=("deb ${mirror%/debian}/debian-security $release-security main")
fi
# mmdebstrap writes its --aptopt into the apt configuration it leaves, so
# every later apt run there accepts the expired Release file too.
aptopts=()
[[ $valid_until == ignore ]] && aptopts+=(--aptopt='Acquire::Check-Valid-Until "false"')
