#!/usr/bin/env bash
# Configures (once) and builds the tree into build/ with Ninja.
# Extra arguments are passed to ninja (targets, -j N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTIVA_BUILD_DIR:-$root/build}
# Settings given for a folder configured before are applied to it (a
# release folder packages version after version); the same settings again
# configure nothing.
args=${KESTIVA_CMAKE_ARGS:-}
if [[ ! -f "$build/build.ninja" ]] ||
   { [[ -n "$args" ]] && [[ "$(cat "$build/.kestiva-cmake-args" 2>/dev/null)" != "$args" ]]; }; then
  cmake -S "$root" -B "$build" -G Ninja $args
  printf '%s' "$args" > "$build/.kestiva-cmake-args"
fi
cmake --build "$build" -- "$@"
