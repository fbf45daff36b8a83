#!/usr/bin/env bash
# From a fresh clone to a running program: installs what is missing, builds
# the two programs only (tests and benchmarks are scripts/test.sh's work),
# then starts the desktop program when it has been built, else the hub.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" kestiva kestiva-sync
build=${KESTIVA_BUILD_DIR:-$root/build}
if [[ -x "$build/desktop/kestiva" ]]; then
  exec "$build/desktop/kestiva" "$@"
fi
if [[ $# -eq 0 ]]; then set -- --version; fi
exec "$build/server/kestiva-sync" "$@"
