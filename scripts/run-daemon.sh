#!/usr/bin/env bash
# Installs the build dependencies, builds the daemon and runs it in the
# foreground on port 9199. When it cannot listen (the installed package's
# service holds the port, say), the daemon says why on standard error and
# ends with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh --list scripts/build-deps.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build --target tessaryn-health
exec build/tessaryn-health
