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

# Links a target that does nothing, which tells whether this clang has
# libFuzzer and the sanitizer runtimes installed beside it.
links_fuzzer() {
  local probe
  probe=$(mktemp)
  if echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    "$1" -x c++ - -fsanitize=fuzzer,address,undefined -o "$probe" >/dev/null 2>&1; then
    rm -f "$probe"
    return 0
  fi
  rm -f "$probe"
  return 1
}

# $FUZZ_CXX, or else the newest clang++-N that can build a libFuzzer target
# (Debian 13 has clang 19, Debian 12 clang 14 and 19).
build=${FUZZ_BUILD_DIR:-build-fuzz}
compiler=${FUZZ_CXX:-}
if [ -z "$compiler" ]; then
  for candidate in $(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -rn -u); do
    if links_fuzzer "$candidate"; then
      compiler=$candidate
      break
    fi
  done
  [ -n "$compiler" ] ||
    { echo "fuzz/run.sh: no clang++-N with libFuzzer here (Debian: clang-N libclang-rt-N-dev)" >&2; exit 1; }
fi
compiler=$(command -v "$compiler") || { echo "fuzz/run.sh: no compiler $compiler" >&2; exit 1; }
# A build made with another compiler is configured afresh; what the runs
# found (corpus-*, artifacts-*) stays.
if [ -f "$build/CMakeCache.txt" ] &&
  [ "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")" != "$compiler" ]; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles" "$build/build.ninja"
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
fi
cmake --build "$build" --target "fuzz_$target" >/dev/null

# The symbolizer of the same LLVM, for reports with file and line.
version=${compiler##*-}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "/usr/bin/llvm-symbolizer-$version" ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-$version
fi
corpus=$build/corpus-$target
artifacts=$build/artifacts-$target
mkdir -p "$corpus" "$artifacts"
# The reader's long-line rules need no long inputs (see fuzz/memfd_file.h),
# so the default input size limit stays.
exec "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -error_exitcode=1 -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target"
