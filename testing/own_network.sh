#!/bin/sh
# Runs a test in a network namespace of its own, with its own loopback.
#
# A test that makes and drops links of its own (testing/netns.h) would
# otherwise make them in the machine's namespace, where every other test
# running beside it sees the change: Chromium, for one, ends every load in
# flight with ERR_NETWORK_CHANGED when an address comes or a carrier goes,
# and a page of the phone's tests then never finishes loading. In a
# namespace of its own, what the test does to its links is seen by it and
# by the programs it starts, and by nothing else.
#
# Where namespaces cannot be made (no root), the test runs as it is, and
# its own set-up fails in words for the same reason.
ip=/usr/sbin/ip
if unshare --net true 2>/dev/null && [ -x "$ip" ]; then
  exec unshare --net -- /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$@"
fi
exec "$@"
