/*
 * Builds and runs the SQL behind the message lists, their counters, the tab statistics and the
 * fired-reminder updates. A list call picks a condition text with its values, buildListEmailsQuery
 * adds the account, deletion, order and paging parts to the shared SELECT, and listEmailsCore
 * turns the rows into Email records. Conditions are plain text over aliases such as sz and md, so
 * a statement that uses one must also join the table behind it. The tab lists and most tab counts
 * share AwakeCondition and TabFolderRule, but TabStatsByScan spells the same tests out as
 * subqueries and has to change along with them.
 */
#include "core/db/views/lists.h"

#include "core/db/messages/emails.h"
#include "core/db/sqlite/store_util.h"
#include "core/db/views/internal.h"
#include "core/db/views/tab_summary.h"

namespace kestiva::db {
namespace {

// The list-row columns in the order scanEmailDB reads them; index 5 is the
// display sender and is filled in by listRowColumns.
constexpr const char* kListRowColumns[] = {
    "emails.id",
    "emails.account_id",
    "emails.folder_id",
    "emails.uid",
    "emails.message_id",
    nullptr,  // sender_name
    "emails.sender_email",
    "emails.sender_avatar",
    "emails.subject",
    "emails.preview",
    "''",
    "emails.timestamp",
    "emails.is_read",
    "md.email_id IS NOT NULL",
    "emails.is_important",
    "emails.has_attachment",
    "nsd.email_id IS NOT NULL",
    "emails.labels",
    "emails.split_inbox_id",
    "COALESCE(emails.folder_name, '')",
    "COALESCE(emails.attachment_count, 0)",
    "emails.attachment_metadata",
    "NULL",
    "COALESCE(emails.is_deleted, 0)",
    "COALESCE(emails.provider_message_id, '')",
    "emails.in_reply_to",
    "emails.thread_id",
    "emails.to_addrs",
    "emails.email_references",
    "emails.cc_addrs",
    "emails.list_unsubscribe",
    "emails.precedence",
    "msi.split_inbox_id",
    "sa.email_id IS NOT NULL",
    "sa.set_aside_at",
    "sz.email_id IS NOT NULL",
    "sz.snooze_until",
    "sz.created_at",
    "sz.kind",
    "sz.condition",
    "sz.fired_at",
};
// The loop in listRowColumns runs to the same literal 41, so a new column changes both numbers.
// Its position matters too, because scanEmailDB reads the row by index.
static_assert(sizeof(kListRowColumns) / sizeof(kListRowColumns[0]) == 41);

// The display sender of a plain list: the own address's account name, the
// user's chosen name for the sender, a stored name that is more than the
// address, the profile name, and last the stored name as it is. A broken
// overrides text must not fail the whole list, hence json_valid.
constexpr const char* kDisplaySender =
    "COALESCE(NULLIF(own.display_name, ''), "
    "NULLIF(CASE WHEN json_valid(sp.user_overrides) THEN json_extract(sp.user_overrides, '$.name') END, ''), "
    "CASE WHEN emails.sender_name <> '' AND lower(emails.sender_name) <> lower(emails.sender_email) "
    "THEN emails.sender_name END, "
    "NULLIF(sp.name, ''), emails.sender_name)";

// The join to accounts is an inner one: a message whose account row is gone drops out of the
// lists. It has to come before sender_profiles, whose match needs acc.group_id, so one sender can
// carry a different profile in each account group.
constexpr const char* kListJoins =
    " JOIN accounts acc ON acc.id = emails.account_id"
    " LEFT JOIN sender_profiles sp ON sp.email = lower(emails.sender_email) AND sp.group_id = acc.group_id";

// Holds its own parentheses, so it is pasted directly after IN. The tab rule, the tab scan and
// both reminder functions below share it; a type added here leaves the tabs in all of them at
// once.
constexpr const char* kNonTabTypes = "('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked')";

// Takes the query's Result as it is, so callers hand over db.Query(...) unchecked and a failed
// query comes back as the error. The first row that fails to scan ends the call, and the rows read
// so far are dropped.
template <class T>
Result<std::vector<T>> Collect(Result<Rows> rows, const std::function<Result<T>(const Rows&)>& scan_row) {
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) {
    auto v = scan_row(*rows);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  // Next() also ends the loop when reading fails, so without this check a broken read would pass
  // for a short list.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Reads the one column of a COUNT(*) row. The row's own status is checked first, so a failed query
// is returned as an error and not as a count of 0.
Result<int64_t> CountOf(Row r) {
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

}  // namespace

// Left joins keep messages that have no state row; the alias is then all NULL, which is what the
// "IS NOT NULL" columns and conditions test. The aliases are part of the contract with each
// condition text, and a second row for a message in one of these tables would list that message
// twice.
const char* const kStateJoins =
    " LEFT JOIN email_marks_done md ON md.email_id = emails.id"
    " LEFT JOIN email_set_aside sa ON sa.email_id = emails.id"
    " LEFT JOIN email_snooze sz ON sz.email_id = emails.id"
    " LEFT JOIN email_manual_split_inbox msi ON msi.email_id = emails.id"
    " LEFT JOIN email_needs_sender_decision nsd ON nsd.email_id = emails.id";

// One row per address the user owns, from account emails, aliases and detected aliases. An alias
// that starts with '@' stands for a whole domain and takes the account's local part: with a
// three-letter local part instr gives 4, substr keeps 3 characters, and the alias is appended.
// GROUP BY address keeps the join in ListRowSelectSQL from doubling messages, and MAX over NULLIF
// prefers a filled display name to an empty one. Only account emails are lowercased here, so the
// other addresses match a lowercased sender only if stored in lower case.
const char* const kOwnAddressSet =
    "(SELECT address, COALESCE(MAX(NULLIF(display_name, '')), '') AS display_name FROM ("
    "SELECT lower(a.email) AS address, a.display_name AS display_name FROM accounts a "
    "UNION ALL "
    "SELECT CASE WHEN substr(al.address, 1, 1) = '@' "
    "THEN substr(lower(a.email), 1, instr(lower(a.email), '@') - 1) || al.address ELSE al.address END, "
    "a.display_name FROM account_aliases al JOIN accounts a ON a.id = al.account_id "
    "UNION ALL "
    "SELECT d.address, a.display_name FROM account_detected_aliases d JOIN accounts a ON a.id = d.account_id"
    ") GROUP BY address)";

// The nullptr slot marks where sender_name_expr goes, so a caller can resolve the sender
// differently and still produce rows that scanEmailDB can read. The expression is pasted as SQL
// text and must be fixed text, not user input.
std::string listRowColumns(const std::string& sender_name_expr) {
  std::string out;
  out.reserve(1200);
  for (size_t i = 0; i < 41; ++i) {
    if (i) out += ", ";
    out += kListRowColumns[i] ? kListRowColumns[i] : sender_name_expr.c_str();
  }
  return out;
}

// Built on first use and then shared by reference. It has no placeholders, so the first bound
// value of a list belongs to its condition.
const std::string& ListRowSelectSQL() {
  static const std::string s = "SELECT " + listRowColumns(kDisplaySender) + " FROM emails" + kStateJoins + kListJoins +
                               " LEFT JOIN " + kOwnAddressSet + " own ON own.address = lower(emails.sender_email) ";
  return s;
}

// Needs sz left-joined: no snooze row gives a NULL email_id and passes, a row with a NULL fired_at
// is still asleep and fails. The outer parentheses keep the OR together when callers append AND.
const std::string& AwakeCondition() {
  static const std::string s = "(sz.email_id IS NULL OR sz.fired_at IS NOT NULL)";
  return s;
}

// Also needs sz joined. The reminder branch lets a message in, say, the archive folder show in a
// tab once its reminder has fired; before that the folder test alone decides.
const std::string& TabFolderRule() {
  static const std::string s = std::string("(emails.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ") +
                               kNonTabTypes + ") OR (sz.kind = 'reminder' AND sz.fired_at IS NOT NULL))";
  return s;
}

// The tab id is the only bound value, whatever unread_only says. The text uses sz, so it fits only
// queries that include kStateJoins or join email_snooze under that alias.
SqlCond TabScope(const std::string& tab_id, bool unread_only) {
  SqlCond c;
  c.sql = AwakeCondition() + " AND emails.split_inbox_id = ? AND " + TabFolderRule();
  if (unread_only) c.sql += " AND emails.is_read = 0";
  c.args = {tab_id};
  return c;
}

// The ids are bound as one JSON value, so the SQL has a single placeholder however many accounts
// are given. An empty list means no restriction and returns empty text; callers must test for that
// before writing AND in front of it.
SqlCond accountFilterClause(const std::vector<int64_t>& account_ids, const std::string& column) {
  SqlCond c;
  if (account_ids.empty()) return c;
  c.sql = column + " IN (SELECT value FROM json_each(?))";
  c.args = {JSONList(account_ids)};
  return c;
}

// Values are appended in the order their placeholders appear: condition first, then accounts, then
// whatever PageClause adds to q.args. For tab "imbox" and accounts 3 and 7 that is "imbox", then
// one JSON list with both ids. Changing the order of conds without changing the args would bind
// values to the wrong placeholders.
SqlCond buildListEmailsQuery(const std::string& condition, const Args& condition_args,
                             const std::vector<int64_t>& account_ids, bool include_deleted, int64_t limit,
                             int64_t offset) {
  std::vector<std::string> conds;
  SqlCond q;
  if (!condition.empty()) {
    conds.push_back(condition);
    q.args = condition_args;
  }
  SqlCond acct = accountFilterClause(account_ids);
  if (!acct.sql.empty()) {
    conds.push_back(acct.sql);
    q.args.insert(q.args.end(), acct.args.begin(), acct.args.end());
  }
  // A plain equality, so a row with a NULL is_deleted is not listed.
  if (!include_deleted) conds.push_back("emails.is_deleted = 0");

  q.sql = ListRowSelectSQL();
  // Each condition gets its own parentheses, so a caller's text with a top-level OR cannot swallow
  // the account or deletion test that follows it.
  for (size_t i = 0; i < conds.size(); ++i) q.sql += (i ? " AND (" : " WHERE (") + conds[i] + ")";
  // uid settles the order of messages with the same effective_ts, which matters when pages are
  // fetched by offset.
  q.sql += " ORDER BY emails.effective_ts DESC, emails.uid DESC" + PageClause(limit, offset, q.args);
  return q;
}

// Each plain list ends here. Rows go through scanEmailDB and then ToEmail, and an error in either
// fails the whole call.
Result<std::vector<Email>> listEmailsCore(Database& db, const std::string& condition, const Args& condition_args,
                                          const std::vector<int64_t>& account_ids, bool include_deleted, int64_t limit,
                                          int64_t offset) {
  SqlCond q = buildListEmailsQuery(condition, condition_args, account_ids, include_deleted, limit, offset);
  return Collect<Email>(db.Query(q.sql, q.args), [](const Rows& r) -> Result<Email> {
    auto e = scanEmailDB(r);
    if (!e) return Fail(e.error());
    return ToEmail(*e);
  });
}

// Filters on snooze state only, with no folder test, so messages in spam, trash or sent folders
// are listed too.
Result<std::vector<Email>> ListEmails(Database& db, const std::vector<int64_t>& account_ids, int64_t limit,
                                      int64_t offset) {
  return listEmailsCore(db, AwakeCondition(), {}, account_ids, false, limit, offset);
}

Result<std::vector<Email>> ListEmailsByCategory(Database& db, const std::string& tab_id,
                                                const std::vector<int64_t>& account_ids, int64_t limit,
                                                int64_t offset) {
  SqlCond s = TabScope(tab_id);
  return listEmailsCore(db, s.sql, s.args, account_ids, false, limit, offset);
}

Result<std::vector<Email>> ListUnreadEmailsByCategory(Database& db, const std::string& tab_id,
                                                      const std::vector<int64_t>& account_ids, int64_t limit,
                                                      int64_t offset) {
  SqlCond s = TabScope(tab_id, true);
  return listEmailsCore(db, s.sql, s.args, account_ids, false, limit, offset);
}

Result<std::vector<Email>> ListDoneEmails(Database& db, const std::vector<int64_t>& account_ids, int64_t limit,
                                          int64_t offset) {
  return listEmailsCore(db, "md.email_id IS NOT NULL", {}, account_ids, false, limit, offset);
}

Result<std::vector<Email>> ListEmailsWithNotes(Database& db, const std::vector<int64_t>& account_ids, int64_t limit,
                                               int64_t offset) {
  // Driven from the notes table: a handful of notes, not every message.
  return listEmailsCore(db, "emails.id IN (SELECT email_id FROM email_notes WHERE note <> '')", {}, account_ids, false,
                        limit, offset);
}

// Leaves out fewer folder types than the tab rule: sent and archived messages with attachments
// stay in the list.
Result<std::vector<Email>> ListEmailsWithAttachments(Database& db, const std::vector<int64_t>& account_ids,
                                                     int64_t limit, int64_t offset) {
  return listEmailsCore(db,
                        AwakeCondition() +
                            " AND emails.has_attachment = 1 AND emails.folder_id NOT IN "
                            "(SELECT id FROM folders WHERE folder_type IN ('trash', 'spam', 'drafts'))",
                        {}, account_ids, false, limit, offset);
}

Result<std::vector<Email>> ListEmailsByFolderType(Database& db, const std::string& folder_type,
                                                  const std::vector<int64_t>& account_ids, int64_t limit,
                                                  int64_t offset) {
  std::string cond = "emails.folder_id IN (SELECT id FROM folders WHERE folder_type IN (?, ?)";
  // The IN list has two placeholders, so two values are always bound: "archive" gives "archive"
  // and "all_mail", while "sent" gives "sent" twice, which changes nothing.
  Args args = {folder_type, folder_type == "archive" ? std::string("all_mail") : folder_type};
  // Inside the subquery account_id is the folder's own column. listEmailsCore filters again on the
  // message's account, so the account list is bound twice, once after the folder types and once
  // after the whole condition.
  SqlCond acct = accountFilterClause(account_ids, "account_id");
  if (!acct.sql.empty()) {
    cond += " AND " + acct.sql;
    args.insert(args.end(), acct.args.begin(), acct.args.end());
  }
  cond += ")";
  return listEmailsCore(db, cond, args, account_ids, false, limit, offset);
}

Result<std::vector<Email>> ListEmailsByFolderID(Database& db, int64_t folder_id,
                                                const std::vector<int64_t>& account_ids, int64_t limit,
                                                int64_t offset) {
  // The folder is looked up in the table instead of comparing folder_id directly, so that the
  // account test can be applied to it. A folder of another account makes the subquery empty, and
  // the result is an empty list, not an error.
  std::string cond = "emails.folder_id IN (SELECT id FROM folders WHERE id = ?";
  Args args = {folder_id};
  SqlCond acct = accountFilterClause(account_ids, "account_id");
  if (!acct.sql.empty()) {
    cond += " AND " + acct.sql;
    args.insert(args.end(), acct.args.begin(), acct.args.end());
  }
  cond += ")";
  return listEmailsCore(db, cond, args, account_ids, false, limit, offset);
}

// ---------------------------------------------------------------- counts

Result<int64_t> countByGroup(Database& db, const std::string& from_where, int64_t group_id) {
  // from_where must name the message table e and already contain a WHERE, since an AND follows it.
  // It may not hold placeholders: group_id is the only value bound.
  return CountOf(
      db.QueryRow("SELECT COUNT(*) " + from_where + " AND e.account_id IN (SELECT id FROM accounts WHERE group_id = ?)",
                  {group_id}));
}

// The done and snoozed counts are driven from their few side rows; CROSS
// JOIN keeps that order, which the planner would otherwise turn into a walk
// over every message of the group.
Result<int64_t> CountDoneByGroup(Database& db, int64_t group_id) {
  return countByGroup(db,
                      "FROM email_marks_done md CROSS JOIN emails e ON e.id = md.email_id "
                      "WHERE COALESCE(e.is_deleted, 0) = 0",
                      group_id);
}

Result<int64_t> CountSnoozedByGroup(Database& db, int64_t group_id) {
  // A row whose fired_at is set no longer counts, which makes this the reverse of AwakeCondition.
  return countByGroup(db,
                      "FROM email_snooze sz CROSS JOIN emails e ON e.id = sz.email_id "
                      "WHERE sz.fired_at IS NULL AND COALESCE(e.is_deleted, 0) = 0",
                      group_id);
}

Result<int64_t> CountBlockedByGroup(Database& db, int64_t group_id) {
  return countByGroup(db,
                      "FROM emails e WHERE e.folder_id IN (SELECT id FROM folders WHERE folder_type = 'blocked') "
                      "AND COALESCE(e.is_deleted, 0) = 0",
                      group_id);
}

// Uses the same tests as MarkCalendarReadByGroup; change both together, or marking the calendar
// read will not bring this count to zero.
Result<int64_t> CountUnreadCalendarByGroup(Database& db, int64_t group_id) {
  return countByGroup(db,
                      "FROM emails e WHERE e.split_inbox_id = 'calendar' AND e.is_read = 0 "
                      "AND COALESCE(e.is_deleted, 0) = 0 "
                      "AND e.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam'))",
                      group_id);
}

// No snooze table is joined here, so messages still asleep are counted as well.
Result<int64_t> GetAttachmentEmailCount(Database& db, const std::vector<int64_t>& account_ids) {
  SqlCond acct = accountFilterClause(account_ids);
  return CountOf(db.QueryRow(
      "SELECT COUNT(*) FROM emails WHERE emails.has_attachment = 1 AND emails.is_deleted = 0 "
      "AND emails.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam', 'drafts'))" +
          (acct.sql.empty() ? "" : " AND " + acct.sql),
      acct.args));
}

Result<int64_t> GetEmailCountByCategory(Database& db, const std::string& tab_id,
                                        const std::vector<int64_t>& account_ids) {
  SqlCond acct = accountFilterClause(account_ids);
  // The tab id comes first because its placeholder stands before the account filter, which is
  // added at the end of the text.
  Args args = {tab_id};
  args.insert(args.end(), acct.args.begin(), acct.args.end());
  return CountOf(
      db.QueryRow("SELECT COUNT(*) FROM emails LEFT JOIN email_snooze sz ON sz.email_id = emails.id "
                  "WHERE emails.split_inbox_id = ? AND emails.is_deleted = 0 AND " +
                      TabFolderRule() + " AND " + AwakeCondition() + (acct.sql.empty() ? "" : " AND " + acct.sql),
                  args));
}

// Joins just the two state tables its conditions name, sz for the tab rules and md for the done
// test. A message without a tab is skipped even when it is unread.
Result<std::map<int64_t, int64_t>> UnreadCountsByAccount(Database& db) {
  auto rows = db.Query(
      "SELECT emails.account_id, COUNT(*) FROM emails "
      "LEFT JOIN email_snooze sz ON sz.email_id = emails.id "
      "LEFT JOIN email_marks_done md ON md.email_id = emails.id "
      "WHERE emails.is_deleted = 0 AND emails.split_inbox_id IS NOT NULL AND emails.is_read = 0 "
      "AND md.email_id IS NULL AND " +
      TabFolderRule() + " AND " + AwakeCondition() + " GROUP BY emails.account_id");
  if (!rows) return Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) out[rows->Int64(0)] = rows->Int64(1);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Counted from the messages themselves: what the summary stands for, and
// the answer while it is missing or stale. The same conditions as the tab
// lists, written as set tests: a message has at most one snooze row and one
// done mark, so each subquery is built once and probed in memory, instead
// of joining both tables for every message of the mailbox. Grouping per
// thread first lets the counts come from plain sums instead of two
// distinct-value sorts.
Result<std::map<std::string, TabStat>> TabStatsByScan(Conn& conn, const std::vector<int64_t>& account_ids) {
  // This filter holds the only placeholder of the statement, so its args are bound as they are.
  SqlCond acct = accountFilterClause(account_ids);
  // The inner query gives one row per tab and thread, with unread 1 if at least one message is
  // unread and not done. Take a tab with thread A (one read, one unread), thread B (all read) and
  // an unread message without a thread: the rows are A 1, B 0, NULL 1. COUNT(tid) skips NULL and
  // gives 2 threads, MAX gives unread, and the SUM counts 1 unread thread. The "email_id IS NOT
  // NULL" tests matter because NOT IN against a set holding a NULL is never true.
  std::string sql =
      std::string(
          "SELECT tab, COUNT(tid), MAX(unread), SUM(CASE WHEN tid IS NOT NULL THEN unread ELSE 0 END) FROM ("
          "SELECT emails.split_inbox_id AS tab, emails.thread_id AS tid, "
          "MAX(emails.is_read = 0 AND emails.id NOT IN (SELECT email_id FROM email_marks_done "
          "WHERE email_id IS NOT NULL)) AS unread "
          "FROM emails WHERE emails.is_deleted = 0 AND emails.split_inbox_id IS NOT NULL "
          "AND (emails.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ") +
      kNonTabTypes +
      ") OR emails.id IN (SELECT email_id FROM email_snooze WHERE kind = 'reminder' AND fired_at IS NOT NULL)) "
      "AND emails.id NOT IN (SELECT email_id FROM email_snooze WHERE fired_at IS NULL AND email_id IS NOT NULL)" +
      (acct.sql.empty() ? "" : " AND " + acct.sql) + " GROUP BY emails.split_inbox_id, emails.thread_id) GROUP BY tab";
  auto rows = conn.Query(sql, acct.args);
  if (!rows) return Fail(rows.error());
  std::map<std::string, TabStat> out;
  while (rows->Next()) {
    TabStat s;
    s.Threads = rows->Int64(1);
    s.HasUnread = rows->Int64(2) != 0;
    // Not NULL even for a tab whose messages all lack a thread, because the ELSE 0 branch still
    // feeds the SUM.
    s.UnreadThreads = rows->Int64(3);
    out[rows->Text(0)] = s;
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::map<std::string, TabStat>> TabStats(Database& db, const std::vector<int64_t>& account_ids) {
  std::map<std::string, TabStat> out;
  // The summary and the scan run on one connection inside one transaction, so the decision that
  // the summary cannot be used and the counts that replace it come from the same state of the
  // database. Hence TabStatsByScan takes a Conn and not the Database.
  Error err = withReadConnCtx(Context::Background(), db, [&](Conn& c) -> Error {
    auto tx = Tx::Begin(c, Tx::Mode::kDeferred);
    if (!tx) return tx.error();
    auto summary = TabStatsFromSummary(c, account_ids);
    // Two levels of result: an error ends the call without trying the scan, while a successful but
    // empty answer means there is no usable summary and the scan below takes over.
    if (!summary) return summary.error();
    if (*summary) {
      out = std::move(**summary);
      return Error();
    }
    auto scanned = TabStatsByScan(c, account_ids);
    if (!scanned) return scanned.error();
    out = std::move(*scanned);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

// Repeated ids collapse into one map entry. There is no deletion test, so rows marked deleted are
// reported too.
Result<std::map<std::string, bool>> ReadStatesByIDs(Database& db, const std::vector<std::string>& ids) {
  std::map<std::string, bool> out;
  if (ids.empty()) return out;
  auto rows = db.Query("SELECT id, is_read FROM emails WHERE id IN (SELECT value FROM json_each(?))", {JSONList(ids)});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out[rows->Text(0)] = rows->Bool(1);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// ---------------------------------------------------------------- reminders

Error SurfaceFiredReminder(Database& db, const std::string& email_id) {
  // The folder rule alone does not make a fired reminder visible, because TabScope also asks for a
  // matching split_inbox_id. Only a NULL tab is filled, so a message that already has one keeps it
  // and a second call changes nothing.
  return ExecError(
      db.Exec("UPDATE emails SET split_inbox_id = 'imbox' WHERE id = ? AND split_inbox_id IS NULL "
              "AND EXISTS (SELECT 1 FROM email_snooze s WHERE s.email_id = emails.id AND s.kind = 'reminder' "
              "AND s.fired_at IS NOT NULL)",
              {email_id}));
}

Result<bool> IsFiredReminderInNonTabFolder(Database& db, const std::string& email_id) {
  // SELECT EXISTS yields a row holding 0 or 1 even for an unknown id, so a row that is not ok
  // means the query failed, not that the answer is no.
  Row r = db.QueryRow(std::string("SELECT EXISTS (SELECT 1 FROM emails e JOIN email_snooze s ON s.email_id = e.id "
                                  "JOIN folders f ON f.id = e.folder_id WHERE e.id = ? AND s.kind = 'reminder' "
                                  "AND s.fired_at IS NOT NULL AND f.folder_type IN ") +
                          kNonTabTypes + ")",
                      {email_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Error DismissFiredReminder(Database& db, const std::string& email_id) {
  // Removes the reminder whether or not it has fired; snoozes of another kind stay.
  if (Error err = ExecError(db.Exec("DELETE FROM email_snooze WHERE email_id = ? AND kind = 'reminder'", {email_id})))
    return err;
  // Undoes what SurfaceFiredReminder did, and the cleared tab lets a later reminder be placed
  // again. It depends on the folder alone, not on whether the delete found a row, so a message in
  // an ordinary folder keeps its tab.
  return ExecError(db.Exec(std::string("UPDATE emails SET split_inbox_id = NULL WHERE id = ? AND folder_id IN "
                                       "(SELECT id FROM folders WHERE folder_type IN ") +
                               kNonTabTypes + ")",
                           {email_id}));
}

Result<std::vector<std::string>> MarkCalendarReadByGroup(Database& db, int64_t group_id) {
  // One text for the SELECT and the UPDATE, so both pick messages by the same tests.
  static const std::string kWhere =
      " WHERE split_inbox_id = 'calendar' AND is_read = 0 AND COALESCE(is_deleted, 0) = 0 "
      "AND folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')) "
      "AND account_id IN (SELECT id FROM accounts WHERE group_id = ?)";
  auto rows = db.Query("SELECT id FROM emails" + kWhere, {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  while (rows->Next()) ids.push_back(rows->Text(0));
  // Checked before the update, so a read that breaks off marks nothing as read.
  if (Error err = rows->Err()) return Fail(err);
  // Ends the read before the write starts; the ids are already copied out.
  rows->Close();
  // With nothing unread the write is skipped altogether.
  if (ids.empty()) return ids;
  if (Error err = ExecError(db.Exec("UPDATE emails SET is_read = 1" + kWhere, {group_id}))) return Fail(err);
  return ids;
}

}  // namespace kestiva::db
