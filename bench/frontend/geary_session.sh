#!/bin/sh
# One run of Geary for the window bench, inside a session bus of its own
# (run as: dbus-run-session -- sh geary_session.sh ROOT LOGIN PASSWORD HOST
# IMAP_PORT SMTP_PORT). Everything Geary reads is under ROOT: its HOME and
# XDG folders, a login keyring made (then unlocked) with a throwaway
# password, and an account on HOST over plain IMAP. The keyring holds the
# account's password where Geary looks it up: schema "org.gnome.Geary",
# attributes proto, host and login (seen on the bus, not guessed).
# Writes ROOT/geary.pid and ROOT/geary.t0 (ns since the epoch, just before
# Geary starts) and Geary's debug log to ROOT/geary.log.
set -e
root=$1 login=$2 password=$3 host=$4 imap_port=$5 smtp_port=$6
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

account="$XDG_CONFIG_HOME/geary/account_01"
if [ ! -f "$account/geary.ini" ]; then
  mkdir -p "$account"
  cat > "$account/geary.ini" <<INI
[Metadata]
version=1
status=enabled

[Account]
ordinal=1
sender_mailboxes=Bench <$login>;
service_provider=other
prefer_html=false
save_drafts=true
use_signature=false

[Incoming]
credentials=custom
host=$host
port=$imap_port
login=$login
remember_password=true
transport_security=none

[Outgoing]
credentials=use-incoming
host=$host
port=$smtp_port
remember_password=true
transport_security=none
INI
fi

# In the foreground, so that it stays in this run's process group and ends
# with it.
printf '%s' kestiva-bench-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
/usr/bin/python3 - "$login" "$password" "$host" <<'PY'
import sys, time, gi
gi.require_version("Secret", "1")
from gi.repository import Secret, GLib
login, password, host = sys.argv[1:4]
schema = Secret.Schema.new("org.gnome.Geary", Secret.SchemaFlags.NONE, {
    "proto": Secret.SchemaAttributeType.STRING,
    "host": Secret.SchemaAttributeType.STRING,
    "login": Secret.SchemaAttributeType.STRING})
# Into the login keyring once the daemon has made (or unlocked) it: asked
# for the default one before then, the daemon would prompt for a new keyring.
login_keyring = "/org/freedesktop/secrets/collection/login"
deadline = time.time() + 60
while True:
    try:
        service = Secret.Service.get_sync(Secret.ServiceFlags.LOAD_COLLECTIONS, None)
        ready = [c for c in service.get_collections() or []
                 if c.get_object_path() == login_keyring and not c.get_locked()]
        if ready:
            for proto in ("IMAP", "SMTP"):
                Secret.password_store_sync(schema, {"proto": proto, "host": host, "login": login},
                                           login_keyring, "Geary " + proto, password, None)
            break
        Secret.Service.disconnect()
    except GLib.Error as e:
        if time.time() > deadline:
            sys.exit("geary_session: could not store the password: " + e.message)
    if time.time() > deadline:
        sys.exit("geary_session: the login keyring never came up")
    time.sleep(0.1)
PY

date +%s%N > "$root/geary.t0"
G_MESSAGES_DEBUG=all geary --debug > "$root/geary.log" 2>&1 &
echo $! > "$root/geary.pid"
wait $!
