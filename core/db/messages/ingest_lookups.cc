/*
 * Each lookup hands its batch to SQLite as one JSON array, which json_each unfolds into rows, and
 * gathers the hits in a hash container. An id without a hit is simply absent from the result, and
 * an error while reading discards what was gathered.
 */
#include "core/db/messages/ingest_lookups.h"

#include <unordered_set>

#include "core/base/json_text.h"
#include "core/base/text.h"

namespace kestiva::db {

Result<std::unordered_map<std::string, std::string>> LookupThreadIDsByGmailThreadIDs(
    Database& db, int64_t account_id, const std::vector<std::string>& gmail_thread_ids) {
  std::unordered_map<std::string, std::string> out;
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& id : gmail_thread_ids) {
    // The trim only tests for blank ids; one that passes is sent as given, and once, so G1, "", G1
    // sends just G1.
    if (TrimUnicodeSpace(id).empty() || !seen.insert(id).second) continue;
    ids.push_back(id);
  }
  if (ids.empty()) return out;
  // The ids travel as one JSON list so that the statement text stays the
  // same whatever the batch holds; each id is then one indexed probe.
  auto rows = db.Query(
      "SELECT g.value, (SELECT e.thread_id FROM emails e INDEXED BY idx_emails_gmail_thread_id "
      "WHERE e.account_id = ? AND e.gmail_thread_id = g.value AND e.thread_id IS NOT NULL "
      "ORDER BY e.timestamp ASC, e.uid ASC LIMIT 1) FROM json_each(?) g",
      {account_id, DumpJSONTexts(ids)});
  // INDEXED BY is binding in SQLite: without that index the statement fails here instead of
  // falling back to a table scan.
  if (!rows) return Fail(Wrap("lookup threads by gmail_thread_id", rows.error()));
  while (rows->Next()) {
    // An id without a match still yields a row, with NULL from the subquery.
    if (rows->IsNull(1)) continue;
    std::string thread = rows->Text(1);
    if (!thread.empty()) out[rows->Text(0)] = std::move(thread);
  }
  if (Error err = rows->Err()) return Fail(Wrap("lookup threads by gmail_thread_id", err));
  return out;
}

Result<std::unordered_set<std::string>> MessageIDsWithLiveReplies(Database& db, int64_t account_id,
                                                                  const std::vector<std::string>& message_ids) {
  std::unordered_set<std::string> out;
  if (message_ids.empty()) return out;
  // The IS NULL test keeps replies that have no Message-ID: a comparison with NULL is never true
  // and would drop them.
  auto rows = db.Query(
      "SELECT DISTINCT j.value FROM json_each(?) j WHERE EXISTS (SELECT 1 FROM emails e "
      "INDEXED BY idx_emails_account_in_reply_to WHERE e.account_id = ? AND e.in_reply_to = j.value "
      "AND e.is_deleted = 0 AND (e.message_id IS NULL OR e.message_id != e.in_reply_to))",
      {DumpJSONTexts(message_ids), account_id});
  if (!rows) return Fail(Wrap("message ids with replies", rows.error()));
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error err = rows->Err()) return Fail(Wrap("message ids with replies", err));
  return out;
}

}  // namespace kestiva::db
