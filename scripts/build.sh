#!/usr/bin/env bash
# Configures (once) and builds the tree into build/ with Ninja.
# Extra arguments are passed to ninja (targets, -j N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTIVA_BUILD_DIR:-$root/build}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja ${KESTIVA_CMAKE_ARGS:-}
fi
cmake --build "$build" -- "$@"
