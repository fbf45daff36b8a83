// Seeding reads of the allow-list and the feed list; see allowlist_reads.h.
#include "core/db/senders/allowlist_reads.h"

namespace kestiva::db {

namespace {

// Binds the account id as the only parameter and reads the first column. The two prefixes let a
// caller tell a query that failed to start from one that failed while rows were read.
Result<std::vector<std::string>> DistinctTexts(Database& db, std::string_view sql, int64_t account_id,
                                               std::string_view query_prefix, std::string_view scan_prefix) {
  auto rows = db.Query(sql, {account_id});
  if (!rows) return Fail(Wrap(query_prefix, rows.error()));
  std::vector<std::string> out;
  while (rows->Next()) {
    if (rows->IsNull(0)) continue;
    out.push_back(rows->Text(0));
  }
  // Next() returns false both at the end and on a failure, so the error is checked before the list
  // is handed out; a partial list is dropped.
  if (Error err = rows->Err()) return Fail(Wrap(scan_prefix, err));
  return out;
}

}  // namespace

// DISTINCT compares the whole JSON text, so one address can still occur in several of the returned
// lists, and an empty list "[]" passes the filter.
Result<std::vector<std::string>> SentRecipientLists(Database& db, int64_t account_id) {
  return DistinctTexts(db,
                       "SELECT DISTINCT e.to_addrs FROM emails e JOIN folders f ON f.id = e.folder_id "
                       "WHERE e.account_id = ? AND f.folder_type = 'sent' "
                       "AND e.to_addrs IS NOT NULL AND e.to_addrs <> ''",
                       account_id, "query sent to_addrs", "scan sent to_addrs");
}

Result<std::vector<std::string>> ReceivedSenderEmails(Database& db, int64_t account_id) {
  return DistinctTexts(db,
                       "SELECT DISTINCT e.sender_email FROM emails e JOIN folders f ON f.id = e.folder_id "
                       "WHERE e.account_id = ? AND f.folder_type IS NOT NULL "
                       "AND f.folder_type NOT IN ('trash', 'spam', 'drafts', 'sent') "
                       "AND e.sender_email IS NOT NULL AND e.sender_email <> ''",
                       account_id, "query inbox sender_email", "scan inbox from_addrs");
}

}  // namespace kestiva::db
