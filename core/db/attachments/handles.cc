// The handle index and the shared canonical-body reads. See handles.h.
#include "core/db/attachments/handles.h"

#include <chrono>

#include "core/base/text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

// Needs email_bodies aliased as `b`. NULLIF turns an empty content_md into NULL so that COALESCE
// moves on to content; a LEFT JOIN that finds no body row ends at ''. With content_md '' and
// content 'see PROJ-1' the result is 'see PROJ-1', while a content_md of one space is not '' and
// wins.
constexpr const char* kCanonical = "COALESCE(NULLIF(b.content_md, ''), b.content, '')";

// A limit out of range becomes the fallback and is not pulled to the nearest bound: Clamp(900,
// 500, 100) gives 100, not 500, and so does a limit of 0.
int Clamp(int limit, int max, int fallback) { return limit >= 1 && limit <= max ? limit : fallback; }

// Takes the query's result together with its possible failure, so callers pass db.Query(...)
// straight in.
template <class T, class F>
Result<std::vector<T>> ReadAll(Result<Rows> rows, F scan_row) {
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) out.push_back(scan_row(*rows));
  // Next() ends the loop on a failure as well as after the last row, so without this check a
  // broken read would pass for a complete, shorter list.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The query must select the id as its first column.
Result<std::vector<std::string>> ReadIDs(Result<Rows> rows) {
  return ReadAll<std::string>(std::move(rows), [](const Rows& r) { return r.Text(0); });
}

}  // namespace

// The delete, the inserts and the scan record share one transaction, so a scan is never recorded
// with half of its handles. Each early return comes before Commit.
Error PutEmailHandles(Database& db, const std::string& email_id, int scanner_version,
                      const std::vector<EmailHandle>& handles) {
  std::string id(TrimSpace(email_id));
  if (id.empty()) return {};
  std::string now = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  auto tx = db.Begin();
  if (!tx) return tx.error();
  // Clearing first removes handles that the new scan no longer finds; the inserts alone could only
  // add or overwrite.
  if (auto r = tx->Exec("DELETE FROM email_handles WHERE email_id = ?", {id}); !r) return r.error();
  for (const auto& h : handles) {
    // An entry without a kind or value is left out and does not fail the scan.
    if (h.Kind.empty() || h.Value.empty()) continue;
    // The row goes under the trimmed `id`, whatever h.EmailID holds. When a kind and value occur
    // twice in the list, the later one wins and its URL is kept.
    auto r = tx->Exec(
        "INSERT OR REPLACE INTO email_handles (email_id, kind, value, url, extracted_at) VALUES (?, ?, ?, ?, ?)",
        {id, h.Kind, h.Value, h.URL, now});
    if (!r) return r.error();
  }
  // Written for an empty list too. This row is what takes the message out of
  // UnscannedEmailsWithBodies for this version.
  if (auto r = tx->Exec("INSERT OR REPLACE INTO email_handle_scans (email_id, scanner_version, scanned_at) "
                        "VALUES (?, ?, ?)",
                        {id, scanner_version, now});
      !r) {
    return r.error();
  }
  return tx->Commit();
}

// The id is matched as given, so it must already be in the trimmed form that PutEmailHandles
// stores.
Result<std::vector<EmailHandle>> EmailHandles(Database& db, const std::string& email_id) {
  return ReadAll<EmailHandle>(
      db.Query("SELECT email_id, kind, value, url FROM email_handles WHERE email_id = ? ORDER BY kind, value",
               {email_id}),
      [](const Rows& r) { return EmailHandle{r.Text(0), r.Text(1), r.Text(2), r.Text(3)}; });
}

// The subquery counts across all accounts and, through its join, skips handles whose message row
// is gone. The outer query has no such filter: a deleted message still lists its handles, and the
// count is 0 when no live message shares one.
Result<std::vector<HandleWithCount>> EmailHandlesWithCounts(Database& db, const std::string& email_id) {
  return ReadAll<HandleWithCount>(
      db.Query("SELECT h.kind, h.value, h.url, (SELECT COUNT(*) FROM email_handles o JOIN emails e ON e.id = "
               "o.email_id WHERE o.kind = h.kind AND o.value = h.value AND COALESCE(e.is_deleted, 0) = 0) "
               "FROM email_handles h WHERE h.email_id = ? ORDER BY h.kind, h.value",
               {email_id}),
      [](const Rows& r) { return HandleWithCount{r.Text(0), r.Text(1), r.Text(2), r.Int64(3)}; });
}

// The join supplies the timestamp to sort by and also drops handles that have outlived their
// message.
Result<std::vector<std::string>> EmailsForHandle(Database& db, const std::string& kind, const std::string& value,
                                                 int limit) {
  return ReadIDs(db.Query("SELECT h.email_id FROM email_handles h JOIN emails e ON e.id = h.email_id WHERE "
                          "h.kind = ? AND h.value = ? ORDER BY e.timestamp DESC LIMIT ?",
                          {kind, value, Clamp(limit, 500, 100)}));
}

Result<std::vector<HandleMessage>> MessagesForHandle(Database& db, const std::string& kind, const std::string& value,
                                                     int limit) {
  return ReadAll<HandleMessage>(
      db.Query("SELECT e.id, e.subject, e.sender_name, e.timestamp FROM email_handles h JOIN emails e ON e.id = "
               "h.email_id WHERE h.kind = ? AND h.value = ? AND COALESCE(e.is_deleted, 0) = 0 "
               "ORDER BY e.timestamp DESC LIMIT ?",
               {kind, value, Clamp(limit, 200, 50)}),
      [](const Rows& r) { return HandleMessage{r.Text(0), r.Text(1), r.Text(2), r.Text(3)}; });
}

// A handle reaches its group through the message's account. Deleted messages count here, and equal
// counts are ordered by kind and value so that the cut at the limit is stable.
Result<std::vector<HandleRef>> TopHandleRefs(Database& db, int64_t group_id, int limit) {
  return ReadAll<HandleRef>(
      db.Query("SELECT h.kind, h.value, COUNT(*) AS n FROM email_handles h JOIN emails e ON e.id = h.email_id "
               "JOIN accounts a ON a.id = e.account_id WHERE a.group_id = ? GROUP BY h.kind, h.value "
               "ORDER BY n DESC, h.kind, h.value LIMIT ?",
               {group_id, Clamp(limit, 200, 50)}),
      [](const Rows& r) { return HandleRef{r.Text(0), r.Text(1), r.Int64(2)}; });
}

// The LEFT JOIN keeps messages without a scan row. A message scanned at version 1 comes back for
// version 2 (1 < 2) but not for version 1. The timestamp order only decides which messages fit
// within the limit, since the returned map is sorted by id.
Result<std::map<std::string, std::string>> UnscannedEmailsWithBodies(Database& db, int scanner_version, int limit) {
  auto rows = db.Query(std::string("SELECT e.id, ") + kCanonical +
                           " FROM email_bodies b JOIN emails e ON e.id = b.email_id LEFT JOIN email_handle_scans s ON "
                           "s.email_id = e.id WHERE " +
                           kCanonical +
                           " <> '' AND (s.email_id IS NULL OR s.scanner_version < ?) ORDER BY e.timestamp DESC "
                           "LIMIT ?",
                       {scanner_version, Clamp(limit, 2000, 200)});
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::string> out;
  while (rows->Next()) out[rows->Text(0)] = rows->Text(1);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> EmailHandleScanVersion(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT scanner_version FROM email_handle_scans WHERE email_id = ?", {email_id});
  // Tested before ok() because a missing row arrives as an error too, and here it means version 0.
  if (Is(r.Err(), kErrNoRows)) return 0;
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

// A body leaves this selection once SetCanonicalBody stores anything but '', even a single space.
Result<std::map<std::string, std::pair<std::string, std::string>>> BodiesNeedingMarkdown(Database& db, int limit) {
  auto rows = db.Query(
      "SELECT b.email_id, b.content, COALESCE(b.content_html, '') FROM email_bodies b JOIN emails e ON e.id = "
      "b.email_id WHERE b.content_md = '' AND COALESCE(b.content_html, '') <> '' ORDER BY e.timestamp DESC LIMIT ?",
      {Clamp(limit, 2000, 200)});
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::pair<std::string, std::string>> out;
  while (rows->Next()) out[rows->Text(0)] = {rows->Text(1), rows->Text(2)};
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The stored text takes precedence over content in kCanonical. Storing '' makes reads fall back to
// content and brings a body with HTML back into BodiesNeedingMarkdown.
Error SetCanonicalBody(Database& db, const std::string& email_id, const std::string& text) {
  return ExecError(
      db.Exec("UPDATE email_bodies SET content_md = ?, updated_at = datetime('now') WHERE email_id = ?", {text, email_id}));
}

// A message with no body row counts as missing, because kCanonical then yields ''. The ids travel
// as one JSON parameter, so the statement is the same for any number of them.
Result<std::vector<std::string>> EmailsMissingBodies(Database& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  return ReadIDs(db.Query(std::string("SELECT e.id FROM emails e LEFT JOIN email_bodies b ON b.email_id = e.id WHERE "
                                      "e.id IN (SELECT value FROM json_each(?)) AND ") +
                              kCanonical + " = '' ORDER BY e.timestamp DESC",
                          {JSONList(ids)}));
}

// A message without a thread id is a conversation of its own, found by its own id, hence `tid`
// bound twice. Without a message_id the row's id is its identity, so such rows never merge. Each
// ORDER BY test yields 0 or 1 and 0 sorts first: an inbox copy (0, 0, 0) beats an all_mail copy
// (0, 0, 1) whatever their ids, and a copy with uid -1 outside trash beats a server copy inside
// it.
Result<std::vector<std::string>> EmailIDsInThread(Database& db, const std::string& thread_id) {
  std::string tid(TrimSpace(thread_id));
  if (tid.empty()) return std::vector<std::string>{};
  // One row per message identity, the preferred copy first: out of
  // quarantine, a server copy, not a label view, with a tab, lowest id.
  return ReadIDs(db.Query(
      "WITH t AS (SELECT e.id, e.timestamp, e.uid, COALESCE(e.split_inbox_id, '') AS tab, "
      "CASE WHEN COALESCE(e.message_id, '') <> '' THEN e.message_id ELSE e.id END AS ident, "
      "COALESCE(f.folder_type, '') AS ft FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
      "WHERE COALESCE(e.is_deleted, 0) = 0 AND (e.thread_id = ? OR (COALESCE(e.thread_id, '') = '' AND e.id = ?))), "
      "r AS (SELECT id, timestamp, ROW_NUMBER() OVER (PARTITION BY ident ORDER BY ft IN ('trash', 'spam', 'blocked'), "
      "uid <= 0, ft IN ('important', 'starred', 'all_mail'), tab = '', id) AS rn FROM t) "
      "SELECT id FROM r WHERE rn = 1 ORDER BY timestamp DESC",
      {tid, tid}));
}

Result<std::vector<std::string>> EmailIDsForExport(Database& db, int64_t group_id, const std::string& sender,
                                                   int window_days, int limit) {
  // Each piece of SQL with a `?` must push its argument in the same step, since the arguments bind
  // by position.
  Args args{group_id};
  std::string sql =
      "SELECT e.id FROM emails e JOIN accounts a ON a.id = e.account_id WHERE a.group_id = ? AND "
      "COALESCE(e.is_deleted, 0) = 0";
  std::string who = ToLowerASCII(TrimSpace(sender));
  if (!who.empty()) {
    // Both sides are folded for ASCII letters only, so they agree on any other character.
    sql += " AND lower(e.sender_email) = ?";
    args.push_back(who);
  }
  if (window_days > 0) {
    // With window_days 30 the modifier is '-30 days'. date() gives a day without a time, so the
    // window opens at midnight UTC, and the comparison is between texts that begin with year,
    // month and day.
    sql += " AND e.timestamp >= date('now', ?)";
    args.push_back("-" + std::to_string(window_days) + " days");
  }
  sql += " ORDER BY e.timestamp DESC LIMIT ?";
  args.push_back(Clamp(limit, 5000, 500));
  return ReadIDs(db.Query(sql, args));
}

}  // namespace kestiva::db
