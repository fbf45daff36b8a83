// The engine's side of calendar push: switching it on with the hub's
// public address, the providers' notices as the notify routes hand them
// over, the renewal round, the account's "calendarPush" status and the
// stop of an account's channels. The lifecycle itself runs in each user's
// calendar loop (server/internal/hubcalendar/calendar_push.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "server/internal/api/mail_engine.h"
#include "server/internal/hubcalendar/calendar_push.h"

namespace kestiva::server::cloudsync {

class Engine;
class userSync;

// Once at start-up, only with a relay tunnel; KESTIVA_CALENDAR_PUSH "0",
// "no", "off" or "false" keeps push off.
void EnableCalendarPush(Engine& engine, const std::string& base);
// Empty: push is off.
std::string CalendarPushBase(Engine& engine);

// POST /gcal/notify with its X-Goog headers: whether the notice was
// accepted (the route answers 200 either way).
bool OnGoogleCalendarNotification(Engine& engine, const std::string& channel_id, const std::string& token,
                                  const std::string& resource_id, const std::string& resource_state);
// A Graph notice, offered here before the mail's subscriptions see it:
// `calendar` false means it is not a calendar subscription.
hubcalendar::GraphCalendarNoticeResult OnGraphCalendarNotification(Engine& engine, const api::GraphNotification& n);
// Whether the id names one of the hub's calendar channels.
bool CalendarPushKnown(Engine& engine, const std::string& channel_id);

// 90 s after start, then every 30 min until ctx ends: an ensure run of
// every account with a running mail session, one after the other.
inline constexpr Duration kCalendarPushFirstRound = std::chrono::seconds(90);
inline constexpr Duration kCalendarPushRound = std::chrono::minutes(30);
void RunCalendarPushRenewal(Engine& engine, const Context& ctx);
void renewAllCalendarPush(Engine& engine, const Context& ctx);

// The account's "calendarPush" status member, or none.
std::optional<hubcalendar::CalendarPushStatus> calendarPushStatus(const std::shared_ptr<userSync>& us,
                                                                  int64_t account_id);
// The account stops: its calendar client is taken while its credential is
// still there (before the session goes), and its channels are forgotten
// and stopped afterwards.
std::shared_ptr<calendarapi::Provider> calendarPushStopper(const std::shared_ptr<userSync>& us, int64_t account_id);
void stopCalendarPushAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                           std::shared_ptr<calendarapi::Provider> api);

}  // namespace kestiva::server::cloudsync
