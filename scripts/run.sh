#!/usr/bin/env bash
# Installs missing packages, builds, and starts the program with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/zorvek "$@"
