/*
 * Keeps one answer per account, target and kind in sender_suggestion_state, and counts a group's
 * live messages by sender, domain and split inbox. Set, get and clear normalise target and kind
 * alike, so whatever spelling stored an answer also finds and removes it. Batch lookups go through
 * SenderSuggestionAnswers, which SenderSuggestionStates reduces to the bare state. Map results
 * carry their rows and an error side by side, while calls that return a Result give one or the
 * other.
 */
#include "core/db/senders/suggestion_answers.h"

#include "core/db/senders/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// The targets arrive as one JSON list, so the statement stays the same for any number of them.
// They are compared as stored and must be normalised before the call.
constexpr const char* kAnswersSQL =
    "SELECT target, kind, state, decided_at FROM sender_suggestion_state "
    "WHERE account_id = ? AND target IN (SELECT value FROM json_each(?))";

// The condition on a lower-cased sender at exactly one domain. The domain
// comes from mail, so its "%" and "_" are taken literally.
std::string DomainPattern(const std::string& domain) { return "%@" + EscapeLikeText(domain); }

}  // namespace

// Decides the stored form of a target for set, get and clear. The batch lookup uses DistinctNorm
// instead, and the two must agree or it would miss stored answers.
std::string normalizeSuggestionTarget(std::string_view target) { return NormAddr(target); }

Error SetSenderSuggestionState(Database& db, int64_t account_id, const std::string& target, const std::string& kind,
                               const std::string& state, const std::string& decided_at) {
  std::string t = normalizeSuggestionTarget(target);
  std::string k(TrimUnicodeSpace(kind));
  // The state is compared as given, without trimming or case folding, and the kind is trimmed but
  // keeps its case. Input that fails a test writes nothing and still reports success.
  if (account_id == 0 || t.empty() || k.empty() || (state != "accepted" && state != "dismissed")) return {};
  // A blank time means now; any other text is stored as given, untrimmed and unparsed.
  std::string at = TrimUnicodeSpace(decided_at).empty() ? NowText(db) : decided_at;
  // The conflict clause makes a later answer overwrite the earlier one together with its time.
  // SQLite accepts it only with a unique index or primary key over these three columns.
  return ExecError(db.Exec(
      "INSERT INTO sender_suggestion_state (account_id, target, kind, state, decided_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(account_id, target, kind) DO UPDATE SET state = excluded.state, decided_at = excluded.decided_at",
      {account_id, t, k, state, at}));
}

Result<std::optional<SenderSuggestionState>> GetSenderSuggestionState(Database& db, int64_t account_id,
                                                                      const std::string& target,
                                                                      const std::string& kind) {
  std::string t = normalizeSuggestionTarget(target);
  std::string k(TrimUnicodeSpace(kind));
  // No answer is a success holding an empty optional, for unusable input as well as for a missing
  // row.
  if (account_id == 0 || t.empty() || k.empty()) return std::optional<SenderSuggestionState>{};
  Row r = db.QueryRow(
      "SELECT state, decided_at FROM sender_suggestion_state WHERE account_id = ? AND target = ? AND kind = ?",
      {account_id, t, k});
  // Has to come before the general check, because a missing row is also reported through Err and
  // would otherwise be returned as a failure.
  if (Is(r.Err(), kErrNoRows)) return std::optional<SenderSuggestionState>{};
  if (!r.ok()) return Fail(r.Err());
  // The record carries the normalised target and kind, not the caller's spelling.
  return std::optional<SenderSuggestionState>{SenderSuggestionState{account_id, t, k, r.Text(0), r.Text(1)}};
}

Result<bool> ClearSenderSuggestionState(Database& db, int64_t account_id, const std::string& target,
                                        const std::string& kind) {
  std::string t = normalizeSuggestionTarget(target);
  std::string k(TrimUnicodeSpace(kind));
  if (account_id == 0 || t.empty() || k.empty()) return false;
  auto r = db.Exec("DELETE FROM sender_suggestion_state WHERE account_id = ? AND target = ? AND kind = ?",
                   {account_id, t, k});
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

SuggestionStateMap SenderSuggestionStates(Database& db, int64_t account_id, const std::vector<std::string>& targets) {
  SuggestionStateMap out;
  SuggestionAnswerMap full = SenderSuggestionAnswers(db, account_id, targets);
  for (auto& [target, kinds] : full.answers) {
    for (auto& [kind, rec] : kinds) out.states[target][kind] = rec.State;
  }
  // Set next to the states, so answers read before an error are still returned with it.
  out.err = full.err;
  return out;
}

SuggestionAnswerMap SenderSuggestionAnswers(Database& db, int64_t account_id, const std::vector<std::string>& targets) {
  SuggestionAnswerMap out;
  if (account_id == 0) return out;
  // With no usable target left there is nothing to ask, and the query is skipped.
  std::vector<std::string> ts = DistinctNorm(targets);
  if (ts.empty()) return out;
  auto rows = db.Query(kAnswersSQL, {account_id, JSONList(ts)});
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  while (rows->Next()) {
    // The query does not select the account id, as its condition fixes it; the argument fills it
    // in.
    SenderSuggestionState s{account_id, rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3)};
    out.answers[s.Target][s.Kind] = s;
  }
  out.err = rows->Err();
  return out;
}

Result<std::vector<SenderSuggestionState>> AllSenderSuggestionStates(Database& db) {
  // There is no ORDER BY, so callers must not rely on the order of the rows.
  auto rows = db.Query("SELECT account_id, target, kind, state, decided_at FROM sender_suggestion_state");
  if (!rows) return Fail(rows.error());
  std::vector<SenderSuggestionState> out;
  while (rows->Next()) {
    out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4)});
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

TabCounts DomainTabCounts(Database& db, int64_t group_id, const std::string& domain, const std::string& excluded_sender,
                          const std::string& since) {
  TabCounts out;
  std::string d = NormAddr(domain);
  if (group_id <= 0 || d.empty()) return out;
  auto rows =
      db.Query("SELECT COALESCE(e.split_inbox_id, ''), COUNT(*) FROM emails e WHERE " + std::string(kGroupAccounts) +
                   " AND " + kLive +
                   " AND e.timestamp >= ? AND lower(e.sender_email) LIKE ? ESCAPE '\\' AND lower(e.sender_email) <> ? "
                   "GROUP BY COALESCE(e.split_inbox_id, '')",
               {group_id, since, DomainPattern(d), ToLowerASCII(excluded_sender)});
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  while (rows->Next()) out.counts[rows->Text(0)] += rows->Int64(1);
  out.err = rows->Err();
  return out;
}

Result<SenderTabShare> SenderTabCount(Database& db, int64_t group_id, const std::string& sender,
                                      const std::string& tab_id, const std::string& since) {
  // SUM over no rows is NULL, so COALESCE makes it 0. The first number is the sender's messages in
  // the tab, the second all of them since the given time; a message without a split inbox counts
  // only in the second.
  Row r = db.QueryRow(
      "SELECT COALESCE(SUM(CASE WHEN e.split_inbox_id = ? THEN 1 ELSE 0 END), 0), COUNT(*) "
      "FROM emails e WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive + " AND e.timestamp >= ? AND lower(e.sender_email) = ?",
      {tab_id, group_id, since, ToLowerASCII(sender)});
  if (!r.ok()) return Fail(r.Err());
  return SenderTabShare{r.Int64(0), r.Int64(1)};
}

Result<std::vector<DomainSender>> TopSendersAtDomain(Database& db, int64_t group_id, const std::string& domain,
                                                     const std::string& since, int limit) {
  std::string d = NormAddr(domain);
  if (group_id <= 0 || d.empty()) return std::vector<DomainSender>{};
  // Values outside 1 to 50 are replaced, not clamped: both 0 and 51 become 16.
  if (limit < 1 || limit > 50) limit = 16;
  // Ties are ordered by address, so the limit cuts equal counts at the same place each time.
  auto rows = db.Query("SELECT lower(e.sender_email) AS s, COUNT(*) AS n FROM emails e WHERE " +
                           std::string(kGroupAccounts) + " AND " + kLive +
                           " AND e.timestamp >= ? AND lower(e.sender_email) LIKE ? ESCAPE '\\' "
                           "GROUP BY s ORDER BY n DESC, s LIMIT ?",
                       {group_id, since, DomainPattern(d), limit});
  if (!rows) return Fail(rows.error());
  std::vector<DomainSender> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace kestiva::db
