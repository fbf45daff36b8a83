/*
 * Copies calendars and their events from the hub into the local database, account by account. Run
 * repeats the round over the cloud-mode accounts; in each, the calendar list is refreshed if due,
 * then events are paged in from a stored cursor. Timers, holds and announce flags are per-account
 * maps under mu_, while the heads and the wake flag have mutexes of their own, and none of these
 * is held during a hub or database call. Failures are not returned; the account is simply tried
 * again later.
 */
#include "core/services/calendar/pull.h"

#include <nlohmann/json.hpp>

#include <set>

#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/services/calendar/notify.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

std::string CursorKey(int64_t account_id) { return "cloud_calendar_api_rev_" + std::to_string(account_id); }

bool SameEntry(const db::CalendarListEntry& a, const db::CalendarListEntry& b) {
  return a.AccountID == b.AccountID && a.CalendarID == b.CalendarID && a.Provider == b.Provider && a.Name == b.Name &&
         a.Color == b.Color && a.Primary == b.Primary && a.AccessRole == b.AccessRole && a.Position == b.Position &&
         a.Unselected == b.Unselected && a.SyncState == b.SyncState && a.SyncError == b.SyncError;
}

}  // namespace

CalendarPuller::CalendarPuller(std::shared_ptr<db::Database> db, std::shared_ptr<hubclient::HubCalendarClient> hub,
                               std::shared_ptr<events::Emitter> events, Clock* clock)
    : db_(std::move(db)), hub_(std::move(hub)), events_(std::move(events)), clock_(clock) {}

TimePoint CalendarPuller::now() const { return (clock_ ? *clock_ : RealClock()).Now(); }

void CalendarPuller::emit(const std::string& name, const nlohmann::json& payload) {
  if (events_) events_->Emit(name, payload);
}

// A missing, empty, negative or partly numeric value ("12x") reads as 0, the same as an account
// never pulled.
int64_t CalendarPuller::Cursor(int64_t account_id) {
  auto v = db::GetAppSetting(*db_, CursorKey(account_id));
  if (!v) return 0;
  std::string t(TrimSpace(v->value));
  char* end = nullptr;
  long long n = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
  return (!t.empty() && end && *end == '\0' && n > 0) ? n : 0;
}

void CalendarPuller::SetCalendarHead(int64_t account_id, int64_t head) {
  std::lock_guard lk(heads_mu_);
  heads_[account_id] = head;
}

std::optional<int64_t> CalendarPuller::calendarHead(int64_t account_id) {
  std::lock_guard lk(heads_mu_);
  auto it = heads_.find(account_id);
  if (it == heads_.end()) return std::nullopt;
  return it->second;
}

// Not a plain query: a true answer also books the next pull, so ask only when about to pull. A
// hold refuses everything. Otherwise a head above the cursor allows a pull 5 seconds after the
// last one, and without it the 2-minute timer decides. With cursor 40, head 42 keeps asking until
// the cursor catches up, while head 12 asks once and is then remembered in head_acted_, or it
// would ask every 5 seconds.
bool CalendarPuller::calendarPullDue(int64_t account_id, TimePoint t, int64_t cursor) {
  // Read before mu_ is taken, so heads_mu_ and mu_ are never held together.
  const auto head = calendarHead(account_id);
  std::lock_guard lk(mu_);
  if (auto h = hold_.find(account_id); h != hold_.end() && t < h->second) return false;
  bool head_driven = false;
  if (head) {
    bool wanted = *head > cursor;
    if (*head < cursor) {
      auto acted = head_acted_.find(account_id);
      wanted = acted == head_acted_.end() || acted->second != *head;
    }
    auto last = last_.find(account_id);
    head_driven = wanted && (last == last_.end() || t - last->second >= seconds(5));
  }
  auto next = next_.find(account_id);
  const bool timer_driven = next == next_.end() || t >= next->second;
  if (!head_driven && !timer_driven) return false;
  next_[account_id] = t + minutes(2);
  last_[account_id] = t;
  if (head) head_acted_[account_id] = *head;
  return true;
}

void CalendarPuller::calendarPullDefer(int64_t account_id, Duration d) {
  std::lock_guard lk(mu_);
  const TimePoint until = now() + d;
  next_[account_id] = until;
  // next_ alone would stop only the timer; the hold also keeps a newer head from pulling early.
  hold_[account_id] = until;
}

bool CalendarPuller::calendarListDue(int64_t account_id, TimePoint t) {
  std::lock_guard lk(mu_);
  if (auto it = list_next_.find(account_id); it != list_next_.end() && t < it->second) return false;
  list_next_[account_id] = t + minutes(10);
  return true;
}

void CalendarPuller::calendarListDefer(int64_t account_id, Duration d) {
  std::lock_guard lk(mu_);
  // Replaces the 10 minutes booked by calendarListDue, so a short delay brings the next list fetch
  // forward.
  list_next_[account_id] = now() + d;
}

void CalendarPuller::calendarListRefreshSoon(int64_t account_id) {
  std::lock_guard lk(mu_);
  list_next_.erase(account_id);
}

void CalendarPuller::calendarRefreshSoon(int64_t account_id) {
  std::lock_guard lk(mu_);
  list_next_.erase(account_id);
  next_.erase(account_id);
  hold_.erase(account_id);
  last_.erase(account_id);
  announce_[account_id] = true;
}

bool CalendarPuller::takeCalendarPullAnnounce(int64_t account_id) {
  std::lock_guard lk(mu_);
  auto it = announce_.find(account_id);
  if (it == announce_.end() || !it->second) return false;
  // Cleared on reading, so one refresh request is announced by one pull.
  it->second = false;
  return true;
}

bool CalendarPuller::unknownCalendarIn(int64_t account_id, const std::vector<db::APICalendarRow>& rows) {
  // If the stored list cannot be read the answer is no, which avoids a list refresh on a mere
  // database error.
  auto lists = db::ListCalendarLists(*db_, db::AccountScope::Only({account_id}));
  if (!lists) return false;
  std::set<std::string> known;
  for (const auto& c : *lists) known.insert(c.CalendarID);
  for (const auto& r : rows) {
    if (!r.APICalendarID.empty() && !known.count(r.APICalendarID)) return true;
  }
  return false;
}

void CalendarPuller::followCalendarSyncStates(int64_t account_id, const std::vector<db::CalendarListEntry>& before,
                                              const std::vector<db::CalendarListEntry>& after) {
  std::map<std::string, std::string> was;
  for (const auto& c : before) was[c.CalendarID] = c.SyncState;
  std::map<int64_t, std::set<std::string>> hidden, shown;
  if (auto h = db::HiddenCalendars(*db_, db::AccountScope::Only({account_id}))) hidden = *h;
  if (auto s = db::ShownCalendars(*db_, db::AccountScope::Only({account_id}))) shown = *s;
  bool loading = false, ready = false;
  for (const auto& c : after) {
    // The primary calendar is visible even if hidden. For the others hiding wins, then an explicit
    // showing, and last the provider's own selection.
    const bool visible = c.Primary || (!hidden[account_id].count(c.CalendarID) &&
                                       (shown[account_id].count(c.CalendarID) || !c.Unselected));
    if (visible && (c.SyncState == "pending" || c.SyncState == "off")) loading = true;
    if (c.SyncState == "ok" || c.SyncState == "busy") {
      // A calendar not seen before counts as newly ready, and so does a move between "ok" and
      // "busy".
      auto it = was.find(c.CalendarID);
      if (it == was.end() || it->second != c.SyncState) ready = true;
    }
  }
  if (loading) calendarListDefer(account_id, seconds(20));
  if (ready) {
    // Locked only now because calendarListDefer takes mu_ itself. list_next_ is left alone, so the
    // 20 seconds just set survive; the cleared timers make the events due at once.
    std::lock_guard lk(mu_);
    next_.erase(account_id);
    hold_.erase(account_id);
    last_.erase(account_id);
    announce_[account_id] = true;
  }
}

bool CalendarPuller::pullCloudCalendarList(const Context& ctx, const db::Account& account) {
  if (!db_ || !hub_ || ctx.Done() || hub_->session().BaseURL().empty()) return false;
  if (!calendarListDue(account.ID, now())) return false;
  auto got = hub_->Calendars(ctx, account.Email);
  if (!got) {
    if (hubclient::StatusCode(got.error()) == 404) calendarListDefer(account.ID, minutes(10));
    return false;
  }
  // An empty list is still stored below, but asked for again after a minute instead of ten.
  if (got->Calendars.empty()) calendarListDefer(account.ID, seconds(60));
  for (size_t i = 0; i < got->Calendars.size(); ++i) {
    got->Calendars[i].AccountID = account.ID;
    got->Calendars[i].Position = static_cast<int>(i);
  }
  std::vector<db::CalendarListEntry> before;
  if (auto b = db::ListCalendarLists(*db_, db::AccountScope::Only({account.ID}))) before = std::move(*b);
  auto state_before = db::GetCalendarListAccount(*db_, account.ID);
  if (Error err = db::ReplaceCalendarList(*db_, account.ID, got->Calendars)) return false;
  db::CalendarListAccount st;
  st.AccountID = account.ID;
  st.Provider = got->Provider;
  st.State = got->State;
  st.WriteGranted = got->WriteGranted;
  st.LastError = got->LastError;
  Ignore(db::PutCalendarListAccount(*db_, st));
  std::vector<db::CalendarListEntry> after;
  if (auto a = db::ListCalendarLists(*db_, db::AccountScope::Only({account.ID}))) after = std::move(*a);
  followCalendarSyncStates(account.ID, before, after);
  bool changed = before.size() != after.size();
  // Entries are compared by index, so a new order counts as a change too. Differing sizes have
  // already set `changed`, which keeps after[i] in range.
  for (size_t i = 0; !changed && i < before.size(); ++i) changed = !SameEntry(before[i], after[i]);
  if (!changed) {
    const bool had = state_before && state_before->found;
    changed = !had || state_before->account.State != st.State ||
              state_before->account.WriteGranted != st.WriteGranted || state_before->account.Provider != st.Provider;
  }
  if (changed) emit("calendars:changed", nlohmann::json{{"accountId", account.ID}});
  return changed;
}

int64_t CalendarPuller::pullCloudCalendar(const Context& ctx, const db::Account& account) {
  // Comes first because a calendar that has just become ready clears the event timers, and the
  // pull check below then passes in this same call.
  Ignore(pullCloudCalendarList(ctx, account));
  if (!db_ || !hub_ || hub_->session().BaseURL().empty()) return 0;
  int64_t cursor = Cursor(account.ID);
  if (!calendarPullDue(account.ID, now(), cursor)) return 0;
  bool announced = false;
  if (takeCalendarPullAnnounce(account.ID)) {
    announced = true;
    emit("calendar:hub-pull", nlohmann::json{{"accountId", account.ID}, {"active", true}});
  }
  int64_t total = 0;
  for (int page = 0; page < kPullPages; ++page) {
    if (ctx.Done()) break;
    auto got = hub_->APIEvents(ctx, account.Email, cursor, kPullPageSize);
    if (!got) {
      calendarPullDefer(account.ID, hubclient::StatusCode(got.error()) == 404 ? hours(1) : minutes(10));
      break;
    }
    for (auto& r : got->Events) {
      r.Event.AccountID = account.ID;
      r.Event.SourceEmailID.reset();
    }
    if (unknownCalendarIn(account.ID, got->Events)) {
      // The list was probably fetched moments ago, and without clearing its timer the next call
      // would return at once as not due.
      calendarListRefreshSoon(account.ID);
      Ignore(pullCloudCalendarList(ctx, account));
    }
    // Rows are stored before the cursor moves. If this fails the cursor stays, and the same page
    // is fetched again after the delay.
    auto n = db::UpsertAPICalendarRows(*db_, got->Events);
    if (!n) {
      calendarPullDefer(account.ID, minutes(10));
      break;
    }
    total += *n;
    if (*n > 0) NotifyCalendarDataChanged();
    if (got->Next != cursor) Ignore(db::SetAppSetting(*db_, CursorKey(account.ID), std::to_string(got->Next), false));
    // An empty page ends the loop even if More is set, so it cannot go round without progress.
    if (!got->More || got->Events.empty()) break;
    // A pull nobody asked for is announced only once a second page is needed; the closing event
    // with active false goes out only if an opening one did.
    if (!announced) {
      announced = true;
      emit("calendar:hub-pull", nlohmann::json{{"accountId", account.ID}, {"active", true}});
    }
    cursor = got->Next;
  }
  if (total > 0) emit("calendar:events-changed", nlohmann::json{{"accountId", account.ID}, {"reason", "hub_pull"}});
  if (announced) emit("calendar:hub-pull", nlohmann::json{{"accountId", account.ID}, {"active", false}, {"applied", total}});
  return total;
}

void CalendarPuller::PullCloudAccounts(const Context& ctx) {
  if (!db_ || !hub_) return;
  hubclient::HubSession& s = hub_->session();
  if (!s.HasSession() || !s.SyncEnabled()) return;
  auto accounts = db::ListAccounts(*db_);
  if (!accounts) return;
  for (const auto& a : *accounts) {
    if (ctx.Done()) return;
    if (a.CloudMode) pullCloudCalendar(ctx, a);
  }
}

void CalendarPuller::Wake() {
  {
    std::lock_guard lk(wake_mu_);
    // The flag outlasts the notify, so a wake that arrives during a pull is not lost; several of
    // them merge into one extra round.
    woken_ = true;
  }
  wake_cv_.notify_all();
}

void CalendarPuller::Run(const Context& ctx, Duration every) {
  // The empty locked block matters: it cannot run between the waiter's check of ctx.Done() and its
  // going to sleep. Without it the notify could fall into that gap, and Run would sleep on for the
  // whole interval.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(wake_mu_); }
    wake_cv_.notify_all();
  });
  while (!ctx.Done()) {
    PullCloudAccounts(ctx);
    std::unique_lock lk(wake_mu_);
    wake_cv_.wait_for(lk, every, [&] { return woken_ || ctx.Done(); });
    // Cleared under the lock before the next round starts, so a later wake sets it again and the
    // following wait returns at once.
    woken_ = false;
  }
}

}  // namespace kestiva::services::calendar
