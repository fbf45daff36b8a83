// An action the assistant proposes and the user approves or dismisses:
// one record, with its resolved arguments, that the write tools make, the
// tool dispatcher completes and numbers, the page shows as a card, the sync
// server sends back inside answers it computes, and background work items
// store as a JSON list.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace kestiva::services::agenttools {

// The arguments of every write tool in one record; a key is written only
// when its value is not empty or zero. The calendar records an argument
// can carry (the event to write, working hours, free slots) are kept as
// their JSON as the calendar services write it.
struct ActionArgs {
  std::string Title;
  std::string Placement;  // "this_week", "next_week", "due_date", "date"
  std::string Date;       // YYYY-MM-DD
  std::string Text;
  std::string WeekOf;  // YYYY-MM-DD
  int64_t TaskID = 0;
  std::string TaskUID;
  std::string State;  // "done", "open", "dismissed"
  std::string StartUTC;
  std::string EndUTC;
  std::string TimeZone;
  std::string Answer;  // "accepted", "tentative", "declined"
  std::string AccountEmail;
  std::string CalendarID;
  std::string EventID;
  std::string Event;         // JSON object (CalendarEventIn); "" when absent
  std::string WorkingHours;  // JSON object (WorkingHours); "" when absent
  int64_t Count = 0;
  int64_t DurationMin = 0;
  std::string Slots;  // JSON list (FreeSlot); "" when absent
};

struct ActionProposal {
  std::string ID;
  std::string Tool;
  ActionArgs Args;
  std::string Say;
  std::string Risk;  // "low", "outward", "setting"
  int64_t GroupID = 0;
  std::string EmailID;
  std::string MessageID;
  std::string Sender;

  // The same action: the same tool, the same message and the same
  // arguments once written as JSON (with an event's guests taken in any
  // order). Id, wording, risk, group, Message-ID and sender do not count.
  bool sameAs(const ActionProposal& other) const;
};

// The JSON forms: keys in the record's order, empty optional keys left
// out. Reading matches keys without regard to case and ignores unknown
// ones.
std::string ActionArgsJSON(const ActionArgs& a);
std::string ActionProposalJSON(const ActionProposal& p);
Result<ActionProposal> ParseActionProposal(std::string_view json);
// A JSON list of proposals, as work items store them; text that does not
// read as such a list gives none.
std::string ActionProposalsJSON(const std::vector<ActionProposal>& list);
std::vector<ActionProposal> ParseActionProposals(std::string_view json);

// 16 lower-case hex digits from 8 random bytes; when the random source
// fails, the Unix time in nanoseconds in base 36.
std::string newActionID();

}  // namespace kestiva::services::agenttools
