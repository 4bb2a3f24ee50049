#!/usr/bin/env bash
# The recompiler's trial over the public ROMs: static discovery, then one captured run.
#
#   scripts/recomp_trial.sh [BUILD]
#
# For every 65816 LoROM/HiROM image without a coprocessor under ../shared/testdata
# (roms/, pictures/, music/), a scratch tree BUILD/recomp_trial/build (BUILD defaults
# to build) links each ROM's native-block program into snesrun. Each ROM runs 2,400
# frames with some presses: interpreted, then native-only (OSTRELVANE_NATIVE_ONLY=1)
# from the programs static discovery wrote; then once with its program bound, capture
# on and the uncovered points recorded, and native-only again from programs
# regenerated with that manifest and those points. A ROM passes when both native-only
# runs end with status 0 and their digests equal the interpreted run's frame for frame.
# A native-only run that ends at an instruction no native-block program holds by design
# (STP; in emulation mode RTI, and a conditional branch whose target lies in another
# page than the next instruction) passes as expected when the same program's run in
# the default mode (that instruction interpreted) ends with status 0 and its digest
# equals the interpreted run's; its line names the instruction. Prints one line per
# ROM and then "N passed, M failed". JOBS (default 4) sets the build's parallel jobs.
# A developer's script: CI does not run it.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" 2>/dev/null && pwd)" || { echo "recomp_trial: no build folder '${1:-build}'" >&2; exit 2; }
shared="$(cd "$here/../shared/testdata" 2>/dev/null && pwd)" || { echo "recomp_trial: ../shared/testdata is absent" >&2; exit 2; }
frames=2400
presses=(--press Start@300-310 --press A@600-610 --press Right@900-990 --press B@1200-1210 --press Down,Y@1500-1560 --press Start@1800-1810)
work="$build/recomp_trial"
data="$work/testdata"
tree="$work/build"
runs="$work/runs"
mkdir -p "$data/roms" "$runs"
rm -f "$data/roms/"*

# The images the recompiler takes: a LoROM or HiROM header without a coprocessor.
python3 - "$shared" "$data/roms" <<'PY'
import glob, os, sys
src, dst = sys.argv[1], sys.argv[2]
for f in sorted(glob.glob(src + "/roms/*.sfc") + glob.glob(src + "/pictures/*.sfc") + glob.glob(src + "/music/*.sfc")):
    d = open(f, "rb").read()
    if len(d) % 1024 == 512:
        d = d[512:]
    ok = False
    for off, want in ((0x7FC0, 0x20), (0xFFC0, 0x21)):
        if off + 0x40 <= len(d) and (d[off + 0x15] & 0xEF) == want and d[off + 0x16] <= 0x02:
            ok = True
    name = os.path.basename(f)
    if ok:
        os.symlink(f, os.path.join(dst, name))
    else:
        print(f"{name[:-4]}: skipped (not a LoROM/HiROM image without a coprocessor)")
PY

configure_and_build() {
  cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTDATA_DIR="$data" \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >"$work/configure.log" 2>&1 &&
    CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$here")}" cmake --build "$tree" -j"${JOBS:-4}" --target snesrun >"$work/build_$1.log" 2>&1
}

# run ROM LABEL [snesrun flags]: the digest in $runs/NAME.LABEL.digest; prints the status.
run() {
  local rom="$1" label="$2" name
  name="$(basename "$rom" .sfc)"
  shift 2
  "$tree/tools/snesrun" "$rom" --frames "$frames" "${presses[@]}" --digest "$runs/$name.$label.digest" "$@" \
    >"$runs/$name.$label.out" 2>"$runs/$name.$label.err"
  echo $?
}

same_frames() {
  [ "$(awk '{print $1, $2}' "$1" | wc -l)" -eq "$frames" ] && cmp -s <(awk '{print $1, $2}' "$1") <(awk '{print $1, $2}' "$2")
}

# by_design ERR: when the run's first uncovered instruction is one the programs hold no
# block for by design, prints what it is and where ("STP at 00:85AF"); else nothing.
by_design() {
  python3 - "$1" <<'PY'
import re, sys
try:
    text = open(sys.argv[1], errors="replace").read()
except OSError:
    sys.exit(0)
m = re.search(r"first-uncovered .*?pc=([0-9A-F]{6}) m=[01] x=[01] e=([01]) .*?bytes=([0-9A-F-]{8})", text)
if not m:
    sys.exit(0)
pc, e, raw = int(m.group(1), 16), m.group(2) == "1", m.group(3)
if raw[0:2] == "--":
    sys.exit(0)
op = int(raw[0:2], 16)
at = f"{pc >> 16:02X}:{pc & 0xFFFF:04X}"
if op == 0xDB:
    print(f"STP at {at}")
elif e and op == 0x40:
    print(f"RTI in emulation mode at {at}")
elif e and (op & 0x1F) == 0x10 and raw[2:4] != "--":
    off = int(raw[2:4], 16)
    nxt = (pc + 2) & 0xFFFF
    target = (nxt + (off - 256 if off >= 128 else off)) & 0xFFFF
    if (nxt ^ target) & 0xFF00:
        print(f"a branch across a page in emulation mode at {at}")
PY
}

# verdict ROM LABEL STATUS DEFAULT_LABEL: "ok", "ok (interpreted by design: ...)" or what
# failed; DEFAULT_LABEL names the default-mode run of the same program (run when empty).
verdict() {
  local rom="$1" label="$2" st="$3" default="$4" name why
  name="$(basename "$rom" .sfc)"
  if [ "$st" = 0 ]; then
    same_frames "$runs/$name.$label.digest" "$runs/$name.interpreted.digest" && echo ok || echo "exit 0, frames differ"
    return
  fi
  why="$([ "$st" = 86 ] && by_design "$runs/$name.$label.err")"
  if [ -z "$why" ]; then
    echo "exit $st"
    return
  fi
  if [ -z "$default" ]; then
    default="$label.default"
    rm -rf "$runs/$name.$default.coverage"
    st=$(OSTRELVANE_COVERAGE_DIR="$runs/$name.$default.coverage" run "$rom" "$default" --native-blocks)
  else
    st=0
  fi
  if [ "$st" = 0 ] && same_frames "$runs/$name.$default.digest" "$runs/$name.interpreted.digest"; then
    echo "ok (interpreted by design: $why)"
  else
    echo "exit 86 at $why, and the default-mode run $( [ "$st" = 0 ] && echo 'differs' || echo "ended $st")"
  fi
}

echo "[trial] building the programs of static discovery (log: $work/build_static.log)"
configure_and_build static || { echo "recomp_trial: the build failed, see $work/build_static.log" >&2; exit 1; }
declare -A static_result
for rom in "$data/roms/"*.sfc; do
  name="$(basename "$rom" .sfc)"
  run "$rom" interpreted --interpret >/dev/null
  st=$(OSTRELVANE_NATIVE_ONLY=1 run "$rom" static --native-blocks)
  # The captured run: the program bound, uncovered points recorded, the capture manifest
  # written; also the static program's run in the default mode.
  rm -rf "$runs/$name.coverage"
  cst=$(OSTRELVANE_COVERAGE_DIR="$runs/$name.coverage" OSTRELVANE_TIER2_CAPTURE=1 \
    OSTRELVANE_TIER2_MANIFEST="$data/roms/$name.json" run "$rom" captured --native-blocks)
  static_result[$name]="static $(verdict "$rom" static "$st" "$( [ "$cst" = 0 ] && echo captured)")"
  # The program's and the module's point lists, as one entry list of the ROM.
  rm -f "$data/roms/$name.entries"
  if [ -n "$(find "$runs/$name.coverage" -name '*-points*.entries' 2>/dev/null)" ]; then
    find "$runs/$name.coverage" -name '*-points*.entries' -print0 | sort -z | xargs -0 cat >"$data/roms/$name.entries"
  fi
done

echo "[trial] building the programs regenerated with the captures (log: $work/build_captured.log)"
configure_and_build captured || { echo "recomp_trial: the build failed, see $work/build_captured.log" >&2; exit 1; }
passed=0
failed=0
for rom in "$data/roms/"*.sfc; do
  name="$(basename "$rom" .sfc)"
  st=$(OSTRELVANE_NATIVE_ONLY=1 run "$rom" regenerated --native-blocks)
  captured="captured $(verdict "$rom" regenerated "$st" "")"
  points=0
  [ -f "$data/roms/$name.entries" ] && points=$(grep -c '^entry' "$data/roms/$name.entries")
  line="$name: ${static_result[$name]}; $captured ($points points captured)"
  if [[ "${static_result[$name]}" == "static ok"* && "$captured" == "captured ok"* ]]; then
    passed=$((passed + 1))
    echo "$line: passed"
  else
    failed=$((failed + 1))
    first="$(grep -h -m1 'first-uncovered' "$runs/$name.regenerated.err" "$runs/$name.static.err" 2>/dev/null | head -1 | grep -o 'pc=[0-9A-F]* m=. x=. e=.')"
    echo "$line: failed${first:+ ($first)}"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
