#!/usr/bin/env bash
# Makes what a user installs: the Debian package and the tarball of the
# three programs. Installs what is missing, builds only what the packages
# hold and the release tool that publishes them (not the tests), then runs
# cpack in the build folder. Extra arguments go to cpack (for example
# -G DEB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" kestiva_package_contents
build=${KESTIVA_BUILD_DIR:-$root/build}
cd "$build"
cpack --config CPackConfig.cmake "$@"
