// The write tools: each checks and resolves the model's arguments into a
// proposal with a sentence for the user, or refuses with a text the model
// can correct itself from. Nothing here writes or sends.
#include <set>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/checklist/checklist.h"
#include "core/mailheader/address.h"
#include "core/oauth/oauth.h"
#include "core/services/agentactions/actions.h"
#include "core/services/agentactions/tool_support.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/calendar/tasks.h"
#include "core/services/calendar/wire.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/calendar/writes.h"
#include "core/services/email/invitation.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::agentactions {

using agenttools::ActionProposal;
using agenttools::Tool;
using agenttools::ToolEnv;
using namespace internal;

namespace {

// An en dash in UTF-8, put between the two ends of a time range.
constexpr const char* kDash = "\xE2\x80\x93";

// One text for two cases: editing is switched off, or no account can take the event. Callers
// return it for both, so the model gets the same answer.
const Error kWriteOff = Error::New("calendar editing is not turned on");

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A resolved time range as two instants, without a zone. The zone is added when it is shown or
// sent.
struct Span {
  TimePoint start;
  TimePoint end;
};

// The zone summaries show times in, and the name stored with them.
std::pair<tz::Zone, std::string> LabelZone(const ToolEnv& env) {
  // Both values come from one load of the working hours, so the sentence and the stored time zone
  // name agree.
  auto [hours, zone] = calendar::LoadWorkingHours(env.DB, env.Zone, env.Now);
  return {zone, hours.EffectiveTimeZone};
}

// On the server the desktop switch does not apply and this returns true; Target still has to find
// an account. On the desktop the injected WriteEnabled decides if it is set, otherwise the
// program-wide setting.
bool calendarWritable(const ActionToolDeps& deps, const ToolEnv& env) {
  if (env.ServerSide) return true;
  return deps.WriteEnabled ? deps.WriteEnabled() : oauth::CalendarWriteEnabled();
}

std::optional<calendar::ScheduleTarget> Target(const ToolEnv& env, const db::ChecklistItem& item) {
  // The hub asks only the accounts' stored grants; the desktop also its switch.
  return calendar::TaskScheduleTarget(env.DB, env.GroupID, &item, !env.ServerSide);
}


// Starts a proposal tied to a message. Beside the local id it carries the Message-ID and the
// sender, trimmed and lower-cased, which do not depend on this database. A message without a
// Message-ID gets an empty one.
ActionProposal proposalForEmail(const db::EmailDB& msg) {
  ActionProposal p;
  p.EmailID = msg.ID;
  p.MessageID = Trimmed(msg.MessageID.value_or(""));
  p.Sender = ToLowerASCII(TrimSpace(msg.SenderEmail));
  return p;
}

// Starts a proposal tied to a to-do, with its UID and text beside the local row id. Callers add
// the state or the times to this; the sender and message fields come from the email the to-do was
// made from.
ActionProposal proposalForTask(const db::ChecklistItem& t) {
  ActionProposal p;
  p.Sender = ToLowerASCII(t.Sender);
  p.MessageID = t.MessageID;
  p.EmailID = t.SourceEmailID;
  p.Args.TaskID = t.ID;
  p.Args.TaskUID = t.UID;
  p.Args.Title = t.Text;
  return p;
}

// Finds a to-do within the run's own mailbox, so an id from another group reads as missing. An
// omitted taskId arrives as 0 and gets the hint about tasks_week; a failed query and a missing row
// share one text.
Result<db::ChecklistItem> envTask(const ToolEnv& env, int64_t task_id) {
  if (task_id <= 0) return Fail(Error::New("give a taskId from tasks_week"));
  if (!env.DB) return Fail(Error::New("there is no such to-do in this mailbox"));
  auto got = db::GetChecklistItem(*env.DB, env.GroupID, task_id);
  if (!got || !*got) return Fail(Error::New("there is no such to-do in this mailbox"));
  return **got;
}


// "Thu, Mar 5, 4:00–4:30 PM CET": the end's day is never shown.
std::string whenLabel(TimePoint start, TimePoint end, const tz::Zone& zone) {
  std::string clock = Clock12(start, zone);  // "4:00 PM"
  // Cuts the start's clock at the space, so only the end keeps its AM or PM: 16:00 to 16:30
  // becomes 4:00–4:30 PM.
  std::string out = ShortDay(start, zone) + ", " + clock.substr(0, clock.find(' ')) + kDash + Clock12(end, zone);
  // The abbreviation is taken at the event's start and not at the present time, so an event after
  // a clock change shows the zone name valid on its own day.
  if (std::string abbr = zone.AbbreviationAt(start); !abbr.empty()) out += " " + abbr;
  return out;
}

// Turns either a listed slot or a phrase into a time range. Index 0 means no slot was given and
// the phrase is read; another index picks from the last free_slots listing. A duration of 0 means
// not given, and each path has its own default for it.
Result<Span> slotOrWhen(const ToolEnv& env, int64_t slot_index, const std::string& phrase, int64_t duration) {
  // Zero passes because it stands for "not given". Otherwise 5 and 480 are the first and last
  // lengths accepted.
  if (duration != 0 && (duration < 5 || duration > 480)) {
    return Fail(Error::New("durationMin must be between 5 and 480"));
  }
  if (slot_index == 0) {
    static const agenttools::CalendarDates kDates;
    // The phrase must have a time of day: "Tuesday 3pm" works, while "Tuesday" alone comes back as
    // an error the model can act on. If the run has no dates of its own, a default-constructed set
    // is used.
    auto start = agenttools::resolveInstantPhrase(phrase, env.Now, env.Zone, env.Dates ? *env.Dates : kDates);
    if (!start) return Fail(start.error());
    // Without a length the user's meeting length from the working hours is used, or 30 minutes if
    // that is not positive.
    if (duration == 0) {
      auto [hours, zone] = calendar::LoadWorkingHours(env.DB, env.Zone, env.Now);
      duration = hours.MeetingMinutes > 0 ? hours.MeetingMinutes : 30;
    }
    return Span{*start, *start + std::chrono::minutes(duration)};
  }
  // The slots are the JSON kept on the run. Text that is missing, unreadable or an empty list gets
  // the same advice, to call free_slots first.
  auto slots = ParseJSON(env.slots);
  if (!slots || !slots->is_array() || slots->empty()) {
    return Fail(Error::New("call free_slots first, then pass one of its numbers as slotIndex"));
  }
  const int64_t n = static_cast<int64_t>(slots->size());
  // The numbers shown to the model count from 1. With five slots 1 to 5 are valid, and 1 is
  // element 0. The check comes before the subtraction, so a negative index cannot become a huge
  // unsigned one.
  if (slot_index < 1 || slot_index > n) return Fail(Errorf("slotIndex must be 1 to %lld", static_cast<long long>(n)));
  const Json& slot = (*slots)[static_cast<size_t>(slot_index - 1)];
  auto s = ParseRFC3339(slot.value("start", ""));
  auto e = ParseRFC3339(slot.value("end", ""));
  if (!s || !e) return Fail(Error::New("that slot cannot be read"));
  // Without a duration the slot keeps its own end. A given one is counted from the slot's start: a
  // slot at 10:00 with durationMin 45 gives 10:00 to 10:45.
  if (duration == 0) return Span{*s, *e};
  return Span{*s, *s + std::chrono::minutes(duration)};
}


// ---- The to-do tools.

Result<ActionProposal> TaskAdd(const ToolEnv& env, std::string_view raw) {
  // Proposes a to-do made from an email. The model may leave out the title and the placement; both
  // are then filled from the same suggestion the calendar code makes for this email.
  std::string title, placement, when, date;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Text("title", title);
    r.Text("placement", placement);
    r.Text("when", when);
    r.Text("date", date);
  });
  if (e) return Fail(e);
  // Message reads the email reference from the same raw arguments, which is why emailId is not
  // among the fields decoded above.
  auto msg = Message(env, raw);
  if (!msg) return Fail(msg.error());
  dates::ZonedTime now = EnvNow(env);
  auto s = calendar::SuggestTaskForEmailDB(env.DB, msg->ID, now);
  if (!s) return Fail(s.error());
  // Refuses a second to-do for the same email, and gives the taskId so that the model can go on
  // with the existing one.
  if (s->AlreadyAdded) {
    return Fail(Errorf("a to-do for this email already exists (taskId %lld)", static_cast<long long>(s->TaskID)));
  }
  // Normalized before the emptiness test, so a title that has nothing left after it falls back to
  // the suggested one.
  title = calendar::NormalizeTaskText(title);
  if (title.empty()) title = s->Title;
  if (title.empty()) return Fail(Error::New("give the to-do a title"));
  placement = Trimmed(placement);
  // A "when" that is not blank wins over "date"; both are read as day phrases.
  std::string phrase = TrimSpace(when).empty() ? date : when;
  std::string day;
  if (!TrimSpace(phrase).empty()) {
    auto got = DayPhrase(env, phrase);
    if (!got) return Fail(CannotReadDay(phrase));
    day = *got;
    // A day given without a placement means that day. Since this fills placement whenever a day
    // was read, day is still empty in the default case further down.
    if (placement.empty()) placement = "date";
  }
  // A placement of due_date without a day takes the email's own due date. If the email has none,
  // the model is told which arguments would work.
  if (placement == "due_date" && day.empty()) {
    if (s->DueDate.empty()) return Fail(Error::New("this email has no due date; give when, or use this_week"));
    day = s->DueDate;
  }
  // Neither placement nor day was given: the email's due date decides if there is one, otherwise
  // the to-do goes into this week.
  if (placement.empty()) {
    placement = s->DueDate.empty() ? "this_week" : "due_date";
    if (!s->DueDate.empty()) day = s->DueDate;
  }
  // Up to here the placement has not been checked against a list. TaskWeekFor turns it into a
  // week, and its error goes to the model as it is.
  auto week = calendar::TaskWeekFor(placement, day, now);
  if (!week) return Fail(week.error());
  ActionProposal p = proposalForEmail(*msg);
  p.Args.Title = title;
  p.Args.Placement = placement;
  p.Args.Date = day;
  // this_week and next_week are named as such; due_date and date show the week they fall in, such
  // as "the week of Mon, Mar 9".
  std::string where = placement == "this_week"   ? "this week"
                      : placement == "next_week" ? "next week"
                                                 : "the week of " + calendar::DueLabel(week->WeekOf, now);
  p.Say = "Add the to-do " + quoteTitle(title) + " to " + where;
  if (!week->DueAt.empty()) p.Say += ", due " + calendar::DueLabel(week->DueAt, now);
  p.Say += ".";
  return p;
}

// Proposes a to-do from text alone, with no email behind it, so the proposal has no message or
// sender to find again.
Result<ActionProposal> TaskAddNote(const ToolEnv& env, std::string_view raw) {
  std::string text, week_of;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Text("text", text);
    r.Text("weekOf", week_of);
  });
  if (e) return Fail(e);
  text = calendar::NormalizeTaskText(text);
  if (text.empty()) return Fail(Error::New("give the to-do a text"));
  if (env.GroupID <= 0) return Fail(Error::New("no mailbox"));
  dates::ZonedTime now = EnvNow(env);
  // Today is taken in the user's zone: at 23:30 UTC it is already the next day in Berlin. This key
  // is also the default for weekOf, and finding it unchanged is what selects "this week" in the
  // sentence.
  const std::string today = DayKey(env.Now, now.Zone);
  std::string week = today;
  if (!TrimSpace(week_of).empty()) {
    // The phrase becomes a day inside the wanted week: "next week", asked on 2 March, gives 9
    // March. An unreadable phrase is refused instead of falling back to this week.
    auto got = DayPhrase(env, week_of);
    if (!got) return Fail(Error::New("Kestiva cannot read the week " + Quote(week_of)));
    week = *got;
  }
  ActionProposal p;
  p.Args.Text = text;
  p.Args.WeekOf = week;
  p.Say = week == today ? "Add the to-do " + quoteTitle(text) + " to this week."
                        : "Add the to-do " + quoteTitle(text) + " to the week of " + calendar::DueLabel(week, now) + ".";
  return p;
}

// Needs only the email reference, so there is nothing to decode here. The title is taken from the
// subject as a suggestion would be, without a leading "Re:".
Result<ActionProposal> TaskSuggestDismiss(const ToolEnv& env, std::string_view raw) {
  auto msg = Message(env, raw);
  if (!msg) return Fail(msg.error());
  ActionProposal p = proposalForEmail(*msg);
  std::string title = calendar::TaskTitleFromSubject(msg->Subject);
  p.Say = "Stop offering a to-do for " + quoteTitle(title.empty() ? "this email" : title) + ".";
  return p;
}

// Proposes a change of state. The state is checked before the to-do is looked up, so a wrong word
// is reported even when the id is wrong as well.
Result<ActionProposal> TaskSetState(const ToolEnv& env, std::string_view raw) {
  int64_t task_id = 0;
  std::string state;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Int("taskId", task_id);
    r.Text("state", state);
  });
  if (e) return Fail(e);
  state = ToLowerASCII(TrimSpace(state));
  // The verb doubles as the validity check: a state with no verb is refused. "scheduled" is among
  // those, since that state belongs to task_schedule.
  std::string verb = state == "done" ? "Check off" : state == "open" ? "Open again" : state == "dismissed" ? "Remove" : "";
  if (verb.empty()) return Fail(Error::New("state must be done, open or dismissed"));
  auto task = envTask(env, task_id);
  if (!task) return Fail(task.error());
  // A change to the state it already has would do nothing when approved, so it is refused here and
  // the model learns the current state.
  if (task->State == state) return Fail(Error::New("the to-do is already " + state));
  ActionProposal p = proposalForTask(*task);
  p.Args.State = state;
  p.Say = verb + " the to-do " + quoteTitle(task->Text) + ".";
  return p;
}

// Proposes a calendar event for an existing to-do, at a slot or at a phrase. The to-do is checked
// before the calendar, so a wrong taskId is reported even while editing is off.
Result<ActionProposal> TaskSchedule(const ActionToolDeps& deps, const ToolEnv& env, std::string_view raw) {
  int64_t task_id = 0, slot = 0, duration = 0;
  std::string when, start_utc;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Int("taskId", task_id);
    r.Int("slotIndex", slot);
    r.Text("when", when);
    r.Text("startUtc", start_utc);
    r.Int("durationMin", duration);
  });
  if (e) return Fail(e);
  auto task = envTask(env, task_id);
  if (!task) return Fail(task.error());
  if (task->State == "scheduled") return Fail(Error::New("the to-do is already on the calendar"));
  // Two separate conditions: editing is allowed at all, and some account can take an event for
  // this to-do. Both give the same refusal.
  if (!calendarWritable(deps, env) || !Target(env, *task)) return Fail(kWriteOff);
  // With a phrase the default is 30 minutes here, which keeps slotOrWhen from using the user's
  // meeting length. With a slot it stays 0, so the slot keeps its own end.
  if (duration == 0 && slot == 0) duration = 30;
  // A "when" that is not blank wins over startUtc. If a slot number is given, neither of them is
  // read.
  auto span = slotOrWhen(env, slot, TrimSpace(when).empty() ? start_utc : when, duration);
  if (!span) return Fail(span.error());
  auto [zone, zone_name] = LabelZone(env);
  ActionProposal p = proposalForTask(*task);
  // The times are stored as instants with the zone name beside them, while the sentence shows the
  // same range in that zone.
  p.Args.StartUTC = FormatRFC3339(span->start);
  p.Args.EndUTC = FormatRFC3339(span->end);
  p.Args.TimeZone = zone_name;
  p.Say = "Put the to-do " + quoteTitle(task->Text) + " on the calendar, " + whenLabel(span->start, span->end, zone) + ".";
  return p;
}

// ---- Invitations.

Result<ActionProposal> RSVP(const ActionToolDeps& deps, const ToolEnv& env, std::string_view raw) {
  // Proposes an answer to an invitation. The answer word is settled first, then the message, then
  // whether the invitation can still be answered.
  std::string answer;
  Error e = DecodeArgs(raw, [&](ArgReader& r) { r.Text("answer", answer); });
  if (e) return Fail(e);
  // Common words for an answer are mapped to three fixed ones, so "Maybe" becomes tentative. The
  // rest of the method compares and stores the fixed word, while verb serves the sentence.
  std::string a = ToLowerASCII(TrimSpace(answer)), canonical, verb;
  if (a == "yes" || a == "accept" || a == "accepted") {
    canonical = "accepted", verb = "Accept";
  } else if (a == "no" || a == "decline" || a == "declined") {
    canonical = "declined", verb = "Decline";
  } else if (a == "maybe" || a == "tentative") {
    canonical = "tentative", verb = "Answer Maybe to";
  } else {
    return Fail(Error::New("answer must be accepted, tentative or declined"));
  }
  auto msg = Message(env, raw);
  if (!msg) return Fail(msg.error());
  std::optional<email::EmailInvitation> inv;
  // The lookup is optional. If it is not set, the email is treated as one without an invitation.
  if (deps.Invitation) inv = deps.Invitation(msg->ID);
  if (!inv) return Fail(Error::New("this email carries no invitation"));
  // One of the three conditions is enough to refuse. The stored reason is passed on if there is
  // one; otherwise the text says cancelled or over.
  if (inv->Cancelled || inv->Past || !inv->Answerable) {
    std::string why = Trimmed(inv->UnanswerableReason).empty() ? "cancelled or over" : inv->UnanswerableReason;
    return Fail(Error::New("Kestiva cannot answer this invitation (" + why + ")"));
  }
  // The answer the user already gave (from the reader, or an earlier
  // approval): the same one again would send the organizer a second reply.
  const std::string prior = ToLowerASCII(TrimSpace(inv->Answer));
  // The fixed word is compared with the stored answer in lower case, so "yes" after "ACCEPTED" is
  // refused. A different answer goes on and is worded below as a change.
  if (prior == canonical) {
    return Fail(Error::New("you already " + std::string(canonical == "tentative" ? "answered Maybe to" : canonical) +
                           " this invitation; there is nothing to send"));
  }
  ActionProposal p = proposalForEmail(*msg);
  p.Args.Title = inv->Summary;
  p.Args.Answer = canonical;
  std::string summary = Trimmed(inv->Summary).empty() ? "(no title)" : inv->Summary;
  p.Say = verb + " the invitation " + quoteTitle(summary);
  // Replaces the sentence when there is an earlier answer. Only the verb's first letter is
  // lowered, so "Answer Maybe to" becomes "answer Maybe to" with its capital M kept.
  if (!prior.empty()) p.Say = "Change your answer (" + prior + ") and " + ToLowerASCII(verb.substr(0, 1)) + verb.substr(1) +
                              " the invitation " + quoteTitle(summary);
  // A start that cannot be read leaves the date out of the sentence and does not stop the answer.
  if (auto start = ParseRFC3339(inv->StartUTC)) {
    tz::Zone zone = EnvZone(env);
    p.Say += " on " + ShortDay(*start, zone) + ", " + Clock12(*start, zone);
  }
  // The organizer's name is preferred, then the address. With neither, the note that someone is
  // told is left out.
  std::string organizer = Trimmed(inv->OrganizerName).empty() ? inv->OrganizerEmail : inv->OrganizerName;
  if (!Trimmed(organizer).empty()) p.Say += " (" + organizer + " is told)";
  p.Say += ".";
  return p;
}

// ---- Events.

Result<std::vector<hubclient::CalendarAttendeeInput>> attendeeList(const std::vector<std::string>& entries) {
  // Turns the model's guest entries into addresses, in their order and without repeats. One bad
  // entry refuses the whole list, so no guest is dropped unnoticed.
  std::vector<hubclient::CalendarAttendeeInput> out;
  std::set<std::string> seen;
  for (const std::string& raw : entries) {
    std::string entry = Trimmed(raw);
    if (entry.empty()) continue;
    // The whole entry must be one mailbox. A name in front of the address is accepted and kept,
    // while two addresses in one string are refused.
    auto mb = mailheader::ParseMailbox(entry);
    // The approval checks the same way (a quoted local part or a domain
    // literal is not something to invite).
    if (!mb || !PlainAddress(mb->address)) {
      return Fail(Error::New(Quote(entry) + " is not an email address"));
    }
    std::string address = ToLowerASCII(mb->address);
    // Repeats are found on the lower-cased address, and the first entry is kept along with its
    // name.
    if (!seen.insert(address).second) continue;
    out.push_back({address, Trimmed(mb->name)});
  }
  // Counted after repeats are dropped: 25 entries with five people named twice pass as 20, while
  // 21 different people are refused.
  if (out.size() > kMaxGuests) return Fail(Errorf("at most %zu guests", kMaxGuests));
  return out;
}

// Proposes a new event. Title, permission and guests are checked first, then the account is
// chosen, then the time is worked out. The finished event is encoded into the proposal, so the
// approval does not read the phrases again.
Result<ActionProposal> EventCreate(const ActionToolDeps& deps, const ToolEnv& env, std::string_view raw) {
  std::string summary, when, start_utc, end_when, location, description;
  int64_t slot = 0, duration = 0;
  bool all_day = false, video = false;
  std::vector<std::string> attendees;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Text("summary", summary);
    r.Int("slotIndex", slot);
    r.Text("when", when);
    r.Text("startUtc", start_utc);
    r.Text("endWhen", end_when);
    r.Int("durationMin", duration);
    r.Bool("allDay", all_day);
    r.Texts("attendees", attendees);
    r.Text("location", location);
    r.Text("description", description);
    r.Bool("addVideoCall", video);
  });
  if (e) return Fail(e);
  summary = Trimmed(summary);
  if (summary.empty()) return Fail(Error::New("give the event a summary (its title)"));
  if (!calendarWritable(deps, env)) return Fail(kWriteOff);
  auto guests = attendeeList(attendees);
  if (!guests) return Fail(guests.error());
  // A message that does not resolve leaves the event unlinked.
  std::optional<db::EmailDB> linked;
  // A message is looked up only if the arguments name one or the run has one in focus.
  if (auto ref = EmailRefOf(raw); ref && (*ref || !env.FocusEmailID.empty())) {
    if (auto msg = agenttools::email(env, *ref)) linked = std::move(*msg);
  }
  // Target asks about a to-do, so an unsaved one stands in for it. It carries nothing but the
  // linked email, or nothing at all if there is none.
  db::ChecklistItem probe;
  if (linked) probe.SourceEmailID = linked->ID;
  auto target = Target(env, probe);
  if (!target) return Fail(kWriteOff);
  auto account = db::GetAccount(*env.DB, target->account_id);
  if (!account) return Fail(Error::New("no calendar account"));
  auto [zone, zone_name] = LabelZone(env);
  hubclient::CalendarEventIn ev;
  ev.Summary = summary;
  ev.Location = Trimmed(location);
  ev.Description = Trimmed(description);
  ev.TimeZone = zone_name;
  ev.Attendees = *guests;
  // Set even when the list is empty, so the event states its guests outright. EventUpdate leaves
  // this flag alone, because there the guests are to stay as they are.
  ev.SetAttendees = true;
  ev.AddVideoCall = video;
  std::string when_text;
  const std::string phrase = TrimSpace(when).empty() ? start_utc : when;
  // In this branch slotIndex and durationMin are not used; the event is made of whole days read
  // from the phrases.
  if (all_day) {
    ev.AllDay = true;
    auto first = DayPhrase(env, phrase);
    if (!first) return Fail(Error::New("say which day (when)"));
    std::string last = *first;
    if (!TrimSpace(end_when).empty()) {
      auto got = DayPhrase(env, end_when);
      // Day keys are written year, month, day with fixed widths, so comparing the strings compares
      // the dates. An end before the first day is refused, while the same day is accepted.
      if (!got || *got < *first) return Fail(Error::New("Kestiva cannot read the end day " + Quote(end_when)));
      last = *got;
    }
    ev.StartDate = *first;
    // The stored end is the day after the last one. An event from 9 to 11 March has the end date
    // 12 March, while the sentence names the 11th.
    ev.EndDate = AddDays(last, 1);
    dates::ZonedTime now = EnvNow(env);
    when_text = calendar::DueLabel(*first, now);
    if (last != *first) when_text += " to " + calendar::DueLabel(last, now);
    when_text += " (all day)";
  } else {
    auto span = slotOrWhen(env, slot, phrase, duration);
    if (!span) return Fail(span.error());
    ev.Start = FormatRFC3339(span->start);
    ev.End = FormatRFC3339(span->end);
    when_text = whenLabel(span->start, span->end, zone);
  }
  // Run for its refusal; the converted value is not used. An event the calendar code would reject
  // is reported to the model now and not when the user approves.
  if (auto checked = calendar::ToInput(ev); !checked) return Fail(checked.error());
  ActionProposal p = linked ? proposalForEmail(*linked) : ActionProposal{};
  // The account is carried by its address in lower case and not by its row id, which has meaning
  // only in this database.
  p.Args.AccountEmail = ToLowerASCII(account->Email);
  p.Args.CalendarID = target->calendar_id;
  p.Args.Event = hubclient::EncodeEventIn(ev);
  p.Say = "Create the event " + quoteTitle(summary) + ", " + when_text;
  // Guests are named in the sentence because they will hear of the event. They also raise the risk
  // to outward, above the low that the tool is registered with.
  if (!guests->empty()) {
    std::string list;
    for (const auto& g : *guests) list += (list.empty() ? "" : ", ") + g.Email;
    p.Say += ", and invite " + list;
    p.Risk = "outward";
  }
  if (video) p.Say += ", with a video call";
  p.Say += ".";
  return p;
}

// Proposes a change to one existing event. It starts from the stored values, puts the given fields
// over them and collects a phrase for each real difference; those phrases make up the sentence.
Result<ActionProposal> EventUpdate(const ActionToolDeps& deps, const ToolEnv& env, std::string_view raw) {
  std::string event_id, calendar_id;
  std::string fields_raw;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Text("eventId", event_id);
    r.Text("calendarId", calendar_id);
    // The nested object is kept as raw text and decoded in a second pass below, with its own field
    // names.
    r.Raw("fields", fields_raw);
  });
  if (e) return Fail(e);
  // Optional, so a field that was left out differs from one given as empty: an empty location
  // clears the place, a missing one keeps it.
  std::optional<std::string> f_summary, f_location, f_description;
  std::string f_when;
  int64_t f_duration = 0;
  e = DecodeArgs(fields_raw, [&](ArgReader& r) {
    if (r.Has("summary")) r.Text("summary", f_summary.emplace());
    if (r.Has("location")) r.Text("location", f_location.emplace());
    if (r.Has("description")) r.Text("description", f_description.emplace());
    r.Text("when", f_when);
    r.Int("durationMin", f_duration);
  });
  if (e) return Fail(e);
  event_id = Trimmed(event_id);
  if (event_id.empty()) return Fail(Error::New("give the eventId (from agenda)"));
  if (!calendarWritable(deps, env)) return Fail(kWriteOff);
  if (!env.DB) return Fail(Error::New("no mailbox"));
  std::optional<db::APICalendarRow> row;
  int64_t account_id = 0;
  if (auto ids = db::ListActiveAccountIDsByGroup(*env.DB, env.GroupID)) {
    // Goes through the mailbox's active accounts and stops at the first one with an editable event
    // of this id. A given calendarId narrows the match. The account found here is the one the
    // proposal names.
    for (int64_t id : *ids) {
      auto got = calendar::HubEditableEvent(env.DB, id, event_id);
      if (!got) continue;
      if (!Trimmed(calendar_id).empty() && got->APICalendarID != Trimmed(calendar_id)) continue;
      row = std::move(got);
      account_id = id;
      break;
    }
  }
  if (!row) return Fail(Error::New("Kestiva cannot edit this event (not found, or the user does not organize it)"));
  auto account = db::GetAccount(*env.DB, account_id);
  if (!account) return Fail(Error::New("no calendar account"));
  const db::CalendarEvent& cur = row->Event;
  // All-day events are refused for every kind of change, a new title included. The two texts
  // differ so that a request to move one gets the advice about dragging.
  if (cur.AllDay) {
    if (!Trimmed(f_when).empty()) {
      return Fail(Error::New("Kestiva cannot move an all-day event; the user can drag it in the calendar"));
    }
    return Fail(Error::New("Kestiva edits timed events only; the user can edit this one in the calendar"));
  }
  auto start = email::parseActionTime(cur.StartUTC.value_or(""));
  if (!start) return Fail(Error::New("this event has no start time"));
  auto end = email::parseActionTime(cur.EndUTC.value_or(""));
  // A missing end, or one not after the start, counts as 30 minutes. The length below is therefore
  // positive, and a move has something to keep.
  if (!end || *end <= *start) end = *start + std::chrono::minutes(30);
  auto [zone, zone_name] = LabelZone(env);
  hubclient::CalendarEventIn ev;
  ev.Summary = cur.Summary;
  ev.Location = cur.Location;
  ev.Description = row->Description;
  ev.TimeZone = zone_name;
  // Starts as true, so the notes stay as they are unless the call gives a different description.
  ev.KeepDescription = true;
  std::vector<std::string> changes;
  // A blank title is ignored and not taken as a wish to remove it. The place below differs: a
  // blank one clears it.
  if (f_summary && !Trimmed(*f_summary).empty() && Trimmed(*f_summary) != cur.Summary) {
    ev.Summary = Trimmed(*f_summary);
    changes.push_back("rename it to " + quoteTitle(ev.Summary));
  }
  if (f_location && Trimmed(*f_location) != cur.Location) {
    ev.Location = Trimmed(*f_location);
    changes.push_back("set the place to " + quoteTitle(ev.Location));
  }
  // Compared and stored as given, without trimming, so a change in spacing or line ends counts as
  // a change to the notes.
  if (f_description && *f_description != row->Description) {
    ev.Description = *f_description;
    ev.KeepDescription = false;
    changes.push_back("change the notes");
  }
  const int64_t length = std::chrono::duration_cast<std::chrono::minutes>(*end - *start).count();
  // A move without a length keeps the present one: an event from 10:00 to 10:45 moved to Thursday
  // 4pm ends at 4:45.
  int64_t duration = f_duration >= 1 ? f_duration : length;
  TimePoint new_start = *start, new_end = *end;
  if (!Trimmed(f_when).empty()) {
    // Index 0 selects the phrase path, so slots listed earlier in the run play no part in a move.
    auto span = slotOrWhen(env, 0, f_when, duration);
    if (!span) return Fail(span.error());
    new_start = span->start;
    new_end = span->end;
    changes.push_back("move it to " + whenLabel(new_start, new_end, zone));
  } else if (f_duration > 0 && f_duration != length) {
    new_end = new_start + std::chrono::minutes(f_duration);
    changes.push_back("make it " + std::to_string(f_duration) + " minutes");
  }
  // Fields that equal the stored values were not counted above, so a call that would alter nothing
  // is refused here.
  if (changes.empty()) return Fail(Error::New("nothing to change; give fields"));
  ev.Start = FormatRFC3339(new_start);
  ev.End = FormatRFC3339(new_end);
  if (auto checked = calendar::ToInput(ev); !checked) return Fail(checked.error());
  ActionProposal p;
  p.Args.AccountEmail = ToLowerASCII(account->Email);
  p.Args.CalendarID = row->APICalendarID;
  p.Args.EventID = row->APIEventID;
  p.Args.Event = hubclient::EncodeEventIn(ev);
  p.Args.Title = cur.Summary;
  // Guests may be told of a change, so an event that has them is marked outward even if only its
  // notes change.
  if (!row->Attendees.empty()) p.Risk = "outward";
  std::string list;
  for (const auto& c : changes) list += (list.empty() ? "" : ", ") + c;
  p.Say = "Change the event " + quoteTitle(Trimmed(cur.Summary).empty() ? "(no title)" : cur.Summary) + ": " + list + ".";
  return p;
}

// ---- Working hours and availability.

Result<ActionProposal> WorkingHoursSet(const ToolEnv&, std::string_view raw) {
  // Proposes new working hours. It needs nothing from the run: the arguments are parsed, checked
  // and completed, and the completed form is both stored and shown.
  std::string hours_raw;
  Error e = DecodeArgs(raw, [&](ArgReader& r) { r.Raw("workingHours", hours_raw); });
  if (e) return Fail(e);
  const Error kNoHours = Error::New("give workingHours with its days (see working_hours_get)");
  auto j = ParseJSON(hours_raw);
  // A missing argument, text that is not JSON and a value that is not an object all get the hint
  // that points to working_hours_get.
  if (hours_raw.empty() || !j || !j->is_object()) return Fail(kNoHours);
  auto parsed = calendar::ParseWorkingHours(*j);
  if (!parsed) return Fail(Error::New("the args are not valid for this tool (" + parsed.error().Message() + ")"));
  if (parsed->Days.empty()) return Fail(kNoHours);
  std::string zone = Trimmed(parsed->TimeZone);
  // An empty zone is allowed and stays empty. "Local" is refused by name before tz::Load is asked,
  // and a name that does not load gets the same text.
  if (!zone.empty() && (zone == "Local" || !tz::Load(zone))) return Fail(Error::New(Quote(zone) + " is not a time zone name"));
  parsed->TimeZone = zone;
  // Fills in what was left out, so days that were not sent return with their defaults. The
  // sentence is built from this result, so the user sees them before approving.
  calendar::WorkingHours n = calendar::NormalizeWorkingHours(*parsed);
  ActionProposal p;
  p.Args.WorkingHours = calendar::workingHoursWire(n);
  std::string days;
  for (const auto& d : n.Days) {
    // Days that are off are left out of the sentence. The range check also guards the index into
    // the weekday names, where 1 is Mon and 5 is Fri.
    if (!d.On || d.Day < 0 || d.Day > 6) continue;
    days += (days.empty() ? "" : ", ") + std::string(calendar::kShortWeekdays[d.Day]) + " " + d.Start + kDash + d.End;
  }
  p.Say = "Set the working hours to " + (days.empty() ? std::string("no working days") : days);
  if (!n.TimeZone.empty()) p.Say += " (" + n.TimeZone + ")";
  p.Say += ", meetings " + std::to_string(n.MeetingMinutes) + " minutes.";
  return p;
}

// Proposes putting free times into a reply draft. The text and the slots are worked out now and
// stored, so what is approved is what was found at this moment.
Result<ActionProposal> ReplyWithAvailability(const ActionToolDeps& deps, const ToolEnv& env, std::string_view raw) {
  int64_t count = 0, duration = 0;
  Error e = DecodeArgs(raw, [&](ArgReader& r) {
    r.Int("count", count);
    r.Int("durationMin", duration);
  });
  if (e) return Fail(e);
  auto msg = Message(env, raw);
  if (!msg) return Fail(msg.error());
  // Limits only the upper side; a count that was left out is passed on as 0.
  count = std::min<int64_t>(count, kMaxSlots);
  auto [got, err] = calendar::AvailabilityForEmailAt(env.DB, msg->ID, env.Now, static_cast<int>(count),
                                                     static_cast<int>(duration), env.Zone, ZonesOf(deps));
  if (err) return Fail(err);
  if (got.Slots.empty()) return Fail(Error::New("no free time was found in the working hours soon"));
  ActionProposal p = proposalForEmail(*msg);
  p.Args.Text = got.Text;
  // The number of slots really found, which may be lower than the number asked for. The sentence
  // uses the same number.
  p.Args.Count = static_cast<int64_t>(got.Slots.size());
  p.Args.DurationMin = got.DurationMin;
  p.Args.Slots = DumpJSON(calendar::FreeSlotsJSON(got.Slots));
  p.Args.TimeZone = got.TimeZone;
  std::string subject = Trimmed(msg->Subject);
  p.Say = "Put " + std::to_string(got.Slots.size()) + " free times (" + std::to_string(got.DurationMin) +
          " minutes) into a reply to " + quoteTitle(subject.empty() ? "this email" : subject) + ". Nothing is sent.";
  return p;
}

// Builds the registry entry the write tools share. The description gets "PROPOSE " in front, which
// tells the model that the call suggests something and does not carry it out.
Tool Write(std::string name, std::string risk, std::string description, std::string hint,
           std::function<Result<ActionProposal>(const ToolEnv&, std::string_view)> propose) {
  Tool t;
  t.Name = std::move(name);
  t.Description = "PROPOSE " + std::move(description);
  t.ArgsHint = std::move(hint);
  t.Class = agenttools::kWrite;
  t.Risk = std::move(risk);
  // Fits the two-argument function to the signature the registry expects. The context is dropped,
  // and the function is moved into the closure, which then owns it.
  t.Propose = [propose = std::move(propose)](const Context&, ToolEnv& env, std::string_view args) {
    return propose(env, args);
  };
  return t;
}

}  // namespace

// Adds the write tools to the registry. The ones that need deps capture a copy, so the caller's
// object may go away after this call; the others are passed as plain functions.
void RegisterWriteTools(agenttools::ToolRegistry& registry, const ActionToolDeps& deps) {
  // The hint uses the delimiter x because its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  registry.Register(Write("task_add", "low",
                          "a to-do made from an email; placement this_week, next_week, due_date or date (date needs "
                          "when).",
                          R"x({"emailId":<message>,"title":"(optional)","placement":"this_week","when":"Friday"})x",
                          TaskAdd));
  registry.Register(Write("task_add_note", "low", "a to-do the user typed, in the week of weekOf (default this week).",
                          R"({"text":"Call the bank","weekOf":"next week"})", TaskAddNote));
  registry.Register(Write("task_suggest_dismiss", "low", "to stop offering the to-do suggestion for an email.",
                          R"({"emailId":<message>})", TaskSuggestDismiss));
  registry.Register(Write("task_set_state", "low",
                          "to check a to-do off (done), open it again (open) or remove it (dismissed); taskId from "
                          "tasks_week.",
                          R"({"taskId":12,"state":"done"})", TaskSetState));
  registry.Register(Write("task_schedule", "low",
                          "to put a to-do on the calendar: a slotIndex from free_slots, or when (a phrase with a time "
                          "of day).",
                          R"({"taskId":12,"slotIndex":1})",
                          [deps](const ToolEnv& env, std::string_view a) { return TaskSchedule(deps, env, a); }));
  // Registered as outward from the start, since an answer goes to the organizer; the event tools
  // start low and are raised when there are guests.
  registry.Register(Write("rsvp", "outward",
                          "an answer to the invitation an email carries: accepted, tentative or declined.",
                          R"({"emailId":<message>,"answer":"accepted"})",
                          [deps](const ToolEnv& env, std::string_view a) { return RSVP(deps, env, a); }));
  registry.Register(Write("event_create", "low",
                          "a calendar event: a slotIndex, or when (+durationMin), or allDay with when (+endWhen); "
                          "guests get an invitation.",
                          R"({"summary":"Intro call","slotIndex":2,"attendees":["ann@example.com"],"location":"",)"
                          R"("description":"","addVideoCall":true})",
                          [deps](const ToolEnv& env, std::string_view a) { return EventCreate(deps, env, a); }));
  registry.Register(Write("event_update", "low",
                          "a change to an event the user may edit (ids from agenda); fields summary, location, "
                          "description, when, durationMin.",
                          R"({"eventId":"…","calendarId":"…","fields":{"when":"Thursday 4pm","durationMin":30}})",
                          [deps](const ToolEnv& env, std::string_view a) { return EventUpdate(deps, env, a); }));
  // The description asks for all seven days because a day left out is set to its default, not kept
  // as the user had it.
  registry.Register(Write("working_hours_set", "setting",
                          "new working hours in the shape working_hours_get shows; send all seven days, a day left "
                          "out keeps its default.",
                          R"({"workingHours":{"days":[{"day":1,"on":true,"start":"09:00","end":"17:00"}],)"
                          R"("timeZone":"Europe/Berlin","meetingMinutes":30}})",
                          WorkingHoursSet));
  registry.Register(Write("reply_with_availability", "low",
                          "to put the user's free times into a reply to an email, in the composer; it is never sent.",
                          R"({"emailId":<message>,"count":3,"durationMin":30})",
                          [deps](const ToolEnv& env, std::string_view a) { return ReplyWithAvailability(deps, env, a); }));
}

}  // namespace kestiva::services::agentactions
