#!/usr/bin/env python3
"""The plain IMAP fetch of what the matching after a sign-in reads.

  imaplib_index.py PORT CERT EXPECT

Python imaplib over TLS: logs in as bench/bench, EXAMINEs INBOX and fetches
every message's UID, received time and Message-ID header in one command,
  UID FETCH 1:* (UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])
as the engine's folder index does. Prints the seconds from the connection
to the last answer, sign-in included; exits 1 when the number of messages
answered is not EXPECT.
"""
import imaplib
import re
import ssl
import sys
import time

START = re.compile(rb"^\d+ \(")


def main():
    port, cert, expect = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    ctx = ssl.create_default_context(cafile=cert)
    ctx.check_hostname = False
    t0 = time.perf_counter()
    c = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx)
    c.login("bench", "bench")
    c.select("INBOX", readonly=True)
    typ, data = c.uid("FETCH", "1:*", "(UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
    if typ != "OK":
        sys.exit("FETCH failed: %r" % (data,))
    n = sum(1 for item in data if isinstance(item, tuple) and START.match(item[0]))
    secs = time.perf_counter() - t0
    c.logout()
    if n != expect:
        sys.exit("answered %d of %d messages" % (n, expect))
    print("%.6f" % secs)


if __name__ == "__main__":
    main()
