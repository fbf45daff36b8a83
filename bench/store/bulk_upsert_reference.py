#!/usr/bin/env python3
"""The reference side of store_bench: Python's sqlite3 module upserting the
same rows, in the same 500-row chunks, into a copy of the same database (so
the same tables, indexes, triggers and 200,000 messages), the way a plain
Python script would: one transaction per chunk, the upsert statement run once
per row with executemany.

store_bench runs it after its own run and prints the ratio. It can also be
run by hand:

  bulk_upsert_reference.py --db COPY/kestiva.db --rows rows.jsonl [--chunk 500]

rows.jsonl holds one JSON array per message: the 31 insert values in the
column order below. The last line printed is machine-readable:
  RESULT rows_per_s=<float> cpu_rows_per_s=<float> p50_ms=<float> p99_ms=<float> max_ms=<float>
where cpu_rows_per_s counts the process's CPU time, which a busy
machine stretches far less than the wall clock.
"""
import argparse
import json
import sqlite3
import sys
import time

COLUMNS = [
    "id", "account_id", "folder_id", "uid", "message_id", "sender_name", "sender_email", "sender_avatar",
    "subject", "preview", "timestamp", "is_read", "is_important", "has_attachment", "labels", "split_inbox_id",
    "folder_name", "attachment_count", "attachment_metadata", "is_deleted", "provider_message_id", "in_reply_to",
    "thread_id", "gmail_thread_id", "to_addrs", "email_references", "cc_addrs", "list_unsubscribe", "precedence",
    "list_unsubscribe_post", "effective_ts",
]

# What a re-sync does to a stored row; the same rules as the store's own
# upsert, so both sides do the same work per row.
SERVER_WINS = ["sender_name", "sender_email", "subject", "preview", "timestamp", "is_read", "is_important",
               "has_attachment", "folder_name", "is_deleted"]
KEEP_UNLESS_GIVEN = ["message_id", "sender_avatar", "labels", "provider_message_id", "in_reply_to", "to_addrs",
                     "email_references", "cc_addrs", "list_unsubscribe", "precedence", "list_unsubscribe_post",
                     "gmail_thread_id", "attachment_metadata"]
UPSERT = (
    "INSERT INTO emails (" + ", ".join(COLUMNS) + ") VALUES (" + ", ".join("?" * len(COLUMNS)) + ")"
    " ON CONFLICT (account_id, folder_id, uid) DO UPDATE SET "
    + ", ".join(f"{c} = excluded.{c}" for c in SERVER_WINS) + ", "
    + ", ".join(f"{c} = COALESCE(excluded.{c}, emails.{c})" for c in KEEP_UNLESS_GIVEN) + ", "
    "attachment_count = CASE WHEN excluded.attachment_metadata IS NOT NULL THEN excluded.attachment_count "
    "ELSE emails.attachment_count END, "
    "thread_id = CASE WHEN excluded.thread_id IS NULL THEN emails.thread_id "
    "WHEN emails.thread_id IS NOT NULL AND emails.thread_id <> emails.id "
    "AND (emails.message_id IS NULL OR emails.thread_id <> emails.message_id) THEN emails.thread_id "
    "ELSE excluded.thread_id END, "
    "split_inbox_id = CASE WHEN emails.split_inbox_id IS NOT NULL THEN emails.split_inbox_id "
    "WHEN EXISTS (SELECT 1 FROM email_marks_done d WHERE d.email_id = emails.id) "
    "AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = emails.folder_id AND f.folder_type = 'inbox') "
    "THEN NULL ELSE excluded.split_inbox_id END, "
    "effective_ts = COALESCE((SELECT s.snooze_until FROM email_snooze s WHERE s.email_id = emails.id "
    "AND s.fired_at IS NOT NULL), excluded.timestamp)"
)

# The store's connection settings, so that neither side has a larger cache
# or a laxer sync.
PRAGMAS = [
    "foreign_keys = ON", "journal_mode = WAL", "journal_size_limit = 67108864", "wal_autocheckpoint = 1000",
    "busy_timeout = 5000", "synchronous = NORMAL", "cache_size = -65536", "mmap_size = 268435456",
    "temp_store = MEMORY",
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--rows", required=True)
    ap.add_argument("--chunk", type=int, default=500)
    args = ap.parse_args()

    with open(args.rows, encoding="utf-8") as f:
        rows = [tuple(json.loads(line)) for line in f if line.strip()]
    for r in rows:
        if len(r) != len(COLUMNS):
            sys.exit(f"row with {len(r)} values, want {len(COLUMNS)}")

    conn = sqlite3.connect(args.db, isolation_level=None)
    for p in PRAGMAS:
        conn.execute("PRAGMA " + p)

    times = []
    cpu = 0.0
    for start in range(0, len(rows), args.chunk):
        chunk = rows[start:start + args.chunk]
        t = time.perf_counter()
        c = time.process_time()
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany(UPSERT, chunk)
        conn.execute("COMMIT")
        cpu += time.process_time() - c
        times.append(time.perf_counter() - t)
    conn.close()

    total = sum(times)
    ms = sorted(x * 1000 for x in times)
    at = lambda q: ms[int(q * (len(ms) - 1))]
    rate = len(rows) / total
    print(f"python sqlite3 {sqlite3.sqlite_version}: {len(rows)} rows in {args.chunk}-row chunks, {rate:.0f} rows/s; "
          f"chunk ms p50 {at(0.5):.1f} p90 {at(0.9):.1f} p99 {at(0.99):.1f} max {ms[-1]:.1f}; "
          f"CPU {cpu * 1000 / len(times):.1f} ms per chunk ({len(rows) / cpu:.0f} rows per CPU-second)")
    print(f"RESULT rows_per_s={rate:.1f} cpu_rows_per_s={len(rows) / cpu:.1f} p50_ms={at(0.5):.2f} "
          f"p99_ms={at(0.99):.2f} max_ms={ms[-1]:.2f}")


if __name__ == "__main__":
    main()
