// The persona directives; see directives.h.
#include "core/db/assistant/directives.h"

#include "core/base/text.h"

namespace kestiva::db {

// Reads and replaces the directives stored for one group. Listing turns NULL columns into
// defaults, so a row whose is_active is NULL sorts with the active ones and is reported as active.
// Replacing deletes and inserts inside one write transaction, so a failed insert also undoes the
// delete.
Result<std::vector<Directive>> ListDirectives(Database& db, int64_t group_id) {
  auto rows = db.Query(
      "SELECT id, kind, title, COALESCE(matcher, ''), COALESCE(spec, ''), COALESCE(source, 'persona'), "
      "COALESCE(is_active, 1) FROM directives WHERE group_id = ? ORDER BY COALESCE(is_active, 1) DESC, id",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<Directive> out;
  while (rows->Next()) {
    out.push_back({rows->Int64(0), group_id, rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4),
                   rows->Text(5), rows->Bool(6)});
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error ReplaceDirectives(Database& db, int64_t group_id, const std::vector<Directive>& list) {
  // Taken once before the transaction, so all rows of one replacement share the same created_at,
  // in whole seconds.
  const std::string now = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now()));
  return db.WriteTx(Context(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    auto del = tx.Exec("DELETE FROM directives WHERE group_id = ? AND source = 'persona'", {group_id});
    if (!del) return del.error();
    for (const Directive& d : list) {
      std::string kind(TrimSpace(d.Kind)), title(TrimSpace(d.Title));
      // A title of three spaces trims to empty and is skipped without an error; the other entries
      // still go in.
      if (kind.empty() || title.empty()) continue;
      auto ins = tx.Exec(
          "INSERT INTO directives (group_id, kind, title, matcher, spec, source, is_active, created_at) "
          "VALUES (?, ?, ?, ?, ?, 'persona', 1, ?)",
          {group_id, kind, title, std::string(TrimSpace(d.Matcher)), std::string(TrimSpace(d.Spec)), now});
      if (!ins) return ins.error();
    }
    return {};
  });
}

}  // namespace kestiva::db
