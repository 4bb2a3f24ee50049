#!/usr/bin/env bash
# Installs missing packages, builds the player's program and starts it with the given arguments.
#
# The image (--rom's value, else the first argument that is neither an option nor an option's
# value, as the program reads its command line) decides the build:
# - the supported title's image (the build's own identity check, scripts/rom_is_title.cmake):
#   the translated game. The image, without a copier header, is copied to
#   BUILD/title/zorvek-SHA256.sfc and the build is configured with that copy as ZV_RECOMP_ROM
#   and, as ZV_RECOMP_MANIFEST, every .json, .manifest or .entries file under
#   BUILD/coverage/SHA256/, where the program records its coverage of the image
#   (OSTRELVANE_COVERAGE_DIR=BUILD/coverage: the points its programs left to the interpreter).
# - any other image: the plain program (ZV_RECOMP_ROM empty).
# - no image: the build as the last start left it (the program opens the image it remembers).
# BUILD/run.stamp records what the build was last configured for; when it and the cache agree
# with what this start needs, cmake is not configured again and ninja finds nothing to do.
#
# Only the program is built (no tests or benchmarks). The build's output goes to
# BUILD/build.log; progress is shown while it runs and the log's last lines when it fails.
# CMAKE_BUILD_PARALLEL_LEVEL, when set, caps the parallel jobs; ZV_BUILD_DIR names the build
# folder (default build/ in the project root).
set -euo pipefail
here="$PWD"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# The compiler time of a first build of the translated game, measured here: the program with
# the synthetic title image took 42 s on 6 cores (3.4 min of compiler time), and two
# title-sized native-block programs (28,500 entries, 8 units each) add 1.6 min, so about
# 5 minutes in all; the wall time said before that build is this spread over the jobs.
first_build_cpu_seconds=300

image=""
positional=""
args=("$@")
i=0
while [ "$i" -lt "${#args[@]}" ]; do
  a="${args[$i]}"
  case "$a" in
    --rom) image="${args[$((i + 1))]:-}"; i=$((i + 2)); continue ;;
    --config|--script|--framedump|--resume-state|--save-root) i=$((i + 2)); continue ;;
    ""|-*) ;;
    *) [ -n "$positional" ] || positional="$a" ;;
  esac
  i=$((i + 1))
done
[ -n "$image" ] || image="$positional"
# The image as the caller named it, from the caller's folder: the program is started there.
image_path="$image"
case "$image_path" in ""|/*) ;; *) image_path="$here/$image_path" ;; esac
if [ -n "$image" ]; then
  if [ ! -e "$image_path" ]; then
    echo "[run] no such image: $image" >&2
    exit 1
  fi
  if [ ! -f "$image_path" ] || [ ! -r "$image_path" ]; then
    echo "[run] cannot read the image $image" >&2
    exit 1
  fi
  if [ ! -s "$image_path" ]; then
    echo "[run] the image $image is empty" >&2
    exit 1
  fi
fi

bash scripts/setup.sh

build="${ZV_BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
shown="${build#"$root"/}"
mkdir -p "$build"
log="$build/build.log"
stamp="$build/run.stamp"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The value of a cache entry of the configured build ("" when unset).
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null | head -n 1
}

kind=""
if [ -n "$image" ]; then
  if ! verdict="$(cmake -DIMAGE="$image_path" -P scripts/rom_is_title.cmake)"; then
    echo "[run] cannot check the image $image" >&2
    exit 1
  fi
  kind="$verdict"
elif [ -f "$build/CMakeCache.txt" ]; then
  kind="as-is"
else
  kind="other"
fi

rom=""
manifest_list=""
state=""
case "$kind" in
  title)
    # The supported image is 1 MiB, a 512-byte copier header aside: its last 1 MiB is the ROM.
    sha="$(tail -c 1048576 "$image_path" | sha256sum | cut -c1-64)"
    rom="$build/title/zorvek-$sha.sfc"
    copied=0
    if ! cmp -s <(tail -c 1048576 "$image_path") "$rom"; then
      copied=1
      mkdir -p "$build/title"
      tail -c 1048576 "$image_path" >"$rom.tmp"
      mv -f "$rom.tmp" "$rom"
    fi
    coverage="$build/coverage/$sha"
    mkdir -p "$coverage"
    manifests=()
    while IFS= read -r m; do
      manifests+=("$m")
    done < <(find "$coverage" -type f \( -name '*.json' -o -name '*.manifest' -o -name '*.entries' \) -size +0 |
             LC_ALL=C sort)
    manifest_list="$(IFS=';'; printf '%s' "${manifests[*]}")"
    digest="$(for m in "${manifests[@]}"; do printf '%s\n' "$m"; sha256sum <"$m"; done | sha256sum | cut -c1-64)"
    state="title $sha coverage $digest"
    # The program keeps what it records of an image in a folder named by its SHA-256.
    export OSTRELVANE_COVERAGE_DIR="${OSTRELVANE_COVERAGE_DIR:-$build/coverage}"
    ;;
  other)
    state="plain"
    ;;
  as-is)
    state="$(cat "$stamp" 2>/dev/null || true)"
    rom="$(cache_value ZV_RECOMP_ROM)"
    manifest_list="$(cache_value ZV_RECOMP_MANIFEST)"
    ;;
  *)
    echo "[run] cannot check the image $image" >&2
    exit 1
    ;;
esac

configure=1
if [ -f "$build/CMakeCache.txt" ] && [ -f "$build/build.ninja" ] && [ -f "$stamp" ] &&
   [ "$(cat "$stamp")" = "$state" ] &&
   [ "$(cache_value CMAKE_BUILD_TYPE)" = Release ] &&
   [ "$(cache_value ZV_RECOMP_ROM)" = "$rom" ] &&
   [ "$(cache_value ZV_RECOMP_MANIFEST)" = "$manifest_list" ] &&
   [ "$(cache_value ZV_RECOMP_TITLE)" = AUTO ]; then
  configure=0
fi

if [ "$kind" = title ]; then
  before="$(cat "$stamp" 2>/dev/null || true)"
  if [ "$configure" = 0 ]; then
    echo "[run] the translated game for this image is built ($shown/zorvek)"
  elif [ "${before#title "$sha" }" != "$before" ]; then
    echo "[run] new coverage recorded for this image: rebuilding the translated programs"
  elif [ "$copied" = 0 ]; then
    echo "[run] this is the supported image: back to the translated game built for it before"
  else
    echo "[run] this is the supported image: building the translated game for it."
    minutes=$(( (first_build_cpu_seconds + 60 * jobs - 1) / (60 * jobs) ))
    echo "[run] The first build takes about $minutes minute(s) with $jobs parallel jobs; later starts are immediate."
  fi
fi
echo "[run] building $shown/zorvek (log: $shown/build.log)"

# Ninja's "[n/N]" lines as one updating line on a terminal, else a line every 10%.
show_progress() {
  local line n t pct next_pct=0 tty=0
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    n="${BASH_REMATCH[1]}"
    t="${BASH_REMATCH[2]}"
    [ "$n" -gt 0 ] || continue
    pct=$((100 * n / t))
    if [ "$tty" = 1 ]; then
      printf '\r[run] building: %3d%% (%d/%d)' "$pct" "$n" "$t"
      [ "$n" = "$t" ] && printf '\n'
    elif [ "$pct" -ge "$next_pct" ] || [ "$n" = "$t" ]; then
      printf '[run] building: %d%% (%d/%d)\n' "$pct" "$n" "$t"
      next_pct=$((pct - pct % 10 + 10))
    fi
  done
  return 0
}

failed() {
  [ -t 1 ] && printf '\n'
  tail -n 40 "$log"
  echo "[run] the build failed; the whole log is in $log" >&2
  exit 1
}

: >"$log"
if [ "$configure" = 1 ]; then
  settings=(-DCMAKE_BUILD_TYPE=Release)
  if [ "$kind" != as-is ]; then
    settings+=("-DZV_RECOMP_ROM=$rom" "-DZV_RECOMP_MANIFEST=$manifest_list" -DZV_RECOMP_TITLE=AUTO)
  fi
  echo "[run] configuring $shown" >>"$log"
  cmake -S . -B "$build" -G Ninja "${settings[@]}" >>"$log" 2>&1 || failed
  # Written only once the build folder holds this configuration.
  if [ "$kind" != as-is ]; then
    printf '%s\n' "$state" >"$stamp.tmp"
    mv -f "$stamp.tmp" "$stamp"
  fi
fi
cmake --build "$build" --target zorvek -j"$jobs" 2>&1 | tee -a "$log" | show_progress || failed
cd "$here"
exec "$build/zorvek" "$@"
