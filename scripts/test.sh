#!/usr/bin/env bash
# Checks the layers' includes, installs missing packages, builds, and runs every test.
#   scripts/test.sh                           everything below, then the fuzz corpora replay
#   scripts/test.sh --release [ctest args]    Release build in build/
#   scripts/test.sh --sanitize [ctest args]   address + undefined-behaviour checks,
#                                             leak detection on, in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
# The layers first: a lower layer that includes from a higher one fails the run
# before anything is built.
bash scripts/check_layers.sh
# Parallel jobs: the usual CMake and CTest variables where set, else one per core.
build_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
test_jobs="${CTEST_PARALLEL_LEVEL:-$build_jobs}"
if [ "${1:-}" = "--sanitize" ]; then
  shift
  bash scripts/setup.sh
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$build_jobs"
  # Reports go to files, not stderr: several tests compare what a run prints,
  # and a failed huge allocation (which must return null here, as it does
  # outside the sanitizers) prints a warning.
  logs=$(pwd)/build-asan/sanitizer-logs
  rm -rf "$logs" && mkdir -p "$logs"
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1:log_path=$logs/asan:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan:${UBSAN_OPTIONS:-}"
  export LSAN_OPTIONS="suppressions=$(pwd)/cmake/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
  cd build-asan
  rc=0
  ctest --output-on-failure -j"$test_jobs" "$@" || rc=$?
  # On a failure, every report that is more than a warning (tests that crash
  # on purpose leave reports too, so they do not fail the run by themselves).
  if [ $rc -ne 0 ]; then
    for f in "$logs"/*; do
      [ -f "$f" ] && grep -q -E 'ERROR: |runtime error' "$f" && { echo "==== sanitizer report $f"; cat "$f"; }
    done
  fi
  exit $rc
fi
if [ "${1:-}" = "--release" ]; then
  shift
  bash scripts/build.sh
  cd build
  exec ctest --output-on-failure -j"$test_jobs" "$@"
fi
# Every test: the suite in Release, then again under the sanitizers, the
# achievement tests under the thread sanitizer, then every fuzz target over its
# corpus and a few seconds of new inputs.
bash scripts/test.sh --release "$@"
bash scripts/test.sh --sanitize "$@"
bash scripts/tsan_achievements.sh
bash scripts/fuzz.sh --replay
