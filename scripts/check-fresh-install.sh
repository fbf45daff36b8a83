#!/usr/bin/env bash
# Checks that the package runs on a fresh Debian 12 that has nothing but the
# package's dependencies: makes a minimal Debian 12 in a temporary folder
# (mmdebstrap, from Debian's mirror), installs the package there with apt as
# the README tells a user (`apt install ./kestiva_….deb`, without
# recommended packages), then inside it:
#   - `kestiva --version` and `kestiva-sync version` print the version;
#   - the CA store, the manual pages and the relay's unit (not enabled) are
#     there;
#   - the hub serves its health route;
#   - the desktop program opens its window on a private X server and starts
#     its hub from /usr/bin/kestiva-sync.
# Needs root, bubblewrap (which the package's web engine brings) and Debian's
# mirror; takes a few minutes, so
# it is not part of the test suite (ctest -L package checks the dependency
# list against this machine's packages instead).
#
#   sudo scripts/check-fresh-install.sh [build/kestiva_<version>_amd64.deb]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls "${KESTIVA_BUILD_DIR:-$root/build}"/kestiva_*_amd64.deb 2>/dev/null | head -1)}
[[ -f "$deb" ]] || { echo "check-fresh-install: no package (run scripts/package.sh first)" >&2; exit 2; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
[[ $(id -u) -eq 0 ]] || { echo "check-fresh-install: run as root" >&2; exit 2; }
if ! command -v mmdebstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi

work=$(mktemp -d /tmp/kestiva-fresh-XXXXXX)
sys=$work/debian12
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

echo "check-fresh-install: a minimal Debian 12 in $sys"
mmdebstrap --variant=minbase --quiet \
  --customize-hook="copy-in $deb /tmp" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/$(basename "$deb")" \
  bookworm "$sys" >"$work/mmdebstrap.log" 2>&1 || { tail -30 "$work/mmdebstrap.log"; exit 1; }
echo "check-fresh-install: $(chroot "$sys" dpkg-query -W -f '${binary:Package} ${Version}' kestiva) installed with $(chroot "$sys" dpkg-query -W -f '.\n' | wc -l) packages in all"

fail=0
check() { if "$@"; then echo "ok: ${desc}"; else echo "FAILED: ${desc}"; fail=1; fi; }

# Runs a command inside the new system, in a mount namespace of its own
# whose root it is (a plain chroot may not make the user namespaces the
# web engine's sandbox needs), with the machine's /dev, /proc, /sys and X
# sockets as a booted machine has them.
inside() {
  bwrap --bind "$sys" / --dev-bind /dev /dev --proc /proc --ro-bind /sys /sys \
    --bind /tmp/.X11-unix /tmp/.X11-unix --die-with-parent -- "$@"
}
mkdir -p "$sys/root/hub" "$sys/tmp/run" "$sys/tmp/.X11-unix"
chmod 700 "$sys/tmp/run"
desc="kestiva --version"; check inside /usr/bin/kestiva --version
desc="the CA store comes with the package"; check test -s "$sys/etc/ssl/certs/ca-certificates.crt"
desc="each program has its manual page"
check bash -c 'for p in kestiva kestiva-sync kestiva-relay; do [[ -s "$0/usr/share/man/man1/$p.1.gz" ]] || exit 1; done' "$sys"
desc="the relay's unit is installed, not enabled"
check bash -c '[[ -f "$0/usr/lib/systemd/system/kestiva-relay.service" && ! -e "$0/etc/systemd/system/multi-user.target.wants/kestiva-relay.service" ]]' "$sys"
desc="kestiva-sync version"; check inside /usr/bin/kestiva-sync version
# The same file, seen from the machine.
same_file() { [[ -e "$1" && $(stat -L -c %d:%i "$1") == $(stat -c %d:%i "$2") ]]; }

# The hub alone, as a server install runs it.
inside env KESTIVA_SYNC_ADDR=127.0.0.1:0 KESTIVA_SYNC_DATA_DIR=/root/hub /usr/bin/kestiva-sync >"$work/hub.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$sys/root/hub/endpoint" ]] && break; sleep 0.2; done
desc="the hub answers /healthz"
check bash -c "[[ -s '$sys/root/hub/endpoint' ]] && exec 3<>/dev/tcp/\${0%:*}/\${0#*:} && printf 'GET /healthz HTTP/1.0\r\n\r\n' >&3 && head -1 <&3 | grep -q ' 200 '" "$(cat "$sys/root/hub/endpoint" 2>/dev/null)"
kill "${pids[-1]}" 2>/dev/null || true

# The desktop program on a private X server, with a session bus as a
# desktop session has one.
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1100x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [[ -S /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.2; done
# A bus that starts no services of this machine's (their sockets would not
# be inside the new system).
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$sys/tmp/run/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork >"$work/bus.log" 2>&1 &
pids+=($!)
sleep 1
inside env DISPLAY="$display" HOME=/root XDG_RUNTIME_DIR=/tmp/run DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/run/bus \
  KESTIVA_NO_RELAY=1 KESTIVA_LOCAL_SYNC_SUBPROCESS=1 KESTIVA_USAGE_PING=0 /usr/bin/kestiva >"$work/kestiva.log" 2>&1 &
pids+=($!)
window=""
for _ in $(seq 150); do
  window=$(DISPLAY=$display xwininfo -root -children 2>/dev/null | grep -o '"Kestiva"' | head -1 || true)
  [[ -n "$window" ]] && break
  sleep 0.2
done
desc="the window opens"; check test -n "$window"
sleep 5
desc="the program still runs"; check kill -0 "${pids[-1]}"
logs=$(cat "$sys"/root/.kestiva/logs/*.log 2>/dev/null || true)
desc="it starts its hub and finds it healthy"
check bash -c "grep -q 'localsync: started kestiva-sync' <<<\"\$0\" && grep -q 'localsync: healthy at' <<<\"\$0\"" "$logs"
hub_pid=$(grep -o 'localsync: started kestiva-sync pid=[0-9]*' <<<"$logs" | tail -1 | sed 's/.*pid=//' || true)
desc="the hub it runs is the package's /usr/bin/kestiva-sync"
check same_file "/proc/${hub_pid:-0}/exe" "$sys/usr/bin/kestiva-sync"
if [[ $fail -ne 0 ]]; then
  echo "--- kestiva output"; tail -20 "$work/kestiva.log"
  echo "--- kestiva log"; tail -20 <<<"$logs"
fi
exit $fail
