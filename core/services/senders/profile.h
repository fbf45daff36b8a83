// The card about one correspondent and everything around it:
//  - the profile: the enrichment columns (the device's own signature parse,
//    "local", or the hub's record, "hub", which wins), the hub's record as
//    received, and the user's curation (overrides, tags, a private note
//    and an instruction for AI prompts), which always wins and which no
//    enrichment touches;
//  - the sender panel, which returns the cheap parts at once and the two
//    slow ones (statistics, the tidy-up suggestion) only when ready within
//    25 ms, joining running computations instead of starting new ones;
//  - statistics and the relationship guess; local enrichment and the
//    applier of the hub's records; the tidy-up suggestions with their
//    answers, stops and records.
//
// Links that reach the page (social links from overrides, signatures or
// the hub, the avatar link) are web links only: anything but http(s) (and
// data:image for an avatar) is dropped, and the page opens them through
// OpenSenderLink, which hands them to the platform opener.
//
// Process-wide flights, caches and sets are keyed by the database's
// identity as well as the group, so that two users' databases (the hub's)
// never share an entry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/senders/enrichment.h"
#include "core/db/senders/note_watches.h"
#include "core/db/senders/profiles.h"
#include "core/db/senders/sender_stats.h"
#include "core/db/sqlite/database.h"
#include "core/services/outbox/record_outbox.h"
#include "core/services/senders/ai_tabs.h"
#include "core/services/senders/features.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/signature.h"
#include "core/services/senders/suggest.h"

namespace kestiva::services::senders {

struct Social {
  std::string LinkedIn, Twitter, Website, GitHub;
};
struct CustomDetail {
  std::string Label, Value;
};
struct FieldSource {
  std::string Kind, EmailDate;
  int64_t Samples = 0;
};
struct SenderFact {
  std::string Kind, Text;
  FieldSource Source;
};

struct SenderProfileFull {
  std::string Email, Name, Title, Company, Tagline, Phone, Avatar, AvatarSource;
  Social Links;  // "social"
  std::vector<std::string> Tags;
  std::string Note, AIInstruction;
  std::vector<CustomDetail> Custom;
  std::vector<std::string> EditedFields;
  bool IsVIP = false, HasCuration = false;
  std::vector<SenderFact> Facts;
  std::map<std::string, FieldSource> Sources;
  std::string EnrichmentOrigin, EnrichedAt;
};

struct SenderOverrides {
  std::string Name, Title, Company, Phone, AvatarURL;
  std::optional<Social> Links;  // "social"
  std::vector<CustomDetail> Custom;
};

struct SetSenderCurationRequest {
  int64_t GroupID = 0;
  std::string Email;
  std::optional<SenderOverrides> Overrides{};
  std::vector<std::string> Tags{};
  std::string Note{}, AIInstruction{};
};

// The hub's enrichment of one sender, as received.
struct SenderEnrichmentRecord {
  std::string Email, Name, Title, Company, Tagline, Phone;
  Social Links;
  std::string Signature, Relationship;
  int64_t Parser = 0;
  std::string StatsJSON;  // "stats" as received ("" when absent)
  std::vector<SenderFact> Facts;
  bool HasFacts = false;
  std::map<std::string, FieldSource> Sources;
  std::string ComputedAt;
  int64_t V = 0;
};

struct SenderStatsDTO {
  db::SenderStats Stats;
  std::string RelationshipType, RelationshipSource;
  bool IsVIP = false;
};

struct SenderPanelDTO {
  SenderProfileFull Profile;
  std::optional<SenderStatsDTO> Stats;
  std::vector<db::RecentConversation> Recent;
  std::optional<db::SenderPreference> Preference;
  bool Muted = false;
  std::optional<SenderSuggestionDTO> Suggestion;
  bool SuggestionPending = false, StatsPending = false;
  std::vector<db::WatchPrompt> NoteWatches;
};

struct AnswerSenderSuggestionRequest {
  int64_t AccountID = 0;
  std::string Target, Kind, State;
};

struct AvatarFetch {
  std::string Source, Path;
};

class SenderProfileService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;
  bool AvatarsEnabled = false;
  std::shared_ptr<outbox::RecordOutbox> Metasync;
  // The model of the suggestions; absent: rule-only suggestions.
  std::shared_ptr<SuggestionAI> AI;
  // Fetches the sender's picture (through the public-address guard).
  std::function<AvatarFetch(const Context& ctx, const std::string& address)> FetchAvatar;
  // Opens a checked link (the platform opener).
  std::function<Error(const std::string& url)> OpenURL;
  // Starts background enrichment and feature refreshes. Default: the
  // process's detached tasks.
  BackgroundRunner RunDetached;
  Clock* clock = nullptr;  // null: the real clock
  // For tests: stand-ins for the two slow parts of the panel.
  std::function<Result<SenderStatsDTO>(const Context&, int64_t group, const std::string& address)> computeStats;
  std::function<Result<std::optional<SenderSuggestionDTO>>(int64_t group, int64_t account, const std::string& addr)>
      computeSuggestion;

  // ---- Profiles (bound).
  Result<SenderProfileFull> GetSenderProfileFull(int64_t group_id, const std::string& address, const std::string& hint);
  Error SetSenderCuration(const SetSenderCurationRequest& req);
  Result<std::map<std::string, std::string>> GetSenderNameOverrides(int64_t group_id);
  Result<std::vector<db::RecentConversation>> GetRecentConversations(int64_t group_id, const std::string& address,
                                                                     int count);
  // Refuses anything but an http(s) link with a host.
  Error OpenSenderLink(const std::string& url);

  // ---- Statistics (bound).
  Result<SenderStatsDTO> GetSenderStats(int64_t group_id, const std::string& address);
  Result<SenderStatsDTO> getSenderStatsCtx(const Context& ctx, int64_t group_id, const std::string& address);

  // ---- The panel (bound).
  Result<SenderPanelDTO> GetSenderPanel(int64_t group_id, int64_t account_id, const std::string& address,
                                        const std::string& hint);
  Result<std::optional<SenderStatsDTO>> SenderPanelStats(int64_t group_id, const std::string& address);
  Result<std::optional<SenderSuggestionDTO>> SenderPanelSuggestion(int64_t group_id, int64_t account_id,
                                                                   const std::string& address);

  // ---- Suggestions (bound).
  Result<std::optional<SenderSuggestionDTO>> GetSenderSuggestion(int64_t group_id, int64_t account_id,
                                                                 const std::string& sender);
  Error AnswerSenderSuggestion(const AnswerSenderSuggestionRequest& req);
  Error StopSuggestionKind(int64_t group_id, const std::string& kind);
  Error ResumeSuggestionKind(int64_t group_id, const std::string& kind);
  Result<std::vector<std::string>> ListStoppedSuggestionKinds(int64_t group_id);

  // ---- Steps, named because several calls share them.
  void enrichSender(const Context& ctx, int64_t group_id, const std::string& address);
  void fetchAvatarOnly(const Context& ctx, int64_t group_id, const std::string& address,
                       const std::optional<db::SenderProfileRow>& row);
  std::vector<SuggestTabOption> ownTabs(int64_t group_id);
  struct FoundTab {
    std::string ID, Name, About;
  };
  std::optional<FoundTab> aiExistingTab(int64_t group_id, const std::string& sender);
  std::pair<std::string, bool> aiTabName(int64_t group_id, const std::string& key, const std::string& what,
                                         const std::vector<std::string>& subjects, const std::string& fallback);
  void recordSuggestionSignal(int64_t account_id, const std::string& target, const std::string& kind,
                              const std::string& state);
  TabCandidate moveTabCandidate(int64_t group_id, const std::string& sender, const std::string& domain, TimePoint now);
  bool ensureDomainFeatures(int64_t group_id, const std::string& domain, const SuggestionInput& in);
  bool domainAlreadySplit(int64_t group_id, const std::string& domain);
  void enhanceWithAI(int64_t group_id, const std::string& sender, SenderSuggestionDTO& offer,
                     const SuggestionInput& in);
  Error setSuggestionKindStopped(int64_t group_id, const std::string& kind, bool stopped);
  // Every stored suggestion answer, then the curated senders of each group
  // whose sync the user switched on; a failed listing ends it.
  Error BackfillSync();
  void enqueueSenderCurationSync(int64_t group_id, const std::string& address, const std::string& overrides,
                                 const std::string& tags, const std::string& note, const std::string& instruction);
  void enqueueSenderSuggestionSync(int64_t account_id, const std::string& target, const std::string& kind,
                                   const std::string& state, bool deleted, const std::string& decided_at);
  TimePoint now() const;

 private:
  SenderFeatureService features() const;
  void startBackground(const std::string& scope, const std::string& name, std::function<void(const Context&)> fn);
};

// ---- Pure steps.

// The profile the page sees, from the stored row (or none) and a name
// hint; the user's curation wins, the hub's record gives the name when the
// stored one is only the address.
SenderProfileFull mergeSenderProfile(const std::optional<db::SenderProfileRow>& row, const std::string& address,
                                     const std::string& hint);
bool enrichmentStale(const std::optional<db::SenderProfileRow>& row, TimePoint now);
bool avatarStale(const std::optional<db::SenderProfileRow>& row, TimePoint now);
std::optional<SenderEnrichmentRecord> parseEnrichmentJSON(const std::string& text);
db::HubEnrichmentColumns recordColumns(const std::string& payload, const SenderEnrichmentRecord& record);
// Stored links win; the parse fills empty ones.
std::string mergeSocialJSON(const std::string& stored, const ParsedSignature& parsed);

// Web links only (http and https with a host); "" for anything else.
std::string SafeLink(const std::string& link);
Social SafeSocial(const Social& s);
// https: and data:image/ avatar links only; "" for anything else.
std::string SafeAvatarURL(const std::string& url);

// A hub record from another device; a deleted one clears the hub's
// enrichment of that row (never a local one).
Error ApplySyncedSenderEnrichment(db::Database& db, int64_t group_id, const std::string& address,
                                  const std::string& payload, bool deleted);
// A "sender_suggestion" record: a deletion removes the answer; an accepted
// or dismissed one is stored unless the same state and time are there.
Error ApplySyncedSenderSuggestion(db::Database& db, const std::string& key, const std::string& payload, bool deleted);

// The relationship guess from the address, the group's own domains, the
// user's answers and the sender's recent subjects.
struct RelationshipInput {
  std::string Address;
  std::set<std::string> OwnDomains;
  int64_t Replied = 0;
  std::vector<std::string> Subjects;
  bool NoReply = false;
};
std::string classifyRelationship(const RelationshipInput& in);
bool looksNoReply(const std::string& address);
bool recruiterSubjectShare(const std::vector<std::string>& subjects);

}  // namespace kestiva::services::senders
