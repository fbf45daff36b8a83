// Agent actions: what the user approved of the assistant's proposals is
// carried out here, through the calendar and to-do operations of
// CalendarTools, after the proposal's message, to-do or account is found
// again in this device's database. Approvals and dismissals are recorded as
// feedback signals for the assistant's learning.
//
// The page may edit a card before approving (the working hours, say), and
// a card can be forged, so an approval is checked again as the proposing
// tool checked it: a write tool by name, guests that are addresses and at
// most 20 of them, working hours normalised. The answer to a proposal is
// stored by its id (agent_action_decisions) before an approved action
// runs, so it is carried out once, whichever window or program run
// approves it again; a failed action takes its approval back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/agent/agent.h"
#include "core/db/checklist/checklist.h"
#include "core/db/sqlite/database.h"
#include "core/services/agenttools/proposal.h"

namespace kestiva::services::agentactions {

// An event to write, from a proposal's "event" and its account.
struct EventWrite {
  int64_t AccountID = 0;
  std::string CalendarID;
  std::string EventID;  // updates only
  Json Event;           // the proposal's CalendarEventIn, checked
};

// The calendar, to-do, invitation and availability operations that
// approved actions call. Each answers the record the result carries, as
// the calendar's wire writes it.
class CalendarTools {
 public:
  virtual ~CalendarTools() = default;
  virtual Result<OrderedJson> AddTaskFromEmail(const std::string& email_id, const std::string& title,
                                               const std::string& placement, const std::string& date) = 0;
  virtual Result<OrderedJson> AddTask(int64_t group_id, const std::string& text, const std::string& week_of) = 0;
  virtual Error DismissTaskSuggestion(const std::string& email_id) = 0;
  // The to-do as read again after the change (null when it cannot be).
  virtual Result<OrderedJson> SetTaskState(int64_t group_id, int64_t task_id, const std::string& state) = 0;
  virtual Result<OrderedJson> ScheduleTask(int64_t group_id, int64_t task_id, const std::string& start_utc,
                                           const std::string& end_utc, const std::string& zone) = 0;
  virtual Result<OrderedJson> CreateEvent(const EventWrite& w) = 0;
  // Never changes the guests.
  virtual Result<OrderedJson> UpdateEvent(const EventWrite& w) = 0;
  // Normalised before it is stored; the hours as read back.
  virtual Result<OrderedJson> SetWorkingHours(const Json& hours) = 0;
  virtual Result<OrderedJson> ReplyAvailability(const std::string& email_id, int64_t count, int64_t duration_min) = 0;
  virtual Result<OrderedJson> SendRSVP(const std::string& email_id, const std::string& answer) = 0;
};

struct ActionResult {
  bool OK = false;
  std::string Tool;
  std::string Say;
  // Present members only, by their keys: "task", "event", "rsvp",
  // "workingHours", "availability".
  OrderedJson Records = OrderedJson::object();
};
OrderedJson ToJSON(const ActionResult& r);

class AgentActionService {
 public:
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<CalendarTools> Calendar;
  // The assistant's feedback (stores the signal, nudges the learning,
  // forwards to the hub); unset: the row is written directly.
  std::function<Error(int64_t group_id, const std::string& sender, const std::string& email_id,
                      const std::string& action, const std::string& detail)>
      RecordFeedback;

  Result<ActionResult> Approve(const agenttools::ActionProposal& p);
  void Dismiss(const agenttools::ActionProposal& p);
  // How the cards of these proposals were answered, by proposal id.
  std::map<std::string, db::ActionDecision> Decisions(const std::vector<std::string>& ids);

 private:
  Result<ActionResult> execute(const agenttools::ActionProposal& p);
  void recordSignal(const agenttools::ActionProposal& p, const std::string& action);
};

inline constexpr size_t kMaxGuests = 20;

// The ten write tools.
bool IsWriteTool(const std::string& tool);
// One plain address: a local part and a dotted domain, nothing that could
// carry a second recipient or a display name.
bool PlainAddress(std::string_view address);
// The event with its guests checked: each an address, repeats (by case)
// dropped, at most 20.
Result<Json> CheckEvent(std::string_view event_json);

std::string ActionEmailID(db::Database* db, int64_t group_id, const agenttools::ActionProposal& p);
std::optional<db::ChecklistItem> ActionTask(db::Database* db, int64_t group_id, const agenttools::ActionProposal& p);
std::optional<db::Account> ActionAccount(db::Database* db, int64_t group_id, const agenttools::ActionProposal& p);
std::string ActionSignalDetail(const agenttools::ActionProposal& p);
// Proposals the hub made, addressed to this device.
std::vector<agenttools::ActionProposal> ReaddressActions(db::Database* db, int64_t group_id,
                                                         std::vector<agenttools::ActionProposal> list);

}  // namespace kestiva::services::agentactions
