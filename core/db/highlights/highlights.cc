// The highlights store; see highlights.h.
#include "core/db/highlights/highlights.h"

#include <chrono>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// ItemFrom reads these columns by position, so a column added or moved here must change there too.
constexpr const char* kCols = "id, group_id, thread_key, email_id, sender, subject, why, vip, state";

template <class R>
HighlightItem ItemFrom(const R& r) {
  HighlightItem it;
  it.ID = r.Int64(0);
  it.GroupID = r.Int64(1);
  it.ThreadKey = r.Text(2);
  it.EmailID = r.Text(3);
  it.Sender = r.Text(4);
  it.Subject = r.Text(5);
  it.Why = r.Text(6);
  it.VIP = r.Int64(7) != 0;
  it.State = r.Text(8);
  return it;
}

std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// Drops the fraction, so 10:00:00.900 becomes 10:00:00. Times written by this store thus share one
// text form, which the plain text comparison in SetHighlightStateByThread relies on.
std::string TimeText(TimePoint t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

std::string NowText(Database& db) { return TimeText(db.clock().Now()); }

// `where` becomes part of the SQL text, so values belong in `args`. A missing row gives an empty
// optional, not an error.
Result<std::optional<HighlightItem>> ReadOne(Database& db, const std::string& where, const Args& args) {
  Row r = db.pointQueryRow(std::string("SELECT ") + kCols + " FROM highlight_items " + where, args);
  if (Is(r.Err(), kErrNoRows)) return std::optional<HighlightItem>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<HighlightItem>(ItemFrom(r));
}

// Whether a query found a row: true, false, or its error.
Result<bool> Found(const Row& r) {
  if (r.ok()) return true;
  if (Is(r.Err(), kErrNoRows)) return false;
  return Fail(r.Err());
}

// Looks for the thread's row first. If there is none, the same message under another key decides:
// a closed row ends the work, an open one is moved, and otherwise a new row is inserted.
Error UpsertOne(Tx& tx, int64_t group_id, const HighlightItem& item, const std::string& now) {
  std::string key = Trimmed(item.ThreadKey);
  if (key.empty()) return {};
  std::string email_id = Trimmed(item.EmailID);
  Row row = tx.QueryRow("SELECT state, email_id, updated_at FROM highlight_items WHERE group_id = ? AND thread_key = ?",
                        {group_id, key});
  auto found = Found(row);
  if (!found) return found.error();
  if (!*found) {
    // Picks without a message id skip both lookups, since '' would match unrelated placeholder
    // rows.
    if (!email_id.empty()) {
      auto closed = Found(tx.QueryRow(
          "SELECT 1 FROM highlight_items WHERE email_id = ? AND group_id = ? AND state <> 'open' LIMIT 1",
          {email_id, group_id}));
      if (!closed) return closed.error();
      if (*closed) return {};
      // Moving keeps the row's id and created_at, so its place in the list does not change: e3
      // open under t3 and picked as t6 leaves one row, now t6. The subquery takes the lowest id,
      // so at most one row gets the key.
      auto moved = tx.Exec(
          "UPDATE highlight_items SET thread_key = ?, sender = ?, subject = ?, why = ?, vip = ?, updated_at = ? "
          "WHERE id = (SELECT id FROM highlight_items WHERE email_id = ? AND group_id = ? AND state = 'open' "
          "ORDER BY id LIMIT 1)",
          {key, item.Sender, item.Subject, item.Why, item.VIP, now, email_id, group_id});
      if (!moved) return moved.error();
      if (moved->rows_affected > 0) return {};
    }
    return ExecError(tx.Exec(
        "INSERT INTO highlight_items (group_id, thread_key, email_id, sender, subject, why, vip, state, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'open', ?, ?)",
        {group_id, key, email_id, item.Sender, item.Subject, item.Why, item.VIP, now, now}));
  }
  std::string state = row.Text(0), row_email = row.Text(1), closed_at = row.Text(2);
  // An open thread takes over this pick's message and texts whatever its mail time, and
  // reopened_at stays as it was.
  if (state == kHighlightOpen) {
    return ExecError(tx.Exec(
        "UPDATE highlight_items SET email_id = ?, sender = ?, subject = ?, why = ?, vip = ?, updated_at = ? "
        "WHERE group_id = ? AND thread_key = ? AND state = 'open'",
        {email_id, item.Sender, item.Subject, item.Why, item.VIP, now, group_id, key}));
  }
  // A closed thread comes back only for a different message that arrived
  // after the decision; the same message picked again stays closed.
  if (email_id.empty() || email_id == row_email || !HighlightMailAfter(item.MailAt, closed_at)) return {};
  // Setting reopened_at lets SetHighlightStateByThread tell a reopened thread from one that was
  // never closed, so that a decision made before the new mail does not close it again.
  return ExecError(tx.Exec(
      "UPDATE highlight_items SET state = 'open', email_id = ?, sender = ?, subject = ?, why = ?, vip = ?, "
      "updated_at = ?, reopened_at = ? WHERE group_id = ? AND thread_key = ? AND state = ?",
      {email_id, item.Sender, item.Subject, item.Why, item.VIP, now, now, group_id, key, state}));
}

}  // namespace

std::optional<TimePoint> parseHighlightTime(std::string_view text) {
  std::string s = Trimmed(text);
  if (s.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(s)) return *t;
  // A date and time without zone, joined by "T" or a space: UTC.
  if (s.size() < 19 || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  // The length check above makes index 10 valid. "2024-03-01 10:00:00" has 19 characters and
  // becomes "2024-03-01T10:00:00Z", while "2024-03-01" has 10 and was turned away.
  s[10] = 'T';
  if (auto t = ParseRFC3339(s + "Z")) return *t;
  return std::nullopt;
}

bool HighlightMailAfter(std::string_view mail_at, std::string_view closed_at) {
  auto mail = parseHighlightTime(mail_at);
  auto closed = parseHighlightTime(closed_at);
  return mail && closed && *mail > *closed;
}

bool HighlightClosedIndex::Hides(std::string_view thread_key, std::string_view email_id,
                                 std::string_view mail_at) const {
  if (!email_id.empty() && ByEmail.count(std::string(email_id))) return true;
  auto it = ByThread.find(Trimmed(thread_key));
  if (it == ByThread.end()) return false;
  // HighlightMailAfter is false for an unreadable time, so a candidate without a mail time stays
  // hidden, as does one with exactly the decision's time.
  return !HighlightMailAfter(mail_at, it->second);
}

HighlightClosedIndex ClosedHighlightIndex(Database& db, int64_t group_id, Error* err) {
  HighlightClosedIndex out;
  auto rows = db.Query(
      "SELECT thread_key, updated_at, email_id FROM highlight_items WHERE group_id = ? AND state <> 'open'",
      {group_id});
  if (!rows) {
    if (err) *err = rows.error();
    return out;
  }
  while (rows->Next()) {
    out.ByThread[rows->Text(0)] = rows->Text(1);
    std::string email_id = rows->Text(2);
    if (!email_id.empty()) out.ByEmail.insert(std::move(email_id));
  }
  if (err) *err = rows->Err();
  return out;
}

Result<std::set<std::string>> ClosedHighlightEmailIDs(Database& db, int64_t group_id) {
  auto rows = db.Query(
      "SELECT email_id FROM highlight_items WHERE group_id = ? AND state <> 'open' AND email_id <> ''", {group_id});
  if (!rows) return Fail(rows.error());
  std::set<std::string> out;
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error UpsertHighlights(Database& db, int64_t group_id, const std::vector<HighlightItem>& items) {
  if (items.empty()) return {};
  std::string now = NowText(db);
  return db.WriteTx(Context(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    // The caller's order decides the ids and so the list order. A key repeated in the batch finds
    // the row written just before and refreshes it.
    for (const HighlightItem& item : items) {
      if (Error e = UpsertOne(tx, group_id, item, now)) return e;
    }
    return {};
  });
}

Result<std::vector<HighlightItem>> ListOpenHighlights(Database& db, int64_t group_id, int limit) {
  // Limits out of range fall back to 50, not to the nearest bound: 0 and 500 both give 50, while
  // 200 stays 200.
  if (limit < 1 || limit > 200) limit = 50;
  auto rows = db.Query(std::string("SELECT ") + kCols +
                           " FROM highlight_items WHERE group_id = ? AND state = 'open' ORDER BY id DESC LIMIT ?",
                       {group_id, limit});
  if (!rows) return Fail(rows.error());
  std::vector<HighlightItem> out;
  while (rows->Next()) {
    out.push_back(ItemFrom(*rows));
    out.back().GroupID = group_id;
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::optional<HighlightItem>> HighlightByID(Database& db, int64_t group_id, int64_t id) {
  return ReadOne(db, "WHERE id = ? AND group_id = ?", {id, group_id});
}

Result<std::optional<HighlightItem>> OpenHighlightByEmail(Database& db, const std::string& email_id) {
  std::string id = Trimmed(email_id);
  // Open rows may have no message id, so a blank search could return one of them; it is answered
  // with no row instead.
  if (id.empty()) return std::optional<HighlightItem>();
  return ReadOne(db, "WHERE email_id = ? AND state = 'open' ORDER BY id LIMIT 1", {id});
}

Error SetHighlightStateAt(Database& db, int64_t group_id, int64_t id, const std::string& state, const std::string& at) {
  std::string s = Trimmed(state);
  if (s.empty()) return {};
  // A given time is rewritten in the store's own form, so "2024-03-01T10:00:00.250+01:00" becomes
  // "2024-03-01T09:00:00Z". For a closed row this is the time that later mail is compared with.
  auto t = parseHighlightTime(at);
  std::string when = t ? TimeText(*t) : NowText(db);
  return ForegroundExec(db, "UPDATE highlight_items SET state = ?, updated_at = ? WHERE id = ? AND group_id = ?",
                        {s, when, id, group_id});
}

Error SetHighlightState(Database& db, int64_t group_id, int64_t id, const std::string& state) {
  return SetHighlightStateAt(db, group_id, id, state, "");
}

HighlightChange SetHighlightStateByThread(Database& db, int64_t group_id, const std::string& thread_key,
                                          const std::string& state, const std::string& decided_at) {
  HighlightChange out;
  std::string key = Trimmed(thread_key);
  // Unlike in SetHighlightStateAt, the state must match exactly and untrimmed; "open" or an
  // unknown word ends here with no change and no error.
  if (key.empty() || (state != kHighlightDone && state != kHighlightDismissed)) return out;
  auto decided = parseHighlightTime(decided_at);
  std::string now = NowText(db);
  out.err = db.WriteTx(Context(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    std::string t = decided ? TimeText(*decided) : now;
    Row row = tx.QueryRow(
        "SELECT h.state, h.updated_at, h.reopened_at, "
        "COALESCE((SELECT e.timestamp FROM emails e WHERE e.id = h.email_id), '') "
        "FROM highlight_items h WHERE h.group_id = ? AND h.thread_key = ?",
        {group_id, key});
    auto found = Found(row);
    if (!found) return found.error();
    if (!*found) {
      // Keeps the thread out of later rankings until newer mail arrives.
      auto ins = tx.Exec(
          "INSERT INTO highlight_items (group_id, thread_key, email_id, sender, subject, why, vip, state, "
          "created_at, updated_at) VALUES (?, ?, '', '', '', '', 0, ?, ?, ?)",
          {group_id, key, state, t, t});
      if (!ins) return ins.error();
      out.changed = ins->rows_affected > 0;
      return {};
    }
    std::string row_state = row.Text(0), updated_at = row.Text(1), reopened_at = row.Text(2), mail_at = row.Text(3);
    if (row_state == kHighlightOpen) {
      // A row that was never reopened skips this check and closes for a decision of any age, or
      // for one with no time at all.
      if (!reopened_at.empty()) {
        // The decision must be newer than the mail that reopened the thread;
        // the message's own arrival counts when it is the earlier time.
        std::string guard = reopened_at;
        if (!mail_at.empty() && parseHighlightTime(mail_at) && !HighlightMailAfter(mail_at, reopened_at)) {
          guard = mail_at;
        }
        // With mail from 2024-03-05T08:00 and a reopening weeks later, the guard is the mail time:
        // a decision of 03-04 is ignored, one of 03-06 closes the thread. Equal times close it
        // too, but a decision without a readable time leaves a reopened thread open.
        if (!decided || HighlightMailAfter(guard, decided_at)) return {};
      }
    } else if (!decided || HighlightMailAfter(updated_at, decided_at)) {
      t = updated_at;  // the later decision wins
    }
    // A decision delivered twice ends here, so changed stays false and the row is not written
    // again.
    if (row_state == state && t == updated_at) return {};
    auto upd = tx.Exec("UPDATE highlight_items SET state = ?, updated_at = ? WHERE group_id = ? AND thread_key = ?",
                       {state, t, group_id, key});
    if (!upd) return upd.error();
    out.changed = upd->rows_affected > 0;
    return {};
  });
  // The callback may have set changed before the transaction failed, so the flag is cleared.
  if (out.err) out.changed = false;
  return out;
}

HighlightChange ReopenHighlightByThreadIf(Database& db, int64_t group_id, const std::string& thread_key,
                                          const std::string& state) {
  HighlightChange out;
  std::string key = Trimmed(thread_key), s = Trimmed(state);
  if (key.empty() || s.empty()) return out;
  ForegroundWriteScope fg(db);
  // A placeholder is recognized by its empty email_id, as SetHighlightStateByThread inserts it. It
  // is deleted before the update, which would otherwise turn it into an open row with no message
  // to show.
  auto del = db.Exec(
      "DELETE FROM highlight_items WHERE group_id = ? AND thread_key = ? AND state = ? AND email_id = ''",
      {group_id, key, s});
  if (del && del->rows_affected > 0) out.changed = true;
  auto upd = db.Exec(
      "UPDATE highlight_items SET state = 'open', updated_at = ? WHERE group_id = ? AND thread_key = ? AND state = ?",
      {NowText(db), group_id, key, s});
  if (!upd) {
    out.err = upd.error();
  } else if (upd->rows_affected > 0) {
    out.changed = true;
  }
  // A failed delete does not stop the update; its error is reported only when the update gave
  // none, and changed may be true beside it.
  if (!del && !out.err) out.err = del.error();
  return out;
}

}  // namespace kestiva::db
