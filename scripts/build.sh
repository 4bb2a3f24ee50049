#!/usr/bin/env bash
# Installs missing packages, then configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# CI (CI set) keeps the build warning-free: a warning fails it.
werror=()
[ -n "${CI:-}" ] && werror=(-DZV_WERROR=ON)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${werror[@]}" >/dev/null
cmake --build build -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
