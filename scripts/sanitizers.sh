#!/usr/bin/env bash
# Runs the whole test suite, integration scenarios included, under
# AddressSanitizer with UndefinedBehaviorSanitizer (build-asan) and under
# ThreadSanitizer (build-tsan), then each fuzz target for a short while.
#
#   scripts/sanitizers.sh [CTEST_ARGS...]
#
# CTEST_ARGS go to both ctest runs, e.g. -L unit for the unit tests alone or
# -R integration.http for one scenario; the fuzz targets run either way, each
# for $FUZZ_SECONDS (default 30). Three kinds of entry are left to the plain
# build, as the sanitizers would add nothing to them: the lint entries
# (label lint) read the sources; the packaging checks (label packaging)
# build and install the Debian package, which is never a sanitizer build;
# the bed inside a bed (label nested) proves the test bed itself; and the
# fleet (label fleet) proves the shipped monitoring configuration, with
# daemons whose every path the other scenarios run under the sanitizers.
#
# The builds go to $ASAN_BUILD_DIR, $TSAN_BUILD_DIR and $FUZZ_BUILD_DIR
# (default build-asan, build-tsan and build-fuzz in the checkout).
#
# The sanitizer builds carry their settings in the binaries (see
# reliability/sanitizer_defaults.cpp.in): every report stops the process, and
# the daemon's standard error, where only a report would appear, is checked
# by the reliability scenario. Needs root for the integration scenarios, as
# scripts/test.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${FUZZ_SECONDS:-30}
[[ $fuzz_seconds =~ ^[1-9][0-9]*$ ]] || { echo "sanitizers.sh: FUZZ_SECONDS must be a positive number" >&2; exit 2; }
ctest_args=("$@")
bash scripts/apt-install.sh --list scripts/build-deps.txt --list scripts/test-deps.txt

# Unit tests run on the host, where the environment does reach them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}

suite() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$@"
  cmake --build "$build"
  # The integration scenarios find the daemon through TESSARYN_BUILD_DIR,
  # which ctest sets to the build it runs in.
  (cd "$build" && ctest --output-on-failure -LE 'lint|packaging|nested|fleet' "${ctest_args[@]}")
}

started=$SECONDS
# GCC 12 with AddressSanitizer warns of maybe-uninitialized values inside
# Beast's parser that are not; -Werror would make that fatal.
suite "${ASAN_BUILD_DIR:-build-asan}" -DSANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized
echo "sanitizers.sh: address,undefined done after $((SECONDS - started)) s"
# GCC warns that ThreadSanitizer does not model std::atomic_thread_fence,
# which Asio's headers use; -Werror would make that fatal.
suite "${TSAN_BUILD_DIR:-build-tsan}" -DSANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan
echo "sanitizers.sh: thread done after $((SECONDS - started)) s"
fuzz_build=${FUZZ_BUILD_DIR:-build-fuzz}
mkdir -p "$fuzz_build"
for target in provisioning pressure request listunits; do
  log=$fuzz_build/run-$target.log
  if ! fuzz/run.sh "$target" "$fuzz_seconds" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "sanitizers.sh: fuzz target $target failed; the input is in $fuzz_build/artifacts-$target" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+.*(pulse|DONE)|stat::)' "$log" | tail -n 6
done
echo "sanitizers.sh: fuzzing done after $((SECONDS - started)) s"
