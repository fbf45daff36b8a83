// Derived per-sender behaviour of an account group (reply rates, latencies,
// who starts conversations, unread rate, volume), computed in the
// background from mail the device holds and read as one map per pass.
// Never synced: devices with different mail windows compute different,
// equally correct values. Every rate is stored with its sample count.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SenderFeatures {
  int64_t GroupID = 0;
  std::string SenderEmail;
  double ReplyRate = 0;
  int64_t ReplyRateSamples = 0;
  double SenderResponseRate = 0;
  int64_t SenderResponseSamples = 0;
  int64_t SenderReplyLatencyMinutes = 0;
  int64_t SenderReplyLatencySamples = 0;
  int64_t UserReplyLatencyMinutes = 0;
  int64_t UserReplyLatencySamples = 0;
  double InitiationRate = 0;
  int64_t InitiationSamples = 0;
  double ToRate = 0;
  int64_t ToSamples = 0;
  double ArchiveUnreadRate = 0;
  int64_t ArchiveUnreadSamples = 0;
  double EngagementDepth = 0;
  int64_t EngagementSamples = 0;
  int64_t MessageCount = 0;
  int64_t ThreadCount = 0;
  std::string FirstSeen;
  std::string LastSeen;
  std::string ComputedAt;
};

// One logical message of a tracked sender (copies folded).
struct SenderFeatureMessage {
  std::string SenderEmail;
  std::string Timestamp;
  bool IsRead = false;
  std::string ToAddrs;
  std::string CcAddrs;
  bool Done = false;
};

// One participant of one thread.
struct SenderFeatureThreadPart {
  std::string ThreadKey;
  std::string Participant;
  std::string FirstAt;
  int64_t Messages = 0;
  std::string ToAddrs;
};

// lower-cased sender -> row, for the senders that have one.
Result<std::map<std::string, SenderFeatures>> SenderFeaturesFor(Database& db, int64_t group_id,
                                                                const std::vector<std::string>& senders);
// The sender's row; with a domain also every row at that domain. A scan
// error comes back with the rows read so far.
struct SenderFeaturesList {
  std::vector<SenderFeatures> rows;
  Error err;
};
SenderFeaturesList SenderFeaturesForSuggestion(Database& db, int64_t group_id, const std::string& sender,
                                               const std::string& domain);
// Replaces whole rows in one transaction; empty senders and group ids of 0
// or below are skipped.
Error UpsertSenderFeatures(Database& db, const std::vector<SenderFeatures>& rows);
Error DeleteSenderFeaturesForGroup(Database& db, int64_t group_id);
// Newest first; at most `limit` (20000 when 0 or below).
Result<std::vector<SenderFeatureMessage>> SenderFeatureMessages(Database& db, int64_t group_id,
                                                                const std::vector<std::string>& senders,
                                                                const std::string& since, int limit);
// At most `limit` (40000 when 0 or below); no order.
Result<std::vector<SenderFeatureThreadPart>> SenderFeatureThreadParts(Database& db, int64_t group_id,
                                                                      const std::vector<std::string>& senders,
                                                                      const std::string& since, int limit);

// "\" doubled, "%" and "_" preceded by "\", for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view text);

}  // namespace kestiva::db
