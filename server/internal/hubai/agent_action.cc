// The phone's decision on a proposal of the hub's assistant: an approval
// is carried out as the phone's own reader or availability command, once
// per proposal id, after the proposal is checked again as the proposing
// tool checked it, since the phone sends the whole proposal back; either
// decision is recorded as a signal for the learning loop.
//
// The approval is claimed in the user's database (agent_action_decisions,
// the desktop's table) before the command runs, so two phones approving
// one proposal at the same moment, or a retry racing the first request,
// carry it out once; the first result is kept in the claim and answers a
// repeat. A command that fails takes its claim back.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/agent/agent.h"
#include "core/services/agentactions/actions.h"
#include "core/services/agenttools/proposal.h"
#include "core/services/calendar/wire.h"
#include "core/services/calendar/writes.h"
#include "core/services/hubclient/calendar.h"
#include "server/internal/hubai/hubai.h"

namespace kestiva::server::hubai {

namespace {

const char kNotHere[] = "This is not available on your sync server.";
const char kUnknownAction[] = "Kestiva does not know this action.";
const char kBadEvent[] = "Check the title, the start and the end of the event.";

const char kInFlight[] = "This action is already being carried out.";

// Where earlier hubs kept an approval's result: still a repeat's answer.
std::string legacyApprovedKey(const std::string& id) { return "agent.approved." + id; }

// The result a decided proposal answers a repeat with; none while the
// first approval still runs, or when the proposal was not approved.
std::optional<OrderedJson> keptResult(db::Database& d, const std::string& id) {
  if (auto done = db::GetActionDecision(d, id); done && done->State == "approved" && !done->Say.empty()) {
    if (auto kept = ParseOrderedJSON(done->Say)) return *kept;
  }
  if (auto done = db::GetAppSetting(d, legacyApprovedKey(id)); done && !done->value.empty()) {
    if (auto kept = ParseOrderedJSON(done->value)) return *kept;
  }
  return std::nullopt;
}

// The proposal's event, checked as the proposing tool checks it: guests
// that are plain addresses, at most 20, and an event the calendar accepts.
Result<Json> checkedEvent(const std::string& event) {
  auto ev = services::agentactions::CheckEvent(event);
  if (!ev) return Fail(ev.error());
  Json wire = Json::object();
  wire["op"] = "create";
  wire["event"] = *ev;
  auto parsed = services::hubclient::ParseEventWire(DumpJSON(wire));
  if (!parsed || !parsed->Event) return Fail(Error::New(kBadEvent));
  if (auto in = services::calendar::ToInput(*parsed->Event); !in) return Fail(in.error());
  return *ev;
}

}  // namespace

Result<OrderedJson> HubAI::approveAgentAction(const AIUser& us, const std::string& zone,
                                              const services::agenttools::ActionProposal& p, bool* repeat) {
  const std::string id(TrimSpace(p.ID));
  if (repeat) *repeat = false;
  if (!id.empty()) {
    if (auto kept = keptResult(*us.db, id)) {
      if (repeat) *repeat = true;
      return *kept;
    }
  }
  if (!services::agentactions::IsWriteTool(p.Tool)) return Fail(Error::New(kUnknownAction));
  const int64_t group = p.GroupID;
  db::Database* d = us.db.get();
  OrderedJson cmd;
  bool availability = false;
  auto message = [&]() -> Result<std::string> {
    std::string e = services::agentactions::ActionEmailID(d, group, p);
    if (e.empty()) return Fail(Error::New("Kestiva cannot find the message for this action on your sync server."));
    return e;
  };
  auto task = [&]() -> Result<int64_t> {
    auto t = services::agentactions::ActionTask(d, group, p);
    if (!t) return Fail(Error::New("Kestiva cannot find this to-do."));
    return t->ID;
  };
  cmd["groupId"] = group;
  cmd["timeZone"] = zone;
  const auto& a = p.Args;
  if (p.Tool == "rsvp" || p.Tool == "task_add" || p.Tool == "task_suggest_dismiss") {
    auto e = message();
    if (!e) return Fail(e.error());
    cmd["type"] = p.Tool;
    cmd["emailId"] = *e;
    if (p.Tool == "rsvp") cmd["answer"] = a.Answer;
    if (p.Tool == "task_add") {
      cmd["text"] = a.Title;
      cmd["placement"] = a.Placement;
      cmd["date"] = a.Date;
      cmd["ai"] = true;
    }
  } else if (p.Tool == "task_add_note") {
    cmd["type"] = "task_add";
    cmd["text"] = a.Text;
    cmd["weekOf"] = a.WeekOf;
    cmd["ai"] = true;
  } else if (p.Tool == "task_schedule" || p.Tool == "task_set_state") {
    auto t = task();
    if (!t) return Fail(t.error());
    cmd["taskId"] = *t;
    if (p.Tool == "task_schedule") {
      cmd["type"] = "task_schedule";
      cmd["start"] = a.StartUTC;
      cmd["end"] = a.EndUTC;
      if (!TrimSpace(a.TimeZone).empty()) cmd["timeZone"] = a.TimeZone;
    } else {
      cmd["type"] = "task_state";
      cmd["state"] = a.State;
    }
  } else if (p.Tool == "event_create" || p.Tool == "event_update") {
    auto account = services::agentactions::ActionAccount(d, group, p);
    if (!account) return Fail(Error::New("Kestiva cannot find the calendar account for this event."));
    if (TrimSpace(a.Event).empty()) return Fail(Error::New(kBadEvent));
    auto ev = checkedEvent(a.Event);
    if (!ev) return Fail(ev.error());
    cmd["type"] = p.Tool;
    cmd["accountId"] = account->ID;
    cmd["calendarId"] = a.CalendarID;
    cmd["eventId"] = a.EventID;
    cmd["event"] = OrderedJson::parse(ev->dump());
  } else if (p.Tool == "working_hours_set") {
    if (TrimSpace(a.WorkingHours).empty()) return Fail(Error::New("Kestiva does not know these working hours."));
    // Hours the availability stage could not read would come back as a
    // command it does not know.
    auto hours = ParseOrderedJSON(a.WorkingHours);
    if (!hours || !hours->is_object() || !services::calendar::ParseWorkingHours(Json::parse(a.WorkingHours))) {
      return Fail(Error::New("Kestiva does not know these working hours."));
    }
    availability = true;
    cmd = OrderedJson::object();
    cmd["type"] = "working_hours_set";
    cmd["timeZone"] = zone;
    cmd["workingHours"] = *hours;
  } else if (p.Tool == "reply_with_availability") {
    auto e = message();
    if (!e) return Fail(e.error());
    availability = true;
    cmd = OrderedJson::object();
    cmd["type"] = "availability";
    cmd["emailId"] = *e;
    cmd["count"] = a.Count;
    cmd["durationMin"] = a.DurationMin;
    cmd["timeZone"] = TrimSpace(zone).empty() ? a.TimeZone : zone;
  } else {
    return Fail(Error::New(kUnknownAction));
  }
  if (!id.empty()) {
    auto claimed = db::ClaimActionDecision(*d, id, group, p.Tool, "approved");
    if (!claimed) return Fail(claimed.error());
    if (!*claimed) {
      // Another approval got there first: its result once it has one.
      if (auto kept = keptResult(*d, id)) {
        if (repeat) *repeat = true;
        return *kept;
      }
      return Fail(Error::New(kInFlight));
    }
  }
  auto run = [&]() -> Result<OrderedJson> {
    if (availability) return host_->RunAvailabilityCommand(us.id, cmd);
    auto got = host_->RunReaderCommand(us.id, cmd);
    if (!got) return Fail(got.error());
    return *got ? std::move(**got) : OrderedJson::object();
  };
  auto result = run();
  if (!result) {
    if (!id.empty()) {
      if (Error err = db::ReleaseActionApproval(*d, id)) {
        Logf("agent action: take back the approval of %s: %s", id.c_str(), err.Message().c_str());
      }
    }
    return Fail(result.error());
  }
  if (!id.empty()) {
    if (Error err = db::SetActionDecisionSay(*d, id, DumpJSON(*result))) {
      Logf("agent action: remember %s: %s", id.c_str(), err.Message().c_str());
    }
  }
  return std::move(*result);
}

void HubAI::recordActionSignal(const AIUser& us, const std::string& action,
                               const services::agenttools::ActionProposal& p) {
  const std::string email = services::agentactions::ActionEmailID(us.db.get(), p.GroupID, p);
  if (Error err = db::RecordAgentSignalDetail(*us.db, p.GroupID, p.Sender, email, action,
                                              services::agentactions::ActionSignalDetail(p))) {
    Logf("agent action: record %s: %s", action.c_str(), err.Message().c_str());
    return;
  }
  nudgeDistill(us.id);
}

Result<OrderedJson> HubAI::runAgentAction(const AIUser& us, const std::optional<services::agenttools::ActionProposal>& p,
                                          const std::string& decision, const std::string& zone) {
  if (!us.db) return Fail(Error::New(kNotHere));
  if (!p || TrimSpace(p->Tool).empty()) return Fail(Error::New(kUnknownAction));
  if (!hasGroup(us, p->GroupID)) return Fail(Error::New("unknown mailbox"));
  const std::string d = ToLowerASCII(TrimSpace(decision));
  OrderedJson out;
  out["tool"] = p->Tool;
  if (d == "approve") {
    bool repeat = false;
    auto r = approveAgentAction(us, zone, *p, &repeat);
    if (!r) return Fail(r.error());
    if (!repeat) recordActionSignal(us, "tool_accepted", *p);
    out["result"] = std::move(*r);
    return out;
  }
  if (d == "dismiss") {
    recordActionSignal(us, "tool_dismissed", *p);
    return out;
  }
  return Fail(Error::New("Say approve or dismiss."));
}

std::optional<std::string> HubAI::execAgentActionCommand(const AIUser& us, const std::string& command) {
  auto j = ParseOrderedJSON(command);
  if (!j || !j->is_object() || j->value("type", "") != "agent_action") return std::nullopt;
  std::optional<services::agenttools::ActionProposal> p;
  if (auto it = j->find("action"); it != j->end() && it->is_object()) {
    if (auto parsed = services::agenttools::ParseActionProposal(it->dump())) p = std::move(*parsed);
  }
  const std::string decision = j->contains("decision") && (*j)["decision"].is_string() ? (*j)["decision"].get<std::string>() : "";
  const std::string zone = j->contains("timeZone") && (*j)["timeZone"].is_string() ? (*j)["timeZone"].get<std::string>() : "";
  auto r = runAgentAction(us, p, decision, zone);
  OrderedJson answer;
  if (!r) {
    answer["ok"] = false;
    answer["error"] = r.error().Message();
  } else {
    answer = std::move(*r);
    answer["ok"] = true;
  }
  return DumpJSON(answer);
}

}  // namespace kestiva::server::hubai
