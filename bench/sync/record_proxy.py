#!/usr/bin/env python3
"""Records the IMAP commands a client sends, for the imaplib side of
sync_bench to replay.

  record_proxy.py PORT_FILE UPSTREAM_PORT CERT KEY COMMANDS

Listens for TLS on a free port of 127.0.0.1 (written to PORT_FILE once
listening) with the server's own certificate, relays every connection to
the IMAPS server on UPSTREAM_PORT, and appends each command line the client
sends (tag removed) to COMMANDS. Sign-in, capability and logout lines are
left out: the replaying script signs in on its own. Runs until killed.
"""
import socket
import ssl
import sys
import threading

SKIP = ("LOGIN", "AUTHENTICATE", "CAPABILITY", "LOGOUT", "ID", "NOOP")


def pump(src, dst, record=None, lock=None):
    buf = b""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
            if record is None:
                continue
            buf += data
            while b"\r\n" in buf:
                line, buf = buf.split(b"\r\n", 1)
                parts = line.decode("utf-8", "replace").split(" ", 1)
                if len(parts) < 2:
                    continue  # a literal's continuation or DONE
                cmd = parts[1]
                if cmd.split(" ", 1)[0].upper() in SKIP:
                    continue
                with lock:
                    record.write(cmd + "\n")
                    record.flush()
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    port_file, upstream, cert, key, out = sys.argv[1:6]
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(cert, key)
    client_ctx = ssl.create_default_context(cafile=cert)
    record = open(out, "a")
    lock = threading.Lock()
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(16)
    with open(port_file, "w") as f:
        f.write(str(lst.getsockname()[1]))
    while True:
        raw, _ = lst.accept()
        try:
            down = server_ctx.wrap_socket(raw, server_side=True)
            up = client_ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(upstream))),
                                        server_hostname="127.0.0.1")
        except OSError:
            raw.close()
            continue
        threading.Thread(target=pump, args=(down, up, record, lock), daemon=True).start()
        threading.Thread(target=pump, args=(up, down), daemon=True).start()


if __name__ == "__main__":
    main()
