#!/usr/bin/env bash
# Builds the achievement tests with the thread sanitizer (clang) into
# build-tsan/ and runs them: the tracker's worker thread and the emulation
# thread share one mutex and condition, and the stress test queues against
# the worker from several threads at once.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-tsan
mkdir -p "$out"
srcs=(game/menus/achievement_core.cpp game/menus/achievements.cpp game/menus/achievement_observer.cpp
      platform/atomic_file.cpp platform/atomic_file_faults.cpp platform/lock_file.cpp tests/achievements/*.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=thread -I. $(pkg-config --cflags libcjson) "${srcs[@]}" \
  -o "$out/test_achievements" $(pkg-config --libs libcjson) -lgtest -lgtest_main -pthread
TSAN_OPTIONS="halt_on_error=1:${TSAN_OPTIONS:-}" "$out/test_achievements" "$@"
