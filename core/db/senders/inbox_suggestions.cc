/*
 * Gathers from stored mail the evidence behind inbox suggestions about senders, threads, tabs and
 * list addresses, and keeps the thread mutes, the only data written here. Each function stands
 * alone and shares no state with the others but the database. Most queries splice in the same SQL
 * conditions for the group's accounts and live mail; the account condition takes the group id as a
 * bound value, so the order of arguments must follow the order of the SQL text. A row loop can end
 * through failure as well as at the last row, so the error is checked after it before results are
 * returned.
 */
#include "core/db/senders/inbox_suggestions.h"

#include <algorithm>
#include <map>

#include "core/db/senders/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// Folders whose mail is not received mail that the user settles.
constexpr const char* kNotOutgoingOrJunk =
    "COALESCE((SELECT f.folder_type FROM folders f WHERE f.id = e.folder_id), '') NOT IN "
    "('sent', 'drafts', 'trash', 'spam', 'junk')";

// One recipient list of the message as rows of j.value; a column that is
// not a JSON array reads as an empty one.
std::string RecipientsOf(const char* column) {
  // Malformed JSON makes json_each fail the whole query, so one bad message would otherwise cost
  // the caller every row. The column name becomes part of the SQL text and must therefore be a
  // fixed name, never input.
  return std::string("json_each(CASE WHEN json_valid(e.") + column + ") AND json_type(e." + column +
         ") = 'array' THEN e." + column + " ELSE '[]' END) j";
}

// An excessive limit gets the fallback, not the maximum: with a maximum of 50 and a fallback of
// 30, 50 stays 50 but 80 becomes 30.
int ClampLimit(int limit, int max, int fallback) { return limit < 1 || limit > max ? fallback : limit; }

}  // namespace

// A thread is muted exactly while its row exists, so unmuting deletes the row, and doing so twice
// is harmless. Account 0 or a blank thread id changes nothing and still reports success.
Error SetThreadMuted(Database& db, int64_t account_id, const std::string& thread_id, bool muted) {
  std::string t(TrimUnicodeSpace(thread_id));
  if (account_id == 0 || t.empty()) return {};
  if (!muted) {
    return ExecError(db.Exec("DELETE FROM thread_mutes WHERE account_id = ? AND thread_id = ?", {account_id, t}));
  }
  // Muting a muted thread keeps the first muted_at, since a conflict leaves the row untouched.
  return ExecError(
      db.Exec("INSERT INTO thread_mutes (account_id, thread_id, muted_at) VALUES (?, ?, ?) "
              "ON CONFLICT(account_id, thread_id) DO NOTHING",
              {account_id, t, NowText(db)}));
}

// Trims the id just as SetThreadMuted does before storing it, so both address the same row.
Result<bool> IsThreadMuted(Database& db, int64_t account_id, const std::string& thread_id) {
  Row r = db.QueryRow("SELECT 1 FROM thread_mutes WHERE account_id = ? AND thread_id = ?",
                      {account_id, std::string(TrimUnicodeSpace(thread_id))});
  // Having no row is the ordinary "not muted" answer and must be told apart before the general
  // error check.
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(r.Err());
  return true;
}

// Returns the subset of the given ids that is muted. The ids travel as one JSON array, so the
// number of bound values stays at two however many threads are asked about.
Result<std::set<std::string>> MutedThreads(Database& db, int64_t account_id,
                                           const std::vector<std::string>& thread_ids) {
  std::set<std::string> out;
  if (account_id == 0 || thread_ids.empty()) return out;
  auto rows = db.Query(
      "SELECT thread_id FROM thread_mutes WHERE account_id = ? AND thread_id IN (SELECT value FROM json_each(?))",
      {account_id, JSONList(thread_ids)});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Works in three steps: fold and classify the newest messages, count the last 30 days, then find a
// message to unsubscribe from. The limit bounds only the first step, so Recent can exceed Total.
// Group 0 or an empty address gives all-default evidence, not an error.
Result<SenderMailEvidence> SenderMailEvidenceFor(Database& db, int64_t group_id, const std::string& sender, int limit) {
  SenderMailEvidence ev;
  std::string s = NormAddr(sender);
  if (group_id == 0 || s.empty()) return ev;
  limit = ClampLimit(limit, 50, 30);
  // Shared by three of the queries below; each must bind the group id and then the address before
  // any value of its own.
  const std::string from_sender =
      std::string(" FROM emails e WHERE ") + kGroupAccounts + " AND " + kLive + " AND lower(e.sender_email) = ?";

  // The newest messages, copies folded; each takes the greatest of its
  // copies' values. The sender's index yields the rows newest first, so
  // the walk stops at the limit-th message instead of folding every copy
  // of a sender with years of mail; the other copies of the messages it
  // picked, older ones included, come from the message-id index (the "+"
  // keeps the planner off the sender's index there).
  struct Folded {
    // An empty string sorts below any other, so a value found on one copy beats its absence on
    // another. Between two tabs the later in byte order wins: copies in "feed" and "imbox" fold to
    // "imbox".
    std::string lu, prec, tab;
    void Add(const std::string& l, const std::string& p, const std::string& t) {
      lu = std::max(lu, l);
      prec = std::max(prec, p);
      tab = std::max(tab, t);
    }
  };
  std::map<std::string, Folded> picked;
  {
    auto rows = db.Query("SELECT " + std::string(kMsgKey) +
                             ", COALESCE(e.list_unsubscribe, ''), COALESCE(e.precedence, ''), "
                             "COALESCE(e.split_inbox_id, '')" +
                             from_sender + " ORDER BY e.timestamp DESC",
                         {group_id, s});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string key = rows->Text(0);
      auto it = picked.find(key);
      if (it == picked.end()) {
        // The walk ends at the first new key once the limit is reached, not on reaching it, so
        // copies of messages already picked are still folded in. With a limit of 30, it is the
        // 31st distinct message that stops it.
        if (picked.size() == static_cast<size_t>(limit)) break;
        it = picked.emplace(std::move(key), Folded{}).first;
      }
      it->second.Add(rows->Text(1), rows->Text(2), rows->Text(3));
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  if (!picked.empty()) {
    std::vector<std::string> keys;
    for (const auto& [key, f] : picked) keys.push_back(key);
    // Picked keys are matched against message_id; a key that equals no message_id finds nothing
    // here and keeps the values from the first walk.
    auto rows = db.Query("SELECT e.message_id, COALESCE(e.list_unsubscribe, ''), COALESCE(e.precedence, ''), "
                         "COALESCE(e.split_inbox_id, '') FROM emails e WHERE e.message_id IN "
                         "(SELECT value FROM json_each(?)) AND " +
                             std::string(kGroupAccounts) + " AND " + kLive + " AND +lower(e.sender_email) = ?",
                         {JSONList(keys), group_id, s});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      if (auto it = picked.find(rows->Text(0)); it != picked.end()) {
        // Rows seen in the first walk turn up again, which is harmless because taking the maximum
        // twice changes nothing.
        it->second.Add(rows->Text(1), rows->Text(2), rows->Text(3));
      }
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  for (const auto& [key, f] : picked) {
    const std::string prec = ToLowerASCII(f.prec);
    ++ev.Total;
    // One sign is enough, and several still count the message once. Bulk and InImbox can overlap:
    // a message in "imbox" with an unsubscribe header adds to both.
    if (!f.lu.empty() || prec == "bulk" || prec == "list" || prec == "junk" || f.tab == "feed" ||
        f.tab == "paper_trail") {
      ++ev.Bulk;
    }
    if (f.tab == "imbox") ++ev.InImbox;
  }

  // The window is 720 hours back from the database's own clock. It is compared with stored
  // timestamps as text, so both need the same format.
  std::string since = UTCText(db.clock().Now() - std::chrono::hours(24 * 30));
  // Counting distinct keys folds copies here as well: one read and one unread copy give Recent 1
  // and RecentRead 1. A message without a thread id counts as a thread of its own.
  Row recent = db.QueryRow(std::string("SELECT COUNT(DISTINCT ") + kMsgKey + "), COUNT(DISTINCT CASE WHEN " +
                               "COALESCE(e.is_read, 0) <> 0 THEN " + kMsgKey +
                               " END), COUNT(DISTINCT COALESCE(NULLIF(e.thread_id, ''), e.id))" + from_sender +
                               " AND e.timestamp >= ?",
                           {group_id, s, since});
  if (!recent.ok()) return Fail(recent.Err());
  ev.Recent = recent.Int64(0);
  ev.RecentRead = recent.Int64(1);
  ev.RecentThreads = recent.Int64(2);

  // Neither the 30 days nor the limit applies, so an old message can supply the id. Finding none
  // is normal and leaves UnsubEmailID as it was.
  Row unsub = db.QueryRow(
      "SELECT e.id" + from_sender + " AND COALESCE(e.list_unsubscribe, '') <> '' ORDER BY e.timestamp DESC LIMIT 1",
      {group_id, s});
  if (unsub.ok()) {
    ev.UnsubEmailID = unsub.Text(0);
  } else if (!Is(unsub.Err(), kErrNoRows)) {
    return Fail(unsub.Err());
  }
  return ev;
}

// Yields one entry per account and address, so a sender marked in two accounts of the group
// appears twice. The entries come in no set order.
Result<std::vector<GroupVIP>> VIPsInGroup(Database& db, int64_t group_id) {
  auto rows = db.Query(
      "SELECT sp.account_id, lower(sp.sender_email), COALESCE(sp.decided_at, '') FROM sender_preferences sp "
      "JOIN accounts a ON a.id = sp.account_id WHERE a.group_id = ? AND sp.decision = 'vip'",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<GroupVIP> out;
  while (rows->Next()) out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Both time bounds are inclusive. Mail without a thread id is left out, since no answer could be
// found for it, and so is mail with calendar parts. Only a strictly later, undeleted message
// counts as an answer: two sent messages of one thread with equal timestamps are both returned if
// nothing follows.
Result<std::vector<UnansweredSent>> UnansweredSentMail(Database& db, int64_t group_id, const std::string& from,
                                                       const std::string& to, int limit) {
  limit = ClampLimit(limit, 200, 60);
  // Anything later in the thread, in any folder, answers the message: a
  // reply, or the user's own next message.
  auto rows = db.Query(
      "SELECT e.id, e.account_id, e.thread_id, COALESCE(e.subject, ''), COALESCE(e.preview, ''), "
      "COALESCE(e.to_addrs, ''), COALESCE(e.cc_addrs, ''), e.timestamp FROM emails e "
      "JOIN folders f ON f.id = e.folder_id WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND f.folder_type = 'sent' AND e.timestamp >= ? AND e.timestamp <= ? AND COALESCE(e.thread_id, '') <> '' "
          "AND NOT EXISTS (SELECT 1 FROM email_calendar_parts c WHERE c.email_id = e.id) "
          "AND NOT EXISTS (SELECT 1 FROM emails l WHERE l.account_id = e.account_id AND l.thread_id = e.thread_id "
          "AND COALESCE(l.is_deleted, 0) = 0 AND l.timestamp > e.timestamp) "
          "ORDER BY e.timestamp DESC LIMIT ?",
      {group_id, from, to, limit});
  if (!rows) return Fail(Wrap("unanswered sent", rows.error()));
  std::vector<UnansweredSent> out;
  while (rows->Next()) {
    // Values are placed by position, so the SELECT list and this list must change together.
    out.push_back({rows->Text(0), rows->Int64(1), rows->Text(2), rows->Text(3), rows->Text(4), rows->Text(5),
                   rows->Text(6), rows->Text(7)});
  }
  if (Error err = rows->Err()) return Fail(Wrap("unanswered sent", err));
  return out;
}

// The message, unread and sender counts cover only inbox mail since the given time, while the
// newest message id and the check for sent mail look at the whole thread in any folder. Muted
// threads are returned with a flag, not left out, and still use up the limit. Ties in size are
// broken by account and thread, so the cut at the limit is repeatable.
Result<std::vector<BusyThread>> BusyInboxThreads(Database& db, int64_t group_id, const std::string& since,
                                                 int min_messages, int limit) {
  limit = ClampLimit(limit, 50, 20);
  // The window's messages are collected first through the account-and-time
  // index; grouping straight off the thread index would walk every message
  // the accounts hold.
  auto rows = db.Query(
      "WITH r AS MATERIALIZED (SELECT e.account_id, e.thread_id, e.is_read, e.sender_email, e.subject "
      "FROM emails e JOIN folders f ON f.id = e.folder_id WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND f.folder_type = 'inbox' AND e.timestamp >= ? AND COALESCE(e.thread_id, '') <> ''), "
          "g AS (SELECT account_id, thread_id, COUNT(*) AS n, SUM(COALESCE(is_read, 0) = 0) AS unread, "
          "COUNT(DISTINCT lower(sender_email)) AS senders, MAX(COALESCE(subject, '')) AS subject FROM r "
          "GROUP BY account_id, thread_id HAVING COUNT(*) >= ? ORDER BY n DESC, account_id, thread_id LIMIT ?) "
          "SELECT g.account_id, g.thread_id, COALESCE((SELECT x.id FROM emails x WHERE x.account_id = g.account_id "
          "AND x.thread_id = g.thread_id AND COALESCE(x.is_deleted, 0) = 0 ORDER BY x.timestamp DESC LIMIT 1), ''), "
          "g.subject, g.n, g.unread, g.senders, EXISTS (SELECT 1 FROM emails x JOIN folders xf ON xf.id = x.folder_id "
          "WHERE x.account_id = g.account_id AND x.thread_id = g.thread_id AND COALESCE(x.is_deleted, 0) = 0 AND "
          "xf.folder_type = 'sent'), EXISTS (SELECT 1 FROM thread_mutes m WHERE m.account_id = g.account_id AND "
          "m.thread_id = g.thread_id) FROM g ORDER BY g.n DESC, g.account_id, g.thread_id",
      {group_id, since, min_messages, limit});
  if (!rows) return Fail(Wrap("busy threads", rows.error()));
  std::vector<BusyThread> out;
  while (rows->Next()) {
    // The last two columns are EXISTS results, 0 or 1, hence the comparison with 0.
    out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Int64(4), rows->Int64(5),
                   rows->Int64(6), rows->Int64(7) != 0, rows->Int64(8) != 0});
  }
  if (Error err = rows->Err()) return Fail(Wrap("busy threads", err));
  return out;
}

// Finds recipient addresses that several different senders write to. Addresses of any account are
// excluded, including those of other groups, and so is mail a sender addresses to itself. The "@"
// must have text on both sides: "team@" has it at position 5 of 5 and is dropped, while "a@b" has
// it at 2 of 3 and passes.
Result<std::vector<ListAddress>> ListAddressCandidates(Database& db, int64_t group_id, const std::string& since,
                                                       int min_messages, int min_senders, int limit) {
  limit = ClampLimit(limit, 30, 10);
  // One row per recipient occurrence: an address in both To and Cc of one
  // message counts twice.
  const std::string occurrences = std::string(" FROM emails e, ") + "%s WHERE " + kGroupAccounts + " AND " + kLive +
                                  " AND e.timestamp >= ? AND " + kNotOutgoingOrJunk + " AND j.type = 'text'";
  // Builds the half for one recipient column. The marker is swapped by plain text replacement in a
  // copy, which leaves the template intact for the second call.
  auto part = [&](const char* column) {
    std::string from = occurrences;
    from.replace(from.find("%s"), 2, RecipientsOf(column));
    return "SELECT lower(trim(j.value)) AS addr, lower(COALESCE(e.sender_email, '')) AS sender, "
           "e.account_id AS acc, COALESCE(e.split_inbox_id, '') AS tab" +
           from;
  };
  // The group id and start time are bound twice because both halves of the union contain them; the
  // last group id serves the count of mail sent from the address itself, which has no time bound.
  // An address seen in several accounts is credited to the lowest account id.
  auto rows = db.Query(
      "WITH occ AS (" + part("to_addrs") + " UNION ALL " + part("cc_addrs") +
          "), g AS (SELECT addr, MIN(acc) AS acc, COUNT(*) AS n, COUNT(DISTINCT sender) AS senders, "
          "SUM(tab IN ('', 'imbox')) AS main FROM occ WHERE instr(addr, '@') > 1 AND instr(addr, '@') < length(addr) "
          "AND addr <> sender AND addr NOT IN (SELECT lower(email) FROM accounts) GROUP BY addr "
          "HAVING COUNT(*) >= ? AND COUNT(DISTINCT sender) >= ? ORDER BY n DESC, addr LIMIT ?) "
          "SELECT g.addr, g.acc, g.n, g.senders, (SELECT COUNT(*) FROM emails x WHERE x.account_id IN (SELECT id FROM "
          "accounts WHERE group_id = ?) AND lower(x.sender_email) = g.addr), g.main FROM g ORDER BY g.n DESC, g.addr",
      {group_id, since, group_id, since, min_messages, min_senders, limit, group_id});
  if (!rows) return Fail(Wrap("list addresses", rows.error()));
  std::vector<ListAddress> out;
  while (rows->Next()) {
    out.push_back({rows->Text(0), rows->Int64(1), rows->Int64(2), rows->Int64(3), rows->Int64(4), rows->Int64(5)});
  }
  if (Error err = rows->Err()) return Fail(Wrap("list addresses", err));
  return out;
}

// The start is inclusive and the end exclusive, so adjoining periods never count a message twice.
// Stored rows are counted without folding copies, and mail without a tab is left out.
Result<std::vector<TabReadStat>> TabReadStats(Database& db, int64_t group_id, const std::string& from,
                                              const std::string& to) {
  auto rows = db.Query("SELECT e.split_inbox_id, COUNT(*), SUM(COALESCE(e.is_read, 0) = 0) FROM emails e WHERE " +
                           std::string(kGroupAccounts) + " AND " + kLive + " AND " + kNotOutgoingOrJunk +
                           " AND e.timestamp >= ? AND e.timestamp < ? AND COALESCE(e.split_inbox_id, '') <> '' "
                           "GROUP BY e.split_inbox_id",
                       {group_id, from, to});
  if (!rows) return Fail(Wrap("tab read stats", rows.error()));
  std::vector<TabReadStat> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1), rows->Int64(2)});
  if (Error err = rows->Err()) return Fail(Wrap("tab read stats", err));
  return out;
}

// Gives 0 for a group without accounts: MIN over no rows is NULL, yet the aggregate still returns
// one row, so the no-rows case needs no handling.
Result<int64_t> FirstAccountInGroup(Database& db, int64_t group_id) {
  Row r = db.QueryRow("SELECT COALESCE(MIN(id), 0) FROM accounts WHERE group_id = ?", {group_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

// The newest non-empty name wins. A failed query and a sender without a name both give an empty
// string, so callers cannot tell them apart.
std::string SenderDisplayName(Database& db, int64_t group_id, const std::string& sender) {
  Row r = db.QueryRow("SELECT e.sender_name FROM emails e WHERE " + std::string(kGroupAccounts) +
                          " AND lower(e.sender_email) = ? AND COALESCE(e.sender_name, '') <> '' "
                          "ORDER BY e.timestamp DESC LIMIT 1",
                      {group_id, NormAddr(sender)});
  return r.ok() ? r.Text(0) : std::string();
}

// An empty optional means no such message, while an error means the lookup failed. The join also
// makes a message whose account row is gone read as absent.
Result<std::optional<EmailSuggestionContext>> EmailSuggestionContextFor(Database& db, const std::string& email_id) {
  Row r = db.QueryRow(
      "SELECT e.account_id, a.group_id, COALESCE(e.thread_id, ''), lower(COALESCE(e.sender_email, '')), "
      "COALESCE(e.sender_name, ''), COALESCE(e.to_addrs, ''), COALESCE(e.cc_addrs, ''), "
      "COALESCE(e.split_inbox_id, '') FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.id = ?",
      {email_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<EmailSuggestionContext>{};
  if (!r.ok()) return Fail(r.Err());
  return std::optional<EmailSuggestionContext>{
      EmailSuggestionContext{r.Int64(0), r.Int64(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7)}};
}

}  // namespace kestiva::db
