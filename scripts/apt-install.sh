#!/usr/bin/env bash
# Installs the Debian packages that this tree needs, on Debian 12 or 13.
#
#   scripts/apt-install.sh [--list FILE]... [LINE]...
#
# Each LINE, and each line of a package list FILE (scripts/*-deps.txt; "#"
# starts a comment), names one need: a package, or a group of packages that
# go together, with alternatives separated by "|", best first:
#
#   libboost1.83-dev | libboost1.81-dev
#   clang-19 libclang-rt-19-dev llvm-19 | clang-14 libclang-rt-14-dev llvm-14
#
# A line is met when every package of one of its alternatives is installed;
# that alternative stays, as with apt's own "a | b" dependencies, so a
# machine that has one toolchain is not given a second. Otherwise the first
# alternative whose packages all have an install candidate here is installed.
# When this release offers none of a line's alternatives, the script stops
# with one line naming them. The package lists are updated first whenever
# something is to be installed, so the candidates are this day's.
set -euo pipefail

die() {
  echo "apt-install.sh: $*" >&2
  exit 1
}

# The release, from os-release: Debian 12 and 13 are what the package lists
# name; an older Debian lacks the compiler and Boost the build needs.
os_release=/etc/os-release
[ -r "$os_release" ] || os_release=/usr/lib/os-release
[ -r "$os_release" ] || die "cannot tell this host's release (no /etc/os-release): this tree needs Debian 12 or 13"
os_field() {
  sed -n "s/^$1=//p" "$os_release" | head -n 1 | sed -e 's/^"\(.*\)"$/\1/' -e "s/^'\(.*\)'$/\1/"
}
os_id=$(os_field ID)
os_version=$(os_field VERSION_ID)
os_name=$(os_field PRETTY_NAME)
os_name=${os_name:-${os_id:-an unnamed system}}
if [ "$os_id" != debian ]; then
  die "this host runs $os_name, not Debian: this tree needs Debian 12 or 13"
fi
# Testing and unstable carry no VERSION_ID; they come after 13.
if [[ $os_version =~ ^[0-9]+$ ]] && [ "$os_version" -lt 12 ]; then
  die "Debian $os_version is past its support: this tree needs Debian 12 or 13"
fi

lines=()
while [ $# -gt 0 ]; do
  if [ "$1" = --list ]; then
    [ $# -ge 2 ] || die "--list needs a file"
    [ -r "$2" ] || die "cannot read the package list $2"
    while IFS= read -r line || [ -n "$line" ]; do
      line=${line%%#*}
      [ -n "${line//[[:space:]]/}" ] && lines+=("$line")
    done <"$2"
    shift 2
  else
    lines+=("$1")
    shift
  fi
done

# Alternatives of a line, one a line, each with its blanks squeezed.
alternatives() {
  local rest=$1 words
  while :; do
    read -ra words <<<"${rest%%|*}"
    echo "${words[*]}"
    [[ $rest == *"|"* ]] || break
    rest=${rest#*|}
  done
}

installed() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}

# True when every package named has a version apt could install.
offered() {
  local package candidate
  for package in "$@"; do
    candidate=$(apt-cache policy "$package" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
    [ -n "$candidate" ] && [ "$candidate" != "(none)" ] || return 1
  done
}

unmet=()
for line in "${lines[@]}"; do
  met=no
  while read -r alternative; do
    [ -n "$alternative" ] || die "an empty alternative in the line \"$line\""
    # Unquoted on purpose: an alternative is a blank-separated group.
    # shellcheck disable=SC2086
    if installed $alternative; then
      met=yes
      break
    fi
  done < <(alternatives "$line")
  [ $met = yes ] || unmet+=("$line")
done
[ ${#unmet[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  die "need root to install: $(printf '%s; ' "${unmet[@]}")"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q

chosen=()
for line in "${unmet[@]}"; do
  pick=
  while read -r alternative; do
    # shellcheck disable=SC2086
    if offered $alternative; then
      pick=$alternative
      break
    fi
  done < <(alternatives "$line")
  if [ -z "$pick" ]; then
    tried=$(alternatives "$line" | paste -sd '|' | sed 's/|/, or /g')
    die "$os_name offers none of: $tried"
  fi
  # shellcheck disable=SC2206
  chosen+=($pick)
done
apt-get install -y -q --no-install-recommends "${chosen[@]}"
