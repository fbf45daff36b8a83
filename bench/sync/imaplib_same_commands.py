#!/usr/bin/env python3
"""The reference side of sync_bench's first sync: Python's imaplib sends
the IMAP commands the engine sent (recorded by record_proxy.py), one after
the other over TLS, reads every answer and stores nothing.

  imaplib_same_commands.py HOST PORT USER PASSWORD CA_FILE COMMANDS RUNS

Each run signs in on a new connection, replays the whole file and prints
its seconds (sign-in included, as the engine's time includes its own) on a
line of its own.
"""
import imaplib
import ssl
import sys
import time


def replay(imap, lines):
    for line in lines:
        name, _, rest = line.partition(" ")
        name = name.upper()
        if name not in imaplib.Commands:
            imaplib.Commands[name] = ("AUTH", "SELECTED")
        # The state check is imaplib's, not the server's: commands go out
        # as recorded.
        imap.state = "SELECTED"
        typ, data = imap._simple_command(name, rest) if rest else imap._simple_command(name)
        if typ != "OK":
            raise SystemExit("refused: %s: %r" % (line, data))
        imap.untagged_responses.clear()


def main():
    host, port, user, password, ca_file, commands, runs = sys.argv[1:8]
    imaplib._MAXLINE = 50_000_000
    with open(commands) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    ctx = ssl.create_default_context(cafile=ca_file)
    for _ in range(int(runs)):
        start = time.perf_counter()
        imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=ctx)
        imap.login(user, password)
        replay(imap, lines)
        print("%.6f" % (time.perf_counter() - start), flush=True)
        imap.logout()


if __name__ == "__main__":
    main()
