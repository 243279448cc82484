#!/usr/bin/env bash
# Builds one libFuzzer target and runs it for a bounded time.
#
#   fuzz/run.sh TARGET SECONDS      TARGET: provisioning, pressure, request or listunits
#
# The run starts from the committed seeds in fuzz/corpus/TARGET and keeps
# what it finds in BUILD/corpus-TARGET (BUILD is $FUZZ_BUILD_DIR, default
# build-fuzz in the checkout), so later runs go on from there; the seeds are
# never written to. A crash, a broken invariant, a leak or a unit slower than
# 10 s fails the run with status 1 (libFuzzer's own 77 would read as a skip
# to ctest) and leaves the input in BUILD/artifacts-TARGET. The
# last lines of the output carry libFuzzer's figures (cov, ft, exec/s).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: fuzz/run.sh TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
[ -d "fuzz/corpus/$target" ] || { echo "fuzz/run.sh: no target $target" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz/run.sh: SECONDS must be a positive number" >&2; exit 2; }

build=${FUZZ_BUILD_DIR:-build-fuzz}
compiler=${FUZZ_CXX:-clang++-14}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
fi
cmake --build "$build" --target "fuzz_$target" >/dev/null

if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi
corpus=$build/corpus-$target
artifacts=$build/artifacts-$target
mkdir -p "$corpus" "$artifacts"
# The reader's long-line rules need no long inputs (see fuzz/memfd_file.h),
# so the default input size limit stays.
exec "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -error_exitcode=1 -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target"
