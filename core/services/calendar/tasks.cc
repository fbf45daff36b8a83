/*
 * Moves a group's to-dos between the checklist store and provider calendars. Listing a week first
 * reopens to-dos whose event was cancelled and only then reads the rows, so the tray shows them as
 * open. Scheduling picks a calendar, writes the event and then notes it on the to-do, all under a
 * process-wide claim on that to-do. Adding, scheduling and dismissing store the row first, then
 * record it in the outbox and emit "checklist:changed"; listing records what it reopened but emits
 * nothing.
 */
#include "core/services/calendar/tasks.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/db/messages/emails.h"
#include "core/oauth/oauth.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/settings.h"
#include "core/services/checklist/checklist_state.h"
#include "core/services/checklist/checklist_sync.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// Case and outer blanks do not matter, so " Owner " passes. Roles other than these two, "reader"
// among them, do not.
bool Writer(const std::string& role) {
  const std::string r = LowerTrim(role);
  return r == "owner" || r == "writer";
}

std::string DayOf(sys_days d) {
  year_month_day ymd{d};
  // A date such as "2025-03-05" takes ten characters and a terminator; snprintf is given the size,
  // so it cannot write past the end.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<sys_days> ParseDay(const std::string& s) {
  // This check has to come first: the fixed offsets 0, 5 and 8 below assume the YYYY-MM-DD shape,
  // and std::stoi throws on text that holds no number.
  if (!validDayKey(s)) return std::nullopt;
  return sys_days{year_month_day{year{std::stoi(s.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                                 day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}}};
}

// The calendar of one account a to-do may go to.
std::optional<std::string> AccountCalendar(db::Database& db, const CalendarCtx& ctx, int64_t account, bool switch_flag,
                                           const std::vector<db::CalendarListEntry>& lists) {
  // With the switch applied, an account absent from writeOK counts as not writable. The count test
  // guards at(), which throws on a missing key.
  const bool may = switch_flag ? (ctx.writeOK.count(account) && ctx.writeOK.at(account))
                               : calendarWriteGranted(db, account);
  if (!may) return std::nullopt;
  const std::string primary = ctx.primaryOf(account);
  // Pointers into `lists`, which the caller keeps alive for the whole call; they must not be kept
  // beyond it.
  std::vector<const db::CalendarListEntry*> mine;
  for (const auto& c : lists) {
    if (c.AccountID == account && Writer(c.AccessRole)) mine.push_back(&c);
  }
  // The primary wins wherever it stands in the list, but only from among the writable ones: a
  // primary the user can merely read was already left out above.
  for (const auto* c : mine) {
    if (!primary.empty() && c->CalendarID == primary) return c->CalendarID;
  }
  // The id breaks ties between equal positions, so the choice does not depend on the order in
  // which the rows were read.
  std::sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) {
    return std::tie(a->Position, a->CalendarID) < std::tie(b->Position, b->CalendarID);
  });
  if (mine.empty()) return std::nullopt;
  return mine.front()->CalendarID;
}

// Who is scheduling which to-do right now, per database: a second request
// for the same to-do waits for the first rather than making a second event.
struct Claims {
  std::mutex mu;  // guards held
  std::condition_variable cv;
  // Keyed by database address, group and to-do id, so different to-dos never wait for each other.
  std::set<std::tuple<const void*, int64_t, int64_t>> held;
};
Claims& TaskClaims() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static Claims c;
  return c;
}

class TaskClaim {
 public:
  // Blocks until the key is free, then takes it. The wait tests the predicate with the mutex held,
  // so no other thread can slip in between the test and the insert. The claim is not reentrant: a
  // thread that claims the same to-do twice waits for itself.
  TaskClaim(const void* db, int64_t group, int64_t id) : key_(db, group, id) {
    Claims& c = TaskClaims();
    std::unique_lock lk(c.mu);
    c.cv.wait(lk, [&] { return !c.held.count(key_); });
    c.held.insert(key_);
  }
  ~TaskClaim() {
    Claims& c = TaskClaims();
    {
      std::lock_guard lk(c.mu);
      c.held.erase(key_);
    }
    // Waiters for all to-dos share one condition variable. Waking a single one could pick a thread
    // waiting for another key and leave the right one asleep.
    c.cv.notify_all();
  }
  // A copy would erase the key a second time, when another thread may already hold it.
  TaskClaim(const TaskClaim&) = delete;
  TaskClaim& operator=(const TaskClaim&) = delete;

 private:
  std::tuple<const void*, int64_t, int64_t> key_;
};

}  // namespace

std::string NormalizeTaskText(std::string_view text) { return CollapseAndCut(text, 200); }

std::pair<std::string, std::string> trayWeekBounds(const std::string& from, const std::string& to) {
  auto d = ParseDay(from);
  if (!d) return {from, to};
  // Subtracting weekdays gives 0 to 6 days, so a Sunday maps to itself. For Wednesday 2025-03-05
  // the difference is 3, which gives 2025-03-02, and the Saturday is 2025-03-08.
  const sys_days sunday = *d - (weekday{*d} - Sunday);
  return {DayOf(sunday), DayOf(sunday + days(6))};
}

std::optional<ScheduleTarget> TaskScheduleTarget(db::Database* db, int64_t group_id, const db::ChecklistItem* item,
                                                 bool switch_flag) {
  if (!db || group_id <= 0) return std::nullopt;
  auto ids = db::ListActiveAccountIDsByGroup(*db, group_id);
  if (!ids || ids->empty()) return std::nullopt;
  CalendarCtx ctx = loadCalendarCtxFor(db, *ids, switch_flag);
  auto lists = db::ListCalendarLists(*db, db::AccountScope::Only(*ids));
  if (!lists) return std::nullopt;
  std::vector<int64_t> order = *ids;
  if (item && !TrimSpace(item->SourceEmailID).empty()) {
    if (auto msg = db::GetEmail(*db, std::string(TrimSpace(item->SourceEmailID)))) {
      auto it = std::find(order.begin(), order.end(), msg->AccountID);
      // Brings the message's account to the front and keeps the others in order: {1, 2, 3} with 2
      // found becomes {2, 1, 3}. An account that is not among the group's active ones changes
      // nothing.
      if (it != order.end()) std::rotate(order.begin(), it, it + 1);
    }
  }
  // The first account to yield a calendar wins; one without write permission or without a writable
  // calendar is passed over.
  for (int64_t account : order) {
    if (auto cal = AccountCalendar(*db, ctx, account, switch_flag, *lists)) return ScheduleTarget{account, *cal};
  }
  return std::nullopt;
}

// A to-do that cannot be resolved or cleared is skipped without an error, so one bad row does not
// keep the others from being reopened.
std::vector<db::ChecklistItem> ReconcileScheduledTasks(db::Database* db, int64_t group_id) {
  std::vector<db::ChecklistItem> out;
  if (!db || group_id <= 0) return out;
  auto scheduled = db::ListScheduledChecklist(*db, group_id);
  if (!scheduled) return out;
  for (const auto& t : *scheduled) {
    if (TrimSpace(t.SchedEvent).empty() || TrimSpace(t.SchedAccount).empty()) continue;
    auto account = db::AccountIDByEmail(*db, std::string(TrimSpace(t.SchedAccount)));
    if (!account || !*account) continue;
    std::vector<std::string> sources;
    if (TrimSpace(t.SchedSource).empty()) {
      // Without a stored source both are tried, and the first row found settles it, cancelled or
      // not.
      sources = {"google", "graph"};
    } else {
      sources = {std::string(TrimSpace(t.SchedSource))};
    }
    std::optional<db::APICalendarRow> row;
    for (const auto& source : sources) {
      auto got = db::GetAPICalendarRowByEventID(*db, **account, source, std::string(TrimSpace(t.SchedEvent)));
      if (got && *got) {
        row = **got;
        break;
      }
    }
    if (!row || !row->Event.Cancelled) continue;
    auto cleared = db::ClearChecklistSchedule(*db, group_id, t.ID);
    if (!cleared || !*cleared) continue;
    // Read again after the clear, because `t` still carries the old schedule and the caller
    // records the row it gets back.
    if (auto back = db::GetChecklistItem(*db, group_id, t.ID); back && *back) out.push_back(**back);
  }
  return out;
}

void resolveTaskEmailLinks(db::Database& db, int64_t group_id, std::vector<db::ChecklistItem>& items) {
  for (auto& t : items) {
    // A link that is already set is never replaced, and a to-do without a Message-ID has nothing
    // to look up.
    if (!t.SourceEmailID.empty() || TrimSpace(t.MessageID).empty()) continue;
    t.SourceEmailID = db::EmailIDForMessageIDInGroup(db, group_id, std::string(TrimSpace(t.MessageID)));
  }
}

// ---- The service's to-do methods.

std::string CalendarService::today() const {
  // The day is the viewer's, not the UTC one: at 23:30 UTC a viewer one hour ahead is already on
  // the next date.
  const auto local = zones().viewer.ToLocal(now());
  // Carries the local day count over into sys_days unchanged, only so that DayOf can format it; no
  // zone is applied a second time.
  return DayOf(sys_days(floor<days>(local).time_since_epoch()));
}

void CalendarService::tasksChanged(int64_t group_id) {
  emit("checklist:changed", nlohmann::json{{"groupId", group_id}});
}

Result<TaskTray> CalendarService::ListWeekTasks(int64_t group_id, const std::string& from_in, const std::string& to_in) {
  TaskTray tray;
  // No database or no group gives an empty tray that cannot schedule, not an error.
  if (!DB || group_id <= 0) return tray;
  const std::string from(TrimSpace(from_in)), to(TrimSpace(to_in));
  if (!validDayKey(from) || !validDayKey(to)) {
    return Fail(Error::New("list week tasks: from and to must be YYYY-MM-DD dates"));
  }
  for (const auto& reopened : ReconcileScheduledTasks(DB.get(), group_id)) {
    checklist::RecordChecklistTask(Outbox, group_id, reopened, false);
  }
  // A valid `from` alone settles the week: 2025-03-07 lists 2025-03-02 to 2025-03-08.
  auto [first, last] = trayWeekBounds(from, to);
  auto rows = db::ListChecklistWeek(*DB, group_id, first, last, today());
  if (!rows) return Fail(rows.error());
  tray.Tasks = std::move(*rows);
  resolveTaskEmailLinks(*DB, group_id, tray.Tasks);
  // No particular to-do is meant here, so no account is preferred: the flag tells whether any
  // account of the group could take an event.
  tray.CanSchedule = oauth::CalendarWriteEnabled() && TaskScheduleTarget(DB.get(), group_id, nullptr, true).has_value();
  return tray;
}

Result<std::optional<db::ChecklistItem>> CalendarService::AddTask(int64_t group_id, const std::string& text_in,
                                                                 const std::string& week_in) {
  return addTaskSource(group_id, text_in, week_in, "manual");
}

Result<std::optional<db::ChecklistItem>> CalendarService::addTaskSource(int64_t group_id, const std::string& text_in,
                                                                       const std::string& week_in,
                                                                       const std::string& source) {
  if (!DB) return Fail(Error::New("calendar service not ready"));
  if (group_id <= 0) return Fail(Error::New("add task: no group"));
  const std::string text = NormalizeTaskText(text_in);
  if (text.empty()) return Fail(Error::New("add task: the task is empty"));
  std::string week(TrimSpace(week_in));
  // The day itself is kept as WeekOf, not the Sunday of its week; trayWeekBounds does the widening
  // when the tray is read.
  if (week.empty()) week = today();
  if (!validDayKey(week)) return Fail(Errorf("add task: %s is not a YYYY-MM-DD date", Quote(week).c_str()));
  db::ChecklistItem item;
  item.UID = db::NewChecklistUID();
  item.Text = text;
  item.WeekOf = week;
  item.Source = source;
  auto added = db::AddManualChecklistTask(*DB, group_id, item);
  if (!added) return Fail(added.error());
  // An empty optional is no failure: it is returned as it is, with nothing recorded and nothing
  // announced.
  if (*added) {
    checklist::RecordChecklistTask(Outbox, group_id, **added, false);
    tasksChanged(group_id);
  }
  return std::move(*added);
}

Error CalendarService::SetTaskState(int64_t group_id, int64_t id, const std::string& state) {
  // Without a database this changes nothing and reports no error.
  if (!DB) return {};
  return checklist::setChecklistStateAndPublish(*DB, Outbox, group_id, id, state,
                                                [this](int64_t g) { tasksChanged(g); });
}

Result<std::optional<db::ChecklistItem>> CalendarService::ScheduleTask(int64_t group_id, int64_t id,
                                                                      const std::string& start_in,
                                                                      const std::string& end_in,
                                                                      const std::string& zone) {
  if (!DB) return Fail(Error::New("calendar service not ready"));
  // Held across the hub call: a second click waits here, then finds the
  // to-do scheduled.
  TaskClaim claim(DB.get(), group_id, id);
  auto item = db::GetChecklistItem(*DB, group_id, id);
  if (!item) return Fail(item.error());
  if (!*item) return Fail(Error::New("schedule task: no such task"));
  // Tested before the times are parsed, so a repeated request gets the stored to-do back whatever
  // times it brings.
  if ((*item)->State == db::kChecklistScheduled) return std::move(*item);
  auto start = ParseRFC3339(TrimSpace(start_in));
  if (!start) return Fail(Error::New("schedule task: start must be RFC3339"));
  // Half an hour is the default. The given end replaces it only when it parses and lies after the
  // start: 10:00 with an end of 09:00 runs to 10:30.
  TimePoint end = *start + minutes(30);
  if (auto e = ParseRFC3339(TrimSpace(end_in)); e && *e > *start) end = *e;
  std::optional<ScheduleTarget> target;
  // With the switch off no target is looked for, so that case and a group without a writable
  // calendar end in the same error.
  if (oauth::CalendarWriteEnabled()) target = TaskScheduleTarget(DB.get(), group_id, &**item, true);
  if (!target) return Fail(Error::New("calendar editing is not turned on"));
  CalendarEventRequest req;
  req.AccountID = target->account_id;
  req.CalendarID = target->calendar_id;
  req.Summary = (*item)->Text;
  // Formatted from the parsed time rather than copied from the input, so two spellings of one
  // instant give the same client key below.
  req.StartUTC = FormatRFC3339(*start);
  req.EndUTC = FormatRFC3339(end);
  req.TimeZone = std::string(TrimSpace(zone));
  // Every device holds the to-do under the same uid: one scheduled on two
  // of them before either heard of the other's is one event.
  req.ClientKey = "checklist:" + (*item)->UID + "@" + req.StartUTC;
  auto written = writeEvent("create", req);
  // Nothing has been stored yet, so a refused write leaves the to-do as it was, and the claim is
  // released on return.
  if (!written) return Fail(written.error());
  // The to-do notes its account by email address; ReconcileScheduledTasks later turns that address
  // back into an account id.
  auto account = db::GetAccount(*DB, target->account_id);
  if (!account) return Fail(Errorf("schedule task: unknown account %lld", static_cast<long long>(target->account_id)));
  // The calendar asked for is the fallback when the reply names none. Without a returned row the
  // event id stays empty, and ReconcileScheduledTasks passes over such a to-do.
  std::string calendar = target->calendar_id, event, source;
  if (*written) {
    if (!(*written)->CalendarID.empty()) calendar = (*written)->CalendarID;
    event = (*written)->APIEventID;
    source = (*written)->APISource;
  }
  // The provider holds the event from here on: a failure to note it on the
  // to-do is logged, and the to-do is handed back as it is stored.
  if (Error err = db::SetChecklistSchedule(*DB, group_id, id, LowerTrim(account->Email), calendar, event, source,
                                           FormatRFC3339(*start))) {
    Logf("calendar: note the event %s on to-do %lld: %s", event.c_str(), static_cast<long long>(id),
         err.Message().c_str());
  }
  auto back = db::GetChecklistItem(*DB, group_id, id);
  if (!back) return Fail(back.error());
  // If the to-do is gone by now there is no row to record, but the change is still announced and
  // the empty optional returned.
  if (*back) checklist::RecordChecklistTask(Outbox, group_id, **back, false);
  tasksChanged(group_id);
  return std::move(*back);
}

// ---- To-dos from mail.

Result<EmailTaskSuggestion> CalendarService::SuggestTaskForEmail(const std::string& email_id) {
  if (!DB) return Fail(Error::New("calendar service not ready"));
  return SuggestTaskForEmailDB(DB.get(), email_id, TaskNow(DB.get(), "", now()));
}

Result<db::ChecklistItem> CalendarService::AddTaskFromEmail(const std::string& email_id, const std::string& title,
                                                            const std::string& placement, const std::string& when) {
  return addTaskFromEmailSource(email_id, title, placement, when, "manual");
}

Result<db::ChecklistItem> CalendarService::addTaskFromEmailSource(const std::string& email_id,
                                                                  const std::string& title,
                                                                  const std::string& placement,
                                                                  const std::string& when,
                                                                  const std::string& source) {
  if (!DB) return Fail(Error::New("calendar service not ready"));
  auto added = AddTaskFromEmailDBSource(DB.get(), email_id, title, placement, when, TaskNow(DB.get(), "", now()),
                                        source);
  if (!added) return Fail(added.error());
  // The caller names only an email, so the group comes from the row that was stored.
  checklist::RecordChecklistTask(Outbox, added->GroupID, *added, false);
  tasksChanged(added->GroupID);
  return added;
}

Error CalendarService::DismissTaskSuggestion(const std::string& email_id) {
  if (!DB) return Error::New("calendar service not ready");
  auto row = DismissTaskSuggestionDB(DB.get(), email_id, TaskNow(DB.get(), "", now()));
  if (!row) return row.error();
  // A dismissal yields a checklist row as well, and it is recorded the same way as an added to-do.
  checklist::RecordChecklistTask(Outbox, row->GroupID, *row, false);
  tasksChanged(row->GroupID);
  return {};
}

}  // namespace kestiva::services::calendar
