#!/usr/bin/env bash
# Host instructions per frame (callgrind) of snesrun on test ROMs, interpreted: the
# whole frame (the guest's run and the picture drawn), the picture unit's share (the
# drawing pass and the guest's DMA uploads) and the audio unit's (its catch-ups),
# each over frames A+1..B (two runs, A and B frames long, subtracted), so start-up
# is left out and a loaded machine does not move the figures. Given two builds, each
# ROM is run on both side by side and the ratio printed. Needs valgrind.
#
# usage: bench/frames_ir.sh [--frames A:B] SNESRUN [SNESRUN_AFTER] -- ROM...
set -euo pipefail
a=120
b=240
if [ "${1:-}" = --frames ]; then
  a=${2%%:*}
  b=${2##*:}
  shift 2
fi
runs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  runs+=("$1")
  shift
done
[ "${1:-}" = -- ] && shift
[ ${#runs[@]} -ge 1 ] && [ $# -ge 1 ] || { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ "$b" -gt "$a" ] || { echo "frames_ir.sh: B must exceed A" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
for r in "${runs[@]}"; do [ -x "$r" ] || { echo "frames_ir.sh: $r is not a program" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inclusive counts of the functions named (one per line: total draw dma apu).
counts() {
  local out=$1
  local total
  total=$(awk '/^summary:/ {print $2}' "$out")
  callgrind_annotate --inclusive=yes --auto=no "$out" 2>/dev/null | awk -v total="$total" '
    function num(s) { gsub(",", "", s); return s + 0 }
    /:snes_beam_frame_driver_draw_ppu_frame\(\)/ { draw = num($1) }
    /:dma_runGeneral\(/ { dma = num($1) }
    /:apu_runToGuestCycle\(/ { apu += num($1) }
    /:apu_runToGuestStampsWatching\(/ { apu += num($1) }
    END { printf "%.0f %.0f %.0f %.0f\n", total, draw, dma, apu }'
}

for rom in "$@"; do
  name=$(basename "$rom" .sfc)
  i=0
  for r in "${runs[@]}"; do
    for n in "$a" "$b"; do
      valgrind --tool=callgrind --collect-atstart=no --toggle-collect='RtlRunFrame*' \
        --toggle-collect='snes_beam_frame_driver_draw_ppu_frame()' --callgrind-out-file="$work/$i.$n.out" \
        "$r" "$rom" --interpret --frames "$n" >/dev/null 2>&1 &
    done
    i=$((i + 1))
  done
  wait
  line="$name:"
  first=""
  for ((k = 0; k < i; k++)); do
    read -r ta da ma pa < <(counts "$work/$k.$a.out")
    read -r tb db mb pb < <(counts "$work/$k.$b.out")
    f=$((b - a))
    frame=$(((tb - ta) / f))
    picture=$(((db - da + mb - ma) / f))
    audio=$(((pb - pa) / f))
    line="$line  [build $((k + 1))] frame $frame, picture $picture, audio $audio"
    if [ -z "$first" ]; then
      first="$frame $picture $audio"
    else
      read -r f0 p0 a0 <<<"$first"
      line="$line (speed-up: frame $(awk -v x="$f0" -v y="$frame" 'BEGIN {printf "%.3f", x / y}')x, picture $(awk -v x="$p0" -v y="$picture" 'BEGIN {printf "%.3f", y ? x / y : 0}')x, audio $(awk -v x="$a0" -v y="$audio" 'BEGIN {printf "%.3f", y ? x / y : 0}')x)"
    fi
  done
  echo "$line"
done
