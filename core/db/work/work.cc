// The work items store; see work.h.
#include "core/db/work/work.h"

#include <chrono>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// ItemFrom reads these columns by position, so a column added or moved here needs the same change
// there. The starts counter is left out and is not visible in a WorkItem.
constexpr const char* kCols =
    "id, group_id, title, prompt, source_email_id, status, report, error, actions_json, created_at, updated_at";

// A template because it reads both a Row and the current row of a Rows.
template <class R>
WorkItem ItemFrom(const R& r) {
  WorkItem w;
  w.ID = r.Int64(0);
  w.GroupID = r.Int64(1);
  w.Title = r.Text(2);
  w.Prompt = r.Text(3);
  w.SourceEmailID = r.Text(4);
  w.Status = r.Text(5);
  w.Report = r.Text(6);
  w.Error = r.Text(7);
  w.ActionsJSON = r.Text(8);
  w.CreatedAt = r.Text(9);
  w.UpdatedAt = r.Text(10);
  return w;
}

// Uses the database's own clock and cuts the time down to whole seconds, so two writes within one
// second get equal stamps.
std::string NowText(Database& db) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now()));
}

Result<std::vector<WorkItem>> ReadItems(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<WorkItem> out;
  while (rows->Next()) out.push_back(ItemFrom(*rows));
  // Next() returns false at the end and on a failure alike; only Err() tells them apart. A list
  // cut short by an error is dropped, not returned.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::optional<WorkItem>> ReadOne(Row r) {
  // Tested before ok(), because a missing row also counts as an error there. Callers get an empty
  // optional for "not found" and a failure only for a real one.
  if (Is(r.Err(), kErrNoRows)) return std::optional<WorkItem>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<WorkItem>(ItemFrom(r));
}

}  // namespace

Result<int64_t> CreateWorkItem(Database& db, int64_t group_id, const std::string& title, const std::string& prompt,
                               const std::string& source_email_id) {
  // Read once, so that created_at and updated_at start out equal.
  std::string now = NowText(db);
  ForegroundWriteScope fg(db);
  auto r = db.Exec(
      "INSERT INTO work_items (group_id, title, prompt, source_email_id, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 'queued', ?, ?)",
      {group_id, std::string(TrimUnicodeSpace(title)), std::string(TrimUnicodeSpace(prompt)),
       std::string(TrimUnicodeSpace(source_email_id)), now, now});
  if (!r) return Fail(r.error());
  return r->last_insert_id;
}

Result<std::vector<WorkItem>> ListWorkItems(Database& db, int64_t group_id, int limit) {
  // Out-of-range limits are not clamped to the nearest bound: 201 gives 50, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  return ReadItems(db.Query(std::string("SELECT ") + kCols + " FROM work_items WHERE group_id = ? ORDER BY id DESC LIMIT ?",
                            {group_id, static_cast<int64_t>(limit)}));
}

Result<std::vector<WorkItem>> ListActiveWorkItems(Database& db, int64_t group_id) {
  return ReadItems(db.Query(std::string("SELECT ") + kCols +
                                " FROM work_items WHERE group_id = ? AND status IN ('queued', 'running') ORDER BY id DESC",
                            {group_id}));
}

Result<std::optional<WorkItem>> GetWorkItem(Database& db, int64_t group_id, int64_t id) {
  // The group is part of the lookup, so an id that belongs to another group reads as not found.
  return ReadOne(
      db.pointQueryRow(std::string("SELECT ") + kCols + " FROM work_items WHERE id = ? AND group_id = ?", {id, group_id}));
}

Result<std::optional<WorkItem>> GetWorkItemByID(Database& db, int64_t id) {
  return ReadOne(db.pointQueryRow(std::string("SELECT ") + kCols + " FROM work_items WHERE id = ?", {id}));
}

Error SetWorkItemStatus(Database& db, int64_t id, const std::string& status, const std::string& report,
                        const std::string& error) {
  // Overwrites report and error together with the status; a caller that passes an empty text
  // clears what was stored.
  return ExecError(db.Exec("UPDATE work_items SET status = ?, report = ?, error = ?, updated_at = ? WHERE id = ?",
                           {status, report, error, NowText(db), id}));
}

Error SetWorkItemActions(Database& db, int64_t id, const std::string& actions_json) {
  return ExecError(
      db.Exec("UPDATE work_items SET actions_json = ?, updated_at = ? WHERE id = ?", {actions_json, NowText(db), id}));
}

Error DeleteWorkItem(Database& db, int64_t group_id, int64_t id) {
  return ForegroundExec(db, "DELETE FROM work_items WHERE id = ? AND group_id = ?", {id, group_id});
}

// Treats every running item as abandoned, so it belongs before any worker starts: an item still
// being worked on would be queued again and could be claimed twice.
Result<std::vector<int64_t>> RecoverWorkItems(Database& db) {
  std::string now = NowText(db);
  std::vector<int64_t> ids;
  Error err = db.WriteTx(Context(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    // Must come before the requeue below, which leaves no row "running" for this test to find.
    // With kMaxWorkStarts at 3, an item on its third start fails here, while one on its second
    // goes back to the queue.
    if (Error e = ExecError(tx.Exec(
            "UPDATE work_items SET status = 'failed', report = '', error = ?, updated_at = ? "
            "WHERE status = 'running' AND starts >= ?",
            {std::string("stopped before finishing ") + std::to_string(kMaxWorkStarts) + " times", now,
             static_cast<int64_t>(kMaxWorkStarts)})))
      return e;
    if (Error e = ExecError(
            tx.Exec("UPDATE work_items SET status = 'queued', updated_at = ? WHERE status = 'running'", {now})))
      return e;
    // Lists items that were waiting all along as well as those just put back.
    auto rows = tx.Query("SELECT id FROM work_items WHERE status = 'queued' ORDER BY id");
    if (!rows) return rows.error();
    while (rows->Next()) ids.push_back(rows->Int64(0));
    return rows->Err();
  });
  if (err) return Fail(err);
  return ids;
}

Result<std::optional<WorkItem>> ClaimWorkItem(Database& db) {
  std::optional<WorkItem> got;
  // A background write: a claim never holds up what the user is doing.
  Error err = db.WriteTx(Context(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    // Choosing the item and marking it are one statement, so two claims cannot take the same row.
    // The start is counted here rather than at the end, so a run that is cut off still counts.
    // RETURNING gives the values after the update, so the item already reads "running".
    Row r = tx.QueryRow(std::string("UPDATE work_items SET status = 'running', report = '', error = '', "
                                    "starts = starts + 1, updated_at = ? WHERE id = (SELECT id FROM work_items "
                                    "WHERE status = 'queued' ORDER BY id LIMIT 1) RETURNING ") +
                            kCols,
                        {NowText(db)});
    // Nothing is queued: the transaction ends without error and the result stays empty.
    if (Is(r.Err(), kErrNoRows)) return {};
    if (!r.ok()) return r.Err();
    got = ItemFrom(r);
    return {};
  });
  if (err) return Fail(err);
  return got;
}

}  // namespace kestiva::db
