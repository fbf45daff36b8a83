// The phone's to-do commands: a typed task or one made from a message, its
// state, putting it on a provider calendar, and the message's to-do
// suggestion with its dismissal. Each change is made in the hub's mail
// database, published as the to-do's synced record, signalled to the
// devices and followed by a snapshot rebuild.
#include <date/date.h>

#include <chrono>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/agent/agent.h"
#include "core/db/checklist/checklist.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/calendar/tasks.h"
#include "core/services/calendar/wire.h"
#include "core/services/checklist/checklist_sync.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/lumbet/calendar.h"
#include "core/wire/lumbet.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/hubcalendar/calendar_grid.h"

namespace kestiva::server::cloudsync {

namespace {

// An unknown group in task_add gets this text too, so a command with groupId 999 is refused in the
// same words as a missing to-do.
constexpr std::string_view kNoTask = "Kestiva cannot find this task.";
constexpr std::string_view kNoWeek = "Kestiva does not know that week.";
constexpr std::string_view kNoCalendarWrite = "Calendar editing is not turned on.";
// The length of an event whose end is missing, unreadable or not after its start.
constexpr auto kDefaultSlot = std::chrono::minutes(30);

using Answer = Result<std::optional<OrderedJson>>;

// The zone decides which day it is, and with it the week a to-do lands in: 22:13 UTC on 14
// November is already the 15th in Pacific/Kiritimati.
services::dates::ZonedTime taskNow(const ReaderEnv& env, const std::string& zone) {
  return services::calendar::TaskNow(env.db(), readerTrim(zone), env.now());
}

// A YYYY-MM-DD day that prints back as it was written.
bool isDayKey(const std::string& s) {
  // The length comes first, so the fixed positions read below exist. "2024-1-5" has eight
  // characters and stops here.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // std::stoi throws on letters and accepts a sign or leading spaces, so each of the eight places
  // has to be a plain digit before anything is converted.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // Building the date checks nothing; ok() compares the day with the length of that month.
  // 2024-02-29 passes and 2024-02-30 does not.
  const date::year_month_day ymd{date::year{std::stoi(s.substr(0, 4))},
                                  date::month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                                  date::day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
  return ymd.ok();
}

// Looks the to-do up by group and id together. A bad id, a failed read and a missing row all get
// the same refusal. The null check on the database also covers the callers, which dereference
// env.db() once this has succeeded.
Result<db::ChecklistItem> readerTask(const ReaderEnv& env, int64_t group_id, int64_t task_id) {
  if (group_id <= 0 || task_id <= 0 || env.db() == nullptr) return Fail(readerError(kNoTask));
  auto row = db::GetChecklistItem(*env.db(), group_id, task_id);
  if (!row || !row->has_value()) return Fail(readerError(kNoTask));
  return std::move(**row);
}

OrderedJson taskAnswer(const db::ChecklistItem& t) {
  // The values are matched to the fields of wire::LumbetTask by position, so a field added or
  // moved there has to be added or moved here as well.
  const wire::LumbetTask out{t.ID,     t.Text,  t.Source, t.WeekOf,         t.State,
                             t.Sender, t.DueAt, t.Due,    t.SourceEmailID, t.Subject};
  OrderedJson j;
  j["task"] = out;
  return j;
}

// The row as read now; an empty answer when it is gone.
std::optional<OrderedJson> rereadAnswer(const ReaderEnv& env, int64_t group_id, int64_t id,
                                        std::optional<db::ChecklistItem>* row) {
  // *row is written only when the read finds something. Both callers pass an empty optional, so a
  // failed read leaves it empty and they can tell that there is nothing to publish.
  auto got = db::GetChecklistItem(*env.db(), group_id, id);
  if (got && got->has_value()) *row = **got;
  if (!*row) return std::nullopt;
  return taskAnswer(**row);
}

OrderedJson suggestionAnswer(const services::calendar::EmailTaskSuggestion& s) {
  OrderedJson j;
  j["suggestion"] = services::calendar::EmailTaskSuggestionJSON(s);
  return j;
}

// Call this after the database change has been stored. A null row skips the record, but the
// devices are still signalled and the snapshot still rebuilt, because the change itself did
// happen.
void afterTaskChange(const ReaderEnv& env, int64_t group_id, const db::ChecklistItem* row) {
  if (row) publishTask(env, group_id, *row);
  env.activity();
  env.kickSnapshot();
}

// Here placement and date choose the week; the command's weekOf is not read. The group comes from
// the message, not from the command.
Answer taskAddFromEmail(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  auto [account, group] = env.emailGroup(*m);
  // A groupId of 0 accepts whatever group the message is in. For a message in group 3, a command
  // naming 4 is refused as if the message did not exist.
  if (!account || group <= 0 || (cmd.groupId > 0 && cmd.groupId != group)) {
    return Fail(readerError(kReaderNoMessage));
  }
  const services::dates::ZonedTime now = taskNow(env, cmd.timeZone);
  // Checked ahead of the insert so that an unknown placement, such as "tomorrow", gets its own
  // refusal and not the general one for a failed write.
  if (!services::calendar::TaskWeekFor(cmd.placement, cmd.date, now)) return Fail(readerError(kNoWeek));
  auto row = services::calendar::AddTaskFromEmailDBSource(env.db(), m->ID, cmd.text, cmd.placement, cmd.date, now,
                                                           cmd.aiSource ? "ai" : "");
  if (!row) {
    Logf("cloudsync: lumbet task from email: %s", row.error().Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  // The stored row's group is used because cmd.groupId may be 0 here.
  afterTaskChange(env, row->GroupID, &*row);
  return std::optional<OrderedJson>(taskAnswer(*row));
}

Answer taskAdd(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  // The message path branches off before the text and week checks, so those apply to typed to-dos
  // alone.
  if (!readerTrim(cmd.emailId).empty()) return taskAddFromEmail(env, cmd);
  // Emptiness is judged on the normalized text: a command holding only spaces is refused, not
  // stored as a blank to-do.
  const std::string text = services::calendar::NormalizeTaskText(cmd.text);
  if (text.empty()) return Fail(readerError("Type a task first."));
  std::string week = readerTrim(cmd.weekOf);
  if (week.empty()) {
    const services::dates::ZonedTime now = taskNow(env, cmd.timeZone);
    // Without a week the to-do gets today's own date in the phone's zone, not the first day of
    // that week.
    week = services::lumbet::DayText(now.At, now.Zone);
  }
  if (!isDayKey(week)) return Fail(readerError(kNoWeek));
  if (cmd.groupId <= 0 || !db::GetAccountGroup(*env.db(), cmd.groupId)) return Fail(readerError(kNoTask));
  db::ChecklistItem item;
  // The UID becomes half of the synced record's key; publishTask skips a row that has none.
  item.UID = db::NewChecklistUID();
  item.Text = text;
  item.WeekOf = week;
  if (cmd.aiSource) item.Source = "ai";
  auto row = db::AddManualChecklistTask(*env.db(), cmd.groupId, item);
  // Two failures end here, an error and a call that worked but returned no row. The log line tells
  // them apart, the phone sees one text.
  if (!row || !row->has_value()) {
    Logf("cloudsync: lumbet task add: %s", row ? "no row stored" : row.error().Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  afterTaskChange(env, cmd.groupId, &**row);
  return std::optional<OrderedJson>(taskAnswer(**row));
}

Answer taskState(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  const std::string& state = cmd.state;
  // The match is exact, so "Done" is refused. "scheduled" is not accepted either: that state needs
  // an event to link to, which taskSchedule supplies.
  if (state != db::kChecklistDone && state != db::kChecklistOpen && state != db::kChecklistDismissed) {
    return Fail(readerError(kReaderNotAvailable));
  }
  auto row = readerTask(env, cmd.groupId, cmd.taskId);
  if (!row) return Fail(row.error());
  Error err;
  // Reopening a scheduled to-do has to drop the link to its event as well as change the state, so
  // it takes a different call from the other changes.
  if (state == db::kChecklistOpen && row->State == db::kChecklistScheduled) {
    // Back on the list; the provider's event stays where it is.
    auto cleared = db::ClearChecklistSchedule(*env.db(), cmd.groupId, row->ID);
    if (!cleared) err = cleared.error();
  } else {
    err = db::SetChecklistItemState(*env.db(), cmd.groupId, row->ID, state);
  }
  // Leaving here keeps a failed write from being recorded as a signal or published.
  if (err) return Fail(readerError(kReaderNotNow));
  // Only a finished AI to-do with a known sender is reported. The result is ignored because the
  // state is already stored, and a lost signal must not turn that into a refusal.
  if (state == db::kChecklistDone && row->Source == "ai" && !row->Sender.empty()) {
    Ignore(db::RecordAgentSignalDetail(*env.db(), cmd.groupId, row->Sender, row->SourceEmailID, "done", ""));
  }
  // row still holds the state from before the change, so the answer and the record are built from
  // a fresh read.
  std::optional<db::ChecklistItem> now;
  auto answer = rereadAnswer(env, cmd.groupId, row->ID, &now);
  afterTaskChange(env, cmd.groupId, now ? &*now : nullptr);
  return answer;
}

// Everything that can be refused is settled before CalendarWriteEvent, because the provider's
// event lies outside the hub's database and is not undone by a later failure here.
Answer taskSchedule(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto row = readerTask(env, cmd.groupId, cmd.taskId);
  if (!row) return Fail(row.error());
  // Already on a calendar: a retry makes no second event.
  if (row->State == db::kChecklistScheduled) return std::optional<OrderedJson>(taskAnswer(*row));
  auto start = ParseRFC3339(readerTrim(cmd.start));
  if (!start) return Fail(readerError("Kestiva does not know that time."));
  auto end = ParseRFC3339(readerTrim(cmd.end));
  // The comparison is between instants, not clock texts. With a start of 09:00Z, an end of
  // 10:00+02:00 is 08:00Z and so too early, and the event runs to 09:30Z. A bad end is never a
  // reason to refuse.
  const TimePoint until = end && *end > *start ? *end : *start + kDefaultSlot;

  auto target = services::calendar::TaskScheduleTarget(env.db(), cmd.groupId, &*row, false);
  if (!target) return Fail(readerError(kNoCalendarWrite));
  auto account = db::GetAccount(*env.db(), target->account_id);
  if (!account) return Fail(readerError(kReaderNotNow));

  services::hubclient::CalendarEventIn in;
  in.Summary = row->Text;
  // Fractions of a second are cut off, and this same text is later stored as the link's start, so
  // the to-do and the event agree.
  in.Start = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*start));
  in.End = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(until));
  in.TimeZone = readerTrim(cmd.timeZone);
  auto made = CalendarWriteEvent(env.engine, Context::Background(), env.userID(), account->Email, "create",
                                 target->calendar_id, "", in);
  if (!made) {
    // Other kinds of error give a null grid here. The two permission codes get the text about
    // calendar editing, while the rest is logged and answered as a passing failure.
    const auto* grid = hubcalendar::FindGridError(made.error());
    if (grid && (grid->Code == "write_scope_missing" || grid->Code == "not_allowed")) {
      return Fail(readerError(kNoCalendarWrite));
    }
    Logf("cloudsync: lumbet task schedule: %s", made.error().Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  // The provider has the event now. A failure from here on is ours alone:
  // answering it as a failure would have the phone try again and make a
  // second event, so the to-do is answered as it stands and the local
  // failure logged.
  if (!made->has_value() || readerTrim((*made)->APIEventID).empty()) {
    Logf("cloudsync: lumbet task schedule: task %lld: the calendar kept no event to link",
         static_cast<long long>(row->ID));
  } else {
    const db::APICalendarRow& ev = **made;
    // When the returned row names no calendar, the one the event was sent to is linked.
    const std::string calendar = readerTrim(ev.APICalendarID).empty() ? target->calendar_id : ev.APICalendarID;
    if (Error e = db::SetChecklistSchedule(*env.db(), cmd.groupId, row->ID, ToLowerASCII(readerTrim(account->Email)),
                                           calendar, ev.APIEventID, ev.APISource, in.Start)) {
      Logf("cloudsync: lumbet task schedule: task %lld: %s", static_cast<long long>(row->ID), e.Message().c_str());
    }
  }
  // If the link was stored this reads the scheduled row; if not, the to-do as it was before.
  std::optional<db::ChecklistItem> now;
  auto answer = rereadAnswer(env, cmd.groupId, row->ID, &now);
  afterTaskChange(env, cmd.groupId, now ? &*now : nullptr);
  return answer;
}

// Only reads: nothing is stored, published or signalled.
Answer taskSuggest(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  auto s = services::calendar::SuggestTaskForEmailDB(env.db(), m->ID, taskNow(env, cmd.timeZone));
  if (!s) return Fail(readerError(kReaderNoMessage));
  return std::optional<OrderedJson>(suggestionAnswer(*s));
}

Answer taskSuggestDismiss(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  // One moment serves both the dismissal and the suggestion read afterwards, so midnight passing
  // between them cannot put them in different days.
  const services::dates::ZonedTime now = taskNow(env, cmd.timeZone);
  auto row = services::calendar::DismissTaskSuggestionDB(env.db(), m->ID, now);
  if (!row) {
    Logf("cloudsync: lumbet task suggestion dismiss: %s", row.error().Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  publishTask(env, row->GroupID, *row);
  env.activity();
  // Read after the dismissal is stored, so the answer already shows the suggestion as dismissed.
  auto s = services::calendar::SuggestTaskForEmailDB(env.db(), m->ID, now);
  if (!s) return Fail(readerError(kReaderNoMessage));
  return std::optional<OrderedJson>(suggestionAnswer(*s));
}

}  // namespace

// Publishing is best effort: it returns nothing and logs its failures, so the local change stands
// whether or not the record goes out.
void publishTask(const ReaderEnv& env, int64_t group_id, const db::ChecklistItem& row) {
  if (env.user().Records == nullptr || readerTrim(row.UID).empty()) return;
  env.withDEK([&](std::string_view dek) {
    const std::string uuid = readerTrim(deviceGroupUUID(env, dek, group_id));
    // Records are keyed by the group's device uuid, not the hub's own number. A group without one
    // keeps its to-do in the hub only.
    if (uuid.empty()) {
      Logf("cloudsync: task %s: group %lld has no device uuid, not published", row.UID.c_str(),
           static_cast<long long>(group_id));
      return;
    }
    // The key depends only on the group and the to-do, as in "G1|" followed by the UID, so each
    // later change is put under the key used before.
    const std::string key = uuid + "|" + readerTrim(row.UID);
    const ReaderRecord rec{services::checklist::kChecklistTaskKind, key, false,
                           services::checklist::ChecklistTaskPayload(row)};
    if (Error e = env.putRecord(dek, rec, env.now())) {
      Logf("cloudsync: publish task %s: %s", key.c_str(), e.Message().c_str());
    }
  });
}

// The names are the "type" values the phone sends. A new to-do command needs a handler with the
// same signature and a line here.
void routeTaskReaderCommands(LumbetReader& reader) {
  reader.route("task_add", taskAdd);
  reader.route("task_state", taskState);
  reader.route("task_schedule", taskSchedule);
  reader.route("task_suggest", taskSuggest);
  reader.route("task_suggest_dismiss", taskSuggestDismiss);
}

}  // namespace kestiva::server::cloudsync
