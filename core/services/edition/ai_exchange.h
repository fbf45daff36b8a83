// Getting the edition AI from the hub: the device asks POST
// /agent/edition-ai for one day's edition AI, stores what comes back as
// agent outputs (never replacing a cached summary), and tells the page
// whether anything new arrived so that it rebuilds the edition. The
// request and answer records are the route's wire shapes, shared with the
// hub through testing/fixtures/hub/agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"
#include "core/services/edition/ai.h"
#include "core/services/hubclient/requester.h"

namespace kestiva::services::edition {

struct EditionAIRequest {
  std::string Account;
  int64_t GroupID = 0;  // omitted when 0
  std::string Day;
  std::string TimeZone;
  std::vector<std::string> ScopeAccounts;  // omitted when empty
};

struct EditionSummaryWire {
  std::string Key;
  std::string Summary;
  std::string CreatedAt;  // omitted when empty
};

struct EditionAIWire {
  std::string Status;
  int RetryAfter = 0;  // omitted when 0
  std::string Model;   // omitted when empty
  std::string Day;
  std::string TimeZone;
  std::string Scope;                          // omitted when empty
  std::vector<EditionSummaryWire> Summaries;  // omitted when empty
  std::optional<EditionTopicsPayload> Topics;
  std::string TopicsCreatedAt;  // omitted when empty
};

struct FeedEditionAIRefresh {
  std::string Status;
  bool Fresh = false;
  int RetryAfter = 0;  // omitted when 0
};

OrderedJson ToJSON(const EditionAIRequest& r);
Result<EditionAIRequest> ParseEditionAIRequest(const std::string& text);
OrderedJson ToJSON(const EditionAIWire& w);
Result<EditionAIWire> ParseEditionAIWire(const std::string& text);
OrderedJson ToJSON(const FeedEditionAIRefresh& r);

// One line: white space runs made one blank, straight and curly double
// quotes trimmed from both ends, cut to limit-1 characters and "…".
std::string factLine(std::string_view text, size_t limit);
// A peer's creation time as RFC 3339 UTC and its instant, never later than
// now (a future time would pin the row as the newest and stretch its
// expiry); "" and the zero instant when it is not RFC 3339.
std::pair<std::string, TimePoint> wireCreatedAt(const std::string& text, TimePoint now);
// Stores the answer's new summaries and changed topics; true when a row
// was written.
bool StoreEditionAIWire(db::Database* db, int64_t group_id, TimePoint now, const EditionAIWire& w);

// The hub's agent routes as the device calls them.
class HubAgent {
 public:
  explicit HubAgent(std::shared_ptr<hubclient::HubRequester> r) : r_(std::move(r)) {}
  // "edition-ai: account required" for a blank account; the hub client's
  // errors otherwise.
  Result<EditionAIWire> EditionAIViaServer(const Context& ctx, const std::string& account, const std::string& day,
                                           const std::string& zone, const std::vector<std::string>& scope) const;

 private:
  std::shared_ptr<hubclient::HubRequester> r_;
};

}  // namespace kestiva::services::edition
