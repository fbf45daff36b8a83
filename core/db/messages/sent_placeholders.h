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
