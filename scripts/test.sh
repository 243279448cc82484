#!/usr/bin/env bash
# Installs everything the tests need, builds, and runs the whole suite (unit
# tests, integration scenarios, packaging and lint checks) through ctest;
# then, through scripts/sanitizers.sh, the suite again under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer, and each fuzz
# target for a short while.
#
#   scripts/test.sh [CTEST_ARGS...]
#
# CTEST_ARGS go to every ctest run, the sanitizer builds' included: -L unit
# runs the unit tests alone in each build, -R integration.http one scenario.
# The fuzz targets run either way ($FUZZ_SECONDS each, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh --list scripts/build-deps.txt --list scripts/test-deps.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build
(cd build && ctest --output-on-failure "$@")
bash scripts/sanitizers.sh "$@"
