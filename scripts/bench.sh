#!/usr/bin/env bash
# Builds Release and prints one table of whole-frame speed over the public test ROMs:
# frames per second interpreted, recompiled exact (snesrun's linked test modules),
# recompiled fused (snesrun_fused), the two ratios to interpreted and the share of
# guest instructions the exact run performed translated.
#   scripts/bench.sh [--frames N] [--repeat K] [--no-build] [--build DIR]
#                    [--baseline DIR] [--testdata DIR] [ROM...]
#   --frames N      frames per run (default 1200)
#   --repeat K      runs per figure, the fastest kept (default 3); runs of the
#                   baseline and of this build alternate, so both see the same machine
#   --no-build      measures the programs already in the build folder
#   --build DIR     build folder (default build)
#   --baseline DIR  another build folder (e.g. of an earlier commit): adds its
#                   interpreted figure and this build's speed-up over it
#   --testdata DIR  public test material (default ../shared/testdata beside the tree)
#   ROM...          .sfc files instead of every ROM in roms/ and pictures/
# A ROM without a module of its own runs interpreted in the recompiled columns:
# they show "-" there.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=1200
repeat=3
build=build
baseline=""
testdata="../shared/testdata"
do_build=1
roms=()
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) frames="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --build) build="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --testdata) testdata="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option '$1'" >&2; exit 2 ;;
    *) roms+=("$1"); shift ;;
  esac
done
case "$frames$repeat" in *[!0-9]*) echo "bench.sh: --frames and --repeat take whole numbers" >&2; exit 2 ;; esac
if [ "$frames" -lt 1 ] || [ "$repeat" -lt 1 ]; then
  echo "bench.sh: --frames and --repeat must be at least 1" >&2
  exit 2
fi

if [ "$do_build" = 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target snesrun snesrun_fused
fi
run=$build/tools/snesrun
fused=$build/tools/snesrun_fused
for p in "$run" "$fused"; do
  [ -x "$p" ] || { echo "bench.sh: $p is missing (build first, or drop --no-build)" >&2; exit 1; }
done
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

# fps PROGRAM ROM ARGS...: "FPS TRANSLATED_SHARE MODULE(0/1)", the fastest of $repeat runs.
one_run() {
  local prog=$1 rom=$2
  shift 2
  "$prog" "$rom" --frames "$frames" --bench --share "$@" 2>&1 |
    awk '/no generated module matches/ { nomod = 1 }
         /share=/ { for (i = 1; i <= NF; i++) if ($i ~ /^share=/) { sub("share=", "", $i); share = $i } }
         /fps=/ { for (i = 1; i <= NF; i++) if ($i ~ /^fps=/) { sub("fps=", "", $i); fps = $i } }
         END { if (fps == "") fps = 0; if (share == "") share = 0; print fps, share, nomod ? 0 : 1 }'
}
best() {  # best CURRENT NEW: the larger fps
  awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0) ? b : a }'
}

header="ROM interp exact fused exact/int fused/int share"
[ -n "$baseline" ] && header="$header base_interp int/base"
{
  echo "$header"
  for rom in "${roms[@]}"; do
    name=$(basename "$rom" .sfc)
    i=0 e=0 f=0 b=0 share=0 emod=0 fmod=0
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
    done
    awk -v n="$name" -v i="$i" -v e="$e" -v f="$f" -v s="$share" -v em="$emod" -v fm="$fmod" \
        -v b="$b" -v base="$baseline" 'BEGIN {
      ex = em ? sprintf("%.1f", e) : "-"; fu = fm ? sprintf("%.1f", f) : "-"
      er = em && i > 0 ? sprintf("%.2f", e / i) : "-"; fr = fm && i > 0 ? sprintf("%.2f", f / i) : "-"
      sh = em ? sprintf("%.1f%%", 100 * s) : "-"
      line = sprintf("%s %.1f %s %s %s %s %s", n, i, ex, fu, er, fr, sh)
      if (base != "") line = line sprintf(" %.1f %s", b, b > 0 ? sprintf("%.2f", i / b) : "-")
      print line }'
  done
} | awk '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
             if (NF > cols) cols = NF; rows = NR }
       END { for (r = 1; r <= rows; r++) { line = ""
               for (i = 1; i <= cols; i++) line = line sprintf(i == 1 ? "%-*s" : "  %*s", w[i], cell[r, i])
               print line } }'
