/*
 * Carries the user's calendar settings between the page, the store, the user's other devices and
 * the hub. A change made here is checked, stored, queued in the outbox when sync is on, and
 * announced to the page only if the stored value changed; visibility is also posted to the hub in
 * the background. Records from other devices go through the two Apply functions, which write the
 * store directly and so queue no record and emit no event. Availability and meeting request calls
 * are handed to their own modules. Without a store the public methods do nothing and answer with
 * an empty or default result.
 */
#include "core/services/calendar/settings.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/day_labels.h"
#include "core/db/calendar/lists.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/hub_errors.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/notify.h"
#include "core/services/calendar/pull.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

std::string LogicalKey(std::string_view address, std::string_view id) {
  return ToLowerASCII(TrimSpace(address)) + "|" + std::string(TrimSpace(id));
}

}  // namespace

// The length and digit tests must come first: they keep the indexing in range and the number
// conversions from throwing. The calendar check then refuses a well-formed day that does not
// exist, such as 2025-02-30.
bool validDayKey(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  int y = std::stoi(std::string(text.substr(0, 4)));
  unsigned m = std::stoul(std::string(text.substr(5, 2))), d = std::stoul(std::string(text.substr(8, 2)));
  return year_month_day{year{y}, month{m}, day{d}}.ok();
}

std::string NormalizeDayLabel(std::string_view text) { return CollapseAndCut(text, 40); }

Result<VisibilityApplied> ApplySyncedCalendarVisibility(db::Database* db, const std::string& key, bool hidden) {
  VisibilityApplied out;
  size_t bar = key.find('|');
  if (bar == std::string::npos || TrimSpace(key.substr(bar + 1)).empty()) {
    out.handled = true;
    return out;
  }
  if (!db) return out;
  const std::string address(TrimSpace(key.substr(0, bar)));
  const std::string calendar(TrimSpace(key.substr(bar + 1)));
  auto id = db::AccountIDByEmail(*db, address);
  if (!id) return Fail(id.error());
  // An address with no account here leaves `handled` false, which tells this case apart from a
  // record that was applied without changing anything.
  if (!*id) return out;
  out.account_id = **id;
  auto changed = db::SetCalendarHidden(*db, out.account_id, calendar, hidden);
  out.handled = true;
  if (!changed) return Fail(changed.error());
  out.changed = *changed;
  return out;
}

// False covers both a refused record and one that changes nothing. A deletion ignores the payload
// and stores the empty label; a live record without a label does the same, while a label that is
// not a string is refused.
Result<bool> ApplySyncedDayLabel(db::Database* db, const std::string& key, const std::string& payload, bool deleted) {
  const std::string day(TrimSpace(key));
  if (!db || !validDayKey(day)) return false;
  if (deleted) return db::SetCalendarDayLabel(*db, day, "");
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return false;
  std::string label;
  if (auto it = j->find("label"); it != j->end()) {
    if (!it->is_string()) return false;
    label = it->get<std::string>();
  }
  return db::SetCalendarDayLabel(*db, day, NormalizeDayLabel(label));
}

// ---- The service's settings methods.

void CalendarService::runBackground(const std::string& name, std::function<void(const Context&)> fn) {
  if (RunBackground) {
    RunBackground(name, std::move(fn));
  } else {
    std::thread([fn = std::move(fn)] { fn(Context::Background()); }).detach();
  }
}

void CalendarService::enqueueCalendarVisibilitySync(int64_t account_id, const std::string& calendar_id, bool visible) {
  if (!Outbox || !Outbox->SyncEnabled()) return;
  auto key = Outbox->AccountSyncKey(account_id);
  if (!key) return;
  // An account the outbox reports as not syncing still gets its record if it is in cloud mode.
  if (!key->syncs) {
    auto a = db::GetAccount(*DB, account_id);
    if (!a || !a->CloudMode) return;
  }
  // The last argument marks a deletion. A live record means hidden, so switching a calendar on
  // deletes the record.
  Outbox->EnqueueChange(kVisibilityKind, LogicalKey(key->address, calendar_id), "{}", visible);
}

Error CalendarService::pushCalendarVisibility(const Context& ctx, int64_t account_id, const std::string& calendar_id,
                                              bool visible) {
  auto address = hubAccount(account_id);
  if (!address) return address.error();
  Error err = Hub->PostVisibility(ctx, *address, hubclient::CalendarVisibilityWire{calendar_id, visible});
  // A 404 counts as success, so a hub without this route still gets the refresh and wake below.
  if (err && hubclient::StatusCode(err) != 404) return calendarHubError(err);
  if (Puller) Puller->calendarRefreshSoon(account_id);
  Hub->session().DropStreamIfSilentFor(seconds(75));
  Hub->session().WakeSync();
  return {};
}

// The local store decides the result. The hub is told afterwards in the background, and its
// failure is only logged, so the user's choice stands while the hub cannot be reached.
Error CalendarService::SetCalendarVisible(int64_t account_id, const std::string& calendar, bool visible) {
  if (!DB) return {};
  const std::string id(TrimSpace(calendar));
  if (account_id == 0 || id.empty()) return Error::New("set calendar visible: missing accountId or calendarId");
  if (!visible) {
    auto primary = db::IsPrimaryCalendar(*DB, account_id, id);
    if (primary && *primary) return Error::New("the primary calendar cannot be switched off");
  }
  // The store keeps the opposite flag, hidden. The record and the hub post go out even when
  // nothing changed here; only the notices at the end depend on `changed`.
  auto changed = db::SetCalendarHidden(*DB, account_id, id, !visible);
  if (!changed) return Wrap("set calendar visible", changed.error());
  enqueueCalendarVisibilitySync(account_id, id, visible);
  if (Hub && !Hub->session().BaseURL().empty()) {
    // The trimmed id is captured by value because the work may run after this call has returned.
    runBackground("calendar-visibility", [this, account_id, id, visible](const Context& ctx) {
      if (Error err = pushCalendarVisibility(ctx, account_id, id, visible)) {
        Logf("calendar: tell the hub calendar %s is %s: %s", Quote(id).c_str(), visible ? "true" : "false",
             err.Message().c_str());
      }
    });
  }
  if (*changed) {
    NotifyCalendarDataChanged();
    emit("calendars:changed", nlohmann::json{{"accountId", account_id}, {"calendarId", id}, {"visible", visible}});
  }
  return {};
}

Error CalendarService::SetDayLabel(const std::string& day_in, const std::string& label_in) {
  if (!DB) return {};
  const std::string day(TrimSpace(day_in));
  if (!validDayKey(day)) return Errorf("set day label: %s is not a YYYY-MM-DD date", Quote(day).c_str());
  const std::string label = NormalizeDayLabel(label_in);
  auto changed = db::SetCalendarDayLabel(*DB, day, label);
  if (!changed) return Wrap("set day label", changed.error());
  if (Outbox && Outbox->SyncEnabled()) {
    // An empty label clears the day, so its record is sent as a deletion with an empty object.
    Outbox->EnqueueChange(kDayLabelKind, day, label.empty() ? "{}" : DumpJSON(OrderedJson{{"label", label}}),
                          label.empty());
  }
  if (*changed) emit("calendar:day-labels-changed", nlohmann::json{{"day", day}, {"label", label}});
  return {};
}

Result<std::vector<db::CalendarDayLabel>> CalendarService::ListDayLabels(const std::string& from,
                                                                         const std::string& to) {
  if (!DB) return std::vector<db::CalendarDayLabel>{};
  return db::ListCalendarDayLabels(*DB, std::string(TrimSpace(from)), std::string(TrimSpace(to)));
}

// True means that at least one cloud account of the group was marked for refresh and sync was
// woken, not that new data has arrived. The session is woken once, after all accounts are marked.
Result<bool> CalendarService::RefreshFromHub(int64_t group_id) {
  if (!DB || !Hub || group_id <= 0) return false;
  hubclient::HubSession& s = Hub->session();
  if (!s.HasSession() || !s.SyncEnabled()) return false;
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return Fail(accounts.error());
  bool any = false;
  for (const auto& a : *accounts) {
    if (!a.CloudMode || a.GroupID != group_id) continue;
    if (Puller) Puller->calendarRefreshSoon(a.ID);
    any = true;
  }
  if (!any) return false;
  s.DropStreamIfSilentFor(seconds(75));
  s.WakeSync();
  return true;
}

WorkingHours CalendarService::GetWorkingHours() {
  if (!DB) return DefaultWorkingHours();
  return LoadWorkingHours(DB.get(), "", now()).first;
}

Result<WorkingHours> CalendarService::SetWorkingHours(const WorkingHours& hours) {
  if (!DB) return DefaultWorkingHours();
  // The store and the record both take the normalised hours, never the raw input.
  auto [payload, normal] = WorkingHoursPayload(hours);
  auto changed = writeWorkingHours(*DB, normal);
  if (!changed) return Fail(Wrap("set working hours", changed.error()));
  if (Outbox && Outbox->SyncEnabled()) Outbox->EnqueueChange(kWorkingHoursKind, "user", payload, false);
  if (*changed) emit("calendar:working-hours-changed", nlohmann::json::object());
  // Reads the hours back instead of returning the input, so the caller also gets the fields filled
  // on loading, such as the effective time zone.
  return LoadWorkingHours(DB.get(), "", now()).first;
}

Result<std::vector<FreeSlot>> CalendarService::FreeSlotsForGroup(int64_t group_id, int count, int duration) {
  if (!DB) return std::vector<FreeSlot>{};
  auto got = FreeSlotsForGroupAt(DB.get(), group_id, now(), count, duration, "", zones());
  if (!got) return Fail(got.error());
  return got->Slots;
}

Result<std::vector<FreeSlot>> CalendarService::FreeSlotsForEmail(const std::string& email_id, int count,
                                                                 int duration) {
  if (!DB) return std::vector<FreeSlot>{};
  auto [got, err] = AvailabilityForEmailAt(DB.get(), email_id, now(), count, duration, "", zones());
  if (err) return Fail(err);
  return got.Slots;
}

Result<ReplyAvailability> CalendarService::ReplyAvailabilityText(const std::string& email_id) {
  if (!DB) return ReplyAvailability{};
  // Takes the same path as FreeSlotsForEmail, but with zero for count and duration, and returns
  // the whole answer rather than its slots alone.
  auto [got, err] = AvailabilityForEmailAt(DB.get(), email_id, now(), 0, 0, "", zones());
  if (err) return Fail(err);
  return got;
}

Result<MeetingRequestResult> CalendarService::IsMeetingRequest(const std::string& email_id) {
  if (!DB) return MeetingRequestResult{};
  return MeetingRequestForEmail(DB.get(), email_id);
}

}  // namespace kestiva::services::calendar
