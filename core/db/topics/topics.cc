// The topic list store; see topics.h.
#include "core/db/topics/topics.h"

#include <chrono>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

// Returned by both create and rename when the name is empty after trimming; the tests match it
// with Is().
const Error kErrTopicListName = Error::New("topic list: name is required");

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// Floors the clock to whole seconds before formatting, so a time of 12:00:07.9 is stored as
// 12:00:07, without a fraction.
std::string NowText(Database& db) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now())); }

}  // namespace

Result<int64_t> CreateTopicList(Database& db, int64_t group_id, const std::string& name,
                                const std::string& description, const std::string& source) {
  // Trimming comes before both the blank check and the insert, so " School " and "School" meet the
  // same (group_id, name) key and "  " is refused.
  std::string n = Trimmed(name);
  if (n.empty()) return Fail(kErrTopicListName);
  std::string src = Trimmed(source);
  if (src.empty()) src = "user";
  std::string now = NowText(db);
  ForegroundWriteScope fg(db);
  // On a name conflict nothing is written and rows_affected is 0. That count has to be tested
  // before last_insert_id is used, since the id belongs to this list only when a row was really
  // inserted.
  auto ins = db.Exec(
      "INSERT INTO topic_lists (group_id, name, description, source, is_active, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 1, ?, ?) ON CONFLICT (group_id, name) DO NOTHING",
      {group_id, n, Trimmed(description), src, now, now});
  if (!ins) return Fail(ins.error());
  if (ins->rows_affected > 0) return ins->last_insert_id;
  // Reached only after a conflict. It must search with the trimmed name that was inserted, or the
  // existing list would not be found.
  Row r = db.QueryRow("SELECT id FROM topic_lists WHERE group_id = ? AND name = ?", {group_id, n});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<std::vector<TopicList>> ListTopicLists(Database& db, int64_t group_id) {
  // is_active is stored as 1 or 0, so descending order puts the active lists ahead of the inactive
  // ones.
  auto rows = db.Query(
      "SELECT id, group_id, name, description, source, is_active FROM topic_lists WHERE group_id = ? "
      "ORDER BY is_active DESC, name",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<TopicList> out;
  while (rows->Next()) {
    TopicList t;
    t.ID = rows->Int64(0);
    t.GroupID = rows->Int64(1);
    t.Name = rows->Text(2);
    t.Description = rows->Text(3);
    t.Source = rows->Text(4);
    t.IsActive = rows->Int64(5) != 0;
    out.push_back(std::move(t));
  }
  // Next() returning false ends the loop, and Err() then tells a finished read from a broken one;
  // without this check a partial list would pass as complete.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error RenameTopicList(Database& db, int64_t group_id, int64_t list_id, const std::string& name,
                      const std::string& description) {
  std::string n = Trimmed(name);
  if (n.empty()) return kErrTopicListName;
  // Source and is_active are left alone. The group is part of the match, so an id from another
  // group changes nothing.
  return ForegroundExec(db, "UPDATE topic_lists SET name = ?, description = ?, updated_at = ? WHERE id = ? AND group_id = ?",
                        {n, Trimmed(description), NowText(db), list_id, group_id});
}

Error SetTopicListActive(Database& db, int64_t group_id, int64_t list_id, bool active) {
  return ForegroundExec(db, "UPDATE topic_lists SET is_active = ?, updated_at = ? WHERE id = ? AND group_id = ?",
                        {active ? 1 : 0, NowText(db), list_id, group_id});
}

Error DeleteTopicList(Database& db, int64_t group_id, int64_t list_id) {
  // Both statements share one transaction, so that no to-do is left pointing at a deleted list.
  // The to-dos are matched by group as well as by list id.
  return db.WriteTx(Context(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    if (Error e = ExecError(tx.Exec("UPDATE checklist_items SET list_id = 0 WHERE group_id = ? AND list_id = ?",
                                    {group_id, list_id}))) {
      return e;
    }
    return ExecError(tx.Exec("DELETE FROM topic_lists WHERE id = ? AND group_id = ?", {list_id, group_id}));
  });
}

}  // namespace kestiva::db
