// Helpers shared by the files of the hosted store.
#pragma once

#include <string>

#include "core/db/pg/pg.h"

namespace kestiva::server::store {

// A statement's error or its changed-row count.
inline Result<int64_t> Changes(Result<db::ExecResult> r) {
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

inline db::Blob ToBlob(std::string_view s) { return db::Blob(s.begin(), s.end()); }
inline std::string FromBlob(const db::Blob& b) { return std::string(b.begin(), b.end()); }


// Locks the user's counter row for the rest of the transaction, creating
// it when missing, and returns it: every writer of the user's numbered
// feeds (records, triage failures, phone commands) takes this lock, so
// numbers are handed out in commit order.
struct UserSeq {
  int64_t seq = 0;         // last sync record sequence
  int64_t triage_seq = 0;  // last triage failure id
  int64_t lumbet_seq = 0;  // last phone command id
};
Result<UserSeq> LockUserSeq(db::pg::Tx& tx, const std::string& user_id);
// The same as a statement of a pipeline (one argument, the user), and its
// answer read.
inline constexpr const char* kLockUserSeqSQL =
    "INSERT INTO user_seq (user_id) VALUES (?) ON CONFLICT (user_id) DO UPDATE SET user_id = excluded.user_id "
    "RETURNING seq, triage_seq, lumbet_seq";
Result<UserSeq> ReadUserSeq(db::pg::Rows& rows);

// The stored clocks and tombstone flags of a batch's records (namespaces,
// keys, user), with the payloads of sender decisions, each looked up by its
// key: LIMIT keeps the planner from joining against all of the user's
// records, which a young table's statistics make look cheap.
inline constexpr const char* kStoredClocksSQL =
    "SELECT t.ns, t.k, s.hlc, s.deleted, s.payload FROM unnest(?::text[], ?::text[]) AS t(ns, k) CROSS JOIN LATERAL "
    "(SELECT s.hlc, s.deleted, CASE WHEN t.ns IN ('sender_vip', 'sender_block', 'sender_allow', 'sender_feed') THEN "
    "s.payload ELSE '' END AS payload FROM sync_records s WHERE s.user_id = ? AND s.namespace = t.ns AND "
    "s.logical_key = t.k LIMIT 1) s";

// The channel of the live fan-out: a user's id, to every process.
inline constexpr const char* kNotifyChannel = "kestiva_notify";

// Advisory lock keys of the store (pg_advisory_xact_lock).
inline constexpr int64_t kLockSchema = 0x6b65737469760001;  // migrations
inline constexpr int64_t kLockLocalUser = 0x6b65737469760002;
inline constexpr int64_t kLockVAPID = 0x6b65737469760003;
inline constexpr int64_t kLockJoin = 0x6b65737469760004;  // join admissions
inline constexpr int64_t kLockKeys = 0x6b65737469760005;  // the sealed channel's keys

}  // namespace kestiva::server::store
