// The phone's calendar commands: events created, changed and deleted on
// the accounts' provider calendars, a calendar shown or hidden, and other
// people's free and busy times. The provider work is the hub calendar's;
// this file checks the phone's input and turns the calendar's failures
// into the phone's sentences.
#include <algorithm>
#include <chrono>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/writes.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/lumbet/pages.h"
#include "core/wire/lumbet.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/calendar/calendar_visibility.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/hubcalendar/calendar_grid.h"

namespace kestiva::server::cloudsync {

namespace {

using Answer = Result<std::optional<OrderedJson>>;
namespace hc = services::hubclient;

// Carries out the phone's calendar commands on behalf of the reader, which reaches the handlers
// through the routes registered at the end. A handler first ties the command to a group or an
// account of that group, then checks the phone's input, and only then calls the hub calendar.
// Event writes answer with the stored row or its id, while failures become short sentences for the
// user. Provider errors from event writes and free/busy lookups pass through calendarWriteErr, so
// raw provider text goes to the log and not to the phone.
constexpr std::string_view kNoCalendar = "Kestiva cannot find this calendar.";
constexpr std::string_view kBadEvent = "Check the title, the start and the end of the event.";
constexpr std::string_view kNotEditable = "You cannot change this event.";
constexpr std::string_view kNoEditing = "Calendar editing is not turned on.";
constexpr std::string_view kNoFreeBusy = "No account in this group can show free and busy time.";
constexpr size_t kMaxFreeBusyPeople = 20;
// Equals 62 days. A span of exactly this length is still accepted, as the check only refuses
// longer ones.
constexpr auto kMaxFreeBusySpan = std::chrono::hours(24 * 62);

// The phone's event, checked as a provider write would check it, with
// its title trimmed.
Result<hc::CalendarEventIn> eventInput(const nlohmann::json& event) {
  if (!event.is_object()) return Fail(readerError(kBadEvent));
  // The bare event is wrapped in an "event" key because the hub client's parser expects the whole
  // request body. Reusing that parser keeps the phone's events under the same decoding rules as
  // the hub client's.
  auto wire = hc::ParseEventWire(nlohmann::json{{"event", event}}.dump());
  if (!wire || !wire->Event) return Fail(readerError(kBadEvent));
  hc::CalendarEventIn in = std::move(*wire->Event);
  in.Summary = readerTrim(in.Summary);
  // Only the success of the conversion matters here and its result is dropped. It runs after the
  // trim, so the title is judged in the form that will be written.
  if (!services::calendar::ToInput(in)) return Fail(readerError(kBadEvent));
  return in;
}

// {"event"} of the stored row when the phone would show it; none else.
std::optional<OrderedJson> eventOut(const ReaderEnv& env, int64_t group_id,
                                    const std::optional<db::APICalendarRow>& row) {
  // No event in the answer does not mean failure: by this point the provider write has already
  // succeeded.
  if (!row) return std::nullopt;
  auto ev = services::lumbet::LumbetEventForRow(env.db(), group_id, *row);
  if (!ev) return std::nullopt;
  OrderedJson j;
  j["event"] = *ev;
  return j;
}

// Checks run from the outside in: the account belongs to the group, the calendar is writable, the
// event is valid. The provider is called only when all three hold, so a refused command leaves
// nothing behind.
Answer eventCreate(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto account = readerGroupAccount(env, cmd.groupId, cmd.accountId);
  if (!account) return Fail(account.error());
  const std::string calendar = readerTrim(cmd.calendarId);
  if (calendar.empty() || !hubcalendar::HubCalendarWritable(env.db(), account->ID, calendar)) {
    return Fail(readerError(kNoEditing));
  }
  auto in = eventInput(cmd.event);
  if (!in) return Fail(in.error());
  // A new event gets exactly the guests the phone named.
  in->SetAttendees = true;
  auto row = CalendarWriteEvent(env.engine, Context::Background(), env.userID(), account->Email, "create", calendar,
                                "", *in);
  if (!row) return Fail(calendarWriteErr(row.error()));
  return eventOut(env, cmd.groupId, *row);
}

Answer eventUpdate(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto account = readerGroupAccount(env, cmd.groupId, cmd.accountId);
  if (!account) return Fail(account.error());
  // The phone's event id serves only to find the stored row. The calendar and event ids sent to
  // the provider come from that row, so a command cannot pair an event with another calendar.
  auto stored = services::calendar::HubEditableEvent(env.db(), account->ID, readerTrim(cmd.eventId));
  if (!stored) return Fail(readerError(kNotEditable));
  auto in = eventInput(cmd.event);
  if (!in) return Fail(in.error());
  // An unchanged description is left to the provider as it is (it may
  // hold formatting the phone never saw).
  if (in->Description == stored->Description) in->KeepDescription = true;
  auto row = CalendarWriteEvent(env.engine, Context::Background(), env.userID(), account->Email, "update",
                                stored->APICalendarID, stored->APIEventID, *in);
  if (!row) return Fail(calendarWriteErr(row.error()));
  return eventOut(env, cmd.groupId, *row);
}

// A delete has no event body, hence the nullopt input. The returned row is checked only for
// failure, and the answer carries the stored event's id.
Answer eventDelete(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto account = readerGroupAccount(env, cmd.groupId, cmd.accountId);
  if (!account) return Fail(account.error());
  auto stored = services::calendar::HubEditableEvent(env.db(), account->ID, readerTrim(cmd.eventId));
  if (!stored) return Fail(readerError(kNotEditable));
  auto row = CalendarWriteEvent(env.engine, Context::Background(), env.userID(), account->Email, "delete",
                                stored->APICalendarID, stored->APIEventID, std::nullopt);
  if (!row) return Fail(calendarWriteErr(row.error()));
  OrderedJson j;
  j["eventId"] = stored->APIEventID;
  return std::optional<OrderedJson>(std::move(j));
}

Answer calendarVisible(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto account = readerGroupAccount(env, cmd.groupId, cmd.accountId);
  if (!account) return Fail(account.error());
  if (!env.us) return Fail(readerError(kReaderNotAvailable));
  const std::string calendar = readerTrim(cmd.calendarId);
  if (Error e = setCalendarVisible(env.us, *account, calendar, cmd.on)) {
    // Switching off the primary calendar is the one failure given its own sentence here; other
    // errors are returned unchanged.
    if (Is(e, ErrPrimaryCalendarOff)) return Fail(readerError("The primary calendar cannot be switched off."));
    return Fail(e);
  }
  OrderedJson j;
  // The calendar id goes back trimmed, so it can differ from the text the phone sent.
  j["accountId"] = account->ID;
  j["calendarId"] = calendar;
  j["visible"] = cmd.on;
  return std::optional<OrderedJson>(std::move(j));
}

Answer freeBusy(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  if (cmd.groupId <= 0 || !db::GetAccountGroup(*env.db(), cmd.groupId)) return Fail(readerError(kNoCalendar));
  std::vector<std::string> people;
  std::set<std::string> seen;
  for (const std::string& e : cmd.emails) {
    std::string a = ToLowerASCII(readerTrim(e));
    if (a.empty() || a.find('@') == std::string::npos || !seen.insert(a).second) continue;
    people.push_back(std::move(a));
  }
  if (people.empty()) return Fail(readerError("Type the email address of a person."));
  // The cut comes after repeats are removed, so they use up no places: 25 entries with 5 repeats
  // still ask for 20 people. Anyone beyond the limit is dropped from the end without an error.
  if (people.size() > kMaxFreeBusyPeople) people.resize(kMaxFreeBusyPeople);
  auto from = ParseRFC3339(readerTrim(cmd.from)), to = ParseRFC3339(readerTrim(cmd.to));
  // The end must lie strictly after the start, so equal times are refused as well.
  if (!from || !to || *to <= *from || *to - *from > kMaxFreeBusySpan) {
    return Fail(readerError("Kestiva does not know that day."));
  }

  std::string address;
  // An account named by the phone must belong to the group, and a bad one is refused without
  // trying another. Without one, the first suitable account of the group asks on the user's
  // behalf.
  if (cmd.accountId > 0) {
    auto account = readerGroupAccount(env, cmd.groupId, cmd.accountId);
    if (!account) return Fail(account.error());
    address = account->Email;
  } else {
    for (const auto& a : services::calendar::HubCalendars(env.db(), cmd.groupId)) {
      if (a.State == "needs_reconsent" || a.State == "api_disabled") continue;
      // An account whose calendars are all synthetic is passed over, as is one with no calendars.
      // One real calendar is enough for the account to be chosen, and the search stops there.
      const bool real = std::any_of(a.Calendars.begin(), a.Calendars.end(), [](const auto& c) { return !c.Synthetic; });
      if (real) {
        address = a.AccountEmail;
        break;
      }
    }
    if (address.empty()) return Fail(readerError(kNoFreeBusy));
  }
  auto utc = [](TimePoint t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); };
  auto got = CalendarFreeBusy(env.engine, Context::Background(), env.userID(), address, people, utc(*from), utc(*to));
  if (!got) {
    // This code is caught before calendarWriteErr because the general sentence speaks of editing a
    // calendar, which would be wrong for a free/busy lookup.
    const auto* grid = hubcalendar::FindGridError(got.error());
    if (grid && grid->Code == "no_calendar_api") return Fail(readerError(kNoFreeBusy));
    return Fail(calendarWriteErr(got.error()));
  }
  OrderedJson j;
  // The results are encoded by the hub client and parsed back, so the phone receives the same
  // shape as the hub client's wire format.
  j["results"] = OrderedJson::parse(hc::EncodeFreeBusyResults(*got))["results"];
  return std::optional<OrderedJson>(std::move(j));
}

}  // namespace

Result<db::Account> readerGroupAccount(const ReaderEnv& env, int64_t group_id, int64_t account_id) {
  if (group_id <= 0 || account_id <= 0 || env.db() == nullptr) return Fail(readerError(kNoCalendar));
  auto account = db::GetAccount(*env.db(), account_id);
  // An account that does not exist and one in another group get the same sentence, so the answer
  // does not tell the two apart.
  if (!account || account->GroupID != group_id) return Fail(readerError(kNoCalendar));
  return std::move(*account);
}

Error calendarWriteErr(const Error& err) {
  static const std::pair<const char*, const char*> kSentences[] = {
      {"not_found", "Kestiva cannot find this event."},
      {"bad_request", "Check the title, the start and the end of the event."},
      {"not_allowed", "You cannot change this event."},
      {"no_calendar_api", "This account has no calendar to edit."},
      {"read_scope_missing", "Sign in to this account again to see its calendar."},
      {"write_scope_missing", "Calendar editing is not turned on."},
      {"freebusy_scope_missing", "Sign in to this account again to find free times."},
  };
  // A known code returns before the log line. An error that is no grid error, or whose code is not
  // in the table, is logged and answered with the general sentence.
  if (const auto* grid = hubcalendar::FindGridError(err)) {
    for (const auto& [code, sentence] : kSentences) {
      if (grid->Code == code) return readerError(sentence);
    }
  }
  Logf("cloudsync: lumbet calendar write: %s", err.Message().c_str());
  return readerError(kReaderNotNow);
}

// These names must match the kinds in the capability table. "eventwrite", for instance, is
// announced only while event_create, event_update and event_delete are all routed.
void routeCalendarReaderCommands(LumbetReader& reader) {
  reader.route("event_create", eventCreate);
  reader.route("event_update", eventUpdate);
  reader.route("event_delete", eventDelete);
  reader.route("calendar_visible", calendarVisible);
  reader.route("freebusy", freeBusy);
}

}  // namespace kestiva::server::cloudsync
