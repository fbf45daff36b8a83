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
# It gets a folder of X sockets of its own too: an Xvfb picks its display
# as the first whose socket it can bind, and the abstract socket that makes
# two servers of one machine pick two numbers is the namespace's, so the
# socket files of the test's server and of one beside it would be one file,
# and a program of one test (WebKit's sandboxed web process, which has the
# file only) would draw on the other's server.
#
# Where namespaces cannot be made (no root), the test runs as it is, and
# its own set-up fails in words for the same reason.
ip=/usr/sbin/ip
if unshare --net --mount true 2>/dev/null && [ -x "$ip" ]; then
  mkdir -p /tmp/.X11-unix
  exec unshare --net --mount -- /bin/sh -c \
    '"$0" link set lo up && mount -t tmpfs -o mode=1777 own-x11 /tmp/.X11-unix && exec "$@"' "$ip" "$@"
fi
exec "$@"
