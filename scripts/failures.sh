#!/usr/bin/env bash
# Prints, for each test the last ctest run in BUILD failed, the lines that
# say why: a GoogleTest failure and the lines after it, a node test's "not ok"
# and its error block, a sanitizer's summary, or else the output's last
# lines. The suite prints a failed test's whole output as it ends, among
# thousands of other lines and before the ThreadSanitizer build; a log read
# from its start and its end alone would otherwise lose the reason.
#   failures.sh BUILD
set -euo pipefail
build=${1:?usage: failures.sh BUILD}
tmp="$build/Testing/Temporary"
failed="$tmp/LastTestsFailed.log"
[[ -s "$failed" && -f "$tmp/LastTest.log" ]] || exit 0
echo "==== what the failed tests said (their whole output is above) ===="
# LastTestsFailed.log holds "N:name" lines; LastTest.log each test's output
# between "Output:" and "<end of output>", after its "N/M Test: name" line.
awk -v per_test=80 '
  FNR == NR { sub(/^[0-9]+:/, ""); want[$0] = 1; next }
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); inside = 0; next }
  /^Output:$/ && (name in want) {
    inside = 1; shown = 0; left = 0; tail_n = 0; skipdash = 1
    print "---- " name
    next
  }
  inside && skipdash { skipdash = 0; if ($0 ~ /^-+$/) next }
  inside && /^<end of output>$/ {
    inside = 0
    if (shown == 0) {
      # Nothing matched (a timeout, a crash): the last lines it wrote.
      start = tail_n > 30 ? tail_n - 30 : 0
      for (i = start + 1; i <= tail_n; i++) print "  " ring[i % 30]
    }
    delete want[name]
    next
  }
  inside {
    tail_n++; ring[tail_n % 30] = $0
    if (shown >= per_test) next
    # Start of a reason: gtest, node (TAP), a sanitizer, a test timeout.
    if ($0 ~ /: Failure$|^\[  FAILED  \]|^ *not ok |SUMMARY: [A-Za-z]+Sanitizer|^==[0-9]+==ERROR|[Tt]imeout|timed out/) {
      if ($0 ~ /^ *not ok / && $0 ~ /# SKIP/) next
      left = ($0 ~ /^ *not ok /) ? 24 : 8
    }
    if (left > 0) {
      print "  " substr($0, 1, 400); shown++; left--
      # A TAP error block ends with its "..." line.
      if ($0 ~ /^ *\.\.\.$/) left = 0
    }
  }
' "$failed" "$tmp/LastTest.log"
