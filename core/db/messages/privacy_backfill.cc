/*
 * Pages through bodies lacking a privacy row and stores summaries for them in one transaction. The
 * last Rowid of a page serves as after_rowid for the next. Time may pass between listing and
 * filling, because the insert tests both conditions again.
 */
#include "core/db/messages/privacy_backfill.h"

#include <chrono>

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

Result<std::vector<BodyWithoutPrivacy>> ListBodiesWithoutPrivacy(Database& db, int64_t after_rowid, int limit) {
  auto rows = db.Query(
      "SELECT b.rowid, b.email_id FROM email_bodies b WHERE b.rowid > ? AND NOT EXISTS "
      "(SELECT 1 FROM email_privacy p WHERE p.email_id = b.email_id) ORDER BY b.rowid LIMIT ?",
      {after_rowid, static_cast<int64_t>(limit)});
  if (!rows) return Fail(Wrap("list bodies without privacy", rows.error()));
  std::vector<BodyWithoutPrivacy> out;
  while (rows->Next()) out.push_back({rows->Int64(0), rows->Text(1)});
  if (Error err = rows->Err()) return Fail(Wrap("list bodies without privacy", err));
  return out;
}

Result<int64_t> FillMissingPrivacy(const Context& ctx, Database& db,
                                   const std::vector<std::pair<std::string, imageprivacy::Summary>>& summaries) {
  // Nothing to store, so no write transaction is opened.
  if (summaries.empty()) return int64_t{0};
  // Taken once, so the whole batch carries the same computed_at.
  const std::string now = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(db.clock().Now()));
  int64_t stored = 0;
  Error err = db.WriteTx(ctx, WritePriority::kBulk, [&](Tx& tx) -> Error {
    for (const auto& [email_id, s] : summaries) {
      // A body deleted meanwhile makes the SELECT yield no row, and an existing summary hits DO
      // NOTHING. Neither is an error, and neither adds to the count. email_id is bound twice, for
      // the value and for the EXISTS test.
      auto r = tx.Exec(
          "INSERT INTO email_privacy (email_id, trackers, services, images, version, source, computed_at) "
          "SELECT ?, ?, ?, ?, ?, 'local', ? WHERE EXISTS (SELECT 1 FROM email_bodies WHERE email_id = ?) "
          "ON CONFLICT(email_id) DO NOTHING",
          {email_id, s.Trackers, DumpJSONTexts(s.Services), s.Images, s.Version, now, email_id});
      if (!r) return r.error();
      stored += r->rows_affected;
    }
    return {};
  });
  if (err) return Fail(Wrap("fill missing privacy", err));
  return stored;
}

}  // namespace kestiva::db
