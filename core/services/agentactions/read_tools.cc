// The read tools: each reads the mailbox's to-dos, calendar or mail and
// answers a short text; free_slots also remembers its slots for the write
// tools of the same question.
#include <algorithm>
#include <set>

#include "core/base/text.h"
#include "core/db/checklist/checklist.h"
#include "core/services/actionbox/tags.h"
#include "core/services/agentactions/tool_support.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/tasks.h"
#include "core/services/calendar/wire.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::agentactions {

using agenttools::Tool;
using agenttools::ToolEnv;
using namespace internal;

namespace {

// Each cap bounds how many lines one answer gives the model, and the closing line tells how many
// were left out. With 33 to-dos the answer lists 30 and ends with "… and 3 more".
constexpr size_t kTaskLines = 30;
constexpr size_t kAgendaLines = 40;
// The description of free_busy tells the model "up to 10 people", so change both together.
constexpr size_t kFreeBusyPeople = 10;
// Counted per person, not over the whole answer.
constexpr size_t kBusyLines = 20;


// "from" and "to" of the day-range tools.
Result<std::pair<std::string, std::string>> FromTo(std::string_view raw) {
  // Both stay empty when their argument is missing or null, and callers take a blank text as their
  // default day. A value that is not a string fails the whole call.
  std::string from, to;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Text("from", from);
    r.Text("to", to);
  });
  if (e) return Fail(e);
  return std::pair{from, to};
}


// The day that "from" names is only a pointer into a week: trayWeekBounds widens it to the first
// and last day, and the list is read between those two.
Result<std::string> TasksWeek(const ToolEnv& env, std::string_view raw) {
  auto args = FromTo(raw);
  if (!args) return Fail(args.error());
  tz::Zone zone = EnvZone(env);
  // Kept apart from the chosen day because the list query takes the real today next to the week's
  // bounds, also when another week is asked for.
  const std::string today = DayKey(env.Now, zone);
  std::string from = today;
  // A text of blanks counts as no phrase. A phrase that is present but cannot be read fails
  // instead of falling back to today, so the model never gets the wrong week unnoticed.
  if (!TrimSpace(args->first).empty()) {
    auto day = DayPhrase(env, args->first);
    if (!day) return Fail(CannotReadDay(args->first));
    from = *day;
  }
  auto [first, last] = calendar::trayWeekBounds(from, "");
  // The next line dereferences the pointer, so a question without a database has to end here.
  if (!env.DB) return Fail(Error::New("no mailbox"));
  auto items = db::ListChecklistWeek(*env.DB, env.GroupID, first, last, today);
  if (!items) return Fail(items.error());
  dates::ZonedTime now = EnvNow(env);
  std::string out = "To-dos of the week " + first + " to " + last + " (today is " + ShortDay(env.Now, zone) + "):\n";
  if (items->empty()) out += "(none)\n";
  for (size_t i = 0; i < items->size() && i < kTaskLines; ++i) {
    const db::ChecklistItem& t = (*items)[i];
    out += "- taskId " + std::to_string(t.ID) + ": " + t.Text + " [" + t.State + "]";
    if (!TrimSpace(t.DueAt).empty()) out += " due " + calendar::DueLabel(TrimSpace(t.DueAt), now);
    if (t.Rolled) out += " (from an earlier week)";
    if (!TrimSpace(t.Sender).empty()) out += " \xE2\x80\x94 from " + t.Sender;
    out += "\n";
  }
  // The sizes are unsigned, so the subtraction needs this test: with 5 items, 5 - 30 would wrap
  // around to a huge number.
  if (items->size() > kTaskLines) out += "\xE2\x80\xA6 and " + std::to_string(items->size() - kTaskLines) + " more\n";
  return out;
}

Result<std::string> TaskSuggest(const ToolEnv& env, std::string_view raw) {
  // Message takes the email from "emailId" in the arguments and fails when it cannot be resolved,
  // so below this point msg holds a message.
  auto msg = Message(env, raw);
  if (!msg) return Fail(msg.error());
  auto s = calendar::SuggestTaskForEmailDB(env.DB, msg->ID, calendar::TaskNow(env.DB, env.Zone, env.Now));
  if (!s) return Fail(s.error());
  std::string out = "title: " + s->Title + "\n";
  if (!TrimSpace(s->Ask).empty()) out += "what the sender asks of the user: " + s->Ask + "\n";
  // The date, its label and the words it was read from are printed together, with DueDate alone
  // deciding whether there is one.
  if (!s->DueDate.empty()) {
    out += "due date found: " + s->DueDate + " (" + s->DueLabel + ", from the words " + Quote(s->DueText) + ")\n";
  } else {
    out += "due date found: none\n";
  }
  if (s->AlreadyAdded) out += "a to-do already exists for this email: taskId " + std::to_string(s->TaskID) + "\n";
  if (s->Dismissed) out += "the user said no to a to-do for this email before\n";
  return out;
}

Result<std::string> MeetingRequest(const ToolEnv& env, std::string_view raw) {
  auto msg = Message(env, raw);
  if (!msg) return Fail(msg.error());
  auto m = calendar::MeetingRequestForEmail(env.DB, msg->ID);
  if (!m) return Fail(m.error());
  // A "no" is a normal answer, not a failure. Only an unresolved message or a failed lookup ends
  // in Fail.
  if (!m->IsRequest) return std::string("This email does not ask for a meeting.");
  return "This email asks for a meeting (the words: " + Quote(m->Phrase) + ").";
}

// Takes the environment as non-const because the found slots are stored in it; the other read
// tools here leave it unchanged.
Result<std::string> FreeSlots(const ActionToolDeps& deps, ToolEnv& env, std::string_view raw) {
  std::string email_value;
  int64_t count = 0, duration = 0;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    // Read raw, since the model may write the id in more than one JSON form; ParseEmailRef gets
    // the JSON text and sorts that out.
    r.Raw("emailId", email_value);
    r.Int("count", count);
    r.Int("durationMin", duration);
  });
  if (e) return Fail(e);
  // Only the upper end is cut: a count of 9 becomes 5, while 0, the value when count is omitted,
  // goes on to the slot search as it is.
  count = std::min<int64_t>(count, kMaxSlots);
  auto ref = agenttools::ParseEmailRef(email_value);
  // Two layers: a failed result means the id could not be parsed, an empty optional inside a good
  // result means no message was named.
  if (!ref) return Fail(ref.error());
  // A message named must be in the mailbox; the slots are the mailbox's.
  if (*ref) {
    // Only the success of the lookup matters; the message itself plays no part in the search.
    if (auto msg = agenttools::email(env, *ref); !msg) return Fail(msg.error());
  }
  auto got = calendar::FreeSlotsForGroupAt(env.DB, env.GroupID, env.Now, static_cast<int>(count),
                                           static_cast<int>(duration), env.Zone, ZonesOf(deps));
  if (!got) return Fail(got.error());
  // Stored before the test for an empty list, so a search that finds nothing also replaces the
  // slots of an earlier one. Moving it below the return would leave old slots behind an answer
  // that says there are none.
  env.slots = DumpJSON(calendar::FreeSlotsJSON(got->Slots));
  if (got->Slots.empty()) return std::string("No free time was found in the user's working hours soon.");
  // The heading gives the length the search really used, not the argument, which may have been
  // omitted.
  std::string out = "FREE SLOTS (" + (TrimSpace(got->TZLabel).empty() ? got->TimeZone : got->TZLabel) + ", " +
                    std::to_string(got->DurationMin) + " minutes each):\n";
  for (size_t i = 0; i < got->Slots.size(); ++i) {
    // The numbers start at 1 and follow the order of the stored slots: the first stored slot is
    // slotIndex 1. Sorting or filtering only one of the two lists would make a number point at
    // another time.
    out += "  slotIndex " + std::to_string(i + 1) + ": " + got->Slots[i].Label + "\n";
  }
  out += "To book one, pass its slotIndex to event_create or task_schedule.";
  return out;
}

Result<std::string> WorkingHoursGet(const ToolEnv& env) {
  auto [hours, zone] = calendar::LoadWorkingHours(env.DB, env.Zone, env.Now);
  std::string out = "time zone: " + hours.EffectiveTimeZone + " (" + hours.TimeZoneLabel + ")\nmeeting length: " +
                    std::to_string(hours.MeetingMinutes) + " minutes\nsaved by the user: " +
                    (hours.Saved ? "true" : "false") + "\n";
  for (const auto& d : hours.Days) {
    // The range test guards the array of weekday names; a day outside 0 to 6 is shown as its bare
    // number instead.
    std::string name = d.Day >= 0 && d.Day <= 6 ? calendar::kShortWeekdays[d.Day] : std::to_string(d.Day);
    // The hours of a day that is off are not shown, even if it still has a start and an end.
    out += "  day " + std::to_string(d.Day) + " (" + name + "): " + (d.On ? d.Start + "\xE2\x80\x93" + d.End : "off") + "\n";
  }
  out += "as JSON: " + calendar::workingHoursWire(hours);
  return out;
}

}  // namespace

// One agenda line; the ids at its end are what event_update takes.
std::string agendaLine(const tz::Zone& zone, const calendar::AgendaEvent& e) {
  std::string out;
  // A start that cannot be read drops the whole time part, and the event is still listed by its
  // title.
  if (auto start = ParseRFC3339(e.StartUTC)) {
    if (e.AllDay) {
      out = ShortDay(*start, zone) + " (all day)";
    } else {
      out = ShortDayTime(*start, zone);
      // The end shows only its clock time, so an event from 11:00 PM to 1:00 AM reads "11:00
      // PM–1:00 AM" after the start's day. An unreadable end leaves just the start.
      if (auto end = ParseRFC3339(e.EndUTC)) out += "\xE2\x80\x93" + Clock12(*end, zone);
    }
  }
  std::string title(TrimSpace(e.Summary));
  out += " " + (title.empty() ? std::string("(no title)") : title);
  if (!e.Location.empty()) out += " @ " + e.Location;
  // The address decides whether an organizer is mentioned at all; the name only replaces it in the
  // text when it is not blank.
  if (!e.OrganizerEmail.empty()) {
    out += " \xE2\x80\x94 organizer " + (TrimSpace(e.OrganizerName).empty() ? e.OrganizerEmail : e.OrganizerName);
  }
  if (!e.PartStat.empty()) out += " \xE2\x80\x94 your answer " + e.PartStat;
  if (e.Cancelled) out += " (cancelled)";
  // Ids are given only for events that can be edited, so the model gets none for an event that it
  // cannot change.
  if (!e.APIEventID.empty() && e.Editable) {
    out += " [eventId=" + e.APIEventID + " calendarId=" + e.CalendarID + " editable]";
  }
  return out;
}

std::string invitationText(const email::EmailInvitation& inv, const tz::Zone& zone) {
  // The trimmed copy serves only to detect a blank title; the line prints the summary as it came.
  std::string title(TrimSpace(inv.Summary));
  std::string out = "invitation: " + (title.empty() ? std::string("(no title)") : inv.Summary) + "\n";
  if (auto start = ParseRFC3339(inv.StartUTC)) {
    out += inv.AllDay ? "when: " + LongDay(*start, zone) + " (all day)\n" : "when: " + LongDayTime(*start, zone) + "\n";
  }
  if (!inv.Location.empty()) out += "where: " + inv.Location + "\n";
  out += "organizer: " + (TrimSpace(inv.OrganizerName).empty() ? inv.OrganizerEmail : inv.OrganizerName) + "\n";
  out += "your answer so far: " + (TrimSpace(inv.Answer).empty() ? std::string("none") : inv.Answer) + "\n";
  if (inv.Recurring) out += "repeats: " + (TrimSpace(inv.RecurrenceLabel).empty() ? std::string("yes") : inv.RecurrenceLabel) + "\n";
  // The order sets which fact wins: a cancelled invitation that is also over is reported as
  // cancelled, and rsvp is mentioned only when it is neither cancelled nor past.
  if (inv.Cancelled) {
    out += "the organizer cancelled it\n";
  } else if (inv.Past) {
    out += "it is over\n";
  } else if (inv.Answerable) {
    out += "it can be answered with rsvp\n";
  } else {
    out += "Kestiva cannot answer it (" +
           (TrimSpace(inv.UnanswerableReason).empty() ? std::string("not answerable") : inv.UnanswerableReason) + ")\n";
  }
  if (!TrimSpace(inv.ConflictSummary).empty()) out += "clash: " + inv.ConflictSummary + "\n";
  return out;
}

std::string busyBlockLabel(const std::string& start, const std::string& end, const std::string& status,
                           const tz::Zone& zone) {
  auto s = ParseRFC3339(start);
  auto e = ParseRFC3339(end);
  // Both ends must parse, since a half-converted line would mix a local time with raw text.
  if (!s || !e) return start + " \xE2\x80\x93 " + end;
  std::string out = ShortDayTime(*s, zone) + "\xE2\x80\x93" + Clock12(*e, zone);
  // Plain "busy" is implied by the list the line stands in, so only another status is added. In a
  // zone one hour ahead of UTC, 2026-03-05T08:00:00Z to 09:30:00Z with "tentative" gives "Thu, Mar
  // 5 9:00 AM–10:30 AM (tentative)".
  if (!status.empty() && status != "busy") out += " (" + status + ")";
  return out;
}

namespace {

// Works on a range whose end is exclusive: both ends are midnights in the user's zone where
// phrases are given, then the range is corrected, capped and passed on as RFC 3339 texts.
Result<std::string> Agenda(const ActionToolDeps& deps, const ToolEnv& env, std::string_view raw) {
  auto args = FromTo(raw);
  if (!args) return Fail(args.error());
  tz::Zone zone = EnvZone(env);
  std::string from = DayKey(env.Now, zone);
  if (!TrimSpace(args->first).empty()) {
    auto day = DayPhrase(env, args->first);
    if (!day) return Fail(CannotReadDay(args->first));
    from = *day;
  }
  TimePoint start = *DayStart(from, zone);
  // Eight days are the from day and the seven after it: from March 2 the end is March 10, so March
  // 9 is the last day listed.
  TimePoint end = start + std::chrono::hours(24 * 8);
  if (!TrimSpace(args->second).empty()) {
    // Works on a copy because the caller's environment must keep the real current time.
    ToolEnv at_start = env;  // "next Friday" counts from the from day
    at_start.Now = start;
    auto day = DayPhrase(at_start, args->second);
    if (!day) return Fail(CannotReadDay(args->second));
    // The day after the named one, so that the named day is itself included: "to" as 2026-03-13
    // ends the range at 00:00 on March 14.
    end = *DayStart(AddDays(*day, 1), zone);
  }
  // An end before the start is not refused; the answer then covers the from day alone.
  if (end <= start) end = start + std::chrono::hours(24);
  // A longer range is cut, not refused, and the heading below shows the shortened range. The
  // tool's description names the same 14 days.
  if (end > start + std::chrono::hours(24 * 14)) end = start + std::chrono::hours(24 * 14);
  if (!env.DB) return Fail(Error::New("no mailbox"));
  calendar::AgendaService agenda;
  // The service wants a shared_ptr, but the database is only borrowed from the environment. The
  // empty deleter keeps it from being destroyed when the local service goes out of scope.
  agenda.DB = std::shared_ptr<db::Database>(env.DB, [](db::Database*) {});
  agenda.Zones = [deps] { return ZonesOf(deps); };
  auto events = agenda.listAgenda(env.GroupID, 0, {}, FormatRFC3339(start), false, FormatRFC3339(end));
  if (!events) return Fail(events.error());
  // The end is exclusive, so the heading names the day before it.
  std::string out = "Events from " + ShortDay(start, zone) + " to " +
                    ShortDay(end - std::chrono::hours(24), zone) + ":\n";
  if (events->empty()) out += "(none)\n";
  for (size_t i = 0; i < events->size() && i < kAgendaLines; ++i) out += "- " + agendaLine(zone, (*events)[i]) + "\n";
  if (events->size() > kAgendaLines) out += "\xE2\x80\xA6 and " + std::to_string(events->size() - kAgendaLines) + " more\n";
  return out;
}

Result<std::string> Invitation(const ActionToolDeps& deps, const ToolEnv& env, std::string_view raw) {
  auto msg = Message(env, raw);
  if (!msg) return Fail(msg.error());
  std::optional<email::EmailInvitation> inv;
  // Calling an empty std::function throws, hence the test. No reader and no invitation found lead
  // to the same answer.
  if (deps.Invitation) inv = deps.Invitation(msg->ID);
  if (!inv) return std::string("This email carries no invitation.");
  return invitationText(*inv, EnvZone(env));
}

Result<std::string> FreeBusy(const Context& ctx, const ToolEnv& env, std::string_view raw) {
  // The host is dereferenced further down, so the tool checks it itself and does not rely on the
  // condition it is registered with.
  if (!env.Host) return Fail(Error::New("free/busy is not available here"));
  std::vector<std::string> emails;
  std::string from_phrase, to_phrase;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Texts("emails", emails);
    r.Text("from", from_phrase);
    r.Text("to", to_phrase);
  });
  if (e) return Fail(e);
  std::vector<std::string> people;
  std::set<std::string> seen;
  for (const std::string& x : emails) {
    std::string a = ToLowerASCII(TrimSpace(x));
    // Entries without an @, such as a bare name, are skipped. The set only spots repeats; the
    // vector keeps the order given, which decides who stays when the list is cut.
    if (a.find('@') == std::string::npos || !seen.insert(a).second) continue;
    people.push_back(a);
  }
  // Tested after the filter, so a list made up of bare names fails just like an empty one.
  if (people.empty()) return Fail(Error::New("name at least one person by email address"));
  tz::Zone zone = EnvZone(env);
  const std::string today = DayKey(env.Now, zone);
  std::string from = today;
  if (!TrimSpace(from_phrase).empty()) {
    auto day = DayPhrase(env, from_phrase);
    if (!day) return Fail(CannotReadDay(from_phrase));
    from = *day;
  }
  // For today the range starts at the current moment, not at midnight, so hours already gone are
  // not asked about.
  TimePoint start = from == today ? env.Now : *DayStart(from, zone);
  TimePoint end = start + std::chrono::hours(24 * 7);
  if (!TrimSpace(to_phrase).empty()) {
    auto day = DayPhrase(env, to_phrase);
    if (!day) return Fail(CannotReadDay(to_phrase));
    end = *DayStart(AddDays(*day, 1), zone);
  }
  // Naming the same day twice passes, since the end is the midnight after it. A "to" day before
  // the "from" day fails here, before the host is asked.
  if (end <= start) return Fail(Error::New("the end must be after the start"));
  // In UTC, March 1 to May 1 is exactly 62 days with both days included and passes; May 2 as the
  // last day is refused.
  if (end - start > std::chrono::hours(24 * 62)) return Fail(Error::New("at most 62 days at once"));
  // The first ten different addresses are kept.
  if (people.size() > kFreeBusyPeople) people.resize(kFreeBusyPeople);
  // The host answers with encoded text, which must stay in the form that ParseFreeBusyResults
  // reads.
  auto answer = env.Host->FreeBusy(ctx, env.GroupID, people, start, end);
  if (!answer) return Fail(answer.error());
  auto results = hubclient::ParseFreeBusyResults(*answer);
  if (!results) return Fail(results.error());
  // Sorted by address, so the order of the answer does not depend on the order in which the
  // results arrive.
  std::sort(results->begin(), results->end(), [](const auto& a, const auto& b) { return a.Email < b.Email; });
  std::string out = "Busy times from " + ShortDay(start, zone) + " to " +
                    ShortDay(end - std::chrono::hours(24), zone) + ":\n";
  for (const auto& r : *results) {
    // Must come before the test for busy times: a calendar that could not be read may have an
    // empty list and would otherwise be reported as free.
    if (!r.Error.empty()) {
      out += "- " + r.Email + ": cannot read their calendar (" + r.Error + ")\n";
    } else if (!r.Busy.empty()) {
      out += "- " + r.Email + " busy:\n";
      for (size_t i = 0; i < r.Busy.size() && i < kBusyLines; ++i) {
        out += "    " + busyBlockLabel(r.Busy[i].StartUTC, r.Busy[i].EndUTC, r.Busy[i].Status, zone) + "\n";
      }
      if (r.Busy.size() > kBusyLines) out += "    \xE2\x80\xA6 and " + std::to_string(r.Busy.size() - kBusyLines) + " more\n";
    } else {
      out += "- " + r.Email + ": free the whole time\n";
    }
  }
  return out;
}

// Sets the read class in one place, so a tool built here cannot be registered under another class
// by oversight.
Tool Read(std::string name, std::string description, std::string hint,
          std::function<Result<std::string>(const Context&, ToolEnv&, std::string_view)> run) {
  Tool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.ArgsHint = std::move(hint);
  t.Class = agenttools::kRead;
  t.Run = std::move(run);
  return t;
}

}  // namespace

// Declared here without a header, so the signature must match the definition exactly or the
// program will not link.
void RegisterWriteTools(agenttools::ToolRegistry& registry, const ActionToolDeps& deps);

// The registered functions outlive this call. Those that need deps therefore capture a copy; a
// reference to the parameter would dangle as soon as registration returns.
void RegisterActionTools(agenttools::ToolRegistry& registry, ActionToolDeps deps) {
  registry.Register(Read("tasks_week", "The user's to-dos of a week: open, done and rolled over. Default: this week.",
                         R"({"from":"this week","to":"2026-03-14"})",
                         [](const Context&, ToolEnv& env, std::string_view a) { return TasksWeek(env, a); }));
  registry.Register(Read("task_suggest",
                         "What a to-do made from an email would be: its title, a due date found in the email, and "
                         "whether one already exists.",
                         R"({"emailId":<message>})",
                         [](const Context&, ToolEnv& env, std::string_view a) { return TaskSuggest(env, a); }));
  registry.Register(Read("meeting_request", "Whether an email asks for a meeting, and the words that ask.",
                         R"({"emailId":<message>})",
                         [](const Context&, ToolEnv& env, std::string_view a) { return MeetingRequest(env, a); }));
  registry.Register(Read("free_slots",
                         "The user's next free times in working hours, numbered; a number is a slotIndex for "
                         "event_create or task_schedule.",
                         R"({"emailId":<message, optional>,"count":3,"durationMin":30})",
                         [deps](const Context&, ToolEnv& env, std::string_view a) { return FreeSlots(deps, env, a); }));
  registry.Register(Read("working_hours_get", "The user's working hours, time zone and default meeting length.", "{}",
                         [](const Context&, ToolEnv& env, std::string_view) { return WorkingHoursGet(env); }));
  // The 14 days and the default of 7 more days repeat the limits coded in Agenda; the model knows
  // only this text.
  registry.Register(Read("agenda",
                         "Events on the user's calendars between two days, at most 14 days. Default: today and the "
                         "next 7 days.",
                         R"({"from":"today","to":"next Friday"})",
                         [deps](const Context&, ToolEnv& env, std::string_view a) { return Agenda(deps, env, a); }));
  actionbox::RegisterTagTool(registry);
  registry.Register(Read("invitation",
                         "The invitation an email carries: what, when, organizer, the user's answer so far, a clash.",
                         R"({"emailId":<message>})",
                         [deps](const Context&, ToolEnv& env, std::string_view a) { return Invitation(deps, env, a); }));
  // The extra function is the condition for this tool. It tests the host before asking it, since a
  // question may come without one.
  registry.Register(
      Read("free_busy", "Other people's busy times: up to 10 people and 62 days.",
           R"({"emails":["ann@example.com"],"from":"tomorrow","to":"next Friday"})",
           [](const Context& ctx, ToolEnv& env, std::string_view a) { return FreeBusy(ctx, env, a); }),
      [](const ToolEnv& env) { return env.Host && env.Host->FreeBusyAvailable(env.GroupID); });
  RegisterWriteTools(registry, deps);
}

}  // namespace kestiva::services::agentactions
