// Read-only views of one sender's mail in one account group for the sender
// panel, suggestions and local enrichment: volume and reply latency,
// recent conversations, latest bodies and subjects. The sender is compared
// lower-cased with the group's live messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SenderStats {
  int64_t EmailCount = 0;  // copies of one message count once
  std::optional<TimePoint> FirstSeen;
  std::optional<TimePoint> LastSeen;
  int64_t ThreadCount = 0;
  int64_t ReplyLatencyMinutes = 0;
  bool HasReplyLatency = false;
};

struct RecentConversation {
  std::string ThreadID;
  std::string HeadEmailID;  // the thread's newest message from the sender
  std::string Subject;
  std::string Snippet;
  TimePoint Timestamp{};  // zero when the stored text does not parse
};

struct InboundBody {
  std::string Text;
  std::string HTML;
  std::string SenderName;
  std::string Canonical;  // the stored canonical text; empty when not yet made
};

// The user's reply latency is the median (upper middle for an even count)
// over the sender's 120 most recent threads among their newest 400
// messages, of the gap to the user's first message after the sender's
// first; at least 1 minute, and only with 2 or more samples.
Result<SenderStats> GetSenderStats(Database& db, int64_t group_id, const std::string& address);
Result<SenderStats> GetSenderStatsCtx(const Context& ctx, Database& db, int64_t group_id, const std::string& address);
// count 1 to 25 (else 5). Reads a window of the 300 newest messages on the
// point-read pool and falls back to a grouping query only when the window
// ran out before `count` threads were found.
Result<std::vector<RecentConversation>> GetRecentConversations(Database& db, int64_t group_id,
                                                               const std::string& address, int count);
Result<std::vector<RecentConversation>> GetRecentConversationsCtx(const Context& ctx, Database& db, int64_t group_id,
                                                                  const std::string& address, int count);
// limit 1 to 20 (else 5); blank bodies are skipped, not replaced.
Result<std::vector<InboundBody>> GetRecentInboundBodies(Database& db, int64_t group_id, const std::string& address,
                                                        int limit);
// limit 1 to 30 (else 12); point-read pool.
Result<std::vector<std::string>> RecentSubjectsFromSender(Database& db, int64_t group_id, const std::string& address,
                                                          int limit);

// RFC 3339 with or without fraction; a date, "T" or a blank, and a time
// of day without a zone, taken as UTC.
std::optional<TimePoint> ParseEmailTime(std::string_view text);

}  // namespace kestiva::db
