#!/usr/bin/env bash
# Runs the layer check over a small tree with its own order of layers, planting
# a few includes at a time: each case must pass or be refused with the file (or
# the folders) named.
set -uo pipefail
check="$1"
tree=$(mktemp -d "${TMPDIR:-/tmp}/zv_layers_XXXXXX")
trap 'rm -rf "$tree"' EXIT
fail=0
# expect WANT PATTERN FILE=INCLUDE...: WANT is "refused" (the output must then
# match PATTERN) or "ok". Every folder of the order holds one plain file.
expect() {
  local want="$1" pattern="$2" out rc spec file
  shift 2
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/scripts"
  printf '# bottom first\nbase\nlow\nmid  # the middle\npair_a pair_b\ntop\n' > "$tree/scripts/layers.txt"
  for d in base low mid pair_a pair_b top; do mkdir -p "$tree/$d/sub"; echo '#include <vector>' > "$tree/$d/plain.h"; done
  for spec in "$@"; do
    file="${spec%%=*}"
    mkdir -p "$(dirname "$tree/$file")"
    printf '#include "base/plain.h"\n%s\n' "${spec#*=}" >> "$tree/$file"
  done
  out=$(bash "$check" "$tree" 2>&1)
  rc=$?
  if [ "$want" = refused ] && { [ $rc -eq 0 ] || ! grep -qE -- "$pattern" <<<"$out"; }; then
    echo "not refused as expected ($pattern): $*"; echo "$out"; fail=1
  elif [ "$want" = ok ] && [ $rc -ne 0 ]; then
    echo "refused but allowed: $*"; echo "$out"; fail=1
  fi
}
# An include from a layer above, in each spelling.
expect refused '^low/sub/x\.cpp:2 .*low/ must not include from mid/' 'low/sub/x.cpp=#include "mid/plain.h"'
expect refused '^base/x\.h:2 .*from top/' 'base/x.h=#  include <top/plain.h>'
expect refused '^pair_b/x\.inc:2 .*from top/' 'pair_b/x.inc=	#include"top/plain.h"'
expect refused '^mid/x\.cpp:2 .*"\.\./"' 'mid/x.cpp=#include "../top/plain.h"'
# Two folders of different layers reaching each other, directly or through a third.
expect refused 'circle: low and mid' 'low/x.cpp=#include "mid/plain.h"' 'mid/x.cpp=#include "low/plain.h"'
expect refused 'circle: base and mid' 'base/x.cpp=#include "low/plain.h"' 'low/x.cpp=#include "mid/plain.h"' \
  'mid/x.cpp=#include "base/plain.h"'
# A folder with code that the order does not place.
expect refused 'extra/ is not in the order' 'extra/x.cpp=#include "low/plain.h"'
# Allowed: downward, inside one folder, both ways inside one declared layer,
# from the left-out folders, of headers that are no product folder's.
expect ok '' 'top/x.cpp=#include "base/plain.h"' 'mid/x.cpp=#include "low/sub/plain.h"' 'low/x.cpp=#include "low/plain.h"'
expect ok '' 'pair_a/x.cpp=#include "pair_b/plain.h"' 'pair_b/x.cpp=#include "pair_a/plain.h"'
expect ok '' 'tests/x.cpp=#include "top/plain.h"' 'tools/x.cpp=#include "top/plain.h"' 'base/y.cpp=#include <sys/stat.h>'
# The graph is printed with its counts, and an open circle is named.
expect ok '' 'top/x.cpp=#include "mid/plain.h"'
out=$(bash "$check" "$tree" 2>&1)
grep -q '^  top -> mid: 1$' <<<"$out" || { echo "graph not printed: $out"; fail=1; }
expect ok '' 'pair_a/x.cpp=#include "pair_b/plain.h"' 'pair_b/x.cpp=#include "pair_a/plain.h"'
out=$(bash "$check" "$tree" 2>&1)
grep -q 'open circle inside the layer "pair_a pair_b": pair_a <-> pair_b' <<<"$out" || { echo "open circle not named: $out"; fail=1; }
exit $fail
