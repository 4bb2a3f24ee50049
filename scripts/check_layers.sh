#!/usr/bin/env bash
# Fails when a lower layer includes a header from a layer above it:
#   snes/ and runtime/  nothing from host/, present/, modkit/ or game/;
#   snes/               nothing from engine/ either, except the SA-1, whose second
#                       65816 is the engine's interpreter (snes/coprocessors/sa1.cpp);
#   engine/             nothing from host/, present/ or game/.
# Includes that climb with "../" are refused in these folders as well, since
# the layer they reach cannot be told from the path.
#   scripts/check_layers.sh [source root]   (default: the checkout holding this script)
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2

status=0
# check FOLDER PATTERN EXCEPT: every include in FOLDER whose path matches
# PATTERN, outside the files listed in EXCEPT (a grep -E pattern, may be empty).
check() {
  local folder="$1" above="$2" except="$3" hits
  [ -d "$folder" ] || return 0
  hits=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' --include='*.inc' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](${above})" "$folder" || true)
  if [ -n "$except" ] && [ -n "$hits" ]; then hits=$(printf '%s\n' "$hits" | grep -vE "^(${except}):" || true); fi
  if [ -n "$hits" ]; then
    printf '%s\n' "$hits" | sed "s|\$|   <- ${folder}/ must not include this|" >&2
    status=1
  fi
}

check snes 'host/|present/|modkit/|game/|\.\./' ''
check snes 'engine/' 'snes/coprocessors/sa1\.cpp'
check runtime 'host/|present/|modkit/|game/|\.\./' ''
check engine 'host/|present/|game/|\.\./' ''

if [ $status -ne 0 ]; then
  echo "[layers] a lower layer includes a header from a layer above it (see above)" >&2
else
  echo "[layers] ok"
fi
exit $status
