// The inbox highlights as callers get them: the group's open priorities
// and its open tasks, and the filter that takes out of an earlier result
// what was answered since (the hub and the phone snapshot keep results in
// caches; a decision made meanwhile, here or on another device, must not
// bring a closed item back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/sqlite/database.h"

namespace kestiva::services::triage {

struct InboxHighlight {
  int64_t ID = 0;  // the store's row; 0 for a pick not read back from it
  std::string ThreadKey;
  std::string EmailID;
  std::string Subject;
  std::string Sender;  // display name, else address
  std::string Why;
  bool VIP = false;
};

// A to-do taken from a highlighted message (a checklist item).
struct ExtractedTask {
  int64_t ID = 0;  // the checklist item; 0 for one not stored yet
  int64_t ListID = 0;
  std::string EmailID;
  std::string Sender;
  std::string Subject;
  std::string Text;
  std::string Due;
  std::string Amount;
};

struct InboxHighlightsResult {
  // Absent lists stay absent through the filter.
  std::optional<std::vector<InboxHighlight>> Highlights;
  std::optional<std::vector<ExtractedTask>> Tasks;
  int Considered = 0;  // candidate messages shown to the model
  std::string Model;
};

// Keeps what is still open: a stored highlight whose row is open, a pick
// without a row whose thread has no closed row, a task whose item is open
// or was never stored; drops any highlight of a message that a closed row
// names. When it cannot decide it keeps the item; without a database or a
// readable closed index the result comes back unchanged.
InboxHighlightsResult FilterAnsweredHighlights(db::Database* database, int64_t group_id,
                                               const InboxHighlightsResult& result);

// Mail about the calendar (an invitation, an answer, a cancellation, or a
// sender whose address says "calendar"): the calendar shows it, so the
// priority and task lists leave it out.
bool isCalendarHighlight(std::string_view subject, std::string_view sender_address);

// The group's open to-dos as the panel lists them (at most 50, newest
// first): the user's own always, the extracted ones unless they come from
// calendar mail. A read error gives an empty list.
std::vector<ExtractedTask> openChecklistAsTasks(db::Database& database, int64_t group_id);

}  // namespace kestiva::services::triage
