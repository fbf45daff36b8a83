// Provider push channels of the hub's calendars: for every synced calendar
// of an account one channel at the provider (a Google watch channel, a
// Graph subscription), so that a change reaches the hub within seconds
// instead of at the next poll.
//
// What is kept: per account a channel document in the user's settings
// (scope "hub.calendar_push", key the account id) with the open channels
// and the last run's outcome; per hub, in memory, the routing index from
// "<provider>:<channel id>" to the user, account and calendar, with the
// hash of the channel's secret (the secret itself goes to the provider
// once and is never stored). The index is empty after a restart until the
// accounts' next ensure runs fill it again.
//
// The lifecycle (opening, renewing, replacing, stopping, the passes that
// notifications queue) runs in the user's CalendarLoop (calendar_push_run.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/calendarapi/calendarapi.h"
#include "core/db/sqlite/database.h"

namespace kestiva::server::hubcalendar {

class CalendarLoop;

inline constexpr const char* kCalendarPushScope = "hub.calendar_push";

struct CalPushRec {
  std::string Provider;  // the calendar API's name: "google", "graph"
  std::string CalendarID;
  std::string ID;  // "ks-..." for Google; the subscription id Graph gave
  std::string ResourceID;
  std::string SecretHash;  // hashSecret of the channel's secret
  TimePoint ExpiresAt{};
  TimePoint CreatedAt{};
  std::string NotifyURL;
};

struct CalPushDoc {
  std::vector<CalPushRec> Channels;
  std::string State;  // "ok", "partial", "failed", "" when no calendar wants one
  std::string LastError;
  TimePoint CheckedAt{};
};

std::string CalPushDocJSON(const CalPushDoc& doc);
// Empty, absent or unreadable text is an empty document.
CalPushDoc ParseCalPushDoc(std::string_view text);
CalPushDoc loadCalPush(db::Database& db, int64_t account_id);
// None writes the empty text; a failed write is logged only.
void saveCalPush(db::Database& db, int64_t account_id, const CalPushDoc* doc);

// Due when less than the larger of a fifth of its lifetime and 24 hours
// remains before it expires.
bool calPushDue(TimePoint now, const CalPushRec& rec);
// Lower-case hex SHA-256, 64 characters.
std::string hashSecret(std::string_view secret);
// In constant time; false whenever either side is empty.
bool secretMatches(std::string_view stored_hash, std::string_view presented);
// "ks-" and 32 random hex characters.
std::string newChannelID();
// 24 random bytes as 48 hex characters.
std::string newClientState();
// 7 days for Google, 70 hours for Graph.
Duration calPushLifetime(const std::string& api_name);

struct CalendarPushRoute {
  std::string userID;
  int64_t accountID = 0;
  std::string provider;
  std::string calendarID;
  std::string resourceID;
  std::string secretHash;
};

// The hub's switch, public address and routing index; one per engine.
class CalendarPushRouter {
 public:
  // Once at start-up with the hub's public address through its relay.
  // `env_switch` is KESTIVA_CALENDAR_PUSH's value: "0", "no", "off" and
  // "false" (any case, spaces around) turn push off.
  void Enable(std::string_view base, std::string_view env_switch);
  // Without a trailing "/"; empty: push is off.
  std::string base() const;
  // The base and "/gcal/notify" for Google, "/graph/notify" for the rest;
  // empty when push is off.
  std::string notifyURL(const std::string& api_name) const;

  void index(const std::string& user_id, int64_t account_id, const CalPushRec& rec);
  void unindex(const std::string& provider, const std::string& channel_id);
  std::optional<CalendarPushRoute> route(const std::string& provider, const std::string& channel_id) const;
  // Whether a channel of any provider has this id.
  bool known(const std::string& channel_id) const;

 private:
  mutable std::mutex mu_;  // guards base_ and idx_; taken after a loop's lock, never before
  std::string base_;
  std::map<std::string, CalendarPushRoute> idx_;
};

struct CalendarPushWanted {
  std::vector<calendarapi::Calendar> calendars;
  // False: the account's calendar sync is not healthy; its channels are
  // left as they are.
  bool ok = false;
};
// The synced calendars, in sync order, whose events the account may read
// and whose last sync is not "busy", "error" or "needs_reconsent".
Result<CalendarPushWanted> calendarPushWanted(db::Database& db, int64_t account_id);

// The account's push as its status shows it ("calendarPush").
struct CalendarPushStatus {
  std::string mechanism;  // "google_channels", "graph_subscriptions"
  std::string state;      // "ok", "partial", "failed", "pending", "expired"
  int calendars = 0;      // channels not yet expired
  std::optional<TimePoint> expiresAt;
  std::string lastError;
};
nlohmann::json CalendarPushStatusJSON(const CalendarPushStatus& s);

// A provider's notice, routed to the user's loop: `loopOf` gives the
// loaded user's loop or null (it never loads a user). Whether the notice
// was accepted; only a notice of a known channel with its secret (and for
// Google its resource id) queues anything.
using CalendarLoopOf = std::function<std::shared_ptr<CalendarLoop>(const std::string& user_id)>;
bool OnGoogleCalendarNotice(CalendarPushRouter& router, const CalendarLoopOf& loopOf, const std::string& channel_id,
                            const std::string& token, const std::string& resource_id,
                            const std::string& resource_state);
struct GraphCalendarNoticeResult {
  bool calendar = false;  // a calendar subscription: not the mail's
  bool handled = false;
};
GraphCalendarNoticeResult OnGraphCalendarNotice(CalendarPushRouter& router, const CalendarLoopOf& loopOf,
                                                const std::string& subscription_id, const std::string& client_state,
                                                const std::string& lifecycle_event);

}  // namespace kestiva::server::hubcalendar
