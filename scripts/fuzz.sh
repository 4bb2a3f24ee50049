#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ and runs each for SECONDS
# (default 60), printing per target the executions, the coverage and any crash.
# New inputs that widen coverage go to build-fuzz/fuzz/new/<target>/; a crash
# input is copied into fuzz/corpus/<target>/ so it stays as a regression case.
#   scripts/fuzz.sh [SECONDS]            run every target
#   scripts/fuzz.sh --replay [SECONDS]   CI: every seed once, then SECONDS (default 3) of new inputs
#   FUZZ_TARGETS="config bps" scripts/fuzz.sh 600   only those targets
#   FUZZ_JOBS=8 scripts/fuzz.sh 600      eight targets at a time
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
replay=0
if [ "${1:-}" = "--replay" ]; then replay=1; shift; fi
seconds=${1:-$([ $replay = 1 ] && echo 3 || echo 60)}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$jobs"
targets=${FUZZ_TARGETS:-$(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# Leaks are checked as in the test stage: the suppressions name third-party
# libraries only, so a leak in a parser is still reported.
export LSAN_OPTIONS="suppressions=$root/cmake/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
# Targets run side by side, FUZZ_JOBS at a time (in CI's replay, one per core;
# otherwise one at a time unless asked), and are reported in order.
par=${FUZZ_JOBS:-$([ $replay = 1 ] && nproc || echo 1)}
run_one() {
  local t=$1
  local bin=build-fuzz/fuzz/fuzz_$t corpus=fuzz/corpus/$t new=build-fuzz/fuzz/new/$t art=build-fuzz/fuzz/crash/$t
  local log=build-fuzz/fuzz/$t.log
  mkdir -p "$corpus" "$new" "$art"
  # A settings file that includes itself is read up to 256 times in one load,
  # so the config target's inputs are kept short enough to run quickly.
  local max_len=65536
  [ "$t" = config ] && max_len=8192
  local rc=0
  # Each run starts in the target's own scratch folder, removed afterwards; in
  # memory when possible, since the writers flush every file they replace.
  local scratch
  scratch=$(mktemp -d -p "$([ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
  (cd "$scratch" && TMPDIR="$scratch" "$root/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -max_len=$max_len -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$root/$art/" \
      "$root/$new" "$root/$corpus") >"$log" 2>&1 || rc=$?
  rm -rf "$scratch"
  echo $rc >"$log.rc"
}
running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$par" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=()
printf '%-14s %12s %8s %8s  %s\n' target execs cov ft result
for t in $targets; do
  corpus=fuzz/corpus/$t
  art=build-fuzz/fuzz/crash/$t
  log=build-fuzz/fuzz/$t.log
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  result=ok
  if [ "$rc" -ne 0 ]; then
    result="FAILED (log: $log)"
    failed+=("$t")
    for f in "$art"/*; do
      [ -f "$f" ] || continue
      cp "$f" "$corpus/regress-$(basename "$f")"
      result="$result; input saved as $corpus/regress-$(basename "$f")"
    done
    grep -m3 -E 'ERROR: |runtime error|SUMMARY' "$log" | sed 's/^/    /' || true
  fi
  printf '%-14s %12s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}"
  exit 1
fi
