#!/usr/bin/env bash
# Builds Release and prints whole-frame speed over the public test ROMs, then the game
# modules' cost with each module on and off.
# The ROM table: frames per second interpreted, recompiled exact (snesrun's linked test
# modules), recompiled fused (snesrun_fused) and native blocks (snesrun --native-blocks,
# the test build's programs), their ratios to interpreted and the share of guest
# instructions the exact run performed translated; beside them the host instructions a
# frame of each path counted by callgrind (inside RtlRunFrame), a figure the machine's
# load does not move, and the ratios of those.
# The module table: each of bench_looping_natives' routines with its module on and off
# (and with no hook at all where the benchmark has it), the time of one run of the
# routine, and on/off (below 1 the module is faster than the stock routine).
#   scripts/bench.sh [--frames N] [--repeat K] [--ir-frames N] [--jobs N] [--no-ir]
#                    [--no-modules] [--no-build] [--build DIR] [--baseline DIR]
#                    [--testdata DIR] [ROM...]
#   --frames N      frames per timed run (default 1200)
#   --repeat K      timed runs per figure, the fastest kept (default 3); runs of the
#                   baseline and of this build alternate, so both see the same machine
#   --ir-frames N   frames per callgrind run (default 300)
#   --jobs N        callgrind runs at once (default 4)
#   --no-ir         leaves out the host-instruction columns (they need valgrind)
#   --no-modules    leaves out the module table
#   --no-build      measures the programs already in the build folder
#   --build DIR     build folder (default build)
#   --baseline DIR  another build folder (e.g. of an earlier commit): adds its
#                   interpreted figure and this build's speed-up over it
#   --testdata DIR  public test material (default ../shared/testdata beside the tree)
#   ROM...          .sfc files instead of every ROM in roms/ and pictures/
# A ROM without a module (or program) of its own runs interpreted in that column: it
# shows "-" there.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=1200
repeat=3
ir_frames=300
jobs=4
with_ir=1
with_modules=1
build=build
baseline=""
testdata="../shared/testdata"
do_build=1
roms=()
while [ $# -gt 0 ]; do
  case "$1" in
    --frames|--repeat|--ir-frames|--jobs|--build|--baseline|--testdata)
      [ $# -ge 2 ] || { echo "bench.sh: $1 needs a value" >&2; exit 2; } ;;
  esac
  case "$1" in
    --frames) frames="${2-}"; shift 2 ;;
    --repeat) repeat="${2-}"; shift 2 ;;
    --ir-frames) ir_frames="${2-}"; shift 2 ;;
    --jobs) jobs="${2-}"; shift 2 ;;
    --no-ir) with_ir=0; shift ;;
    --no-modules) with_modules=0; shift ;;
    --no-build) do_build=0; shift ;;
    --build) build="${2-}"; shift 2 ;;
    --baseline) baseline="${2-}"; shift 2 ;;
    --testdata) testdata="${2-}"; shift 2 ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option '$1'" >&2; exit 2 ;;
    *) roms+=("$1"); shift ;;
  esac
done
for n in "$frames" "$repeat" "$ir_frames" "$jobs"; do
  case "$n" in
    ''|*[!0-9]*) echo "bench.sh: --frames, --repeat, --ir-frames and --jobs take whole numbers" >&2; exit 2 ;;
  esac
  if [ "$n" -lt 1 ]; then
    echo "bench.sh: --frames, --repeat, --ir-frames and --jobs must be at least 1" >&2
    exit 2
  fi
done
if [ "$with_ir" = 1 ] && ! command -v valgrind >/dev/null; then
  echo "bench.sh: valgrind is not installed: leaving out the host-instruction columns (--no-ir)" >&2
  with_ir=0
fi

if [ "$do_build" = 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  targets=(snesrun snesrun_fused)
  [ "$with_modules" = 1 ] && targets+=(bench_looping_natives)
  cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"
fi
run=$build/tools/snesrun
fused=$build/tools/snesrun_fused
natives=$build/bench/bench_looping_natives
for p in "$run" "$fused"; do
  [ -x "$p" ] || { echo "bench.sh: $p is missing (build first, or drop --no-build)" >&2; exit 1; }
done
if [ "$with_modules" = 1 ] && [ ! -x "$natives" ]; then
  echo "bench.sh: $natives is missing (build first, or give --no-modules)" >&2
  exit 1
fi
if [ -n "$baseline" ] && [ ! -x "$baseline/tools/snesrun" ]; then
  echo "bench.sh: $baseline/tools/snesrun is missing" >&2
  exit 1
fi
if [ ${#roms[@]} -eq 0 ]; then
  if [ ! -d "$testdata/roms" ] && [ ! -d "$testdata/pictures" ]; then
    echo "bench.sh: no public test ROMs under $testdata (give --testdata DIR)" >&2
    exit 1
  fi
  shopt -s nullglob
  roms=("$testdata"/roms/*.sfc "$testdata"/pictures/*.sfc)
fi
for rom in "${roms[@]}"; do
  [ -f "$rom" ] || { echo "bench.sh: no ROM file '$rom'" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# one_run PROGRAM ROM ARGS...: "FPS TRANSLATED_SHARE PATH(0/1)", PATH 0 when the run
# said it had no module (or no native-block program) of this ROM.
one_run() {
  local prog=$1 rom=$2
  shift 2
  "$prog" "$rom" --frames "$frames" --bench --share "$@" 2>&1 |
    awk '/no generated module matches/ || /no native-block program was generated/ { none = 1 }
         /share=/ { for (i = 1; i <= NF; i++) if ($i ~ /^share=/) { sub("share=", "", $i); share = $i } }
         /fps=/ { for (i = 1; i <= NF; i++) if ($i ~ /^fps=/) { sub("fps=", "", $i); fps = $i } }
         END { if (fps == "") fps = 0; if (share == "") share = 0; print fps, share, none ? 0 : 1 }'
}
best() {  # best CURRENT NEW: the larger fps
  awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0) ? b : a }'
}

# Host instructions a frame: callgrind over $ir_frames frames, counting inside
# RtlRunFrame only; the figure lands in $work/ir.NAME.MODE.
ir_run() {
  local out=$1 prog=$2 rom=$3
  shift 3
  local cg="$out.cg"
  if valgrind --tool=callgrind --dump-instr=no --toggle-collect='RtlRunFrame*' --callgrind-out-file="$cg" \
      "$prog" "$rom" --frames "$ir_frames" "$@" >/dev/null 2>&1; then
    awk -v f="$ir_frames" '/^summary:/ { printf "%d\n", $2 / f }' "$cg" >"$out"
  fi
  rm -f "$cg"
  [ -s "$out" ] || echo 0 >"$out"
}
if [ "$with_ir" = 1 ]; then
  for rom in "${roms[@]}"; do
    name=$(basename "$rom" .sfc)
    for mode in interp exact fused native; do
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
      case $mode in
        interp) ir_run "$work/ir.$name.$mode" "$run" "$rom" --interpret & ;;
        exact) ir_run "$work/ir.$name.$mode" "$run" "$rom" & ;;
        fused) ir_run "$work/ir.$name.$mode" "$fused" "$rom" & ;;
        native) ir_run "$work/ir.$name.$mode" "$run" "$rom" --native-blocks & ;;
      esac
    done
  done
  wait
fi
ir_of() { cat "$work/ir.$1.$2" 2>/dev/null || echo 0; }

# Prints rows of words as columns: the first left-aligned, the rest right-aligned.
columns() {
  awk '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
         if (NF > cols) cols = NF; rows = NR }
       END { for (r = 1; r <= rows; r++) { line = ""
               for (i = 1; i <= cols; i++) line = line sprintf(i == 1 ? "%-*s" : "  %*s", w[i], cell[r, i])
               print line } }'
}

header="ROM interp exact fused native exact/int fused/int native/int share"
[ -n "$baseline" ] && header="$header base_interp int/base"
[ "$with_ir" = 1 ] && header="$header Ir:interp Ir:exact Ir:fused Ir:native Ir:exact/int Ir:fused/int Ir:native/int"
{
  echo "$header"
  for rom in "${roms[@]}"; do
    name=$(basename "$rom" .sfc)
    i=0 e=0 f=0 n=0 b=0 share=0 emod=0 fmod=0 nmod=0
    for _ in $(seq "$repeat"); do
      if [ -n "$baseline" ]; then
        read -r v _ _ < <(one_run "$baseline/tools/snesrun" "$rom" --interpret)
        b=$(best "$b" "$v")
      fi
      read -r v _ _ < <(one_run "$run" "$rom" --interpret)
      i=$(best "$i" "$v")
      read -r v s m < <(one_run "$run" "$rom")
      e=$(best "$e" "$v")
      share=$s emod=$m
      read -r v _ m < <(one_run "$fused" "$rom")
      f=$(best "$f" "$v")
      fmod=$m
      read -r v _ m < <(one_run "$run" "$rom" --native-blocks)
      n=$(best "$n" "$v")
      nmod=$m
    done
    awk -v name="$name" -v i="$i" -v e="$e" -v f="$f" -v n="$n" -v s="$share" -v em="$emod" -v fm="$fmod" \
        -v nm="$nmod" -v b="$b" -v base="$baseline" -v ir="$with_ir" \
        -v ii="$(ir_of "$name" interp)" -v ie="$(ir_of "$name" exact)" -v if_="$(ir_of "$name" fused)" \
        -v in_="$(ir_of "$name" native)" 'function ratio(on, a, z) { return on && a > 0 && z > 0 ? sprintf("%.2f", a / z) : "-" }
      function fig(on, v, fmt) { return on ? sprintf(fmt, v) : "-" }
      BEGIN {
      line = sprintf("%s %.1f %s %s %s %s %s %s %s", name, i, fig(em, e, "%.1f"), fig(fm, f, "%.1f"), fig(nm, n, "%.1f"),
                     ratio(em, e, i), ratio(fm, f, i), ratio(nm, n, i), fig(em, 100 * s, "%.1f%%"))
      if (base != "") line = line sprintf(" %.1f %s", b, b > 0 ? sprintf("%.2f", i / b) : "-")
      # (Instructions: fewer is faster, so the ratio is interpreted over the path.)
      if (ir) line = line sprintf(" %s %s %s %s %s %s %s", fig(ii > 0, ii, "%d"), fig(em && ie > 0, ie, "%d"),
                                  fig(fm && if_ > 0, if_, "%d"), fig(nm && in_ > 0, in_, "%d"),
                                  ratio(em, ii, ie), ratio(fm, ii, if_), ratio(nm, ii, in_))
      print line }'
  done
} | columns

[ "$with_modules" = 1 ] || exit 0
echo
# The module table: bench_looping_natives' pairs, BM_NAME/1 (on), /0 (off) and /-1
# (no hook at all), each the fastest of $repeat repetitions.
"$natives" --benchmark_repetitions="$repeat" --benchmark_color=false 2>/dev/null >"$work/modules.txt" ||
  { echo "bench.sh: $natives failed" >&2; exit 1; }
awk '$1 ~ /^BM_[A-Za-z0-9]+\/-?[0-9]+$/ && $3 ~ /^[mun]?s$/ {
    name = $1; sub(/^BM_/, "", name)
    split(name, part, "/"); routine = part[1]; arg = part[2]
    t = $2 + 0; unit[routine] = $3
    key = routine SUBSEP arg
    if (!(key in best) || t < best[key]) best[key] = t
    if (!(routine in seen)) { seen[routine] = 1; order[++count] = routine }
  }
  END {
    print "module on off none on/off"
    for (k = 1; k <= count; k++) {
      r = order[k]; u = unit[r]
      on = ((r, "1") in best) ? best[r, "1"] : -1
      off = ((r, "0") in best) ? best[r, "0"] : -1
      none = ((r, "-1") in best) ? best[r, "-1"] : -1
      ratio = (on > 0 && off > 0) ? sprintf("%.2f", on / off) : "-"
      printf("%s %s %s %s %s\n", r, on < 0 ? "-" : sprintf("%.1f%s", on, u), off < 0 ? "-" : sprintf("%.1f%s", off, u),
             none < 0 ? "-" : sprintf("%.1f%s", none, u), ratio)
    }
  }' "$work/modules.txt" | columns
