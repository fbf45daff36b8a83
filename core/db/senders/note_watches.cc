/*
 * Lists the watch prompts a group keeps under the scope sender_note for one address, and deletes a
 * watch prompt by its id, whatever its scope.
 */
#include "core/db/senders/note_watches.h"

#include "core/base/text.h"

namespace kestiva::db {

Result<std::vector<WatchPrompt>> ListSenderNoteWatches(Database& db, int64_t group_id, const std::string& address) {
  std::vector<WatchPrompt> out;
  // The key is compared with plain equality, so only rows whose scope_key was stored trimmed and
  // lower-cased are found.
  std::string key = ToLowerASCII(TrimSpace(address));
  if (group_id <= 0 || key.empty()) return out;
  auto rows = db.pointQuery(
      "SELECT id, group_id, scope, scope_key, prompt, is_active, created_at, COALESCE(retired_at, '') "
      "FROM watch_prompts WHERE group_id = ? AND scope = 'sender_note' AND scope_key = ? ORDER BY id",
      {group_id, key});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    WatchPrompt w;
    w.ID = rows->Int64(0);
    w.GroupID = rows->Int64(1);
    w.Scope = rows->Text(2);
    w.ScopeKey = rows->Text(3);
    w.Prompt = rows->Text(4);
    w.IsActive = rows->Int64(5) != 0;
    w.CreatedAt = rows->Text(6);
    w.RetiredAt = rows->Text(7);
    out.push_back(std::move(w));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// An id without a row is a success too, as the DELETE then matches nothing.
Error DeleteWatchPrompt(Database& db, int64_t id) {
  auto r = db.Exec("DELETE FROM watch_prompts WHERE id = ?", {id});
  return r ? Error() : r.error();
}

}  // namespace kestiva::db
