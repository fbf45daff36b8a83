#!/usr/bin/env python3
"""The floor of a catch-up: Python's sqlite3 applying the same read flags
to a copy of the same database, with the same pragmas, 500 records a
transaction, each record the plain way (read its applied clock, find its
message, set the flag, record the clock).

The message is found as the program finds it: the account first, then one
probe of the (account, Message-ID) index. SQLite here has no statistics,
so a plain join may plan a walk of every message instead; the floor prints
the plan of its lookup and refuses to run on one that reads all of emails.

    catchup_reference.py DB RECORDS.jsonl

RECORDS.jsonl holds one {"ns", "key", "payload", "hlc"} object a line.
Prints "reference: N records in S s".
"""
import json
import sqlite3
import sys
import time

PRAGMAS = [
    "foreign_keys = ON",
    "journal_mode = WAL",
    "journal_size_limit = 67108864",
    "wal_autocheckpoint = 1000",
    "busy_timeout = 5000",
    "synchronous = NORMAL",
    "cache_size = -65536",
    "mmap_size = 268435456",
    "temp_store = MEMORY",
]

APPLIED = "SELECT hlc FROM metasync_applied_hlc WHERE namespace = ? AND logical_key = ?"
RESOLVE = (
    "SELECT e.id FROM accounts a CROSS JOIN emails e ON e.account_id = a.id "
    "WHERE lower(a.email) = lower(?) AND e.message_id = ? AND COALESCE(e.is_deleted, 0) = 0 "
    "ORDER BY e.id LIMIT 1"
)
SET_READ = "UPDATE emails SET is_read = ? WHERE id = ?"
RECORD = (
    "INSERT INTO metasync_applied_hlc (namespace, logical_key, hlc) VALUES (?, ?, ?) "
    "ON CONFLICT(namespace, logical_key) DO UPDATE SET hlc = excluded.hlc"
)


def main():
    db_path, records_path = sys.argv[1], sys.argv[2]
    with open(records_path) as f:
        records = [json.loads(line) for line in f if line.strip()]
    conn = sqlite3.connect(db_path, isolation_level=None)
    for p in PRAGMAS:
        conn.execute("PRAGMA " + p)
    plan = [row[3] for row in conn.execute("EXPLAIN QUERY PLAN " + RESOLVE, ("a@x", "<m@x>"))]
    print("reference plan of the lookup: " + "; ".join(plan))
    if not any(step.startswith("SEARCH e USING INDEX") for step in plan):
        sys.exit("reference: the lookup does not probe an index of emails")
    start = time.perf_counter()
    applied = 0
    for i in range(0, len(records), 500):
        conn.execute("BEGIN")
        for r in records[i : i + 500]:
            stored = conn.execute(APPLIED, (r["ns"], r["key"])).fetchone()
            if stored and stored[0] >= r["hlc"]:
                continue
            account, mid = r["key"].split("|", 1)
            row = conn.execute(RESOLVE, (account, mid)).fetchone()
            if not row:
                continue
            conn.execute(SET_READ, (1 if json.loads(r["payload"]).get("value") else 0, row[0]))
            conn.execute(RECORD, (r["ns"], r["key"], r["hlc"]))
            applied += 1
        conn.execute("COMMIT")
    took = time.perf_counter() - start
    print(f"reference: {applied} records in {took:.3f} s")


if __name__ == "__main__":
    main()
