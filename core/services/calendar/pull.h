// The desktop's mirror of the provider calendars of its cloud-mode
// accounts: the hub's change feed of provider events, pulled by revision
// cursor in pages, and each account's calendar list, with the pacing of
// both per account. The cross-device engine runs the pull in its cloud mail
// cycle; until it does, the program's own loop runs one every two minutes.
//
// Pacing per account: a regular pull 2 min after the start of the last; a
// pull prompted by a newer hub head (the mail feed's "calendarHead") no
// sooner than 5 s after the last; a hold of 1 h after the feed answered 404
// and of 10 min after any other failure. The list every 10 min, after 60 s
// when the hub lists nothing, every 20 s while a visible calendar is still
// loading. The cursor is the app setting "cloud_calendar_api_rev_<id>".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::calendar {

inline constexpr int kPullPageSize = 500;
inline constexpr int kPullPages = 20;

class CalendarPuller {
 public:
  CalendarPuller(std::shared_ptr<db::Database> db, std::shared_ptr<hubclient::HubCalendarClient> hub,
                 std::shared_ptr<events::Emitter> events, Clock* clock = nullptr);

  // One due pull of the account's events (and its list first); the rows
  // stored.
  int64_t pullCloudCalendar(const Context& ctx, const db::Account& account);
  // Whether the stored list or its state changed.
  bool pullCloudCalendarList(const Context& ctx, const db::Account& account);
  // The mail feed's newest calendar head for the account.
  void SetCalendarHead(int64_t account_id, int64_t head);
  // Makes both pulls of the account due at once, announced.
  void calendarRefreshSoon(int64_t account_id);
  // Every cloud-mode account once (the program's loop calls it).
  void PullCloudAccounts(const Context& ctx);
  // The program's loop until ctx ends; Wake runs its next round now.
  void Run(const Context& ctx, Duration every = std::chrono::minutes(2));
  void Wake();

  // Pieces, public for the tests.
  bool calendarPullDue(int64_t account_id, TimePoint now, int64_t cursor);
  std::optional<int64_t> calendarHead(int64_t account_id);
  void calendarPullDefer(int64_t account_id, Duration d);
  bool calendarListDue(int64_t account_id, TimePoint now);
  void calendarListDefer(int64_t account_id, Duration d);
  void calendarListRefreshSoon(int64_t account_id);
  bool takeCalendarPullAnnounce(int64_t account_id);
  bool unknownCalendarIn(int64_t account_id, const std::vector<db::APICalendarRow>& rows);
  void followCalendarSyncStates(int64_t account_id, const std::vector<db::CalendarListEntry>& before,
                                const std::vector<db::CalendarListEntry>& after);
  int64_t Cursor(int64_t account_id);

 private:
  TimePoint now() const;
  void emit(const std::string& name, const nlohmann::json& payload);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<hubclient::HubCalendarClient> hub_;
  std::shared_ptr<events::Emitter> events_;
  Clock* clock_;

  std::mutex mu_;  // guards the maps below (calHeads has its own)
  std::map<int64_t, TimePoint> next_, last_, hold_, list_next_;
  std::map<int64_t, int64_t> head_acted_;
  std::map<int64_t, bool> announce_;
  std::mutex heads_mu_;  // guards heads_
  std::map<int64_t, int64_t> heads_;
  std::mutex wake_mu_;  // guards woken_
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

}  // namespace kestiva::services::calendar
