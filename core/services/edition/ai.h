// The edition AI's cached artifacts: a one-line summary per issue and topic
// sections with a brief, made by the hub's edition producer and stored as
// agent outputs of two kinds. Reading them for one edition, applying them
// (summaries, sections with a final "More", the brief, the AI state), the
// removal of expired rows, and the desktop hook that applies the cache to
// every edition built.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"
#include "core/services/edition/edition.h"

namespace kestiva::services::edition {

inline constexpr const char* kEditionSummaryKind = "edition.summary";
inline constexpr const char* kEditionTopicsKind = "edition.topics";
inline constexpr int kEditionPromptVersion = 1;

bool IsEditionAIKind(const std::string& kind);
// A text field of a peer's JSON object; "" when absent or not text.
std::string jsonText(const Json& j, const char* key);
// t plus 30 days, RFC 3339 UTC.
std::string editionSummaryExpiry(TimePoint t);
// Local midnight starting the eighth day after the edition day; "" when the
// day does not parse.
std::string editionTopicsExpiry(const std::string& day, const std::string& zone_name);
// "day|zone", or "day|zone|scope" for a partial view.
std::string editionTopicsSubject(const FeedEdition& e);

struct EditionStoryStore {
  std::vector<std::string> Keys;
  std::string Title;    // omitted when empty
  std::string Summary;  // omitted when empty
};
struct EditionTopicStore {
  std::string Key;
  std::string Title;
  std::vector<EditionStoryStore> Stories;
};
struct EditionTopicsPayload {
  std::string Brief;
  std::vector<EditionTopicStore> Topics;
  std::vector<std::string> Keys;
};
OrderedJson ToJSON(const EditionTopicsPayload& p);
std::optional<EditionTopicsPayload> ParseEditionTopicsPayload(const std::string& text);
// {"summary": text}
std::string EncodeEditionSummaryPayload(const std::string& summary);
std::optional<std::string> ParseEditionSummaryPayload(const std::string& text);

struct EditionAICache {
  std::map<std::string, std::string> Summaries;        // issue key → summary
  std::map<std::string, std::string> SummaryCreatedAt;  // issue key → created_at
  std::optional<EditionTopicsPayload> Topics;
  TimePoint TopicsAt{};
  std::string TopicsCreatedAt;
};

EditionAICache ReadEditionAICache(const Context& ctx, db::Database* db, const FeedEdition* e, TimePoint now);
void ApplyEditionAI(FeedEdition* e, const EditionAICache& cache);
void ApplyEditionAICache(const Context& ctx, db::Database* db, FeedEdition* e, TimePoint now);
// Expired rows of the two kinds, at most 1000 a call.
Result<int64_t> PruneEditionAIOutputs(const Context& ctx, db::Database& db, TimePoint now);

// The hook installed as the edition service's EditionAI: applies the cache
// when the AI is on for the edition's group (asked at most every 30 s per
// group).
std::function<void(const Context&, FeedEdition&)> DeviceEditionAIHook(std::function<bool(int64_t)> enabled,
                                                                      std::shared_ptr<db::Database> db,
                                                                      Clock* clock = nullptr);

}  // namespace kestiva::services::edition
