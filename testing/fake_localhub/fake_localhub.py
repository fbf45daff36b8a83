#!/usr/bin/env python3
"""A stand-in for kestiva-sync as the desktop starts it: reads the managed
environment, listens on KESTIVA_SYNC_ADDR (port 0 picks one), writes the
"endpoint" and "local-auth-token" files, and answers /healthz,
/local-user-id and /e2e/v1/config. Like the hub, it first takes the data
folder's lock (kestiva-sync.lock, an open-file-description lock holding
its pid) and ends with status 1 when another process holds it. Knobs
(environment):
  FAKE_HUB_EXIT_AFTER_HEALTHY=1  exit(1) right after the first healthy answer
  FAKE_HUB_EXIT_WHEN=<path>      exit(3) once that file exists
  FAKE_HUB_NEVER_HEALTHY=1       /healthz answers 503
  FAKE_HUB_HEALTHY_WHEN=<path>   /healthz answers 503 until that file exists
  FAKE_HUB_IGNORE_TERM=1         SIGTERM is ignored
  FAKE_HUB_NO_TOKEN=1            no local-auth-token file
  FAKE_HUB_RECORD=<path>         appends the KESTIVA_* environment, then "term" on SIGTERM
"""
import fcntl
import http.server
import os
import struct
import secrets
import signal
import sys
import threading
import time

env = os.environ
data = env.get("KESTIVA_SYNC_DATA_DIR", "kestiva-sync-data")
addr = env.get("KESTIVA_SYNC_ADDR", "127.0.0.1:8080")
host, _, port = addr.rpartition(":")
record = env.get("FAKE_HUB_RECORD", "")


def note(line):
    if record:
        with open(record, "a") as f:
            f.write(line + "\n")


for k in sorted(env):
    if k.startswith("KESTIVA_"):
        note(k + "=" + env[k])


def on_term(signum, frame):
    note("term")
    if env.get("FAKE_HUB_IGNORE_TERM") != "1":
        os._exit(0)


signal.signal(signal.SIGTERM, on_term)
os.makedirs(data, exist_ok=True)
lock_fd = os.open(os.path.join(data, "kestiva-sync.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
try:
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (and padding).
    fcntl.fcntl(lock_fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
except OSError:
    sys.stderr.write("fake hub: another hub holds %s\n" % data)
    sys.exit(1)
os.ftruncate(lock_fd, 0)
os.pwrite(lock_fd, b"%d\n" % os.getpid(), 0)
token = secrets.token_hex(32)
if env.get("FAKE_HUB_NO_TOKEN") != "1":
    with open(os.path.join(data, "local-auth-token"), "w") as f:
        f.write(token + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="text/plain"):
        b = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)

    def do_GET(self):
        if self.path == "/healthz":
            when = env.get("FAKE_HUB_HEALTHY_WHEN", "")
            if env.get("FAKE_HUB_NEVER_HEALTHY") == "1" or (when and not os.path.exists(when)):
                return self.reply(503, "starting")
            self.reply(200, "ok")
            if env.get("FAKE_HUB_EXIT_AFTER_HEALTHY") == "1":
                threading.Timer(0.05, lambda: os._exit(1)).start()
            return
        if self.path == "/local-user-id":
            if self.headers.get("Authorization", "") != "Bearer " + token:
                return self.reply(401, "unauthorized")
            return self.reply(200, '{"userId":"local-user"}', "application/json")
        if self.path == "/e2e/v1/config":
            return self.reply(404, "not found")
        self.reply(404, "not found")


srv = http.server.ThreadingHTTPServer((host or "127.0.0.1", int(port or 0)), Handler)
with open(os.path.join(data, "endpoint.tmp"), "w") as f:
    f.write("127.0.0.1:%d\n" % srv.server_address[1])
os.chmod(os.path.join(data, "endpoint.tmp"), 0o600)
os.rename(os.path.join(data, "endpoint.tmp"), os.path.join(data, "endpoint"))
sys.stdout.write("a\n\n b \n")
sys.stdout.flush()


def watch():
    when = env.get("FAKE_HUB_EXIT_WHEN", "")
    while when:
        if os.path.exists(when):
            os._exit(3)
        time.sleep(0.01)


threading.Thread(target=watch, daemon=True).start()
srv.serve_forever()
