#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Extra arguments go to ctest (for example -L db, or -R Netguard).
#
# The whole suite (no arguments) also runs the program's SIGTERM stop test
# under ThreadSanitizer with thread leaks reported: a thread still running
# when the program's objects go is how a stop ends in a crash. That build
# holds only the program and what the test needs, in build/tsan (ccache
# serves what it shares with the main build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTIVA_BUILD_DIR:-$root/build}
cd "$build"
# The tests keep their servers' folders and databases under $TMPDIR. Some
# machines give /tmp a small file system of its own; when it has less room
# than the build folder's, the tests write beside the build instead.
free_kib() { df --output=avail -k "$1" 2>/dev/null | tail -1 | tr -d ' '; }
if [[ -z "${TMPDIR:-}" ]]; then
  tmp_free=$(free_kib /tmp || echo 0)
  build_free=$(free_kib "$build" || echo 0)
  if (( ${tmp_free:-0} < 4*1024*1024 && ${build_free:-0} > ${tmp_free:-0} )); then
    mkdir -p "$build/t"
    export TMPDIR="$build/t"
    echo "test.sh: /tmp has $((tmp_free/1024)) MiB free; the tests write under $TMPDIR"
  fi
fi
# The stop test below runs whatever the suite answered (a red suite must not
# hide a thread leak as well), and the command fails if either failed.
suite=0
ctest --output-on-failure -j "${KESTIVA_TEST_JOBS:-$(nproc)}" --timeout 300 "$@" || suite=$?
if [[ $# -eq 0 ]]; then
  tsan="$build/tsan"
  stop=0
  stop_ran=0
  KESTIVA_BUILD_DIR="$tsan" KESTIVA_CMAKE_ARGS="-DKESTIVA_SANITIZE=thread -DKESTIVA_BUILD_BENCH=OFF" \
    "$root/scripts/build.sh" kestiva program_start_stop_test || stop=$?
  if (( stop == 0 )); then
    cd "$tsan"
    stop_ran=1
    ctest --output-on-failure --no-tests=error --timeout 900 -R '^ProgramStartStop/StopsInARow\.SIGTERMWhileSyncEventsFlowExitsCleanlyEveryTime/' || stop=$?
  fi
  # The reasons come last, where a log cut to its start and end keeps them.
  (( suite == 0 )) || "$root/scripts/failures.sh" "$build" || true
  (( stop == 0 || stop_ran == 0 )) || "$root/scripts/failures.sh" "$tsan" || true
  if (( stop != 0 )); then
    echo "test.sh: the ThreadSanitizer stop test failed" >&2
  fi
  if (( suite != 0 )); then
    echo "test.sh: the test suite failed" >&2
  fi
  (( suite == 0 && stop == 0 )) || exit 1
fi
(( suite == 0 )) || "$root/scripts/failures.sh" "$build" || true
exit "$suite"
