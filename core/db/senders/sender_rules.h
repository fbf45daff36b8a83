// Per-sender yes-or-no rules of an account: "mute" (no notification, arrives
// read), "images" (remote images always shown) and "trackers" (tracking
// pixels may fire). A rule exists or does not; the pattern is the sender's
// bare address, trimmed and lower-cased, matched by equality only.
//
// Sets answer whether they touched a row; an account id of 0 or an empty
// pattern changes nothing and is no error. Database errors come back
// unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct MutedSender {
  int64_t AccountID = 0;
  std::string SenderEmail;
  std::string MutedAt;
};

struct ShowImagesSender {
  int64_t AccountID = 0;
  std::string SenderEmail;
  std::string AddedAt;
};

std::string NormalizeSenderPattern(std::string_view pattern);

Result<bool> SetSenderMuted(Database& db, int64_t account_id, const std::string& pattern, bool on);
Result<bool> SetSenderShowImages(Database& db, int64_t account_id, const std::string& pattern, bool on);
Result<bool> SetSenderAllowTrackers(Database& db, int64_t account_id, const std::string& pattern, bool on);

// IsSenderMuted runs on the point-read pool (asked whenever a sender panel
// opens); the other two on the read pool.
Result<bool> IsSenderMuted(Database& db, int64_t account_id, const std::string& pattern);
Result<bool> IsSenderShowImages(Database& db, int64_t account_id, const std::string& pattern);
Result<bool> IsSenderAllowTrackers(Database& db, int64_t account_id, const std::string& pattern);

// Every rule of the kind over all accounts, newest first, then by pattern.
// Rows read before an iteration error come back with it.
struct MutedSenderList {
  std::vector<MutedSender> rows;
  Error err;
};
struct ShowImagesSenderList {
  std::vector<ShowImagesSender> rows;
  Error err;
};
MutedSenderList ListMutedSenders(Database& db);
ShowImagesSenderList ListShowImagesSenders(Database& db);
ShowImagesSenderList ListAllowTrackersSenders(Database& db);

// The account's muted patterns, for batch consumers that test many
// messages in memory.
struct PatternSet {
  std::unordered_set<std::string> set;
  Error err;
};
PatternSet MutedSenderSet(Database& db, int64_t account_id);

}  // namespace kestiva::db
