/*
 * Keeps per-account sender rules in one table, where a row's presence means the rule is on and its
 * action text says which kind it is. The public setters, checks and lists are thin wrappers that
 * pass a fixed action to three shared helpers. Writes and checks normalise the pattern the same
 * way first, so both meet on the same key. The action literals must therefore match across setter,
 * check, list and set, or a stored rule would never be found.
 */
#include "core/db/senders/sender_rules.h"

#include "core/db/senders/internal.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// Returns whether a row really changed: muting a pattern twice gives true, then false, and the
// first created_at stays. Account 0 or a pattern that normalises to empty is refused as false, not
// as an error.
Result<bool> SetRule(Database& db, int64_t account_id, const std::string& pattern, const char* action, bool on) {
  std::string p = NormalizeSenderPattern(pattern);
  if (account_id == 0 || p.empty()) return false;
  auto r = on ? db.Exec(
                    "INSERT INTO sender_rules (account_id, pattern, action, created_at) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT(account_id, pattern, action) DO NOTHING",
                    {account_id, p, action, NowText(db)})
              : db.Exec("DELETE FROM sender_rules WHERE account_id = ? AND pattern = ? AND action = ?",
                        {account_id, p, action});
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

// The point flag picks the point-read pool over the ordinary query path; the SQL and the answer
// are the same.
Result<bool> HasRule(Database& db, int64_t account_id, const std::string& pattern, const char* action, bool point) {
  std::string p = NormalizeSenderPattern(pattern);
  if (account_id == 0 || p.empty()) return false;
  const char* sql = "SELECT COUNT(*) FROM sender_rules WHERE account_id = ? AND pattern = ? AND action = ?";
  Row r = point ? db.pointQueryRow(sql, {account_id, p, action}) : db.QueryRow(sql, {account_id, p, action});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) > 0;
}

// Covers all accounts. Rec must take account, pattern and creation time in that order. If reading
// breaks off midway, the rows read so far are returned with err set, so callers must check err.
template <class Rec, class List>
List ListRules(Database& db, const char* action) {
  List out;
  auto rows = db.Query(
      "SELECT account_id, pattern, created_at FROM sender_rules WHERE action = ? ORDER BY created_at DESC, pattern",
      {action});
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  while (rows->Next()) out.rows.push_back(Rec{rows->Int64(0), rows->Text(1), rows->Text(2)});
  out.err = rows->Err();
  return out;
}

}  // namespace

std::string NormalizeSenderPattern(std::string_view pattern) { return NormAddr(pattern); }

Result<bool> SetSenderMuted(Database& db, int64_t account_id, const std::string& pattern, bool on) {
  return SetRule(db, account_id, pattern, "mute", on);
}
Result<bool> SetSenderShowImages(Database& db, int64_t account_id, const std::string& pattern, bool on) {
  return SetRule(db, account_id, pattern, "images", on);
}
Result<bool> SetSenderAllowTrackers(Database& db, int64_t account_id, const std::string& pattern, bool on) {
  return SetRule(db, account_id, pattern, "trackers", on);
}

Result<bool> IsSenderMuted(Database& db, int64_t account_id, const std::string& pattern) {
  return HasRule(db, account_id, pattern, "mute", true);
}
Result<bool> IsSenderShowImages(Database& db, int64_t account_id, const std::string& pattern) {
  return HasRule(db, account_id, pattern, "images", false);
}
Result<bool> IsSenderAllowTrackers(Database& db, int64_t account_id, const std::string& pattern) {
  return HasRule(db, account_id, pattern, "trackers", false);
}

MutedSenderList ListMutedSenders(Database& db) { return ListRules<MutedSender, MutedSenderList>(db, "mute"); }
ShowImagesSenderList ListShowImagesSenders(Database& db) {
  return ListRules<ShowImagesSender, ShowImagesSenderList>(db, "images");
}
// Tracker rules reuse the image-rule types; only the action differs.
ShowImagesSenderList ListAllowTrackersSenders(Database& db) {
  return ListRules<ShowImagesSender, ShowImagesSenderList>(db, "trackers");
}

// Loads one account's muted patterns for repeated lookups. They are stored normalised, so a caller
// must normalise an address before looking it up. On failure the set may be empty or partial, with
// err set.
PatternSet MutedSenderSet(Database& db, int64_t account_id) {
  PatternSet out;
  if (account_id == 0) return out;
  auto rows = db.Query("SELECT pattern FROM sender_rules WHERE account_id = ? AND action = 'mute'", {account_id});
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  while (rows->Next()) {
    std::string p = rows->Text(0);
    if (!p.empty()) out.set.insert(std::move(p));
  }
  out.err = rows->Err();
  return out;
}

}  // namespace kestiva::db
