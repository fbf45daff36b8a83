// The inbox highlights' candidates and the ranking's prompt and reply: the
// unread mail of the VIP and Imbox tabs (and the Feed tab's mail from VIP
// senders) that no decision hides, one numbered line each for the model,
// and the picks read back from its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/assistant/directives.h"
#include "core/db/highlights/highlights.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/triage/highlights.h"
#include "core/services/triage/tasks.h"

namespace kestiva::services::triage {

inline constexpr size_t kMaxCandidates = 60;
inline constexpr size_t kMaxPicks = 6;

// The trimmed thread id, else "mid:" and the lower-cased Message-ID, else
// the message id.
std::string highlightKeyFor(std::string_view thread_id, std::string_view message_id, std::string_view email_id);
// Calendar mail by subject and sender, or by a calendar attachment.
bool isCalendarListMail(const db::Email& row);

// At most 60 candidates, in collection order. A read error of a pass is
// that pass's end; only the account list is for the caller to read.
std::vector<highlightCandidate> collectHighlightCandidates(db::Database& db, int64_t group_id,
                                                           const std::vector<int64_t>& account_ids,
                                                           const db::HighlightClosedIndex& closed);

// What the lines need besides the candidates; lookups are cached per
// address for one run.
struct CandidateContext {
  std::vector<db::Directive> directives;  // active only
  std::map<std::string, int64_t> scores;
  std::set<std::string> own;
  // The sender's role tag; "" when nothing is known. Absent: no tag.
  std::function<std::string(const std::string& address)> role_tag;
};
// Signals name the sender by address; older ones by the display name.
int64_t senderScore(const std::map<std::string, int64_t>& scores, const std::string& address,
                    const std::string& display);
std::string candidateLines(const std::vector<highlightCandidate>& candidates, const CandidateContext& c);
extern const char* const kHighlightsPrompt;

// The picks in the model's order: in range, not repeated, at most 6.
// "highlights: could not read the ranking" for a reply without a readable
// object.
Result<std::vector<InboxHighlight>> readHighlightPicks(std::string_view reply,
                                                       const std::vector<highlightCandidate>& candidates,
                                                       std::vector<size_t>* picked = nullptr);

}  // namespace kestiva::services::triage
