#!/usr/bin/env bash
# Writes snesrun's per-frame digests (machine and engine columns) of every public test
# ROM, interpreted and default, into one folder, so two builds can be compared with
# `diff -r`: a speed change must leave every file identical.
#   scripts/digests.sh OUT_DIR [--build DIR] [--frames N] [--testdata DIR] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
out=""
build=build
frames=600
testdata="../shared/testdata"
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    --testdata) testdata="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "digests.sh: unknown option '$1'" >&2; exit 2 ;;
    *) out="$1"; shift ;;
  esac
done
[ -n "$out" ] || { echo "digests.sh: give the output folder" >&2; exit 2; }
run=$build/tools/snesrun
[ -x "$run" ] || { echo "digests.sh: $run is missing (build first)" >&2; exit 1; }
mkdir -p "$out"
# Each run starts in a scratch folder of its own: what a run leaves in its working
# folder (a coverage file) stays out of the checkout.
run=$(realpath "$run")
out=$(realpath "$out")
testdata=$(realpath -m "$testdata")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob
roms=("$testdata"/roms/*.sfc "$testdata"/pictures/*.sfc "$testdata"/music/*.sfc)
[ ${#roms[@]} -gt 0 ] || { echo "digests.sh: no ROMs under $testdata" >&2; exit 1; }
one() {  # one ROM MODE OUT: MODE is --interpret or "default"
  local mode=()
  [ "$2" = default ] || mode=("$2")
  local here="$scratch/$(basename "$3")"
  mkdir -p "$here"
  (cd "$here" && "$run" "$1" "${mode[@]}" --frames "$frames" --digest "$3" >/dev/null 2>&1) || true
  [ -s "$3" ] || echo "digests.sh: no digest from $1 $2" >&2
}
for rom in "${roms[@]}"; do
  name=$(basename "$rom" .sfc)
  for mode in --interpret default; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    one "$rom" "$mode" "$out/$name.${mode#--}" &
  done
done
wait
ls "$out" | wc -l
