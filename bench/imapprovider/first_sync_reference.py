#!/usr/bin/env python3
"""The reference side of first_sync_bench: Python's imaplib sends the IMAP
commands the provider sent during a first sync, one after the other over
TLS, reads every answer and stores nothing.

usage: first_sync_reference.py HOST PORT USER PASSWORD CA_FILE COMMANDS RUNS

COMMANDS holds one command line per line, without tag, as the provider's
connection traced them (SELECT and UID FETCH). Each run logs in on a new
connection (not timed), replays the whole file and prints its seconds on a
line of its own.
"""
import imaplib
import ssl
import sys
import time


def replay(imap, lines):
    for line in lines:
        if line.startswith("SELECT "):
            typ, _ = imap.select(line[len("SELECT "):])
        elif line.startswith("UID FETCH "):
            rest = line[len("UID FETCH "):]
            uid_set, items = rest.split(" ", 1)
            typ, _ = imap.uid("FETCH", uid_set, items)
        else:
            raise SystemExit("unexpected command: " + line)
        if typ != "OK":
            raise SystemExit("refused: " + line)


def main():
    host, port, user, password, ca_file, commands, runs = sys.argv[1:8]
    with open(commands) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    ctx = ssl.create_default_context(cafile=ca_file)
    for _ in range(int(runs)):
        imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=ctx)
        imap.login(user, password)
        start = time.perf_counter()
        replay(imap, lines)
        print("%.6f" % (time.perf_counter() - start), flush=True)
        imap.logout()


if __name__ == "__main__":
    main()
