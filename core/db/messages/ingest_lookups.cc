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
  if (!rows) return Fail(Wrap("lookup threads by gmail_thread_id", rows.error()));
  while (rows->Next()) {
    if (rows->IsNull(1)) continue;
    std::string thread = rows->Text(1);
    if (!thread.empty()) out[rows->Text(0)] = std::move(thread);
  }
  if (Error err = rows->Err()) return Fail(Wrap("lookup threads by gmail_thread_id", err));
  return out;
}

}  // namespace kestiva::db
