// The phone's availability stage: free meeting times for a reply, and the
// user's working hours read and saved. The slot search, the hours' model
// and their normalisation are the calendar services'; this file decodes
// the commands, publishes the change and shapes the answers.
#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/wire.h"
#include "core/services/calendar/working_hours.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"

namespace kestiva::server::cloudsync {

namespace {

namespace cal = services::calendar;

// Answers the three availability kinds as one executor stage. A command is decoded into this
// struct, run against the user's database and turned into a JSON answer or a refusal; anything
// that does not decode is left unclaimed. Saving working hours stores the synced record first and
// changes the hub's own setting second. Both working-hours commands answer from the stored
// setting, so the phone sees what the hub now holds.
struct AvailabilityCommand {
  std::string type, emailId, timeZone;
  int64_t count = 0, durationMin = 0;
  std::optional<cal::WorkingHours> workingHours;
};

// The names here must stay in step with the branches of runAvailabilityCommand. A kind added only
// here would be claimed by the stage and then refused as not available.
bool isAvailabilityKind(const std::string& t) {
  return t == "availability" || t == "working_hours" || t == "working_hours_set";
}

// nullopt: not one of the three kinds, or a key of the wrong type.
std::optional<AvailabilityCommand> decode(std::string_view plain) {
  Json j = Json::parse(plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  AvailabilityCommand c;
  // An absent or null key keeps its default and counts as fine; only a value of another type
  // fails. The number reader below follows the same rule and accepts integers only, so 30 passes
  // but 30.0 and "30" do not.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  // The kind is settled before the other keys are read. A command without a type keeps an empty
  // one, which matches no kind.
  if (!text("type", c.type) || !isAvailabilityKind(c.type)) return std::nullopt;
  if (!text("emailId", c.emailId) || !text("timeZone", c.timeZone) || !number("count", c.count) ||
      !number("durationMin", c.durationMin)) {
    return std::nullopt;
  }
  if (auto it = j.find("workingHours"); it != j.end() && !it->is_null()) {
    auto h = cal::ParseWorkingHours(*it);
    // Hours that cannot be parsed make the whole command undecodable, so the stage does not claim
    // it. Absent hours do decode, and are refused later only by the command that saves them.
    if (!h) return std::nullopt;
    c.workingHours = std::move(*h);
  }
  return c;
}

OrderedJson hoursAnswer(const ReaderEnv& env, const std::string& zone) {
  OrderedJson j;
  j["workingHours"] = cal::WorkingHoursJSON(cal::LoadWorkingHours(env.db(), zone, env.now()).first);
  return j;
}

Result<OrderedJson> readerAvailability(const ReaderEnv& env, const AvailabilityCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  auto [account, group] = env.emailGroup(*m);
  if (!account || group <= 0) return Fail(readerError(kReaderNoMessage));
  // Both values are clamped while still 64-bit, so narrowing to int cannot overflow. A count of
  // 5000000000 becomes 100, a count of -3 becomes 0, and a duration of 2000 minutes becomes 1440.
  const int count = static_cast<int>(std::clamp<int64_t>(cmd.count, 0, 100));
  const int duration = static_cast<int>(std::clamp<int64_t>(cmd.durationMin, 0, 24 * 60));
  auto slots = cal::FreeSlotsForGroupAt(env.db(), group, env.now(), count, duration, cmd.timeZone, cal::LocalZones());
  if (!slots) {
    Logf("cloudsync: lumbet availability %s: %s", m->ID.c_str(), slots.error().Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  cal::MeetingRequestResult req;
  // A failure to read the meeting request is tolerated: the defaults stay in place and the free
  // times are still sent.
  if (auto got = cal::MeetingRequestForEmail(env.db(), m->ID)) req = *got;
  OrderedJson list = OrderedJson::array();
  for (const auto& s : slots->Slots) list.push_back({{"start", s.Start}, {"end", s.End}, {"label", s.Label}});
  OrderedJson j;
  j["isRequest"] = req.IsRequest;
  j["phrase"] = req.Phrase;
  j["text"] = slots->Text;
  j["tzLabel"] = slots->TZLabel;
  j["timeZone"] = slots->TimeZone;
  j["slots"] = std::move(list);
  j["durationMin"] = slots->DurationMin;
  j["groupId"] = group;
  return j;
}

Result<OrderedJson> readerSetWorkingHours(const ReaderEnv& env, const AvailabilityCommand& cmd) {
  if (!cmd.workingHours) return Fail(readerError("Kestiva does not know these working hours."));
  auto [payload, hours] = cal::WorkingHoursPayload(*cmd.workingHours);
  Error failed;
  // Two outcomes are tracked apart: ran tells whether the callback was run with the data key, and
  // failed holds an error from inside it. Both must be checked, because failed is also empty when
  // the callback never ran.
  const bool ran = env.withDEK([&](std::string_view dek) {
    failed = env.putRecord(dek, {cal::kWorkingHoursKind, "user", false, payload}, env.now());
    if (failed) return;
    // The hub's own setting follows only once the record is stored.
    if (auto applied = cal::ApplySyncedWorkingHours(env.db(), "user", payload, false); !applied) {
      failed = applied.error();
    }
  });
  if (!ran) return Fail(readerError(kReaderNotNow));
  if (failed) {
    Logf("cloudsync: lumbet working hours: %s", failed.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  // Reached only when the record is stored and the hub's setting applied.
  env.activity();
  return hoursAnswer(env, cmd.timeZone);
}

Result<OrderedJson> runAvailabilityCommand(const ReaderEnv& env, const AvailabilityCommand& cmd) {
  if (!env.us || env.db() == nullptr) return Fail(readerError(kReaderNotAvailable));
  if (cmd.type == "working_hours") return hoursAnswer(env, cmd.timeZone);
  if (cmd.type == "working_hours_set") return readerSetWorkingHours(env, cmd);
  if (cmd.type == "availability") return readerAvailability(env, cmd);
  return Fail(readerError(kReaderNotAvailable));
}

}  // namespace

// Runs the full decode and not just a look at the type, so it agrees with the stage itself: an
// "availability" command whose count is a string is not claimed.
bool claimsAvailabilityCommand(std::string_view plain) { return decode(plain).has_value(); }

void installLumbetAvailability(LumbetExec& exec, Engine& engine) {
  Engine* e = &engine;
  // The stage keeps a plain pointer to the engine, so the engine must outlive the stage. The user
  // is looked up anew for each call.
  exec.setStage(LumbetExec::Slot::kAvailability, [e](const LumbetCall& call) -> std::optional<std::string> {
    auto cmd = decode(call.plain);
    // Returning nullopt marks the command as not this stage's, unlike a refusal, which is a final
    // answer.
    if (!cmd) return std::nullopt;
    ReaderEnv env(*e, call, e->loadedUser(call.user->ID));
    auto got = runAvailabilityCommand(env, *cmd);
    if (!got) return DumpJSON(readerRefusal(got.error().Message()));
    OrderedJson out;
    out["ok"] = true;
    out.update(*got);
    return DumpJSON(out);
  });
}

}  // namespace kestiva::server::cloudsync
