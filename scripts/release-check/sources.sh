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
	if [[ $security == yes ]]; then
		suites+=("deb ${mirror%/debian}/debian-security $release-security main")
	fi
fi
# mmdebstrap writes its --aptopt into the apt configuration it leaves, so
# every later apt run there accepts the expired Release file too. (An if,
# not an && list: a sourced file's last status is the source command's, and
# a false test there would end a caller under set -e.)
aptopts=()
if [[ $valid_until == ignore ]]; then
	aptopts+=(--aptopt='Acquire::Check-Valid-Until "false"')
fi
