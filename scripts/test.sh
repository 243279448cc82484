#!/usr/bin/env bash
# Installs everything the tests need, builds, and runs the whole suite (unit
# and integration) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh --list scripts/build-deps.txt --list scripts/test-deps.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build
(cd build && ctest --output-on-failure "$@")
# The same suite under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer, then each fuzz target for a short while.
bash scripts/sanitizers.sh
