// Local Sent placeholders and Message-ID aliases.
//
// Right after a send, a local copy of the message is stored in Sent with a
// negative uid derived from its Message-ID (PlaceholderUID), because the
// server has not numbered it yet. When the server copy arrives the bulk
// upsert folds the placeholder into it: the placeholder takes the server
// uid when its own folder slot is free (so the upsert lands on it and its
// row id survives), and any placeholder still left once a server copy
// exists elsewhere hands its dependent rows over and goes.
//
// Providers that rewrite the Message-ID on send get the placeholder renamed
// (RepointSentPlaceholder) and the pair recorded, so questions asked with
// the old Message-ID still find the server copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Always negative: ~(low 31 bits of FNV-1a 32 of the Message-ID's bytes).
int64_t PlaceholderUID(std::string_view message_id);

// The optimistic Sent copy of a message: the account's first live row (by
// insertion) with that Message-ID and a negative uid in a folder of type
// "sent". nullopt for an empty Message-ID or when there is none. Read pool.
struct SentPlaceholderRow {
  std::string ID;
  int64_t FolderID = 0;
  int64_t UID = 0;
};
Result<std::optional<SentPlaceholderRow>> SentPlaceholderForMessageID(Database& db, int64_t account_id,
                                                                      const std::string& message_id);

// One column of one table that holds a foreign key to emails.
struct emailDependentRef {
  std::string table;
  std::string column;
};
// Every such column, read from the schema itself (catalogue order), so that
// a table added later is carried along without a change here. A table whose
// key list cannot be read is left out.
Result<std::vector<emailDependentRef>> emailDependentRefsTx(Tx& tx);
// Moves the dependants of `from_id` onto `to_id`. A row that would break a
// uniqueness rule of its table stays where it is (and goes with `from_id`
// when that row is deleted): on a conflict the survivor's own row wins.
Error moveEmailDependentsTx(Tx& tx, const std::vector<emailDependentRef>& refs, const std::string& from_id,
                            const std::string& to_id);

Error RepointSentPlaceholder(Database& db, int64_t account_id, const std::string& old_message_id,
                             const std::string& new_message_id);
Error RecordMessageIDAlias(Database& db, int64_t account_id, const std::string& old_message_id,
                           const std::string& new_message_id);
// The latest final Message-ID recorded for old; empty when none.
Result<std::string> MessageIDAlias(Database& db, int64_t account_id, const std::string& old_message_id);
// True when a live server copy of the Message-ID or its alias sits in Sent
// (InSent): the evidence that the message went out. A copy elsewhere (a
// draft's own, in Drafts, Trash or Spam) is none.
Result<bool> SentCopyDelivered(Database& db, int64_t account_id, const std::string& message_id);
Result<bool> SentCopyDeliveredTx(Tx& tx, int64_t account_id, const std::string& message_id);
// Row id of a live server copy (uid > 0, not deleted); empty when none.
Result<std::string> LiveServerRowIDForMessageID(Database& db, int64_t account_id, const std::string& message_id);
Result<std::string> LiveServerRowIDInFolder(Database& db, int64_t account_id, int64_t folder_id,
                                            const std::string& message_id);

}  // namespace kestiva::db
