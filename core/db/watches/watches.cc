// The watches store; see watches.h.
#include "core/db/watches/watches.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// PromptFrom reads these columns by position, so a change here must be matched there. The COALESCE
// turns the NULL of a watch that is not retired into "".
constexpr const char* kPromptCols =
    "id, group_id, scope, scope_key, prompt, is_active, created_at, COALESCE(retired_at, '')";

// A template because it is fed both the single Row of a point query and the Rows cursor. The
// caller must already know that a row is there; nothing is checked here.
template <class R>
WatchPrompt PromptFrom(const R& r) {
  WatchPrompt w;
  w.ID = r.Int64(0);
  w.GroupID = r.Int64(1);
  w.Scope = r.Text(2);
  w.ScopeKey = r.Text(3);
  w.Prompt = r.Text(4);
  w.IsActive = r.Int64(5) != 0;
  w.CreatedAt = r.Text(6);
  w.RetiredAt = r.Text(7);
  return w;
}

// Whole seconds, taken from the database's own clock. Rows written within the same second
// therefore carry equal times, and queries ordered by created_at need a second sort key.
std::string NowText(Database& db) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now()));
}

std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// Compares exactly, without trimming or case folding: "Tab" is unknown. AddWatchPrompt trims
// before it asks.
bool KnownScope(const std::string& s) {
  return s == "tab" || s == "group" || s == "sender" || s == "thread" || s == "sender_note";
}

// Takes the query's Result whole, so callers can pass db.Query(...) straight in and a failed query
// comes back as the same error.
Result<std::vector<WatchPrompt>> ReadPrompts(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<WatchPrompt> out;
  while (rows->Next()) out.push_back(PromptFrom(*rows));
  // The loop also ends when reading fails, so without this check a partly read list would pass for
  // a complete one.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace

// Only the ends are trimmed and the case folded: "  Invoices " and "invoices" hash alike, while a
// different number of spaces between two words gives another hash. Changing this normalization
// breaks matching with any hash computed earlier or elsewhere.
std::string WatchPromptContentHash(std::string_view text) {
  std::string norm = ToLowerUnicode(TrimUnicodeSpace(text));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(norm.data()), norm.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // High half first, so the byte 0x3f becomes "3f" and a byte below 16 keeps its leading zero.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Checks and normalizes everything before the write, then returns the new row's id. It does not
// look for a watch with the same text; UpsertWatchPromptByContent is the call that does.
Result<int64_t> AddWatchPrompt(Database& db, int64_t group_id, const std::string& scope, const std::string& scope_key,
                               const std::string& prompt) {
  std::string s = Trimmed(scope);
  if (!KnownScope(s)) return Fail(Error::New("watch: unknown scope " + Quote(s)));
  std::string key = Trimmed(scope_key);
  // A group watch covers the whole group, so a key passed with it is dropped without an error.
  // Each other scope needs a key that is not blank.
  if (s == "group") {
    key.clear();
  } else if (key.empty()) {
    return Fail(Error::New("watch: a " + s + " prompt needs something to watch"));
  }
  // Folded the same way as WatchCandidate::SenderEmail in RecentEmailsForWatch, so the two can be
  // compared as plain strings.
  if (s == "sender") key = ToLowerUnicode(key);
  std::string text = Trimmed(prompt);
  if (text.empty()) return Fail(Error::New("watch: nothing to watch for"));
  // Holds foreground priority until the function returns. ForegroundExec would hand back only an
  // Error, and the insert's row id is needed here.
  ForegroundWriteScope fg(db);
  auto r = db.Exec(
      "INSERT INTO watch_prompts (group_id, scope, scope_key, prompt, is_active, created_at) VALUES (?, ?, ?, ?, 1, ?)",
      {group_id, s, key, text, NowText(db)});
  if (!r) return Fail(r.error());
  return r->last_insert_id;
}

// The id breaks ties between watches created in the same second, so the later insert still comes
// first.
Result<std::vector<WatchPrompt>> ListWatchPrompts(Database& db, int64_t group_id, bool active_only) {
  std::string sql = std::string("SELECT ") + kPromptCols + " FROM watch_prompts WHERE group_id = ?" +
                    (active_only ? " AND is_active = 1" : "") + " ORDER BY created_at DESC, id DESC";
  return ReadPrompts(db.Query(sql, {group_id}));
}

Result<std::optional<WatchPrompt>> GetWatchPrompt(Database& db, int64_t id) {
  Row r = db.pointQueryRow(std::string("SELECT ") + kPromptCols + " FROM watch_prompts WHERE id = ?", {id});
  // A missing id is an answer, not a failure: the caller gets an empty optional, and an error only
  // when the read itself went wrong.
  if (Is(r.Err(), kErrNoRows)) return std::optional<WatchPrompt>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<WatchPrompt>(PromptFrom(r));
}

// Reviving clears the retirement time, so the two columns stay in step. Retiring a watch that is
// already retired moves its time to now.
Error SetWatchPromptActive(Database& db, int64_t id, bool active) {
  if (active) return ForegroundExec(db, "UPDATE watch_prompts SET is_active = 1, retired_at = NULL WHERE id = ?", {id});
  return ForegroundExec(db, "UPDATE watch_prompts SET is_active = 0, retired_at = ? WHERE id = ?", {NowText(db), id});
}

Error DeleteWatchPrompt(Database& db, int64_t id) {
  return ForegroundExec(db, "DELETE FROM watch_prompts WHERE id = ?", {id});
}

// The is_active condition keeps the original time of watches retired earlier and limits the
// returned count to those retired by this call: a repeat returns 0.
Result<int64_t> RetireThreadWatchesFor(Database& db, const std::string& thread_key) {
  auto r = db.Exec(
      "UPDATE watch_prompts SET is_active = 0, retired_at = ? WHERE scope = 'thread' AND scope_key = ? AND is_active = 1",
      {NowText(db), thread_key});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// A second finding for the same watch and thread is dropped and still reports success, so the
// first message and its text stay. Use HasWatchHit beforehand if the difference matters.
Error RecordWatchHit(Database& db, int64_t prompt_id, const std::string& thread_key, const std::string& email_id,
                     const std::string& said, const std::string& created_at) {
  // A time that is not blank is stored exactly as given. WatchHitsForGroup sorts on this text, so
  // it should have the same form as NowText.
  std::string at = TrimSpace(created_at).empty() ? NowText(db) : created_at;
  return ExecError(db.Exec(
      "INSERT INTO watch_hits (prompt_id, thread_key, email_id, said, created_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (prompt_id, thread_key) DO NOTHING",
      {prompt_id, thread_key, email_id, said, at}));
}

Result<std::vector<WatchHit>> WatchHitsForGroup(Database& db, int64_t group_id, int limit) {
  // Replaced, not clamped: 201 gives 50 rows, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  // The join hides hits of retired watches without deleting them; they show again once
  // SetWatchPromptActive revives the watch.
  auto rows = db.Query(
      "SELECT h.prompt_id, h.thread_key, h.email_id, h.said, h.created_at FROM watch_hits h "
      "JOIN watch_prompts p ON p.id = h.prompt_id WHERE p.group_id = ? AND p.is_active = 1 "
      "ORDER BY h.created_at DESC, h.rowid DESC LIMIT ?",
      {group_id, static_cast<int64_t>(limit)});
  if (!rows) return Fail(rows.error());
  std::vector<WatchHit> out;
  while (rows->Next()) {
    out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4)});
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Looks at the hit alone, so a hit of a retired watch counts too.
Result<bool> HasWatchHit(Database& db, int64_t prompt_id, const std::string& thread_key) {
  Row r = db.pointQueryRow("SELECT 1 FROM watch_hits WHERE prompt_id = ? AND thread_key = ?", {prompt_id, thread_key});
  if (r.ok()) return true;
  if (Is(r.Err(), kErrNoRows)) return false;
  return Fail(r.Err());
}

// Only the finding goes. The scan mark stays, so WatchScannedPrompts still lists the watch for
// that message.
Error DeleteWatchHit(Database& db, int64_t prompt_id, const std::string& thread_key) {
  return ForegroundExec(db, "DELETE FROM watch_hits WHERE prompt_id = ? AND thread_key = ?", {prompt_id, thread_key});
}

// RecordWatchDismissalsForGroup copies its rows from watch_hits, so when both are wanted it has to
// run before this; afterwards it would find nothing to copy.
Error DeleteWatchHitsForGroup(Database& db, int64_t group_id) {
  return ForegroundExec(db, "DELETE FROM watch_hits WHERE prompt_id IN (SELECT id FROM watch_prompts WHERE group_id = ?)",
                        {group_id});
}

// Marking the same pair again succeeds and keeps the first scanned_at.
Error MarkWatchScanned(Database& db, const std::string& email_id, int64_t prompt_id) {
  return ExecError(db.Exec(
      "INSERT INTO watch_scans (email_id, prompt_id, scanned_at) VALUES (?, ?, ?) "
      "ON CONFLICT (email_id, prompt_id) DO NOTHING",
      {email_id, prompt_id, NowText(db)}));
}

Result<std::set<int64_t>> WatchScannedPrompts(Database& db, const std::string& email_id) {
  auto rows = db.pointQuery("SELECT prompt_id FROM watch_scans WHERE email_id = ?", {email_id});
  if (!rows) return Fail(rows.error());
  std::set<int64_t> out;
  while (rows->Next()) out.insert(rows->Int64(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// An account id of 0 or below selects the whole database. Both queries leave out deleted messages
// and treat a NULL is_deleted as live.
Result<std::vector<WatchCandidate>> RecentEmailsForWatch(Database& db, int64_t account_id, int limit) {
  if (limit < 1 || limit > 2000) limit = 300;
  // The column order is the field order of WatchCandidate, which is filled by position below. The
  // CASE gives a message without a thread its own id as key, so such messages do not all share one
  // empty key.
  constexpr const char* kCols =
      "SELECT id, CASE WHEN thread_id IS NULL OR thread_id = '' THEN id ELSE thread_id END, "
      "LOWER(COALESCE(sender_email, '')), COALESCE(split_inbox_id, ''), COALESCE(subject, ''), COALESCE(preview, ''), "
      "COALESCE(timestamp, '') FROM emails ";
  Result<Rows> rows =
      account_id > 0
          ? db.Query(std::string(kCols) +
                         "WHERE account_id = ? AND (is_deleted IS NULL OR is_deleted = 0) ORDER BY timestamp DESC LIMIT ?",
                     {account_id, static_cast<int64_t>(limit)})
          // Written so the planner walks the time index from the newest
          // message instead of sorting every live row.
          : db.Query(std::string(kCols) + "WHERE COALESCE(is_deleted, 0) = 0 ORDER BY timestamp DESC LIMIT ?",
                     {static_cast<int64_t>(limit)});
  if (!rows) return Fail(rows.error());
  std::vector<WatchCandidate> out;
  while (rows->Next()) {
    WatchCandidate c{rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3),
                     rows->Text(4), rows->Text(5), rows->Text(6)};
    // SQL's LOWER folds ASCII only; addresses with other capitals are rare
    // but must match a watch on the same sender.
    c.SenderEmail = ToLowerUnicode(c.SenderEmail);
    out.push_back(std::move(c));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<WatchCandidate>> RecentEmailsForWatchInAccounts(Database& db, const std::vector<int64_t>& account_ids,
                                                                   int limit) {
  // Repeated here because the final cut uses the limit too: with 0, each account would return up
  // to 300 messages and the cut would then drop them all.
  if (limit < 1 || limit > 2000) limit = 300;
  std::vector<WatchCandidate> all;
  for (int64_t id : account_ids) {
    // Passed on, such an id would make RecentEmailsForWatch read every account, which is just what
    // this function must not do.
    if (id <= 0) continue;
    // Each account is read up to the full limit, since the newest messages may all lie in one.
    // With limit 2, an account holding 09:00 and 08:00 and another holding 07:00 give 09:00 and
    // 08:00.
    auto part = RecentEmailsForWatch(db, id, limit);
    if (!part) return Fail(part.error());
    all.insert(all.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  // Timestamps compare as text. Messages with equal times keep the order of account_ids, so the
  // cut below gives the same result each time.
  std::stable_sort(all.begin(), all.end(),
                   [](const WatchCandidate& a, const WatchCandidate& b) { return a.Timestamp > b.Timestamp; });
  if (all.size() > static_cast<size_t>(limit)) all.resize(limit);
  return all;
}

Result<ThreadHead> ThreadHeadFor(Database& db, const std::string& thread_key) {
  Row r = db.pointQueryRow(
      "SELECT COALESCE(subject, ''), COALESCE(sender_email, '') FROM emails WHERE thread_id = ? AND is_deleted = 0 "
      "ORDER BY timestamp DESC LIMIT 1",
      {thread_key});
  // Found stays false here, which tells a thread without a live message from one whose newest
  // message has an empty subject and sender.
  if (Is(r.Err(), kErrNoRows)) return ThreadHead{};
  if (!r.ok()) return Fail(r.Err());
  return ThreadHead{r.Text(0), r.Text(1), true};
}

// Each verdict is a row of its own, with no conflict clause, so repeated verdicts on one watch add
// up in WatchFeedbackCounts.
Error RecordWatchFeedback(Database& db, int64_t prompt_id, bool helpful) {
  return ForegroundExec(db, "INSERT INTO watch_feedback (prompt_id, verdict, created_at) VALUES (?, ?, ?)",
                        {prompt_id, std::string(helpful ? "helpful" : "not_useful"), NowText(db)});
}

Result<std::map<int64_t, std::pair<int, int>>> WatchFeedbackCounts(Database& db, int64_t group_id) {
  auto rows = db.Query(
      "SELECT f.prompt_id, f.verdict, COUNT(*) FROM watch_feedback f JOIN watch_prompts p ON p.id = f.prompt_id "
      "WHERE p.group_id = ? GROUP BY f.prompt_id, f.verdict",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::map<int64_t, std::pair<int, int>> out;
  while (rows->Next()) {
    // Creates the pair as (0, 0) on first sight of the watch. The query gives one row per watch
    // and verdict, so 3 "helpful" and 2 "not_useful" arrive as two rows and end as (3, 2). A watch
    // without feedback has no entry.
    auto& slot = out[rows->Int64(0)];
    int n = static_cast<int>(rows->Int64(2));
    if (rows->Text(1) == "helpful") {
      slot.first += n;
    } else {
      // Added rather than assigned, because several other verdict texts would each bring their own
      // row.
      slot.second += n;
    }
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Even unchanged texts are deleted and inserted as new rows, so hits and scan marks of the old
// ones do not carry over. An empty list simply clears the sender's notes.
Error ReplaceSenderNoteWatches(Database& db, int64_t group_id, const std::string& sender,
                               const std::vector<std::string>& texts) {
  std::string key = ToLowerUnicode(TrimUnicodeSpace(sender));
  if (group_id <= 0 || key.empty()) return Error::New("watch: group and sender required");
  // Read once, so all the new rows share one created_at; ListSenderNoteWatches sorts by id for
  // that reason.
  std::string now = NowText(db);
  return db.WriteTx(Context(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    if (Error e = ExecError(tx.Exec(
            "DELETE FROM watch_prompts WHERE group_id = ? AND scope = 'sender_note' AND scope_key = ?", {group_id, key})))
      return e;
    for (const std::string& t : texts) {
      std::string text = Trimmed(t);
      if (text.empty()) continue;
      if (Error e = ExecError(tx.Exec("INSERT INTO watch_prompts (group_id, scope, scope_key, prompt, is_active, "
                                      "created_at) VALUES (?, 'sender_note', ?, ?, 1, ?)",
                                      {group_id, key, text, now})))
        return e;
    }
    return {};
  });
}

Result<std::vector<WatchPrompt>> ListSenderNoteWatches(Database& db, int64_t group_id, const std::string& sender) {
  std::string key = ToLowerUnicode(TrimUnicodeSpace(sender));
  if (group_id <= 0 || key.empty()) return std::vector<WatchPrompt>{};
  return ReadPrompts(db.pointQuery(std::string("SELECT ") + kPromptCols +
                                       " FROM watch_prompts WHERE group_id = ? AND scope = 'sender_note' AND "
                                       "scope_key = ? ORDER BY id",
                                   {group_id, key}));
}

// The hash is not stored, so the text of each watch under this scope and key is hashed on every
// call. The key is compared as given: pass it in stored form, empty for "group" and lower-cased
// for "sender".
Result<std::vector<int64_t>> matchWatchByContent(Database& db, int64_t group_id, const std::string& scope,
                                                 const std::string& scope_key, const std::string& hash) {
  auto rows = db.Query("SELECT id, prompt FROM watch_prompts WHERE group_id = ? AND scope = ? AND scope_key = ?",
                       {group_id, scope, scope_key});
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) {
    if (WatchPromptContentHash(rows->Text(1)) == hash) out.push_back(rows->Int64(0));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// A match changes only the active flag and the retirement time. If "Invoices" is stored and
// "invoices" comes in, the stored wording and its created_at stay.
Error UpsertWatchPromptByContent(Database& db, int64_t group_id, const std::string& scope,
                                 const std::string& scope_key, const std::string& prompt, bool active,
                                 const std::string& created_at, const std::string& retired_at) {
  if (group_id <= 0) return Error::New("watch: no group");
  if (TrimUnicodeSpace(prompt).empty()) return Error::New("watch: nothing to watch for");
  // A blank time becomes an empty Value instead of a blank string. It is not derived from the
  // active flag, so the caller must pass the two in agreement.
  Value retired = TrimSpace(retired_at).empty() ? Value() : Value(retired_at);
  auto ids = matchWatchByContent(db, group_id, scope, scope_key, WatchPromptContentHash(prompt));
  if (!ids) return ids.error();
  if (!ids->empty()) {
    return ExecError(db.Exec("UPDATE watch_prompts SET is_active = ?, retired_at = ? WHERE id = ?",
                             {static_cast<int64_t>(active ? 1 : 0), retired, ids->front()}));
  }
  std::string created = TrimSpace(created_at).empty() ? NowText(db) : created_at;
  return ExecError(db.Exec(
      "INSERT INTO watch_prompts (group_id, scope, scope_key, prompt, is_active, created_at, retired_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {group_id, scope, scope_key, prompt, static_cast<int64_t>(active ? 1 : 0), created, retired}));
}

Error DeleteWatchPromptByContent(Database& db, int64_t group_id, const std::string& scope,
                                 const std::string& scope_key, const std::string& prompt) {
  if (group_id <= 0) return Error::New("watch: no group");
  auto ids = matchWatchByContent(db, group_id, scope, scope_key, WatchPromptContentHash(prompt));
  if (!ids) return ids.error();
  // Takes out every watch with this text, not just the first. An error stops the loop, and the
  // deletions made before it stay.
  for (int64_t id : *ids) {
    if (Error e = DeleteWatchPrompt(db, id)) return e;
  }
  return {};
}

// 0 stands for no match and equally for a missing group or a blank text, so an error here means
// the read failed.
Result<int64_t> WatchPromptIDByContent(Database& db, int64_t group_id, const std::string& scope,
                                       const std::string& scope_key, const std::string& prompt) {
  if (group_id <= 0 || TrimUnicodeSpace(prompt).empty()) return int64_t{0};
  auto ids = matchWatchByContent(db, group_id, scope, scope_key, WatchPromptContentHash(prompt));
  if (!ids) return Fail(ids.error());
  return ids->empty() ? int64_t{0} : ids->front();
}

// The hit itself is left in place; removing it takes a separate DeleteWatchHit.
Error RecordWatchDismissal(Database& db, int64_t prompt_id, const std::string& thread_key) {
  return ForegroundExec(db,
                        "INSERT INTO watch_dismissals (prompt_id, thread_key, dismissed_at) VALUES (?, ?, ?) "
                        "ON CONFLICT (prompt_id, thread_key) DO UPDATE SET dismissed_at = excluded.dismissed_at",
                        {prompt_id, thread_key, NowText(db)});
}

// Covers hits of retired watches as well, all with one time. SQLite needs a WHERE in a SELECT that
// feeds an upsert, or it reads ON as a join condition, so the clause must not be dropped.
Error RecordWatchDismissalsForGroup(Database& db, int64_t group_id) {
  return ForegroundExec(db,
                        "INSERT INTO watch_dismissals (prompt_id, thread_key, dismissed_at) "
                        "SELECT h.prompt_id, h.thread_key, ? FROM watch_hits h JOIN watch_prompts p ON p.id = "
                        "h.prompt_id WHERE p.group_id = ? AND true "
                        "ON CONFLICT (prompt_id, thread_key) DO UPDATE SET dismissed_at = excluded.dismissed_at",
                        {NowText(db), group_id});
}

Result<std::string> WatchDismissedAt(Database& db, int64_t prompt_id, const std::string& thread_key) {
  Row r = db.pointQueryRow("SELECT dismissed_at FROM watch_dismissals WHERE prompt_id = ? AND thread_key = ?",
                           {prompt_id, thread_key});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

// Afterwards WatchDismissedAt returns "" for the pair, as if it had never been dismissed.
Error ClearWatchDismissal(Database& db, int64_t prompt_id, const std::string& thread_key) {
  return ExecError(
      db.Exec("DELETE FROM watch_dismissals WHERE prompt_id = ? AND thread_key = ?", {prompt_id, thread_key}));
}

}  // namespace kestiva::db
