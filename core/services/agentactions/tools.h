// The assistant's tools: nine read tools that answer the model at once
// (to-dos of a week, a message's to-do suggestion, a meeting request, free
// times, working hours, the agenda, the mail carrying a tag, an
// invitation, other people's free/busy) and ten write tools that only propose (a
// to-do, a to-do's state or slot, an answer to an invitation, an event or
// its change, working hours, free times for a reply). The proposals come
// back to the user as cards; AgentActionService carries out what is
// approved.
//
// Every text the tools give is for the model, in English, with days and
// times read in the user's working-hours zone.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/services/agenttools/tools.h"
#include "core/services/calendar/agenda.h"
#include "core/services/email/invitation.h"

namespace kestiva::services::agentactions {

struct ActionToolDeps {
  // The invitation card a message carries (the mail service's reading);
  // unset: no message carries one.
  std::function<std::optional<email::EmailInvitation>(const std::string& email_id)> Invitation;
  std::function<calendar::CalendarZones()> Zones;  // unset: LocalZones()
  // This device's calendar-editing switch; unset: the program's setting.
  std::function<bool()> WriteEnabled;
};

// Registers the nineteen rows (the tag listing is the action box's);
// free_busy only where the question's host says the mailbox can read
// free/busy.
void RegisterActionTools(agenttools::ToolRegistry& registry, ActionToolDeps deps);

// One line of busy time: "Thu, Mar 5 9:00 AM–10:30 AM (tentative)"; the
// two texts joined by " – " when either does not read.
std::string busyBlockLabel(const std::string& start, const std::string& end, const std::string& status,
                           const tz::Zone& zone);

}  // namespace kestiva::services::agentactions
