#!/usr/bin/env bash
# Host instructions per guest frame of bench_native_blocks' two paths (interpreted
# and native blocks), counted by callgrind inside RtlRunFrame only: a figure that a
# loaded machine does not move, for comparing changes to either path. Both paths
# run the same frames of the same fixture, so the ratio of the two figures is the
# ratio of their guest instructions per second on an idle machine (cache and branch
# effects aside). Needs valgrind.
#
# usage: bench/native_blocks_ir.sh [BUILD_DIR] [MIN_TIME_SECONDS]   (defaults: build 1.5)
set -euo pipefail
build=${1:-build}
min_time=${2:-1.5}
bench="$build/bench/bench_native_blocks"
[ -x "$bench" ] || { echo "no $bench: build bench_native_blocks first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A per_frame
for path in Interpreted NativeBlocks; do
  out="$work/$path.out"
  valgrind --tool=callgrind --toggle-collect='RtlRunFrame*' --compress-strings=no --callgrind-out-file="$out" \
    "$bench" --benchmark_filter="^BM_$path\$" --benchmark_min_time="$min_time" >/dev/null 2>&1
  total=$(awk '/^summary:/ {print $2}' "$out")
  frames=$(grep -A1 '^cfn=.*RtlRunFrame(unsigned int)' "$out" | awk -F'[= ]' '/^calls=/ {s += $2} END {print s + 0}')
  [ "$frames" -gt 0 ] || { echo "$path: no frame was counted" >&2; exit 1; }
  per_frame[$path]=$((total / frames))
  echo "$path: $frames frames, $((total / frames)) instructions per frame"
done
awk -v i="${per_frame[Interpreted]}" -v n="${per_frame[NativeBlocks]}" \
  'BEGIN {printf "native blocks / interpreted speed: %.3fx\n", i / n}'
