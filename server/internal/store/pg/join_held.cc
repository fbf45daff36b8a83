// Held join requests: the requests that may still hold the relay's one
// live slot for an address, kept so that the owner can see and free them.
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

// The most rows PutJoinHeld leaves a user with.
constexpr int kHeldPerUser = 20;

// Reads columns by position, so the order here must match kHeldColumns. The loop also ends when
// reading fails, which is why Err is asked before the list is returned; otherwise a cut-off list
// would pass for a whole one.
Result<std::vector<JoinHeld>> ReadHeld(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<JoinHeld> out;
  while (rows->Next()) {
    out.push_back(JoinHeld{rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Int64(4), rows->Int64(5)});
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

constexpr const char* kHeldColumns =
    "SELECT request_id, user_id, account, device_name, created_at, hold_until FROM join_held";

}  // namespace

// Writes the request, then drops expired rows, then trims the user to kHeldPerUser, all in one
// transaction. The order matters: expired rows are gone before the newest are counted and so take
// no place, and the new row counts towards the cap. With 20 live rows, a 21st pushes out the one
// with the oldest created_at, which is the new one itself if it is older than the rest.
Error PgStore::PutJoinHeld(int64_t now, const JoinHeld& h) {
  if (h.RequestID.empty() || h.UserID.empty()) return Error::New("join held: request id and user id required");
  return pool_.With([&](pg::Conn& c) -> Error {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return tx.error();
    auto r = tx->Exec(
        "INSERT INTO join_held (request_id, user_id, account, device_name, created_at, hold_until) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(request_id) DO UPDATE SET user_id = excluded.user_id, "
        "account = excluded.account, device_name = excluded.device_name, created_at = excluded.created_at, "
        "hold_until = excluded.hold_until",
        {h.RequestID, h.UserID, h.Account, h.DeviceName, h.CreatedAt, h.HoldUntil});
    if (!r) return r.error();
    // Covers the rows of all users, not just this one's; a hold that ends exactly at `now` counts
    // as over.
    if (auto d = tx->Exec("DELETE FROM join_held WHERE hold_until <= ?", {now}); !d) return d.error();
    auto keep = tx->Exec(
        "DELETE FROM join_held WHERE user_id = ? AND request_id NOT IN (SELECT request_id FROM join_held "
        "WHERE user_id = ? ORDER BY created_at DESC, request_id ASC LIMIT ?)",
        {h.UserID, h.UserID, kHeldPerUser});
    if (!keep) return keep.error();
    return tx->Commit();
  });
}

// Expired rows stay in the table until some PutJoinHeld removes them, so reads filter by
// hold_until themselves.
Result<std::vector<JoinHeld>> PgStore::ListJoinHeld(const std::string& user_id, int64_t now) {
  return pool_.With([&](pg::Conn& c) {
    return ReadHeld(c.Query(std::string(kHeldColumns) +
                                " WHERE user_id = ? AND hold_until > ? ORDER BY created_at, request_id",
                            {user_id, now}));
  });
}

// The user is part of the condition, so another user's request id reads as absent, just like an
// expired one.
Result<std::optional<JoinHeld>> PgStore::GetJoinHeld(const std::string& user_id, const std::string& request_id,
                                                   int64_t now) {
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<JoinHeld>> {
    auto rows = ReadHeld(c.Query(std::string(kHeldColumns) + " WHERE user_id = ? AND request_id = ? AND hold_until > ?",
                                 {user_id, request_id, now}));
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<JoinHeld>();
    return std::optional<JoinHeld>(rows->front());
  });
}

// Deleting an id that is not stored succeeds as well.
Error PgStore::DeleteJoinHeld(const std::string& request_id) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec("DELETE FROM join_held WHERE request_id = ?", {request_id});
    return r ? Error() : r.error();
  });
}

// Clears a user's earlier requests for one account, sparing `kept`. The bound is strict: with
// `before` 5000, a row created at 4999 goes and one at 5000 stays.
Error PgStore::DeleteJoinHeldBefore(const std::string& user_id, const std::string& account, int64_t before,
                                  const std::string& kept) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(
        "DELETE FROM join_held WHERE user_id = ? AND lower(account) = lower(?) AND created_at < ? AND request_id <> ?",
        {user_id, account, before, kept});
    return r ? Error() : r.error();
  });
}

}  // namespace kestiva::server::store
