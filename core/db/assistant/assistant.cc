// The assistant's stores; see assistant.h.
#include "core/db/assistant/assistant.h"

#include <openssl/sha.h>

#include "core/base/text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// Keeps the assistant's rows in SQLite through free functions that share no state beyond the
// Database handle passed in. Ask states and verdicts are keyed by trimmed text, so a key written
// with blanks around it is found again without them, while conversation turns use the thread key
// as given. Multi-row reads loop over a cursor and then check its error, so a read that breaks off
// is returned as a failure and not as a short list. Learnings have a second identity, the hash of
// their normalised text, which the by-content functions compare row by row. Times filled in here
// are cut to whole seconds.
std::string Now(Database& db) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now())); }
std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }

// Exact match, with no trimming or case folding: "Done" and "done " are both refused.
bool KnownAskState(const std::string& s) { return s == "done" || s == "dismissed" || s == "aside"; }

// Builds the inside of an IN list, one placeholder per bound value: 3 gives "?,?,?". Zero gives an
// empty string, so the callers return early for an empty account list.
std::string Marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// A template so that both a cursor over many rows and the single Row of GetLearning can be read
// the same way. The query must select id, text, source, status, action in this order, because
// columns are read by position. The group id is not selected; it comes from the caller, whose
// WHERE clause already fixed it.
template <class R>
Learning ScanLearning(const R& r, int64_t group_id) {
  Learning l;
  l.ID = r.Int64(0);
  l.GroupID = group_id;
  l.Text = r.Text(1);
  l.Source = r.Text(2);
  l.Status = r.Text(3);
  l.Action = r.Text(4);
  return l;
}

// Shared by the list functions, which differ only in filter and order. The SQL must keep the
// column order of ScanLearning and must filter on the same group_id that is passed here, since
// that value is copied into each result unchecked.
Result<std::vector<Learning>> Learnings(Database& db, int64_t group_id, const std::string& sql, const Args& args) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<Learning> out;
  while (rows->Next()) out.push_back(ScanLearning(*rows, group_id));
  // The loop also ends when a step fails, so without this check a partial list would pass for a
  // complete one.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace

const std::map<std::string, int>& AskRuleVersions() {
  // Raising a number makes GetAskFeedback miss verdicts stored under the old one: a row kept for
  // "reply" at 1 is not found by a lookup with 2. BadAskThreadKeys does not look at versions and
  // still counts that row. The map is built once, on first use, and callers share the reference.
  static const std::map<std::string, int> kVersions = {
      {"codes", 1},   {"reminder", 1}, {"conflict", 1}, {"rsvp", 1},    {"bill", 1}, {"expiring", 1},
      {"travel", 1},  {"presence", 1}, {"promised", 1}, {"waiting", 1}, {"reply", 2},
  };
  return kVersions;
}

const std::set<std::string>& AskStopWords() {
  // Lookups in the set are exact and the words are lower case, so "The" is found only after the
  // caller has lower-cased it. Every entry has at least three letters; shorter words such as "of"
  // are not covered here.
  static const std::set<std::string> kWords = {
      "the",   "and",  "for",  "from", "about",    "with",       "what",  "who",   "whom",  "whose", "when",
      "where", "which", "why", "how",  "did",      "does",       "was",   "were",  "has",   "have",  "had",
      "will",  "would", "any", "anything", "everything", "tell", "show",  "find",  "give",  "get",   "this",
      "that",  "there", "here", "are",  "you",      "your",       "our",   "them",  "they",  "their", "his",
      "her",   "him",  "she",  "can",  "could",    "should",     "into",  "out",   "not",
  };
  return kWords;
}

// ---- Conversation history.

Error AddAskTurn(Database& db, int64_t group_id, const std::string& thread_key, const AskTurnRow& t) {
  // Values bind by position, so the list must follow the column list item by item. Now(db) stands
  // in the place of created_at, and the turn's CreatedAt is not read. The thread key is not
  // trimmed, so "th" and " th" are two conversations.
  return ExecError(db.Exec(
      "INSERT INTO ask_turns (group_id, thread_key, question, answer, read_count, thread_count, partial, model, "
      "created_at, focus_email_id, focus_message_id, focus_subject) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {group_id, thread_key, t.Question, t.Answer, t.ReadCount, t.ThreadCount, t.Partial, t.Model, Now(db),
       t.FocusEmailID, t.FocusMessageID, t.FocusSubject}));
}

Result<std::vector<AskTurnRow>> GetAskTurns(Database& db, int64_t group_id, const std::string& thread_key) {
  // Sorted by id and not by created_at, because two turns stored within the same second carry
  // equal times.
  auto rows = db.Query(
      "SELECT question, answer, read_count, thread_count, partial, model, created_at, focus_email_id, "
      "focus_message_id, focus_subject FROM ask_turns WHERE group_id = ? AND thread_key = ? ORDER BY id",
      {group_id, thread_key});
  if (!rows) return Fail(rows.error());
  std::vector<AskTurnRow> out;
  while (rows->Next()) {
    // Positional initialisation: the SELECT order must equal the field order of AskTurnRow.
    // Swapping two text fields in the struct would still compile and would mix up their contents.
    out.push_back({rows->Text(0), rows->Text(1), rows->Int64(2), rows->Int64(3), rows->Bool(4), rows->Text(5),
                   rows->Text(6), rows->Text(7), rows->Text(8), rows->Text(9)});
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error ClearAskTurns(Database& db, int64_t group_id, const std::string& thread_key) {
  // Deletes one conversation of one group; when there is nothing to delete, the call still
  // succeeds.
  return ExecError(db.Exec("DELETE FROM ask_turns WHERE group_id = ? AND thread_key = ?", {group_id, thread_key}));
}

// ---- Ask states.

Error SetThreadAskState(Database& db, int64_t account_id, const std::string& thread_key, const std::string& state,
                        const std::string& decided_at) {
  std::string key = Trim(thread_key);
  // The key is judged after trimming, the state as given. A refused call looks like success to the
  // caller, who has to read the row back to know whether it was stored.
  if (account_id == 0 || key.empty() || !KnownAskState(state)) return {};
  // Only the blank test trims; a time that is not blank is stored exactly as passed.
  std::string at = TrimSpace(decided_at).empty() ? Now(db) : decided_at;
  // One row per account and key. The last call wins even if its decided_at is older than the
  // stored one, as the times are not compared.
  return ExecError(db.Exec(
      "INSERT INTO thread_ask_state (account_id, thread_key, state, decided_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (account_id, thread_key) DO UPDATE SET state = excluded.state, decided_at = excluded.decided_at",
      {account_id, key, state, at}));
}

Error ClearThreadAskState(Database& db, int64_t account_id, const std::string& thread_key) {
  std::string key = Trim(thread_key);
  if (account_id == 0 || key.empty()) return {};
  // Removes the row whatever its state; use ClearThreadAskStateIf when a newer answer must
  // survive.
  return ExecError(
      db.Exec("DELETE FROM thread_ask_state WHERE account_id = ? AND thread_key = ?", {account_id, key}));
}

Result<bool> ClearThreadAskStateIf(Database& db, int64_t account_id, const std::string& thread_key,
                                   const std::string& state) {
  std::string key = Trim(thread_key);
  if (account_id == 0 || key.empty() || !KnownAskState(state)) return false;
  // The state is part of the DELETE itself, so test and removal are one statement and no other
  // write can slip in between. A row that has moved from "aside" to "done" is left alone when
  // "aside" is asked for.
  auto r = db.Exec("DELETE FROM thread_ask_state WHERE account_id = ? AND thread_key = ? AND state = ?",
                   {account_id, key, state});
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

Result<std::optional<ThreadAskState>> GetThreadAskState(Database& db, int64_t account_id,
                                                        const std::string& thread_key) {
  std::string key = Trim(thread_key);
  if (account_id == 0 || key.empty()) return std::optional<ThreadAskState>();
  Row r = db.QueryRow("SELECT state, decided_at FROM thread_ask_state WHERE account_id = ? AND thread_key = ?",
                      {account_id, key});
  // A missing row arrives as an error value, so it has to be sorted out before the general failure
  // check to become an empty optional.
  if (Is(r.Err(), kErrNoRows)) return std::optional<ThreadAskState>();
  if (!r.ok()) return Fail(r.Err());
  // Carries the trimmed key, which is the one in the table, and not the caller's spelling.
  return std::optional<ThreadAskState>(ThreadAskState{account_id, key, r.Text(0), r.Text(1)});
}

Result<std::map<int64_t, std::map<std::string, ThreadAskState>>> ThreadAskStates(Database& db,
                                                                                 const std::vector<int64_t>& accounts) {
  // Accounts without any stored state get no entry in the outer map, so callers should look up
  // with find, or with at only when the account is known to have one.
  std::map<int64_t, std::map<std::string, ThreadAskState>> out;
  if (accounts.empty()) return out;
  // One bound value per account, matching the number of placeholders from Marks; both must come
  // from the same vector.
  Args args(accounts.begin(), accounts.end());
  auto rows = db.Query("SELECT account_id, thread_key, state, decided_at FROM thread_ask_state WHERE account_id IN (" +
                           Marks(accounts.size()) + ")",
                       args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    ThreadAskState s{rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3)};
    out[s.AccountID][s.ThreadKey] = s;
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::vector<ThreadAskState>> AllThreadAskStates(Database& db) {
  auto rows = db.Query("SELECT account_id, thread_key, state, decided_at FROM thread_ask_state");
  if (!rows) return Fail(rows.error());
  std::vector<ThreadAskState> out;
  while (rows->Next()) out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3)});
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::optional<EmailThreadKeyResult>> EmailThreadKey(Database& db, const std::string& email_id) {
  // NULLIF turns an empty thread_id into NULL, and COALESCE then falls through to the message's
  // own id. Message "m2" with thread_id '' therefore yields "m2", the same as with a NULL one.
  Row r = db.pointQueryRow(
      "SELECT account_id, COALESCE(NULLIF(thread_id, ''), id) FROM emails WHERE id = ?", {email_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<EmailThreadKeyResult>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<EmailThreadKeyResult>(EmailThreadKeyResult{r.Int64(0), r.Text(1)});
}

// ---- Verdicts.

Error SetAskFeedback(Database& db, int64_t account_id, const std::string& thread_key, const std::string& ask_group,
                     int rule_version, const std::string& verdict, const std::string& created_at,
                     const std::string& threshold) {
  std::string key = Trim(thread_key), group = Trim(ask_group);
  // Neither the group nor the version is compared with AskRuleVersions, so verdicts for unknown
  // groups or for versions not listed there are stored too.
  if (account_id == 0 || key.empty() || group.empty() || verdict != "bad" || rule_version < 0) return {};
  std::string at = TrimSpace(created_at).empty() ? Now(db) : created_at;
  // The version belongs to the key: verdicts for "reply" 2 and "reply" 3 stand side by side.
  // Repeating one replaces the threshold as well, so a blank threshold clears an earlier
  // "personal".
  return ExecError(db.Exec(
      "INSERT INTO ask_feedback (account_id, thread_key, ask_group, rule_version, verdict, created_at, threshold) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (account_id, thread_key, ask_group, rule_version) DO UPDATE SET "
      "verdict = excluded.verdict, created_at = excluded.created_at, threshold = excluded.threshold",
      {account_id, key, group, rule_version, verdict, at, Trim(threshold)}));
}

Result<bool> ClearAskFeedback(Database& db, int64_t account_id, const std::string& thread_key,
                              const std::string& ask_group, int rule_version) {
  std::string key = Trim(thread_key), group = Trim(ask_group);
  if (account_id == 0 || key.empty() || group.empty()) return false;
  // Needs the exact version the verdict was given for; other versions of the same rule keep their
  // rows.
  auto r = db.Exec(
      "DELETE FROM ask_feedback WHERE account_id = ? AND thread_key = ? AND ask_group = ? AND rule_version = ?",
      {account_id, key, group, rule_version});
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

Result<std::optional<AskFeedback>> GetAskFeedback(Database& db, int64_t account_id, const std::string& thread_key,
                                                  const std::string& ask_group, int rule_version) {
  std::string key = Trim(thread_key), group = Trim(ask_group);
  if (account_id == 0 || key.empty() || group.empty()) return std::optional<AskFeedback>();
  Row r = db.QueryRow(
      "SELECT verdict, created_at, threshold FROM ask_feedback WHERE account_id = ? AND thread_key = ? AND "
      "ask_group = ? AND rule_version = ?",
      {account_id, key, group, rule_version});
  if (Is(r.Err(), kErrNoRows)) return std::optional<AskFeedback>();
  if (!r.ok()) return Fail(r.Err());
  // Key and group are returned trimmed, as stored; verdict, time and threshold come from the row.
  return std::optional<AskFeedback>(AskFeedback{account_id, key, group, rule_version, r.Text(0), r.Text(1), r.Text(2)});
}

Result<std::vector<AskFeedback>> AllAskFeedback(Database& db) {
  auto rows = db.Query("SELECT account_id, thread_key, ask_group, rule_version, verdict, created_at FROM ask_feedback");
  if (!rows) return Fail(rows.error());
  std::vector<AskFeedback> out;
  while (rows->Next()) {
    // The empty last field fills Threshold, which the query leaves out on purpose.
    out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Int(3), rows->Text(4), rows->Text(5), ""});
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::set<std::string>> BadAskThreadKeys(Database& db, const std::vector<int64_t>& accounts) {
  std::set<std::string> out;
  if (accounts.empty()) return out;
  Args args(accounts.begin(), accounts.end());
  // Any group and any version counts. The account is dropped from the result, so key "t" marked in
  // two accounts appears once and cannot be traced back to either.
  auto rows = db.Query("SELECT DISTINCT thread_key FROM ask_feedback WHERE verdict = 'bad' AND account_id IN (" +
                           Marks(accounts.size()) + ")",
                       args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// ---- Learnings.

std::string LearningContentHash(const std::string& text) {
  // Normalising comes before hashing, so "  Mail From X  " and "mail from x" share a hash.
  // Changing this step changes the name of learnings that are already known by their hash.
  std::string norm = ToLowerASCII(TrimSpace(text));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(norm.data()), norm.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High four bits first, then the low four: byte 0xa9 becomes "a" and then "9".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<int64_t> AddLearning(Database& db, int64_t group_id, const std::string& text, const std::string& source,
                            const std::string& status, const std::string& action) {
  if (group_id <= 0) return Fail(Error::New("learnings: no group"));
  // Unlike the ask writes, bad input here is reported. The trimmed text is what gets stored, but
  // no search for an equal text is made, so adding it twice gives two rows.
  std::string t = Trim(text);
  if (t.empty()) return Fail(Error::New("learnings: text is required"));
  std::string src = Trim(source), st = Trim(status);
  if (src.empty()) src = "user";
  if (st.empty()) st = "active";
  // Read once, so that created_at and updated_at of a new row are equal.
  std::string now = Now(db);
  auto r = db.Exec(
      "INSERT INTO agent_learnings (group_id, text, source, status, action, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {group_id, t, src, st, action, now, now});
  if (!r) return Fail(r.error());
  return r->last_insert_id;
}

Result<std::vector<Learning>> ListLearnings(Database& db, int64_t group_id, const std::string& status) {
  std::string st = Trim(status);
  // The comparison status = 'active' gives 1 or 0, so descending order puts active rows on top.
  // With ids 1 and 3 active, 2 and 4 not, the list is 3, 1, 4, 2.
  if (st.empty()) {
    return Learnings(db, group_id,
                     "SELECT id, text, source, status, action FROM agent_learnings WHERE group_id = ? "
                     "ORDER BY status = 'active' DESC, id DESC",
                     {group_id});
  }
  return Learnings(db, group_id,
                   "SELECT id, text, source, status, action FROM agent_learnings WHERE group_id = ? AND status = ? "
                   "ORDER BY id DESC",
                   {group_id, st});
}

Result<std::vector<Learning>> ListActiveLearnings(Database& db, int64_t group_id) {
  return Learnings(db, group_id,
                   "SELECT id, text, source, status, action FROM agent_learnings WHERE group_id = ? AND "
                   "status = 'active' ORDER BY id",
                   {group_id});
}

Result<std::optional<Learning>> GetLearning(Database& db, int64_t group_id, int64_t learning_id) {
  // The group is part of the condition, so an id that belongs to another group reads as missing.
  Row r = db.QueryRow("SELECT id, text, source, status, action FROM agent_learnings WHERE group_id = ? AND id = ?",
                      {group_id, learning_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<Learning>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<Learning>(ScanLearning(r, group_id));
}

Error SetLearningStatus(Database& db, int64_t group_id, int64_t learning_id, const std::string& status) {
  std::string st = Trim(status);
  if (group_id <= 0 || learning_id <= 0 || st.empty()) {
    return Error::New("learnings: group, id and status are required");
  }
  // Any non-blank status is accepted. An id unknown in this group changes no row and is still a
  // success.
  return ExecError(db.Exec("UPDATE agent_learnings SET status = ?, updated_at = ? WHERE group_id = ? AND id = ?",
                           {st, Now(db), group_id, learning_id}));
}

Error UpdateLearningText(Database& db, int64_t group_id, int64_t learning_id, const std::string& text) {
  if (group_id <= 0 || learning_id <= 0) return Error::New("learnings: group and id are required");
  std::string t = Trim(text);
  if (t.empty()) return Error::New("learnings: text is required");
  // A new text means a new content hash, so a later by-content call with the old text no longer
  // finds this row.
  return ExecError(db.Exec("UPDATE agent_learnings SET text = ?, updated_at = ? WHERE group_id = ? AND id = ?",
                           {t, Now(db), group_id, learning_id}));
}

Error DeleteLearning(Database& db, int64_t group_id, int64_t learning_id) {
  if (group_id <= 0 || learning_id <= 0) return Error::New("learnings: group and id are required");
  return ExecError(db.Exec("DELETE FROM agent_learnings WHERE group_id = ? AND id = ?", {group_id, learning_id}));
}

Error UpsertLearningByContent(Database& db, int64_t group_id, const std::string& text, const std::string& source,
                              const std::string& status, const std::string& action) {
  if (group_id <= 0) return Error::New("learnings: no group");
  if (TrimSpace(text).empty()) return Error::New("learnings: text is required");
  const std::string hash = LearningContentHash(text);
  // The hash is not a column, so all learnings of the group are loaded and hashed here. The
  // listing has active rows first, then higher ids, which decides between duplicates: of 3
  // (active) and 5 (dismissed), row 3 is updated.
  auto all = ListLearnings(db, group_id, "");
  if (!all) return all.error();
  for (const Learning& l : *all) {
    if (LearningContentHash(l.Text) != hash) continue;
    // Source and status are written as given after trimming; the "user" and "active" defaults
    // apply only on the insert path below. Returning here leaves further duplicates untouched.
    return ExecError(
        db.Exec("UPDATE agent_learnings SET source = ?, status = ?, action = ?, updated_at = ? WHERE id = ?",
                {Trim(source), Trim(status), action, Now(db), l.ID}));
  }
  auto added = AddLearning(db, group_id, text, source, status, action);
  return added ? Error() : added.error();
}

Error DeleteLearningByText(Database& db, int64_t group_id, const std::string& text) {
  if (group_id <= 0) return Error::New("learnings: no group");
  const std::string hash = LearningContentHash(text);
  auto all = ListLearnings(db, group_id, "");
  if (!all) return all.error();
  for (const Learning& l : *all) {
    // One row per call: a second learning with the same content stays until the next call.
    if (LearningContentHash(l.Text) == hash) return DeleteLearning(db, group_id, l.ID);
  }
  // No match counts as success, so deleting the same text again does no harm.
  return {};
}

}  // namespace kestiva::db
