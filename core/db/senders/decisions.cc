/*
 * Keeps one decision per account and sender address in sender_preferences and answers questions
 * that combine those decisions with stored mail. The writers here pass addresses through NormAddr
 * before storing them, so lookups by address in that table have to do the same. Searches in the
 * mail table go through the lower-cased address, and some then insist on the exact stored
 * spelling. List readers check for an error both when the query starts and after the last row, so
 * a read that breaks off is not taken for a complete list.
 */
#include "core/db/senders/decisions.h"

#include <algorithm>

#include "core/db/senders/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// Returned by the plain upsert and the delete. The two conditional writers treat an empty address
// as nothing to do instead.
const Error kErrEmptyPrefSender = Error::New("sender_preferences: empty sender_email");

// Matches exactly, so "VIP" or a padded value is refused.
bool ValidDecision(const std::string& d) { return d == "vip" || d == "allow" || d == "block" || d == "feed"; }

// Takes the query's result directly, so a failed query and a failed step both end here. The check
// after the loop matters because Next also stops on an error, and a shortened set of blocked
// senders would look like a full one.
Result<SenderSet> ReadSenderSet(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  SenderSet out;
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The display name of a sender: the newest named message of the account
// with exactly that stored address. Messages are found by the case-folded
// address index, newest first, and the exact address then keeps only the
// same spelling.
std::string VIPDisplayNameSQL(const std::string& column) {
  // `column` is pasted into the SQL as text and must be a column name from the code, never input.
  // The one placeholder is the account id, which callers bind before their own since this text
  // sits in the select list. The unary plus keeps SQLite from choosing an index on the raw
  // address. Deleted messages may supply the name too, and without a named message the result is
  // an empty string.
  return "COALESCE((SELECT n.sender_name FROM emails n WHERE n.account_id = ? AND lower(n.sender_email) = lower(" +
         column + ") AND +n.sender_email = " + column +
         " AND n.sender_name IS NOT NULL AND n.sender_name <> '' ORDER BY n.timestamp DESC LIMIT 1), '')";
}

}  // namespace

Result<std::optional<SenderPreference>> GetSenderPreference(Database& db, int64_t account_id,
                                                            const std::string& sender) {
  Row r = db.pointQueryRow(
      "SELECT account_id, sender_email, decision, source, decided_at FROM sender_preferences "
      "WHERE account_id = ? AND sender_email = ?",
      {account_id, NormAddr(sender)});
  // A sender without a decision is a normal answer, so this test has to come before the general
  // error check.
  if (Is(r.Err(), kErrNoRows)) return std::optional<SenderPreference>{};
  if (!r.ok()) return Fail(r.Err());
  return std::optional<SenderPreference>{SenderPreference{r.Int64(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)}};
}

// One mutex table serves all open databases, so the key starts with the database's address. The
// separators keep account 1 with sender "2a" apart from account 12 with sender "a". The sender is
// used as given, so callers must pass the same spelling to wait for each other. The writers below
// do not take the turn themselves.
KeyedMutex::Held SenderDecisionTurn(Database& db, int64_t account_id, const std::string& sender) {
  static KeyedMutex turns;
  return turns.Lock(std::to_string(reinterpret_cast<uintptr_t>(&db)) + "\x1f" + std::to_string(account_id) + "\x1f" +
                    sender);
}

// Overwrites an earlier decision whatever its source. The address and the decision are checked
// first, so a refused call writes nothing.
Error UpsertSenderPreference(Database& db, int64_t account_id, const std::string& sender, const std::string& decision,
                             const std::string& source) {
  std::string s = NormAddr(sender);
  if (s.empty()) return kErrEmptyPrefSender;
  if (!ValidDecision(decision)) return Errorf("sender_preferences: invalid decision %s", Quote(decision).c_str());
  // Replaces the decision but not the subject-threading switch, which is
  // the message store's and unrelated to who decided.
  return ExecError(
      db.Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT(account_id, sender_email) DO UPDATE SET "
              "decision = excluded.decision, source = excluded.source, decided_at = excluded.decided_at",
              {account_id, s, decision, source, NowText(db)}));
}

// An existing row wins, whatever it says. Success therefore does not mean that the given decision
// is now in force, only that the sender has some row or that the address was empty.
Error UpsertSenderPreferenceIfAbsent(Database& db, int64_t account_id, const std::string& sender,
                                     const std::string& decision, const std::string& source) {
  std::string s = NormAddr(sender);
  if (s.empty()) return {};
  return ExecError(
      db.Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT(account_id, sender_email) DO NOTHING",
              {account_id, s, decision, source, NowText(db)}));
}

// Returns true when a row was written. An unknown sender gets a new 'allow' row; a 'block' or
// 'feed' row with source 'auto_received' turns into 'allow'. A row from another source stays as it
// is, and so does one already at 'allow' or 'vip', which keeps its source and decision time.
Result<bool> PromoteSenderPreferenceToAllow(Database& db, int64_t account_id, const std::string& sender,
                                            const std::string& source) {
  std::string s = NormAddr(sender);
  if (s.empty()) return false;
  auto r = db.Exec(
      "INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
      "VALUES (?, ?, 'allow', ?, ?) ON CONFLICT(account_id, sender_email) DO UPDATE SET "
      "decision = 'allow', source = excluded.source, decided_at = excluded.decided_at "
      "WHERE sender_preferences.source = 'auto_received' AND sender_preferences.decision NOT IN ('allow', 'vip')",
      {account_id, s, source, NowText(db)});
  if (!r) return Fail(r.error());
  // When the WHERE of the upsert does not hold, SQLite leaves the row alone and reports no changed
  // rows, which makes the result false.
  return r->rows_affected > 0;
}

Error DeleteSenderPreference(Database& db, int64_t account_id, const std::string& sender) {
  std::string s = NormAddr(sender);
  if (s.empty()) return kErrEmptyPrefSender;
  // Deleting a sender that has no row is not an error.
  return ExecError(
      db.Exec("DELETE FROM sender_preferences WHERE account_id = ? AND sender_email = ?", {account_id, s}));
}

// Collects live messages that may be filed anew: outside the listed folder types, in a split other
// than 'imbox' and 'vip', and without a manual split choice. An account of 0, no senders or a
// limit below 1 gives an empty result. Ids are newest first within each chunk of 300 senders, not
// across chunks. On an error the ids found so far come back beside it.
PartialIDs ListRefilableEmailIDsBySenders(Database& db, int64_t account_id, const std::vector<std::string>& senders,
                                          int64_t limit) {
  PartialIDs out;
  if (account_id == 0 || senders.empty() || limit <= 0) return out;
  constexpr size_t kChunk = 300;
  // The same address can appear in two chunks and would then bring its messages twice.
  std::unordered_set<std::string> seen;
  for (size_t at = 0; at < senders.size() && static_cast<int64_t>(out.ids.size()) < limit; at += kChunk) {
    std::vector<std::string> chunk;
    for (size_t i = at; i < std::min(senders.size(), at + kChunk); ++i) {
      std::string s = NormAddr(senders[i]);
      if (!s.empty()) chunk.push_back(std::move(s));
    }
    // Blank addresses are dropped, and a chunk made only of them needs no query.
    if (chunk.empty()) continue;
    // The folder tests for NULL are needed because NULL NOT IN (...) is not true in SQL, so a
    // message without a folder row or folder type would otherwise vanish. The limit is what
    // remains: with 500 asked for and 200 found, the next chunk may return 300.
    auto rows = db.Query(
        "SELECT e.id FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
        "WHERE e.account_id = ? AND COALESCE(e.is_deleted, 0) = 0 "
        "AND lower(e.sender_email) IN (SELECT value FROM json_each(?)) "
        "AND (f.id IS NULL OR f.folder_type IS NULL OR f.folder_type NOT IN "
        "('sent', 'trash', 'spam', 'drafts', 'archive', 'blocked')) "
        "AND e.split_inbox_id IS NOT NULL AND e.split_inbox_id <> '' AND e.split_inbox_id NOT IN ('imbox', 'vip') "
        "AND NOT EXISTS (SELECT 1 FROM email_manual_split_inbox m WHERE m.email_id = e.id) "
        "ORDER BY e.timestamp DESC LIMIT ?",
        {account_id, JSONList(chunk), limit - static_cast<int64_t>(out.ids.size())});
    if (!rows) {
      out.err = rows.error();
      return out;
    }
    while (rows->Next()) {
      std::string id = rows->Text(0);
      if (seen.insert(id).second) out.ids.push_back(std::move(id));
    }
    if (Error err = rows->Err()) {
      out.err = err;
      return out;
    }
  }
  return out;
}

// True when the ASCII letters of a name consist of nothing but "null" and "undefined" in any mix
// and case. "Null, Undefined" becomes "nullundefined" and is used up entirely; "Nullman" leaves
// "man" and is a real name. An empty name is not junk.
bool IsJunkPersonName(std::string_view name) {
  std::string_view t = TrimUnicodeSpace(name);
  if (t.empty()) return false;
  std::string letters;
  for (char c : t) {
    // tolower is undefined for negative values, which a plain char can hold for bytes of UTF-8
    // text, hence the cast.
    char l = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (l >= 'a' && l <= 'z') letters.push_back(l);
  }
  // Without this test a name of digits or of non-Latin letters would skip the loop below and be
  // reported as junk.
  if (letters.empty()) return false;
  std::string_view rest = letters;
  while (!rest.empty()) {
    if (rest.substr(0, 4) == "null") {
      rest.remove_prefix(4);
    } else if (rest.substr(0, 9) == "undefined") {
      rest.remove_prefix(9);
    } else {
      return false;
    }
  }
  return true;
}

// A VIP counts as allowed, so this set includes all of ListVIPSenders.
Result<SenderSet> ListAllowedSenders(Database& db, int64_t account_id) {
  return ReadSenderSet(
      db.Query("SELECT sender_email FROM sender_preferences WHERE account_id = ? AND decision IN ('allow', 'vip')",
               {account_id}));
}

Result<SenderSet> ListBlockedSenders(Database& db, int64_t account_id) {
  return ReadSenderSet(db.Query(
      "SELECT sender_email FROM sender_preferences WHERE account_id = ? AND decision = 'block'", {account_id}));
}

Result<SenderSet> ListVIPSenders(Database& db, int64_t account_id) {
  return ReadSenderSet(
      db.Query("SELECT sender_email FROM sender_preferences WHERE account_id = ? AND decision = 'vip'", {account_id}));
}

// One account's decision is enough: a sender allowed in one account of the group and blocked in
// another is still listed. Addresses are folded in the query so that accounts share one entry.
Result<SenderSet> ListAllowedSendersForGroup(Database& db, int64_t group_id) {
  return ReadSenderSet(db.Query(
      "SELECT DISTINCT lower(trim(sp.sender_email)) FROM sender_preferences sp JOIN accounts a ON a.id = sp.account_id "
      "WHERE a.group_id = ? AND sp.decision IN ('allow', 'vip')",
      {group_id}));
}

Result<SenderSet> ListVIPSendersForGroup(Database& db, int64_t group_id) {
  return ReadSenderSet(db.Query(
      "SELECT DISTINCT lower(trim(sp.sender_email)) FROM sender_preferences sp JOIN accounts a ON a.id = sp.account_id "
      "WHERE a.group_id = ? AND sp.decision = 'vip'",
      {group_id}));
}

// Covers all decisions, 'feed' included. The upserts rely on account and address being unique, so
// no entry overwrites another here.
Result<std::unordered_map<std::string, std::string>> ListSenderDecisions(Database& db, int64_t account_id) {
  auto rows = db.Query("SELECT sender_email, decision FROM sender_preferences WHERE account_id = ?", {account_id});
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string, std::string> out;
  while (rows->Next()) out[rows->Text(0)] = rows->Text(1);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The account id is bound twice, first for the name lookup in the select list and then for the
// preference rows. The message count leaves out deleted mail. VIPs without a known name sort
// first, as their name is an empty string.
Result<std::vector<VIPSenderInfo>> ListVIPSenderDetails(Database& db, int64_t account_id) {
  std::string name = VIPDisplayNameSQL("sp.sender_email");
  auto rows = db.Query("SELECT sp.sender_email, " + name +
                           " AS dn, (SELECT COUNT(*) FROM emails c WHERE c.account_id = sp.account_id "
                           "AND lower(c.sender_email) = lower(sp.sender_email) AND +c.sender_email = sp.sender_email "
                           "AND COALESCE(c.is_deleted, 0) = 0) "
                           "FROM sender_preferences sp WHERE sp.account_id = ? AND sp.decision = 'vip' "
                           "ORDER BY lower(dn), sp.sender_email",
                       {account_id, account_id});
  if (!rows) return Fail(rows.error());
  std::vector<VIPSenderInfo> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Int64(2)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Finds senders whose mail sits in the 'vip' split although no 'vip' decision exists for them; one
// with an 'allow' decision is still listed. MAX over the importance flag makes the last field true
// as soon as one of the sender's counted messages is important.
Result<std::vector<AutoVIPSenderInfo>> ListAutoVIPSenders(Database& db, int64_t account_id) {
  std::string name = VIPDisplayNameSQL("v.sender_email");
  auto rows = db.Query(
      "SELECT v.sender_email, " + name +
          " AS dn, v.n, v.imp FROM (SELECT e.sender_email, COUNT(*) AS n, MAX(COALESCE(e.is_important, 0)) AS imp "
          "FROM emails e WHERE e.account_id = ? AND COALESCE(e.is_deleted, 0) = 0 AND e.split_inbox_id = 'vip' "
          "AND NOT EXISTS (SELECT 1 FROM sender_preferences sp WHERE sp.account_id = e.account_id "
          "AND sp.sender_email = e.sender_email AND sp.decision = 'vip') GROUP BY e.sender_email) v "
          "ORDER BY lower(dn), v.sender_email",
      {account_id, account_id});
  if (!rows) return Fail(rows.error());
  std::vector<AutoVIPSenderInfo> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Int64(2), rows->Int64(3) != 0});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// `since` is compared as text and is inclusive, so it must be in the format of the stored
// timestamps for the order to follow time.
Result<std::vector<std::string>> ListRecentEmailIDsBySender(Database& db, int64_t account_id, const std::string& sender,
                                                            const std::string& since) {
  return ReadTextColumn(
      db.Query("SELECT id FROM emails WHERE account_id = ? AND COALESCE(is_deleted, 0) = 0 AND lower(sender_email) = ? "
               "AND timestamp >= ? ORDER BY timestamp DESC",
               {account_id, NormAddr(sender), since}));
}

Result<std::vector<std::string>> ListRecentEmailIDs(Database& db, int64_t account_id, const std::string& since) {
  return ReadTextColumn(
      db.Query("SELECT id FROM emails WHERE account_id = ? AND COALESCE(is_deleted, 0) = 0 AND timestamp >= ? "
               "ORDER BY timestamp DESC",
               {account_id, since}));
}

Result<std::vector<RecentEmailRef>> ListRecentEmailRefsForGroup(Database& db, int64_t group_id,
                                                                const std::string& since) {
  // The group id is bound inside the shared account condition, which stands before the time bound,
  // so the two arguments must keep this order.
  auto rows = db.Query("SELECT e.id, e.account_id FROM emails e WHERE " + std::string(kGroupAccounts) + " AND " +
                           kLive + " AND e.timestamp >= ? ORDER BY e.timestamp DESC",
                       {group_id, since});
  if (!rows) return Fail(rows.error());
  std::vector<RecentEmailRef> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Has no time bound and promises no order, unlike the recent lists above.
Result<std::vector<std::string>> ListEmailIDsBySender(Database& db, int64_t account_id, const std::string& sender) {
  return ReadTextColumn(
      db.Query("SELECT id FROM emails WHERE account_id = ? AND COALESCE(is_deleted, 0) = 0 AND lower(sender_email) = ?",
               {account_id, NormAddr(sender)}));
}

Result<bool> HasEmailFromSender(Database& db, int64_t account_id, const std::string& sender) {
  // Exactly that stored address, looked up through the case-folded one.
  Row r = db.QueryRow(
      "SELECT 1 FROM emails WHERE account_id = ? AND lower(sender_email) = lower(?2) AND +sender_email = ?2 LIMIT 1",
      {account_id, sender});
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(r.Err());
  return true;
}

// A message counts as blocked once it lies in a blocked folder or a move there is still waiting or
// running. Mail whose move is 'pending' thus gives true while its folder is still the old one. The
// json_valid test is there because json_extract raises an error on malformed text, which would
// fail the whole lookup.
Result<bool> HasBlockedEmailFromSender(Database& db, int64_t account_id, const std::string& sender) {
  Row r = db.QueryRow(
      "SELECT 1 FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.account_id = ? AND "
      "lower(e.sender_email) = ? AND COALESCE(e.is_deleted, 0) = 0 AND (f.folder_type = 'blocked' OR EXISTS "
      "(SELECT 1 FROM operations o WHERE o.email_id = e.id AND o.kind = 'move' AND o.state IN ('pending', "
      "'inflight') AND json_valid(o.payload) AND json_extract(o.payload, '$.target_folder_type') = 'blocked')) "
      "LIMIT 1",
      {account_id, NormAddr(sender)});
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(r.Err());
  return true;
}

}  // namespace kestiva::db
