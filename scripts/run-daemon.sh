#!/usr/bin/env bash
# Installs the build dependencies, builds the daemon and runs it in the
# foreground on port 9199. When it cannot listen (the installed package's
# service holds the port, say), the daemon says why on standard error and
# ends with status 1.
#
# It builds in a directory of its own, build-daemon/, without the tests: the
# suite's build/ (scripts/test.sh, ctest, reliability/run.sh) keeps its
# configuration and its test programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh --list scripts/build-deps.txt
cmake -S . -B build-daemon -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build-daemon --target tessaryn-health
exec build-daemon/tessaryn-health
