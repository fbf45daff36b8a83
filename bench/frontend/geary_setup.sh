#!/bin/sh
# Installs the peer for the window bench (Geary, its keyring and the Python
# bindings that store its password) when missing. Bench only: nothing else
# needs them.
set -e
need=""
for p in geary gnome-keyring python3-gi gir1.2-secret-1; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
[ -z "$need" ] && exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
$SUDO apt-get install -y --no-install-recommends $need
