// The storage side of sender enrichment: who needs enriching (per-sender
// aggregates of a group's mail and their fingerprint), the inputs of an
// enrichment (replied senders, recent messages, bodies, the message change
// feed), the per-sender bookkeeping with its publish protocol, and the
// writers of the enrichment columns of sender_profiles.
//
// Two rules hold the design together:
//  - Local never overwrites hub. A row whose enrichment_origin is "hub"
//    keeps its enriched columns against the device's own signature parse;
//    only the avatar facts follow the local writer. Clearing a hub result
//    touches hub rows only.
//  - Publishing is driven by hashes. A state is pending while content_hash
//    differs from published_hash; the publisher marks a sender with the hash
//    it listed, so a state rewritten meanwhile with a new hash stays
//    pending, and an unchanged rewrite stays published. An empty content
//    hash after a published one is a deletion.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SenderAggregate {
  std::string Email;                  // lower case
  std::vector<std::string> Variants;  // the distinct stored forms of the address
  int64_t Count = 0;                  // messages, copies counted once
  int64_t Threads = 0;
  std::string FirstAt, LastAt;  // time texts as stored
  int64_t ThisYear = 0;
  int64_t BulkCount = 0;
  bool Replied = false;  // filled by the caller

  // "<count>|<last time text>": equal fingerprints mean the sender's mail
  // has neither grown nor moved on since the state was written.
  std::string Fingerprint() const;
};

struct SenderEnrichState {
  std::string Email;
  int64_t ParserVersion = 0;
  std::string Fingerprint, ContentHash, PublishedHash, EnrichedAt;
  bool Skipped = false;
};

struct HubEnrichmentColumns {
  std::string Title, Company, Tagline, Phone, SocialLinks, SignatureBlockText, RelationshipType, EnrichmentJSON, Origin;
  int64_t Version = 0;
};

struct SenderEnrichmentWrite {
  std::string Email;
  std::optional<HubEnrichmentColumns> Columns;  // absent for a skipped sender
  SenderEnrichState State;                      // its Email and PublishedHash are not used
};

struct PendingSenderPublish {
  std::string Email, Payload, ContentHash;
  bool Deleted = false;
};

struct SenderRecentMessage {
  std::string EmailID, Sender, SenderName, Timestamp, Subject;
  bool HasBody = false;
};

struct EmailBodyText {
  std::string Text, HTML;
};

struct FeedChange {
  std::string Sender, ToAddrs;
  int64_t Seq = 0;
};

// The device's own signature parse of a sender.
struct SenderEnrichment {
  std::string Title, Company, Tagline, SocialLinks, Phone, SignatureBlockText, AvatarSource, AvatarCachePath;
};

// The trimmed, lower-cased, non-empty texts.
std::set<std::string> lowerSet(const std::vector<std::string>& texts);

// Per-sender aggregates over the group's mail outside trash, spam, drafts
// and blocked folders, copies of a message counted once; own addresses and
// texts without "@" are left out. Newest LastAt first, ties by address; at
// most `limit` (20000 below 1). ThisYear counts from 1 January of now's
// year in UTC, the zone of the stored times.
Result<std::vector<SenderAggregate>> ListSenderAggregates(Database& db, int64_t group_id,
                                                          const std::vector<std::string>& own, TimePoint now,
                                                          int limit);
// The same, restricted to `senders` (compared trimmed and lower-cased).
Result<std::vector<SenderAggregate>> SenderAggregatesFor(Database& db, int64_t group_id,
                                                         const std::vector<std::string>& own,
                                                         const std::vector<std::string>& senders, TimePoint now);
// Senders of the group's threads in which an own address wrote, minus the
// own addresses.
Result<std::set<std::string>> RepliedSenders(Database& db, int64_t group_id, const std::vector<std::string>& own);
// Each sender's newest n messages (1 to 20, else 8), newest first, keyed by
// the lower-cased sender. `senders` are matched exactly as stored so that
// the sender index serves the lookup.
Result<std::map<std::string, std::vector<SenderRecentMessage>>> SenderRecentMessages(
    Database& db, int64_t group_id, const std::vector<std::string>& senders, int n);
// id -> body texts, for the ids that have a body row.
Result<std::map<std::string, EmailBodyText>> BodiesByID(Database& db, const std::vector<std::string>& ids);
// The greatest feed sequence of the whole database (0 when empty).
Result<int64_t> MaxFeedSeq(Database& db);
// The group's message changes after `cursor`, in sequence order; at most
// `limit` (5000 when 0 or below).
Result<std::vector<FeedChange>> FeedChangesSince(Database& db, int64_t group_id, int64_t cursor, int limit);
Result<std::map<std::string, SenderEnrichState>> SenderEnrichStates(Database& db, int64_t group_id);
// One transaction: each write's hub columns (when present) and its state
// row, or nothing at all. published_hash is left as it was.
Error WriteSenderEnrichmentBatch(const Context& ctx, Database& db, int64_t group_id,
                                 const std::vector<SenderEnrichmentWrite>& writes);
// A received hub record: replaces the enriched columns whatever wrote them.
Error UpdateSenderHubEnrichment(Database& db, int64_t group_id, const std::string& address,
                                const HubEnrichmentColumns& columns);
// A deleted hub record: blanks the enriched columns of a hub row only.
Error ClearSenderHubEnrichment(Database& db, int64_t group_id, const std::string& address);
// States whose content hash differs from the published one, newest
// enrichment first; at most `limit` (200 when 0 or below).
Result<std::vector<PendingSenderPublish>> ListPendingSenderPublishes(Database& db, int64_t group_id, int limit);
Error MarkSenderPublished(Database& db, int64_t group_id, const std::string& address, const std::string& content_hash);
// The local fallback: writes the enriched columns unless the row holds a
// hub result; the avatar facts are always written.
Error UpdateSenderEnrichment(Database& db, int64_t group_id, const std::string& address,
                             const SenderEnrichment& enrichment);
Error UpdateSenderAvatar(Database& db, int64_t group_id, const std::string& address, const std::string& source,
                         const std::string& cache_path);

}  // namespace kestiva::db
