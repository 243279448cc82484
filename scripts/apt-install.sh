#!/usr/bin/env bash
# Installs the Debian packages that this tree needs, on Debian 12 or 13.
#
#   scripts/apt-install.sh [--list FILE]... [LINE]...
#
# Each LINE, and each line of a package list FILE (scripts/*-deps.txt; "#"
# starts a comment), names one need: a package, or a group of packages that
# go together, with alternatives separated by "|", best first:
#
#   libboost-dev (>= 1.83) | libboost1.83-dev | libboost1.81-dev
#   clang-19 libclang-rt-19-dev llvm-19 | clang-14 libclang-rt-14-dev llvm-14 | clang libclang-rt-dev llvm
#
# A package may carry a version constraint as in debian/control, "(>= 1.83)"
# (any of <<, <=, =, >=, >>): it then counts only in a version that meets it.
# A line is met when every package of one of its alternatives is installed
# (in such a version); that alternative stays, as with apt's own "a | b"
# dependencies, so a machine that has one toolchain is not given a second.
# Otherwise the first alternative whose packages all have an install
# candidate here (one that meets the constraint) is installed. When this
# release offers none of a line's alternatives, the script stops with one
# line naming them. The package lists are updated first whenever something
# is to be installed, so the candidates are this day's.
#
# Debian 12, 13 and what comes after them (testing and unstable, which carry
# no VERSION_ID) are served; an older Debian or another system is refused.
set -euo pipefail

die() {
  echo "apt-install.sh: $*" >&2
  exit 1
}

# The release, from os-release: Debian 12 and 13 are what the package lists
# name; an older Debian lacks the compiler and Boost the build needs.
os_release=/etc/os-release
[ -r "$os_release" ] || os_release=/usr/lib/os-release
[ -r "$os_release" ] || die "cannot tell this host's release (no /etc/os-release): this tree needs Debian 12 or newer"
os_field() {
  sed -n "s/^$1=//p" "$os_release" | head -n 1 | sed -e 's/^"\(.*\)"$/\1/' -e "s/^'\(.*\)'$/\1/"
}
os_id=$(os_field ID)
os_version=$(os_field VERSION_ID)
os_name=$(os_field PRETTY_NAME)
os_name=${os_name:-${os_id:-an unnamed system}}
if [ "$os_id" != debian ]; then
  die "this host runs $os_name, not Debian: this tree needs Debian 12 or newer"
fi
# Testing and unstable carry no VERSION_ID; they come after 13.
if [[ $os_version =~ ^[0-9]+$ ]] && [ "$os_version" -lt 12 ]; then
  die "Debian $os_version is past its support: this tree needs Debian 12 or newer"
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

# Alternatives of a line, one a line, each with its blanks squeezed and a
# version constraint joined to its package: "libboost-dev(>=1.83)".
alternatives() {
  local rest=$1 words
  while :; do
    read -ra words <<<"$(sed -e 's/[[:space:]]*(/(/g' -e 's/([[:space:]]*\([<=>~!]*\)[[:space:]]*\([^)[:space:]]*\)[[:space:]]*)/(\1\2)/g' <<<"${rest%%|*}")"
    echo "${words[*]}"
    [[ $rest == *"|"* ]] || break
    rest=${rest#*|}
  done
}

# A package of an alternative without its constraint, and the constraint
# alone ("" or ">= 1.83").
package_name() { echo "${1%%(*}"; }
constraint() {
  [[ $1 == *"("* ]] || return 0
  local inner=${1#*(}
  inner=${inner%)}
  [[ $inner =~ ^(<<|<=|=|>=|>>)([^[:space:]]+)$ ]] || die "cannot read the version constraint of $1 (want \"(>= 1.2)\" and the like)"
  echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
}

# True when VERSION meets CONSTRAINT (none: any version does).
meets() {
  local version=$1 op wanted
  [ -n "$2" ] || return 0
  read -r op wanted <<<"$2"
  case $op in
  '<<') op=lt ;; '<=') op=le ;; '=') op=eq ;; '>=') op=ge ;; '>>') op=gt ;;
  esac
  dpkg --compare-versions "$version" "$op" "$wanted"
}

installed() {
  local package version
  for package in "$@"; do
    version=$(dpkg-query -W -f='${Status} ${Version}' "$(package_name "$package")" 2>/dev/null |
      sed -n 's/^install ok installed //p')
    [ -n "$version" ] && meets "$version" "$(constraint "$package")" || return 1
  done
}

# True when every package named has a version apt could install, one that
# meets its constraint.
offered() {
  local package candidate
  for package in "$@"; do
    candidate=$(apt-cache policy "$(package_name "$package")" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
    [ -n "$candidate" ] && [ "$candidate" != "(none)" ] || return 1
    meets "$candidate" "$(constraint "$package")" || return 1
  done
}

# A constraint that cannot be read stops the script here, before anything is
# installed (in the checks below it would be read in a subshell).
for line in "${lines[@]}"; do
  while read -r alternative; do
    for package in $alternative; do
      constraint "$package" >/dev/null
    done
  done < <(alternatives "$line")
done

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
  # The candidate met the constraint, so the bare name installs it.
  for package in $pick; do
    chosen+=("$(package_name "$package")")
  done
done
apt-get install -y -q --no-install-recommends "${chosen[@]}"
