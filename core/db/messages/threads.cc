/*
 * Finds the existing thread a message belongs to, by Message-ID, by Gmail thread id or by subject.
 * The subject lookups first reduce the subject to a bare base and go on only if a reply or forward
 * prefix was removed, then search for that base in five stored forms. Lookups of a single thread
 * pass through OneThread, which makes "nothing found" an ordinary empty result and keeps errors
 * apart from it. The bulk versions cut their input into chunks and fill a map in which ids or
 * subjects without a match are absent.
 */
#include "core/db/messages/threads.h"

#include <unordered_set>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/messages/internal.h"

namespace kestiva::db {
namespace {

// Length of a leading reply/forward prefix ("re:", "fwd:", "fw:", any
// case), or 0. Only ASCII letters can fold to these, so an ASCII fold of
// the first bytes is the same as lower-casing the text first.
size_t ReplyPrefixLen(std::string_view s) {
  for (std::string_view p : {std::string_view("re:"), std::string_view("fwd:"), std::string_view("fw:")}) {
    if (s.size() >= p.size() && EqualFoldASCII(s.substr(0, p.size()), p)) return p.size();
  }
  return 0;
}

// Drops one leading "[...]" tag when the text begins with "[" and holds a
// "]"; returns false when there is none to drop.
bool DropBracketTag(std::string_view& s) {
  if (s.empty() || s.front() != '[') return false;
  // The tag ends at the first "]", so "[list] Hello" becomes "Hello". When false is returned the
  // view has not been changed, and callers go on using it.
  size_t close = s.find(']');
  if (close == std::string_view::npos) return false;
  s = TrimUnicodeSpace(s.substr(close + 1));
  return true;
}

// The conditions every subject match row meets: live, no In-Reply-To, a
// thread, and a sender who has not opted out of subject threading.
// Named, because without it the planner prefers walking the account in
// time order (for the ORDER BY) over the index these conditions fit.
constexpr const char* kSubjectMatchRows =
    " FROM emails INDEXED BY idx_emails_subject_threading WHERE account_id = ? AND is_deleted = 0"
    " AND in_reply_to IS NULL AND thread_id IS NOT NULL"
    " AND NOT EXISTS (SELECT 1 FROM sender_preferences sp WHERE sp.account_id = emails.account_id"
    " AND sp.sender_email = LOWER(emails.sender_email) AND sp.disable_subject_threading != 0)";

// The base is already in lower case, as are the prefixes, because they are compared with
// LOWER(TRIM(subject)). The number of forms must equal the number of placeholders in
// LookupThreadIDBySubject.
std::vector<std::string> SubjectCandidates(const std::string& base) {
  return {base, "re: " + base, "re: re: " + base, "fwd: " + base, "fw: " + base};
}

constexpr size_t kMessageIDChunk = 900;
constexpr size_t kSubjectChunk = 400;

// A single thread id from a one-row query: no row and an empty id are
// both "not found".
Result<ThreadLookup> OneThread(const Row& row) {
  if (!row.ok()) {
    // No matching row is a normal outcome for these lookups; any other error is passed on.
    if (Is(row.Err(), kErrNoRows)) return ThreadLookup{};
    return Fail(row.Err());
  }
  std::string tid = row.Text(0);
  if (tid.empty()) return ThreadLookup{};
  return ThreadLookup{std::move(tid), true};
}

}  // namespace

std::string collapseWS(std::string_view text) {
  std::string out;
  for (std::string_view f : UnicodeFields(text)) {
    // The separator goes in only between fields, so the result has no space at either end, and
    // blank text gives an empty string.
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string stripLeadingBracketTags(std::string_view text) {
  std::string_view s = TrimUnicodeSpace(text);
  // Each pass shortens the text, so the loop ends: "[a] [b] Hi" becomes "Hi", while "[a Hi" has no
  // closing bracket and stays.
  while (DropBracketTag(s)) {
  }
  return std::string(s);
}

std::string normalizeSubjectForThreading(std::string_view subject) {
  std::string_view s = TrimUnicodeSpace(subject);
  // Removes only reply and forward prefixes. Tags and inner spacing stay: "Re: Fwd: [x] Hi" gives
  // "[x] hi", where normalizeSubjectForThreadGate gives "hi".
  for (size_t n; (n = ReplyPrefixLen(s)) != 0;) s = TrimUnicodeSpace(s.substr(n));
  return ToLowerUnicode(s);
}

std::string normalizeSubjectForThreadGate(std::string_view subject) {
  std::string_view s = TrimUnicodeSpace(subject);
  // Prefixes and tags can come in any mix, so after each removal the test starts again from the
  // front. "[x] Re: [y] FW: Big   News" loses "[x]", "Re:", "[y]" and "FW:" in turn and ends as
  // "big news".
  for (;;) {
    if (size_t n = ReplyPrefixLen(s)) {
      s = TrimUnicodeSpace(s.substr(n));
      continue;
    }
    if (!DropBracketTag(s)) break;
  }
  return collapseWS(ToLowerUnicode(s));
}

SubjectBase subjectThreadingBase(std::string_view subject) {
  SubjectBase out;
  out.base = normalizeSubjectForThreadGate(subject);
  // A subject made only of prefixes and tags, such as "Re: [x]", has no base, so callers test for
  // an empty base before searching.
  if (out.base.empty()) return out;
  // Both sides are lower-cased and collapsed alike, so they differ only if a prefix was removed.
  // "[x] Re: Hi" compares "hi" with "re: hi" and is a reply; "[x] Hi" compares "hi" with "hi" and
  // is not.
  out.is_reply = out.base != collapseWS(ToLowerUnicode(stripLeadingBracketTags(subject)));
  return out;
}

// Keeps prefixes, tags and inner spacing, so "Re: Hi" and "hi" have different keys.
// LookupThreadIDsBySubjects keys its result this way, so look up entries with this function and
// not with the raw subject.
std::string SubjectKey(std::string_view subject) { return ToLowerUnicode(TrimUnicodeSpace(subject)); }

Result<ThreadLookup> LookupThreadID(Database& db, int64_t account_id, const std::string& message_id) {
  if (message_id.empty()) return ThreadLookup{};
  return OneThread(db.QueryRow(
      "SELECT thread_id FROM emails WHERE account_id = ? AND message_id = ? AND is_deleted = 0 LIMIT 1",
      {account_id, message_id}));
}

Result<ThreadLookup> LookupThreadIDForReferences(Database& db, int64_t account_id,
                                                 const std::vector<std::string>& message_ids) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  // Trimming comes before the check for repeats, so two spellings that differ only in outer spaces
  // count as one id.
  for (const std::string& raw : message_ids) {
    std::string id(TrimUnicodeSpace(raw));
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) return ThreadLookup{};
  // Unary pluses here and below keep the lookup on (account, Message-ID):
  // the planner would rather read an index led by is_deleted or thread_id.
  return OneThread(db.QueryRow("SELECT thread_id FROM emails WHERE account_id = ? AND +is_deleted = 0 AND message_id IN "
                               "(SELECT value FROM json_each(?)) LIMIT 1",
                               {account_id, JSONList(ids)}));
}

// Adds to the map without clearing it, and ids with no live, threaded row get no entry. On an
// error, entries from earlier chunks remain. If several rows share a Message-ID, the last one read
// sets the thread.
Error LookupThreadIDsForMessageIDs(Database& db, int64_t account_id, const std::vector<std::string>& message_ids,
                                   std::unordered_map<std::string, std::string>& out) {
  // 2000 ids are read in statements of 900, 900 and 200.
  for (size_t start = 0; start < message_ids.size(); start += kMessageIDChunk) {
    size_t n = std::min(kMessageIDChunk, message_ids.size() - start);
    std::vector<std::string> chunk(message_ids.begin() + start, message_ids.begin() + start + n);
    auto rows = db.Query(
        "SELECT message_id, thread_id FROM emails WHERE account_id = ? AND +is_deleted = 0 AND +thread_id IS NOT NULL "
        "AND +thread_id != '' AND message_id IN (SELECT value FROM json_each(?))",
        {account_id, JSONList(chunk)});
    if (!rows) return rows.error();
    while (rows->Next()) out[rows->Text(0)] = rows->Text(1);
    if (Error err = rows->Err()) return err;
  }
  return {};
}

Result<ThreadLookup> LookupThreadIDByGmailThreadID(Database& db, int64_t account_id,
                                                   const std::string& gmail_thread_id) {
  if (TrimUnicodeSpace(gmail_thread_id).empty()) return ThreadLookup{};
  // The oldest row decides, with uid breaking ties, so newer messages do not change the answer.
  // Deleted rows take part as well. INDEXED BY makes SQLite refuse the statement if that index is
  // missing or cannot be used, so a schema change must keep it.
  auto found = OneThread(db.QueryRow(
      "SELECT thread_id FROM emails INDEXED BY idx_emails_gmail_thread_id WHERE account_id = ? AND gmail_thread_id = ? "
      "AND thread_id IS NOT NULL "
      "ORDER BY timestamp ASC, uid ASC LIMIT 1",
      {account_id, gmail_thread_id}));
  if (!found) return Fail(Wrap("lookup thread by gmail_thread_id", found.error()));
  return found;
}

Result<ThreadLookup> LookupThreadIDBySubject(Database& db, int64_t account_id, const std::string& subject) {
  SubjectBase sb = subjectThreadingBase(subject);
  // A subject without a prefix is not searched: two separate messages both called "Invoice" are
  // not joined by title alone.
  if (sb.base.empty() || !sb.is_reply) return ThreadLookup{};
  Args args{account_id};
  for (std::string& c : SubjectCandidates(sb.base)) args.emplace_back(std::move(c));
  // "Re: Lunch" has the base "lunch" and so finds a stored "Lunch", "RE: lunch" or "Fwd: Lunch".
  // The five placeholders take the candidates, after the account id bound in kSubjectMatchRows.
  auto found = OneThread(db.QueryRow(std::string("SELECT thread_id") + kSubjectMatchRows +
                                         " AND LOWER(TRIM(subject)) IN (?,?,?,?,?) ORDER BY timestamp ASC, uid ASC "
                                         "LIMIT 1",
                                     args));
  if (!found) return Fail(Wrap("lookup thread by subject", found.error()));
  return found;
}

Result<std::unordered_map<std::string, std::string>> LookupThreadIDsBySubjects(
    Database& db, int64_t account_id, const std::vector<std::string>& subjects) {
  // A result row carries the stored subject that matched, not the one asked for, so this map leads
  // back to it. For "RE: Lunch", the candidates "lunch", "re: lunch", "fwd: lunch" and so on point
  // to the key "re: lunch".
  std::unordered_map<std::string, std::string> key_of_candidate;
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen_keys;
  for (const std::string& subject : subjects) {
    SubjectBase sb = subjectThreadingBase(subject);
    if (sb.base.empty() || !sb.is_reply) continue;
    std::string key = SubjectKey(subject);
    if (!seen_keys.insert(key).second) continue;
    for (std::string& c : SubjectCandidates(sb.base)) {
      // The map takes a copy of c, so c can still be moved into the list. A candidate already in
      // the map is not listed twice.
      if (key_of_candidate.emplace(c, key).second) candidates.push_back(std::move(c));
    }
  }
  std::unordered_map<std::string, std::string> out;
  // Chunks count candidates, not subjects. At five candidates each, one statement covers up to 80
  // subjects.
  for (size_t start = 0; start < candidates.size(); start += kSubjectChunk) {
    size_t n = std::min(kSubjectChunk, candidates.size() - start);
    std::vector<std::string> chunk(candidates.begin() + start, candidates.begin() + start + n);
    // Rows are numbered by age within each stored subject text, and rn = 1 keeps the oldest. A
    // window result cannot be tested in the WHERE of its own SELECT, which is why there is an
    // outer one.
    auto rows = db.Query(std::string("SELECT cand, thread_id FROM (SELECT LOWER(TRIM(subject)) AS cand, thread_id, "
                                     "ROW_NUMBER() OVER (PARTITION BY subject ORDER BY timestamp ASC, uid ASC) AS rn") +
                             kSubjectMatchRows + " AND LOWER(TRIM(subject)) IN (SELECT value FROM json_each(?))) "
                             "WHERE rn = 1",
                         {account_id, JSONList(chunk)});
    if (!rows) return Fail(Wrap("bulk lookup thread by subject", rows.error()));
    while (rows->Next()) {
      std::string tid = rows->Text(1);
      // The SQL rules out only NULL thread ids, so empty ones are dropped here.
      if (tid.empty()) continue;
      auto it = key_of_candidate.find(rows->Text(0));
      // Several candidates of one subject may return rows; emplace keeps the first one read for
      // that key.
      if (it != key_of_candidate.end()) out.emplace(it->second, std::move(tid));
    }
    if (Error err = rows->Err()) return Fail(Wrap("bulk lookup thread by subject", err));
  }
  return out;
}

}  // namespace kestiva::db
