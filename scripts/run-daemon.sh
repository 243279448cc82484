#!/usr/bin/env bash
# Installs the build dependencies, builds the daemon and runs it in the
# foreground on port 9199.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh $(grep -v '^#' scripts/build-deps.txt)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build --target tessaryn-health
exec build/tessaryn-health
