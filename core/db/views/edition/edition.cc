// See edition.h.
#include "core/db/views/edition/edition.h"

#include <chrono>
#include <set>

#include "core/base/text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// The queries name this index through INDEXED BY, and SQLite refuses to prepare such a statement
// when the index is gone or unusable. Renaming or dropping it in the schema therefore breaks them
// instead of only slowing them down.
constexpr const char* kIndexTab = "idx_emails_tab_effective_ts";

// Conditions 4 and 5 of a window on the message row `a`: no pending snooze,
// and an ordinary folder unless a fired reminder brought it back.
std::string AwakeInView(const std::string& a) {
  // The pending-snooze test stands outside the OR, so it hides a message even after an earlier
  // reminder fired. An archived message with one fired reminder and nothing pending passes; add a
  // second, unfired snooze and it is hidden. The alias is pasted into the SQL text, so pass a
  // fixed table name or alias, not input.
  return "NOT EXISTS (SELECT 1 FROM email_snooze p WHERE p.email_id = " + a +
         ".id AND p.fired_at IS NULL) AND (NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = " + a +
         ".folder_id AND f.folder_type IN ('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked')) OR EXISTS "
         "(SELECT 1 FROM email_snooze r WHERE r.email_id = " +
         a + ".id AND r.kind = 'reminder' AND r.fired_at IS NOT NULL))";
}

// The edition condition and its arguments: tab, from, to, the accounts.
std::pair<std::string, Args> editionWhere(const std::string& tab, const std::vector<int64_t>& account_ids,
                                          const std::string& from, const std::string& to) {
  // The window is half open: a message exactly at `to` belongs to the next window, so adjoining
  // windows do not count it twice. Timestamps compare as text, which needs one uniform format. The
  // unary plus keeps SQLite from using the account term for an index lookup. Arguments follow the
  // order of the placeholders, accounts last.
  auto [marks, ids] = int64Placeholders(account_ids);
  std::string where =
      "emails.split_inbox_id = ? AND emails.is_deleted = 0 AND emails.effective_ts >= ? AND emails.effective_ts < ? "
      "AND " +
      AwakeInView("emails") + " AND +emails.account_id IN (" + marks + ")";
  Args args{tab, from, to};
  args.insert(args.end(), ids.begin(), ids.end());
  return {where, args};
}

// `extra` is appended right behind the condition, so it starts with " AND" and carries no
// placeholder of its own; one would shift the limit, which is bound last. The uid settles the
// order of messages with equal timestamps.
std::pair<std::string, Args> editionRowsSQLWhere(const std::string& tab, const std::vector<int64_t>& account_ids,
                                                 int limit, const std::string& from, const std::string& to,
                                                 const std::string& extra) {
  auto [where, args] = editionWhere(tab, account_ids, from, to);
  std::string sql =
      "SELECT emails.id, COALESCE(emails.thread_id, ''), emails.account_id, COALESCE(emails.subject, ''), "
      "COALESCE(emails.preview, ''), COALESCE(emails.sender_name, ''), COALESCE(emails.sender_email, ''), "
      "COALESCE(emails.effective_ts, ''), emails.is_read, COALESCE(emails.list_unsubscribe, '') != '', "
      "COALESCE(emails.message_id, '') FROM emails INDEXED BY " +
      std::string(kIndexTab) + " WHERE " + where + extra +
      " ORDER BY emails.effective_ts DESC, emails.uid DESC LIMIT ?";
  args.emplace_back(static_cast<int64_t>(limit));
  return {sql, args};
}

Result<std::vector<EditionRow>> ListRows(const Context& ctx, Database& db, const std::string& tab,
                                         const std::vector<int64_t>& account_ids, int limit, const std::string& from,
                                         const std::string& to, const std::string& extra) {
  std::vector<EditionRow> out;
  // SQLite takes a negative LIMIT as no limit at all, so limits of zero or less end here with an
  // empty list.
  if (account_ids.empty() || limit <= 0) return out;
  auto [sql, args] = editionRowsSQLWhere(tab, account_ids, limit, from, to, extra);
  auto rows = db.QueryContext(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  out.reserve(64);
  while (rows->Next()) {
    EditionRow r;
    r.ID = rows->Text(0);
    r.ThreadID = rows->Text(1);
    r.AccountID = rows->Int64(2);
    r.Subject = rows->Text(3);
    r.Preview = rows->Text(4);
    r.SenderName = rows->Text(5);
    r.SenderEmail = rows->Text(6);
    r.EffectiveTS = rows->Text(7);
    r.Unread = rows->Int64(8) == 0;
    r.Unsubscribe = rows->Bool(9);
    r.MessageID = rows->Text(10);
    out.push_back(std::move(r));
  }
  // The loop can also end on an error; without this check a cut-off list would pass for a complete
  // one.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace

Result<std::vector<EditionRow>> ListEditionRows(const Context& ctx, Database& db, const std::string& tab,
                                                const std::vector<int64_t>& account_ids, int limit,
                                                const std::string& from, const std::string& to) {
  return ListRows(ctx, db, tab, account_ids, limit, from, to, "");
}

Result<std::vector<EditionRow>> ListEditionUnreadRows(const Context& ctx, Database& db, const std::string& tab,
                                                      const std::vector<int64_t>& account_ids, int limit,
                                                      const std::string& from, const std::string& to) {
  // The filter sits inside the query, ahead of LIMIT: a limit of 20 gives up to 20 unread rows,
  // not the unread ones among the newest 20.
  return ListRows(ctx, db, tab, account_ids, limit, from, to, " AND emails.is_read = 0");
}

// Uses the same condition as the row listings but no limit, so the counts can exceed the number of
// rows listed. SUM over no rows is null, which COALESCE turns into 0.
Result<EditionWindowStats> EditionWindowCounts(const Context& ctx, Database& db, const std::string& tab,
                                               const std::vector<int64_t>& account_ids, const std::string& from,
                                               const std::string& to) {
  EditionWindowStats out;
  if (account_ids.empty()) return out;
  auto [where, args] = editionWhere(tab, account_ids, from, to);
  Row row = db.QueryRowContext(ctx,
                               "SELECT COUNT(*), COALESCE(SUM(CASE WHEN emails.is_read = 0 THEN 1 ELSE 0 END), 0) "
                               "FROM emails INDEXED BY " +
                                   std::string(kIndexTab) + " WHERE " + where,
                               args);
  if (!row.ok()) return Fail(row.Err());
  out.Messages = row.Int(0);
  out.Unread = row.Int(1);
  return out;
}

// Finds the effective_ts of the nearest visible message on one side of the anchor, or an empty
// string if there is none. Going earlier, the anchor itself is excluded and `bound` is ignored;
// going later, a message exactly at the anchor counts and `bound` is the exclusive end.
Result<std::string> EditionNeighbor(const Context& ctx, Database& db, const std::string& tab,
                                    const std::vector<int64_t>& account_ids, bool earlier, const std::string& anchor,
                                    const std::string& bound) {
  if (account_ids.empty()) return std::string();
  std::string lo, hi;
  if (earlier) {
    hi = anchor;
    // The search back stops after 400 days: from 2024-03-01 it reaches 2023-01-26. If the anchor
    // does not parse, `lo` stays empty, which sorts before every other text and so sets no lower
    // end.
    if (auto t = ParseRFC3339(anchor)) {
      lo = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t - std::chrono::days(400)));
    }
  } else {
    lo = anchor;
    hi = bound;
  }
  // As text, "9999" sorts after timestamps of earlier years, so it stands for an open end.
  if (hi.empty()) hi = "9999";
  const std::string agg = earlier ? "MAX" : "MIN";
  const std::string dir = earlier ? "DESC" : "ASC";
  auto [marks, ids] = int64Placeholders(account_ids);
  // The inner query takes the n nearest rows of the tab without looking at account or visibility;
  // the outer one turns unfit rows into null, which MAX and MIN skip. As the rows come nearest
  // first, a hit among them is the nearest overall. The small first pass keeps the usual lookup
  // short, the second widens it.
  for (int n : {64, 2000}) {
    std::string sql = "SELECT " + agg + "(CASE WHEN +t.account_id IN (" + marks + ") AND " + AwakeInView("t") +
                      " THEN t.effective_ts END), COUNT(*) FROM (SELECT emails.id, emails.account_id, "
                      "emails.folder_id, emails.effective_ts FROM emails INDEXED BY " +
                      std::string(kIndexTab) +
                      " WHERE emails.split_inbox_id = ? AND emails.is_deleted = 0 AND emails.effective_ts >= ? AND "
                      "emails.effective_ts < ? ORDER BY emails.effective_ts " +
                      dir + " LIMIT " + std::to_string(n) + ") t";
    // The account placeholders stand in the outer SELECT, ahead of those of the window, so the ids
    // are bound first here.
    Args args = ids;
    args.insert(args.end(), {tab, lo, hi});
    Row row = db.QueryRowContext(ctx, sql, args);
    if (!row.ok()) return Fail(row.Err());
    if (!row.IsNull(0)) return row.Text(0);
    // Fewer than n rows means the range is used up: with 30 rows and no fit, the pass of 2000
    // could find nothing more.
    if (row.Int64(1) < n) return std::string();
  }
  // Every one of the nearest rows belongs to other accounts or is hidden:
  // each account's own index reaches past them.
  std::string best;
  const std::string sql = "SELECT " + agg +
                          "(emails.effective_ts) FROM emails INDEXED BY idx_emails_account_split_inbox WHERE "
                          "emails.account_id = ? AND emails.split_inbox_id = ? AND emails.is_deleted = 0 AND "
                          "emails.effective_ts >= ? AND emails.effective_ts < ? AND " +
                          AwakeInView("emails");
  for (int64_t id : account_ids) {
    Row row = db.QueryRowContext(ctx, sql, {id, tab, lo, hi});
    if (!row.ok()) return Fail(row.Err());
    if (row.IsNull(0)) continue;
    std::string got = row.Text(0);
    if (got.empty()) continue;
    // An empty `best` means no candidate yet, which is why empty timestamps are skipped above.
    // Going earlier the largest value over the accounts wins, going later the smallest.
    if (best.empty() || (earlier ? got > best : got < best)) best = got;
  }
  return best;
}

// Marks by window, not by a list of shown ids, so unread messages beyond a listing's limit are
// marked too. The returned ids are those that were unread until now; repeating the call on
// unchanged mail returns none.
Result<std::vector<std::string>> MarkEditionRead(const Context& ctx, Database& db, const std::string& tab,
                                                 const std::vector<int64_t>& account_ids, const std::string& from,
                                                 const std::string& to) {
  std::vector<std::string> out;
  if (account_ids.empty()) return out;
  auto [where, args] = editionWhere(tab, account_ids, from, to);
  const std::string sql = "UPDATE emails SET is_read = 1 WHERE id IN (SELECT emails.id FROM emails INDEXED BY " +
                          std::string(kIndexTab) + " WHERE " + where + " AND emails.is_read = 0) RETURNING id";
  Error err = db.WithWriteConn(ctx, [&](Conn& conn) -> Error {
    auto rows = conn.Query(sql, args);
    if (!rows) return rows.error();
    while (rows->Next()) out.push_back(rows->Text(0));
    return rows->Err();
  });
  // Comes before the error check, so it also runs when the write failed.
  db.BumpExecGen();
  if (err) return Fail(err);
  return out;
}

// Gives one row per sender with two counts packed in one number, messages * 100000 + read ones: 12
// messages with 5 read give 1200005. This needs a read count below 100000, so `limit` has to stay
// below that too. The inner lookup finds the sender's 1000th newest timestamp in the window, over
// all accounts and deleted mail included, and moves the start up to it; with fewer messages,
// `since` applies.
std::string editionOpenStatsSQL(size_t senders, const std::vector<int64_t>& account_ids, int limit) {
  std::string values;
  for (size_t i = 0; i < senders; ++i) values += i ? ",(?)" : "(?)";
  auto marks = int64Placeholders(account_ids).first;
  return "WITH s(e) AS (VALUES " + values +
         ") SELECT s.e, (SELECT COUNT(*) * 100000 + COALESCE(SUM(CASE WHEN c.is_read != 0 THEN 1 ELSE 0 END), 0) "
         "FROM (SELECT m.is_read FROM emails m INDEXED BY idx_emails_sender_lower_ts WHERE lower(m.sender_email) = "
         "s.e AND m.timestamp < ? AND m.timestamp >= MAX(?, COALESCE((SELECT x.timestamp FROM emails x INDEXED BY "
         "idx_emails_sender_lower_ts WHERE lower(x.sender_email) = s.e AND x.timestamp < ? AND x.timestamp >= ? "
         "ORDER BY x.timestamp DESC LIMIT 1 OFFSET 999), '')) AND COALESCE(m.is_deleted, 0) = 0 AND "
         "+m.account_id IN (" +
         marks + ") ORDER BY m.timestamp DESC LIMIT " + std::to_string(limit) + ") c) FROM s";
}

namespace {

std::vector<std::string> LowerSenders(const std::vector<std::string>& senders) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : senders) {
    std::string e = ToLowerASCII(TrimSpace(s));
    if (e.empty() || !seen.insert(e).second) continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<std::map<std::string, EditionOpenStat>> EditionSenderOpenStats(const Context& ctx, Database& db,
                                                                      const std::vector<std::string>& senders,
                                                                      const std::vector<int64_t>& account_ids,
                                                                      const std::string& before,
                                                                      const std::string& since, int limit) {
  std::map<std::string, EditionOpenStat> out;
  if (account_ids.empty() || limit <= 0) return out;
  std::vector<std::string> list = LowerSenders(senders);
  if (list.empty()) return out;
  Args args;
  for (const auto& s : list) args.emplace_back(s);
  // Bound in the order of the SQL text: senders, then the outer window's end and start, the same
  // pair for the 1000th-message lookup, and the accounts last.
  args.insert(args.end(), {before, since, before, since});
  for (int64_t id : account_ids) args.emplace_back(id);
  auto rows = db.QueryContext(ctx, editionOpenStatsSQL(list.size(), account_ids, limit), args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    if (rows->IsNull(1)) continue;
    int64_t v = rows->Int64(1);
    // Senders without a matching message get no entry, so callers must expect missing keys.
    if (v <= 0) continue;
    // Undoes the packing of editionOpenStatsSQL: 1200005 becomes 12 messages and 5 read. Both
    // places must use the same factor.
    out[rows->Text(0)] = EditionOpenStat{static_cast<int>(v / 100000), static_cast<int>(v % 100000)};
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::map<std::string, SenderOpenFeature>> SenderOpenFeatures(const Context& ctx, Database& db,
                                                                    int64_t group_id,
                                                                    const std::vector<std::string>& senders) {
  std::map<std::string, SenderOpenFeature> out;
  // A group id of zero or less names no group and gives an empty map, as does a sender list that
  // is blank after trimming.
  if (group_id <= 0) return out;
  std::vector<std::string> list = LowerSenders(senders);
  if (list.empty()) return out;
  std::string marks;
  Args args{group_id};
  for (const auto& s : list) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(s);
  }
  auto rows = db.QueryContext(ctx,
                              "SELECT sender_email, archive_unread_rate, archive_unread_samples FROM sender_features "
                              "WHERE group_id = ? AND sender_email IN (" +
                                  marks + ")",
                              args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    // Keys are lower case whatever the stored spelling, so look senders up by their lower-cased
    // address. Senders without a stored row are absent.
    out[ToLowerASCII(rows->Text(0))] = SenderOpenFeature{rows->Double(1), rows->Int(2)};
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace kestiva::db
