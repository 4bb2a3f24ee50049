#!/usr/bin/env bash
# Plants one include at a time into a small tree and runs the layer check on
# it: each upward one must fail the check and be named, each allowed one pass.
set -uo pipefail
check="$1"
tree=$(mktemp -d "${TMPDIR:-/tmp}/zv_layers_XXXXXX")
trap 'rm -rf "$tree"' EXIT
fail=0
# expect WANT FILE INCLUDE: WANT is "refused" or "ok".
expect() {
  local want="$1" file="$2" include="$3" out rc
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/snes/coprocessors" "$tree/runtime" "$tree/engine" "$tree/host"
  printf '#include "runtime/types.h"\n%s\n' "$include" > "$tree/$file"
  out=$(bash "$check" "$tree" 2>&1)
  rc=$?
  if [ "$want" = refused ] && { [ $rc -eq 0 ] || ! grep -q "^$file:2:" <<<"$out"; }; then
    echo "not refused: $include in $file"; echo "$out"; fail=1
  elif [ "$want" = ok ] && [ $rc -ne 0 ]; then
    echo "refused but allowed: $include in $file"; echo "$out"; fail=1
  fi
}
expect refused snes/ppu.cpp '#include "host/some_part/settings.h"'
expect refused snes/cart.h '#include "modkit/runtime/mod_runtime_c.h"'
expect refused snes/dsp.cpp '#  include <present/some_overlay.h>'
expect refused snes/dma.cpp '#include "engine/run_loop.h"'
expect refused snes/coprocessors/cx4.cpp '#include "engine/interp816.h"'
expect refused runtime/frame.cpp '#include "game/binding/game_host.h"'
expect refused runtime/apu_sync.cpp '#include "present/features/replay.h"'
expect refused runtime/io_regs.cpp '#include "../host/lock.h"'
expect refused engine/bridge.cpp '#include "host/diag/trace.h"'
expect refused engine/port_poll.cpp '#include "game/natives/music_natives.h"'
expect ok snes/coprocessors/sa1.cpp '#include "engine/interp816.h"'
expect ok runtime/frame.cpp '#include "engine/bridge.h"'
expect ok engine/bridge.cpp '#include "modkit/runtime/mod_runtime_c.h"'
expect ok host/loop.cpp '#include "present/some_overlay.h"'
expect ok snes/ppu.cpp '#include "platform/clock.h"'
exit $fail
