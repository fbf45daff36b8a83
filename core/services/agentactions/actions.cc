// Agent actions; see actions.h.
#include "core/services/agentactions/actions.h"

#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/agent/agent.h"
#include "core/db/messages/emails.h"
#include "core/services/agenttools/tools.h"

namespace kestiva::services::agentactions {

namespace {

// Returns a copy that the caller owns, so it may outlive the argument.
std::string Trim(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// execute refuses a tool that is not in this list. A new tool needs its entry here and its own
// branch there, because execute's last line treats whatever gets past the other branches as
// reply_with_availability.
const char* const kWriteTools[] = {"task_add",  "task_add_note", "task_set_state",    "task_schedule",
                                   "task_suggest_dismiss", "rsvp", "event_create", "event_update",
                                   "working_hours_set", "reply_with_availability"};

// These are the tools whose branches in execute use email_id. One left out here would reach its
// calendar call with an empty id.
bool MessageBound(const std::string& tool) {
  return tool == "rsvp" || tool == "task_add" || tool == "task_suggest_dismiss" || tool == "reply_with_availability";
}

}  // namespace

// Accepts a bare address only: one "@" with text on both sides, no spaces, quotes or list
// separators, and a dot inside the domain. A display name with the address in angle brackets is
// refused.
bool PlainAddress(std::string_view a) {
  size_t at = a.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= a.size() || a.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (char c : a) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // be refused as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == ';' || c == '<' || c == '>' || c == '"' ||
        c == '(' || c == ')' || c == '\\' || c == ':' || c == '[' || c == ']') {
      return false;
    }
  }
  // The domain has at least one character, since an "@" at the end was refused above, so front()
  // and back() are valid.
  std::string_view domain = a.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

bool IsWriteTool(const std::string& tool) {
  for (const char* t : kWriteTools) {
    if (tool == t) return true;
  }
  return false;
}

// Returns the parsed event with its guest list rebuilt: addresses trimmed and repeats removed.
// Other fields of the event and of each guest stay as they were. One bad address fails the whole
// event, so no guest is dropped silently.
Result<Json> CheckEvent(std::string_view event_json) {
  if (TrimSpace(event_json).empty()) return Fail(Error::New("the action carries no event"));
  auto j = ParseJSON(event_json);
  if (!j || !j->is_object()) return Fail(Error::New("the action's event is not readable"));
  auto att = j->find("attendees");
  if (att == j->end() || att->is_null()) return *j;
  if (!att->is_array()) return Fail(Error::New("the action's guests are not readable"));
  Json kept = Json::array();
  std::set<std::string> seen;
  for (const Json& a : *att) {
    std::string email;
    // An entry without a string "email" leaves email empty, and PlainAddress then refuses it.
    if (a.is_object() && a.contains("email") && a["email"].is_string()) email = Trim(a["email"].get<std::string>());
    if (!PlainAddress(email)) return Fail(Error::New("not an address: " + Quote(email)));
    // Case is ignored for comparison only: two spellings of one address leave a single guest, in
    // the spelling that came first.
    if (!seen.insert(ToLowerUnicode(email)).second) continue;
    Json g = a;
    g["email"] = email;
    kept.push_back(std::move(g));
  }
  // Counted after repeats are gone, so kMaxGuests + 1 entries with one repeat among them still
  // pass.
  if (kept.size() > kMaxGuests) {
    return Fail(Error::New("an event can invite at most " + std::to_string(kMaxGuests) + " guests"));
  }
  (*j)["attendees"] = std::move(kept);
  return *j;
}

OrderedJson ToJSON(const ActionResult& r) {
  OrderedJson j{{"ok", r.OK}, {"tool", r.Tool}, {"say", r.Say}};
  for (const char* key : {"task", "event", "rsvp", "workingHours", "availability"}) {
    if (r.Records.contains(key) && !r.Records[key].is_null()) j[key] = r.Records[key];
  }
  return j;
}

// Finds the message on this device, or "" if it is not here. The proposal's own id is used only if
// its account belongs to the group and its Message-ID agrees with the proposal's; otherwise the
// Message-ID alone decides. So an id that names a different message here does not win over the
// Message-ID.
std::string ActionEmailID(db::Database* db, int64_t group_id, const agenttools::ActionProposal& p) {
  if (!db || group_id <= 0) return "";
  std::string id = Trim(p.EmailID);
  std::string mid = Trim(p.MessageID);
  if (!id.empty()) {
    if (auto e = db::GetEmail(*db, id); e) {
      auto account = db::GetAccount(*db, e->AccountID);
      if (account && account->GroupID == group_id) {
        if (mid.empty() || Trim(e->MessageID.value_or("")) == mid) return id;
      }
    }
  }
  if (mid.empty()) return "";
  return db::EmailIDForMessageIDInGroup(*db, group_id, mid);
}

std::optional<db::ChecklistItem> ActionTask(db::Database* db, int64_t group_id, const agenttools::ActionProposal& p) {
  if (!db || group_id <= 0) return std::nullopt;
  // The uid names a to-do on every device; a bare id is only this
  // device's, so an unknown uid never falls back to it.
  if (std::string uid = Trim(p.Args.TaskUID); !uid.empty()) {
    // A failed lookup and an unknown uid look the same to the caller: no to-do.
    auto got = db::GetChecklistItemByUID(*db, group_id, uid);
    return got ? *got : std::nullopt;
  }
  if (p.Args.TaskID > 0) {
    auto got = db::GetChecklistItem(*db, group_id, p.Args.TaskID);
    return got ? *got : std::nullopt;
  }
  return std::nullopt;
}

// Searches only the group's active accounts, ignoring case and outer spaces. An account that
// cannot be loaded is passed over, and an empty address never matches.
std::optional<db::Account> ActionAccount(db::Database* db, int64_t group_id, const agenttools::ActionProposal& p) {
  std::string want = ToLowerUnicode(TrimUnicodeSpace(p.Args.AccountEmail));
  if (!db || group_id <= 0 || want.empty()) return std::nullopt;
  auto ids = db::ListActiveAccountIDsByGroup(*db, group_id);
  if (!ids) return std::nullopt;
  for (int64_t id : *ids) {
    auto a = db::GetAccount(*db, id);
    if (a && ToLowerUnicode(TrimUnicodeSpace(a->Email)) == want) return *a;
  }
  return std::nullopt;
}

std::string ActionSignalDetail(const agenttools::ActionProposal& p) {
  OrderedJson j{{"risk", p.Risk}, {"tool", p.Tool}};
  return DumpJSON(j);
}

// Rebinds proposals to this device's rows. The email id is thrown away and looked up again from
// the Message-ID, and it stays empty if that finds nothing. A to-do id is replaced only when the
// proposal has a uid.
std::vector<agenttools::ActionProposal> ReaddressActions(db::Database* db, int64_t group_id,
                                                         std::vector<agenttools::ActionProposal> list) {
  std::vector<agenttools::ActionProposal> out;
  for (agenttools::ActionProposal& a : list) {
    // The limit counts the proposals kept, so those without a tool name do not use it up.
    if (out.size() >= agenttools::kMaxProposals) break;
    if (Trim(a.Tool).empty()) continue;
    a.GroupID = group_id;
    a.EmailID.clear();
    if (db && !Trim(a.MessageID).empty()) a.EmailID = db::EmailIDForMessageIDInGroup(*db, group_id, Trim(a.MessageID));
    if (!Trim(a.Args.TaskUID).empty()) {
      // Cleared before the lookup, so an unknown uid leaves 0 and not an id that could belong to
      // another to-do here.
      a.Args.TaskID = 0;
      if (auto t = ActionTask(db, group_id, a)) a.Args.TaskID = t->ID;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// A failure is only logged, because the answer it describes has already been dealt with. The
// fallback dereferences DB, which both callers check first.
void AgentActionService::recordSignal(const agenttools::ActionProposal& p, const std::string& action) {
  std::string email_id = ActionEmailID(DB.get(), p.GroupID, p);
  std::string detail = ActionSignalDetail(p);
  Error e = RecordFeedback ? RecordFeedback(p.GroupID, p.Sender, email_id, action, detail)
                           : db::RecordAgentSignalDetail(*DB, p.GroupID, p.Sender, email_id, action, detail);
  if (e) Logf("agent action: record %s: %s", action.c_str(), e.Message().c_str());
}

// Claims the decision, runs the action, then either releases the claim on failure or stores the
// result text on success. A proposal with an empty id has no decision row, so those three steps
// are skipped for it. The signal is recorded only after success.
Result<ActionResult> AgentActionService::Approve(const agenttools::ActionProposal& p) {
  if (!DB) return Fail(Error::New("not ready"));
  const std::string id = Trim(p.ID);
  // The answer is recorded before the action runs, in the one row that
  // also says how the card stands: a second approval, from another window
  // or after a restart, finds it and carries out nothing.
  if (!id.empty()) {
    auto claimed = db::ClaimActionDecision(*DB, id, p.GroupID, p.Tool, "approved");
    if (!claimed) return Fail(claimed.error());
    if (!*claimed) {
      // The claim was lost, so the row is read just to choose the message. If that read fails, the
      // answer is the "already carried out" one.
      auto was = db::GetActionDecision(*DB, id);
      if (was && was->State == "dismissed") return Fail(Error::New("this action was dismissed"));
      return Fail(Error::New("this action was already carried out"));
    }
  }
  auto got = execute(p);
  if (!got) {
    if (!id.empty()) {
      // Without the release, a retry after a failed run would be told that the action was already
      // carried out. The caller still gets the error of the run, not that of the release.
      if (Error e = db::ReleaseActionApproval(*DB, id)) {
        Logf("agent action: take back the approval of %s: %s", id.c_str(), e.Message().c_str());
      }
    }
    return Fail(got.error());
  }
  got->OK = true;
  got->Tool = p.Tool;
  if (!id.empty()) {
    // The action has taken effect by now, so failing to keep its text is logged and the approval
    // still counts as a success.
    if (Error e = db::SetActionDecisionSay(*DB, id, got->Say)) {
      Logf("agent action: keep the result of %s: %s", id.c_str(), e.Message().c_str());
    }
  }
  recordSignal(p, "tool_accepted");
  return got;
}

// Uses the same claim as Approve, so a later approval finds the row and is refused. An error while
// claiming is logged, and the signal is recorded all the same.
void AgentActionService::Dismiss(const agenttools::ActionProposal& p) {
  if (!DB) return;
  if (const std::string id = Trim(p.ID); !id.empty()) {
    if (auto r = db::ClaimActionDecision(*DB, id, p.GroupID, p.Tool, "dismissed"); !r) {
      Logf("agent action: record the dismissal of %s: %s", id.c_str(), r.error().Message().c_str());
    }
  }
  recordSignal(p, "tool_dismissed");
}

std::map<std::string, db::ActionDecision> AgentActionService::Decisions(const std::vector<std::string>& ids) {
  if (!DB) return {};
  auto got = db::ActionDecisions(*DB, ids);
  return got ? std::move(*got) : std::map<std::string, db::ActionDecision>{};
}

// Checks the mailbox, the tool name, the calendar service and, where needed, the message before it
// calls the calendar, so a refusal on these grounds changes nothing there.
Result<ActionResult> AgentActionService::execute(const agenttools::ActionProposal& p) {
  if (p.GroupID < 1) return Fail(Error::New("the action names no mailbox"));
  if (!db::GetAccountGroup(*DB, p.GroupID)) return Fail(Error::New("the action's mailbox is not here"));
  if (!IsWriteTool(p.Tool)) return Fail(Error::New("unknown action " + Quote(p.Tool)));
  if (!Calendar) return Fail(Error::New("calendar service not ready"));
  ActionResult r;
  r.Tool = p.Tool;
  std::string email_id;
  if (MessageBound(p.Tool)) {
    email_id = ActionEmailID(DB.get(), p.GroupID, p);
    if (email_id.empty()) return Fail(Error::New("the email for this action is not on this device"));
  }
  const agenttools::ActionArgs& a = p.Args;
  // Turns a calendar result into an ActionResult, passing an error through unchanged. The key must
  // be one that ToJSON copies, or the record would not reach the JSON.
  auto put = [&](const char* key, Result<OrderedJson> got, const char* say) -> Result<ActionResult> {
    if (!got) return Fail(got.error());
    r.Records[key] = std::move(*got);
    r.Say = say;
    return r;
  };
  if (p.Tool == "rsvp") return put("rsvp", Calendar->SendRSVP(email_id, a.Answer), "Answer sent.");
  if (p.Tool == "task_add") {
    return put("task", Calendar->AddTaskFromEmail(email_id, a.Title, a.Placement, a.Date), "To-do added.");
  }
  if (p.Tool == "task_add_note") return put("task", Calendar->AddTask(p.GroupID, a.Text, a.WeekOf), "To-do added.");
  if (p.Tool == "task_suggest_dismiss") {
    // An Error that tests true is a failure. This tool yields no record, only the text.
    if (Error e = Calendar->DismissTaskSuggestion(email_id)) return Fail(e);
    r.Say = "Kestiva will not offer that to-do again.";
    return r;
  }
  if (p.Tool == "task_set_state" || p.Tool == "task_schedule") {
    // Looks the to-do up again instead of using a.TaskID directly, so a uid takes precedence here
    // too.
    auto task = ActionTask(DB.get(), p.GroupID, p);
    if (!task) return Fail(Error::New("that to-do is not here any more"));
    if (p.Tool == "task_set_state") return put("task", Calendar->SetTaskState(p.GroupID, task->ID, a.State), "To-do updated.");
    return put("task", Calendar->ScheduleTask(p.GroupID, task->ID, a.StartUTC, a.EndUTC, a.TimeZone),
               "To-do put on the calendar.");
  }
  if (p.Tool == "event_create" || p.Tool == "event_update") {
    auto account = ActionAccount(DB.get(), p.GroupID, p);
    if (!account) return Fail(Error::New("the calendar account for this event is not here"));
    // Create and update both go through this check, and it is the returned copy, with its rebuilt
    // guest list, that is moved into the write.
    auto event = CheckEvent(a.Event);
    if (!event) return Fail(event.error());
    EventWrite w{account->ID, a.CalendarID, a.EventID, std::move(*event)};
    if (p.Tool == "event_create") return put("event", Calendar->CreateEvent(w), "Event created.");
    return put("event", Calendar->UpdateEvent(w), "Event changed.");
  }
  if (p.Tool == "working_hours_set") {
    if (TrimSpace(a.WorkingHours).empty()) return Fail(Error::New("the action carries no working hours"));
    auto hours = ParseJSON(a.WorkingHours);
    // Valid JSON is not enough: an array or a bare string is refused before it reaches the
    // calendar service.
    if (!hours || !hours->is_object()) return Fail(Error::New("the action's working hours are not readable"));
    return put("workingHours", Calendar->SetWorkingHours(*hours), "Working hours saved.");
  }
  // reply_with_availability
  return put("availability", Calendar->ReplyAvailability(email_id, a.Count, a.DurationMin),
             "Free times ready for the reply.");
}

}  // namespace kestiva::services::agentactions
