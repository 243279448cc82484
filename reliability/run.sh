#!/usr/bin/env bash
# Runs a load or fault driver against the daemon inside a test bed of its
# own and prints its figures as JSON. Needs root (the test bed).
#
#   sudo reliability/run.sh SCENARIO [OPTIONS]    see reliability/drive.py
#
# Uses the build in $TESSARYN_BUILD_DIR (default build/), building what the
# drivers need first. Every driver is bounded in count and time and sends
# traffic only to loopback addresses inside the test bed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "reliability/run.sh: needs root to boot the test bed" >&2
  exit 1
fi
export TESSARYN_BUILD_DIR=${TESSARYN_BUILD_DIR:-$PWD/build}
cmake --build "$TESSARYN_BUILD_DIR" --target tessaryn-health fake_manager stallfs held_manager >&2
exec scripts/kit-python reliability/drive.py "$@"
