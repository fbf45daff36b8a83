/*
 * Passes calendar push work between the engine, its shared calendarPush object and each user's
 * calendar loop. Notices go through calendarPush, which is given a lookup from user id to loop.
 * The renewal round instead walks the loaded users and runs ensurePush for their accounts.
 * EnableCalendarPush has to come before RunCalendarPushRenewal, which reads the base once and
 * returns if it is empty.
 */
#include "server/internal/cloudsync/calendar/calendar_push.h"

#include <cstdlib>

#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {
// The lookup keeps a plain pointer to the engine, so it must not be used after the engine is gone.
// A user who is not loaded yields a null loop.
hubcalendar::CalendarLoopOf loopsOf(Engine& engine) {
  Engine* e = &engine;
  // Only a loaded user: a notice never loads one.
  return [e](const std::string& user_id) -> std::shared_ptr<hubcalendar::CalendarLoop> {
    auto us = e->loadedUser(user_id);
    return us ? calendarOf(us) : nullptr;
  };
}
}  // namespace

void EnableCalendarPush(Engine& engine, const std::string& base) {
  const char* sw = std::getenv("KESTIVA_CALENDAR_PUSH");
  engine.calendarPush->Enable(base, sw ? sw : "");
}

std::string CalendarPushBase(Engine& engine) { return engine.calendarPush->base(); }

bool OnGoogleCalendarNotification(Engine& engine, const std::string& channel_id, const std::string& token,
                                  const std::string& resource_id, const std::string& resource_state) {
  return hubcalendar::OnGoogleCalendarNotice(*engine.calendarPush, loopsOf(engine), channel_id, token, resource_id,
                                             resource_state);
}

hubcalendar::GraphCalendarNoticeResult OnGraphCalendarNotification(Engine& engine, const api::GraphNotification& n) {
  return hubcalendar::OnGraphCalendarNotice(*engine.calendarPush, loopsOf(engine), n.SubscriptionID, n.ClientState,
                                            n.LifecycleEvent);
}

bool CalendarPushKnown(Engine& engine, const std::string& channel_id) {
  return engine.calendarPush->known(channel_id);
}

// Blocks its caller until ctx ends. The pause starts when a round is done: after one that takes 2
// minutes, the next begins 32 minutes after that one began.
void RunCalendarPushRenewal(Engine& engine, const Context& ctx) {
  if (engine.calendarPush->base().empty()) return;
  const Context c = WithClock(ctx, engine.clock());
  if (!SleepFor(c, kCalendarPushFirstRound)) return;
  do {
    renewAllCalendarPush(engine, c);
  } while (SleepFor(c, kCalendarPushRound));
}

// The accounts are copied out first so that no user's mu is held while ensurePush runs; the shared
// pointers keep the users alive meanwhile.
void renewAllCalendarPush(Engine& engine, const Context& ctx) {
  std::vector<std::pair<std::shared_ptr<userSync>, int64_t>> accounts;
  for (const auto& us : engine.loadedUsers()) {
    std::lock_guard lk(us->mu);
    for (const auto& [id, _] : us->sessions) accounts.emplace_back(us, id);
  }
  for (const auto& [us, id] : accounts) {
    if (ctx.Done()) return;
    // Each account gets its own 120 s limit and its error is dropped, so a failing account does
    // not cost the next its turn.
    auto [run, cancel] = WithTimeout(ctx, std::chrono::seconds(120));
    Ignore(calendarOf(us)->ensurePush(run, id, ""));
    cancel();
  }
}

std::optional<hubcalendar::CalendarPushStatus> calendarPushStatus(const std::shared_ptr<userSync>& us,
                                                                  int64_t account_id) {
  if (!us || !us->db) return std::nullopt;
  return calendarOf(us)->pushStatus(account_id, us->engine->clock().Now());
}

std::shared_ptr<calendarapi::Provider> calendarPushStopper(const std::shared_ptr<userSync>& us, int64_t account_id) {
  return us ? calendarOf(us)->pushStopper(account_id) : nullptr;
}

void stopCalendarPushAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                           std::shared_ptr<calendarapi::Provider> api) {
  if (!us || !us->db) return;
  calendarOf(us)->stopPushAsync(account_id, std::move(api));
}

}  // namespace kestiva::server::cloudsync
