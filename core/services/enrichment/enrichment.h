// The hub's sender profiles: one record per person or organisation that
// writes to the user (title, company, tagline, phone and links from their
// signatures, a relationship label, counts, reply habits and up to four
// facts in plain words), the pass that builds and refreshes them over one
// user's mail database, and the publishing of changed ones to the user's
// devices as "sender_enrichment" records.
//
// A record is a pure computation over loaded data. Its content hash leaves
// the build time out, so an unchanged profile rebuilt later is never
// published again; a sender's fingerprint (message count and newest time)
// keeps unchanged senders out of the pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/senders/enrichment.h"
#include "core/db/senders/features.h"
#include "core/db/sqlite/database.h"
#include "core/services/dates/dates.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::enrichment {

using senders::FieldSource;
using senders::SenderFact;
using senders::Social;

inline constexpr int64_t kRecordVersion = 1;
inline constexpr int64_t kParserVersion = 2;

struct SenderEnrichmentStats {
  int64_t Emails = 0, Threads = 0;
  std::string FirstAt, LastAt;
  int64_t ThisYear = 0, Year = 0;
  bool Replied = false;
  int64_t ReplyMinutes = 0, ReplySamples = 0, TheirReplyMinutes = 0, TheirReplySamples = 0;
  int64_t RepliedThreads = 0, ThreadsConsidered = 0;
};

struct SenderEnrichmentRecord {
  int64_t V = kRecordVersion, Parser = kParserVersion;
  std::string Email, Name, Title, Company, Tagline, Phone;
  Social Links;
  std::string Signature, Relationship;
  SenderEnrichmentStats Stats;
  std::vector<SenderFact> Facts;
  std::map<std::string, FieldSource> Sources;
  std::string ComputedAt;

  // Fields in their fixed order, sources sorted: equal records, equal bytes.
  std::string JSON() const;
  // The first 12 bytes of the SHA-256 of the JSON without its build time,
  // in lower-case hex.
  std::string contentHash() const;
};

struct SenderEnrichmentInput {
  db::SenderAggregate Aggregate;
  std::vector<db::SenderRecentMessage> Recent;  // newest first
  std::map<std::string, db::EmailBodyText> Bodies;
  std::optional<db::SenderFeatures> Features;
  std::set<std::string> OwnDomains;
};

// `now` is the user's current time in the working-hours zone.
SenderEnrichmentRecord BuildSenderEnrichment(const dates::ZonedTime& now, const SenderEnrichmentInput& in);
std::string SenderEnrichmentLogicalKey(const std::string& group_key, const std::string& address);
// "5 minutes", "1 hour", "3 days", "2 weeks".
std::string humanWithin(int64_t minutes);
// "Mar 5" in now's year, "Mar 5, 2024" in another.
std::string shortFactDate(TimePoint last, const dates::ZonedTime& now);

struct SenderEnrichPassStats {
  int64_t Candidates = 0, Enriched = 0, Skipped = 0, Batches = 0;
  bool Interrupted = false, More = false;
  Duration Elapsed{0};
};

class SenderEnricher {
 public:
  std::shared_ptr<db::Database> DB;  // none: every pass is a no-op
  std::function<bool()> Busy;        // asked before every batch
  int BatchSize = 0;                 // below 1: 40
  int MaxPerPass = 0;                // 0 or less: 400
  Duration BatchPause{0};            // 0: 300 ms; negative: none
  Clock* clock = nullptr;            // the real clock when unset
  std::function<void(int64_t group_id, int senders, int64_t enriched, int64_t skipped, Duration elapsed)> OnBatch;

  // The stats and the error that ended the pass.
  std::pair<SenderEnrichPassStats, Error> RunPass(const Context& ctx);

 private:
  struct result {
    db::SenderEnrichmentWrite write;
    bool skipped = false;
  };
  Error runGroup(const Context& ctx, int64_t group_id, int64_t& budget, SenderEnrichPassStats& st,
                 const dates::ZonedTime& now);
  Result<std::vector<result>> buildBatch(const Context& ctx, int64_t group_id,
                                         const std::vector<db::SenderAggregate>& batch, const std::set<std::string>& own,
                                         const std::set<std::string>& own_domains, const dates::ZonedTime& now);
};

// Publishes up to `limit` pending senders of the group: the number done
// and the error that stopped it.
using PublishFunc = std::function<Error(const std::string& address, const std::string& payload, bool deleted)>;
std::pair<int, Error> PublishSenderEnrichments(db::Database* db, int64_t group_id, int limit,
                                               const PublishFunc& publish);

}  // namespace kestiva::services::enrichment
