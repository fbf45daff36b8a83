#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Extra arguments go to ctest (for example -L db, or -R Netguard).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTIVA_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j "${KESTIVA_TEST_JOBS:-$(nproc)}" --timeout 300 "$@"
