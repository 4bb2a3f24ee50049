#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, skipping what is already there.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libsdl2-dev libcjson-dev libstb-dev libgl-dev
      xvfb xauth libgl1-mesa-dri libgtest-dev libgmock-dev libbenchmark-dev cc65
      zlib1g-dev python3 libepoxy-dev glslang-tools xdotool imagemagick x11-apps x11-utils libx11-dev
      python3-numpy sox clang libclang-rt-14-dev pulseaudio pulseaudio-utils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "[setup] installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
