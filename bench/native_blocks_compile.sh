#!/usr/bin/env bash
# Compile cost of a title-sized native-block program: builds a synthetic 1 MiB LoROM
# image holding about ENTRIES reachable instructions (straight-line code in both
# accumulator widths, bank after bank), generates its specialised program with
# tools/recomp spread over UNITS translation units, and compiles the units as the
# build does (-O1), all at once. Prints the entry count, the wall time, the summed
# compiler time and the largest compiler's peak memory.
#
# usage: bench/native_blocks_compile.sh [BUILD_DIR] [ENTRIES] [UNITS...]
#        (defaults: build 28500 1 6)
set -euo pipefail
build=${1:-build}
entries=${2:-28500}
shift $(( $# > 2 ? 2 : $# )) || true
units=("$@")
[ ${#units[@]} -eq 0 ] && units=(1 6)
src=$(cd "$(dirname "$0")/.." && pwd)
recomp="$build/tools/recomp"
[ -x "$recomp" ] || { echo "no $recomp: build the recompiler first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/synthetic.sfc" "$entries" <<'EOF'
import sys
path, want = sys.argv[1], int(sys.argv[2])
rom = bytearray([0xFF]) * 0x100000
# Templates: (m0 bytes, m1 bytes); index registers stay 16-bit.
wide = [b"\xA9\x34\x12", b"\x85\x10", b"\x6D\x00\x02", b"\xE8", b"\x88", b"\xB5\x12", b"\x99\x00\x03",
        b"\x29\xFF\x00", b"\x0A", b"\x66\x14", b"\xC9\x00\x01", b"\xAA", b"\x48", b"\x68", b"\x18",
        b"\xF2\x20", b"\xA0\x04\x00", b"\x24\x16", b"\x47\x30", b"\x0F\x00\x00\x7E", b"\xEB", b"\x65\x18",
        b"\xE5\x1A", b"\xC6\x1C", b"\xFE\x00\x04", b"\x9D\x00\x05", b"\xBD\x00\x05", b"\x38", b"\x8A"]
narrow = [b"\xA9\x34", b"\x85\x10", b"\x6D\x00\x02", b"\x29\x0F", b"\x0A", b"\xC9\x10", b"\x48", b"\x68",
          b"\x65\x18", b"\xE5\x1A", b"\x49\x55", b"\x09\x80", b"\x1A", b"\x3A", b"\xEB"]
count = 0
bank, pc = 0, 0x8000
def put(b):
    global pc
    off = bank * 0x8000 + (pc - 0x8000)
    rom[off:off + len(b)] = b
    pc += len(b)
put(b"\x78\x18\xFB\xC2\x30")  # SEI CLC XCE REP #$30
count += 4
i = 0
while count < want:
    limit = 0xFF00 if bank == 0 else 0xFFF0
    if pc > limit - 12:
        put(b"\x5C\x00\x80" + bytes([bank + 1]))  # JML to the next bank's $8000
        bank += 1
        count += 1
        pc = 0x8000
        continue
    if (i // 40) % 3 == 2:  # a run with the 8-bit accumulator
        if i % 40 == 0:
            put(b"\xE2\x20"); count += 1
        put(narrow[i % len(narrow)])
        if i % 40 == 39:
            put(b"\xC2\x20"); count += 1
    else:
        put(wide[i % len(wide)])
    count += 1
    i += 1
put(b"\x80\xFE")  # BRA to itself
hdr = 0x7FC0
rom[hdr:hdr + 21] = b"ZV NB COMPILE BENCH  "
rom[hdr + 0x15] = 0x20
rom[hdr + 0x16] = 0x00
rom[hdr + 0x17] = 0x0A
rom[hdr + 0x18] = 0x00
rom[0x7FFC:0x7FFE] = b"\x00\x80"
rom[0x7FEA:0x7FEC] = b"\x00\x80"
open(path, "wb").write(rom)
EOF

for u in "${units[@]}"; do
  out="$work/u$u"
  mkdir -p "$out"
  "$recomp" "$work/synthetic.sfc" --out "$out" --native-blocks synthetic --nb-specialise --nb-units "$u" 2>"$out/recomp.txt"
  n=$(grep -o '[0-9]* entries' "$out/recomp.txt" | head -1)
  start=$(date +%s.%N)
  for f in "$out"/native_blocks*.cpp; do
    /usr/bin/time -f "%e %U %M" -o "$f.time" c++ -std=c++20 -O1 -I"$src" -c "$f" -o "$f.o" &
  done
  wait
  end=$(date +%s.%N)
  cpu=$(cat "$out"/*.time | awk '{s += $2} END {printf "%.1f", s}')
  peak=$(cat "$out"/*.time | awk '{if ($3 > m) m = $3} END {printf "%.0f", m / 1024}')
  printf 'units=%s %s wall=%.1fs compiler_cpu=%ss peak_rss=%sMiB\n' "$u" "$n" "$(echo "$end - $start" | bc)" "$cpu" "$peak"
done
