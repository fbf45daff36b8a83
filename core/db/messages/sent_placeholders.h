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
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Always negative: ~(low 31 bits of FNV-1a 32 of the Message-ID's bytes).
int64_t PlaceholderUID(std::string_view message_id);

struct SentPlaceholder {
  std::string id;
  int64_t folder_id = 0;
  std::string message_id;
};
using PlaceholderMap = std::map<int64_t, std::vector<SentPlaceholder>>;  // account id -> placeholders

// Placeholders (uid < 0) whose Message-ID one of the server rows (uid > 0)
// of `rows` carries, per account.
Result<PlaceholderMap> batchPlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows);
// Gives each placeholder the uid and provider id of the matching row in its
// own folder when that slot is still free.
Error repointPlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows, const PlaceholderMap& found);
// Folds every placeholder of `rows`' Message-IDs that now has a server copy
// into that copy (first by rowid); one without a copy stays.
Error collapsePlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows);

// Moves the rows of every table whose foreign key refers to emails from
// `from_id` to `to_id`; rows that would clash with one `to_id` already has
// stay behind (and go when `from_id` is deleted).
Error repointEmailRefsTx(Tx& tx, const std::string& from_id, const std::string& to_id);

Error RepointSentPlaceholder(Database& db, int64_t account_id, const std::string& old_message_id,
                             const std::string& new_message_id);
Error RecordMessageIDAlias(Database& db, int64_t account_id, const std::string& old_message_id,
                           const std::string& new_message_id);
// The latest final Message-ID recorded for old; empty when none.
Result<std::string> MessageIDAlias(Database& db, int64_t account_id, const std::string& old_message_id);
// True when a live server row carries the Message-ID or its alias.
Result<bool> SentCopyDelivered(Database& db, int64_t account_id, const std::string& message_id);
// Row id of a live server copy (uid > 0, not deleted); empty when none.
Result<std::string> LiveServerRowIDForMessageID(Database& db, int64_t account_id, const std::string& message_id);
Result<std::string> LiveServerRowIDInFolder(Database& db, int64_t account_id, int64_t folder_id,
                                            const std::string& message_id);

}  // namespace kestiva::db
