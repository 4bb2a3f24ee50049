#!/usr/bin/env bash
# Installs missing packages, builds the program (only the program: no tests or
# benchmarks) and starts it with the given arguments. The build's output goes
# to build/build.log; only its last lines are shown when it fails.
# CMAKE_BUILD_PARALLEL_LEVEL, when set, caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mkdir -p build
log=build/build.log
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
echo "[run] building build/zorvek (log: $log)"
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build --target zorvek -j"$jobs"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "[run] the build failed; the whole log is in $log" >&2
  exit 1
fi
exec build/zorvek "$@"
