// The cross-device tag feed. Every change of a family's set on a message
// leaves one row in classification_feed (written by the replacing write,
// classifications.h), numbered by a database-wide sequence; a later change
// of the same pair replaces the row under a higher number, so the feed is
// the latest state per message and family, not a history.
//
// The serving side hands out pages after a cursor with each family's
// current tags and the message's Message-ID; the receiving side applies
// them by Message-ID to its own copies (all of them) and parks entries whose
// message has not arrived yet, for at most 60 days. Applied tags record no
// feed row, so nothing echoes back, and applying a page twice changes
// nothing the second time.
//
// The serving route names the account by address: resolve it with
// FeedAccountByAddress against the caller's own database only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/senders/classifications.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct TagFeedRecord {
  int64_t Seq = 0;
  std::string MessageID;  // trimmed; empty when the message has none
  std::string Family;
  std::vector<Classification> Tags;  // empty clears the family on the receiving side
};

struct TagApplyCounts {
  int64_t changed = 0;
  int64_t parked = 0;
};

// The account of this database whose address is `address` (compared
// trimmed and case-insensitively); kErrNotFound when it has none.
Result<int64_t> FeedAccountByAddress(Database& db, const std::string& address);

// 0 when the account has no feed rows.
Result<int64_t> ClassificationFeedHead(Database& db, int64_t account_id);
// Entries with seq above the cursor, in seq order; the limit is 1 to 2000
// (else 1000). The rows and their tags are read in one snapshot.
Result<std::vector<TagFeedRecord>> ClassificationFeedAfter(Database& db, int64_t account_id, int64_t cursor, int limit);
// All or nothing per call.
Result<TagApplyCounts> ApplyRemoteClassifications(Database& db, int64_t account_id,
                                                  const std::vector<TagFeedRecord>& records);
// Drops parked entries older than 60 days (best effort), then applies those
// whose message has arrived (at most `limit`, 2000 when 0 or below).
Result<int64_t> ResolvePendingClassifications(Database& db, int64_t account_id, int limit);
Result<int64_t> PendingClassificationCount(Database& db, int64_t account_id);

// The JSON array text of tags as parked and sent ("emailId" left out).
std::string EncodeTagsJSON(const std::vector<Classification>& tags);

}  // namespace kestiva::db
