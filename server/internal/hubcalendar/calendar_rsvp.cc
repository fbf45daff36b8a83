/*
 * Answers an invitation through the account's calendar provider and then brings the hub's own rows
 * in step. A request passes its checks in order (answer, account, provider, granted scope, stored
 * target), and any of them can end it before something is sent. A map guarded by mu_ remembers
 * sent answers for 180 s, so a repeat skips the provider call but still redoes the local writes.
 * An answer is remembered only after the provider took it, which leaves a failed one free to be
 * tried again at once.
 */
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/oauth/calendar_scopes.h"
#include "core/services/hubcalendar/calendar_api_sync.h"
#include "core/services/hubcalendar/calendar_rsvp_api.h"
#include "server/internal/hubcalendar/calendar_grid.h"
#include "server/internal/hubcalendar/calendar_loop.h"

namespace kestiva::server::hubcalendar {

namespace ca = calendarapi;
namespace hs = services::hubcalendar;
using namespace std::chrono_literals;

namespace {
constexpr Duration kRSVPGuard = 180s;

// Up to and including the last zero byte: the provider event, whatever
// the answer.
std::string eventPart(const std::string& key) { return key.substr(0, key.rfind('\0') + 1); }
}  // namespace

bool CalendarLoop::rsvpRecentlySent(const std::string& key, TimePoint now) {
  std::lock_guard lk(mu_);
  auto it = rsvpDone_.find(key);
  // The guard ends at exactly 180 s, matching the >= by which rsvpSent drops old entries.
  return it != rsvpDone_.end() && now - it->second < kRSVPGuard;
}

void CalendarLoop::rsvpSent(const std::string& key, TimePoint now) {
  std::lock_guard lk(mu_);
  const std::string event = eventPart(key);
  for (auto it = rsvpDone_.begin(); it != rsvpDone_.end();) {
    // Removes the event's entries whatever their answer, so yes, no, yes within a minute reaches
    // the provider three times. Expired entries of other events go too, which keeps the map small.
    if (it->first.rfind(event, 0) == 0 || now - it->second >= kRSVPGuard) {
      it = rsvpDone_.erase(it);
    } else {
      ++it;
    }
  }
  rsvpDone_[key] = now;
}

Result<std::vector<db::APICalendarRow>> CalendarLoop::CalendarRSVP(const Context& ctx, const std::string& address,
                                                                   const std::string& uid,
                                                                   const std::string& recurrence_id,
                                                                   const std::string& answer) {
  services::hubclient::CalendarEventWire wire;
  wire.ICalUID = uid;
  wire.Answer = answer;
  auto a = hs::RSVPWireAnswer(wire);
  if (!a) return Fail(gridError(400, "bad_request", a.error().Message()));
  auto acc = calendarGridAccount(address);
  if (!acc) return Fail(acc.error());
  if (!acc->found) return Fail(gridError(404, "not_found", "account not available"));
  // A null provider also ends here, since the cast of a null pointer is null.
  auto* responder = dynamic_cast<ca::Responder*>(acc->api.get());
  if (!responder) return Fail(gridError(422, "no_calendar_api", "this account has no calendar API"));
  const std::string scopes = host_->grantedScopes(acc->id);
  // An empty scope list means the grant is not known, so the provider is left to decide.
  if (!scopes.empty() && !oauth::HasCalendarWriteScope(scopes)) {
    auto g = classifyGridErr(ca::ErrScopeMissing, true);
    return Fail(gridError(g.Status, g.Code, g.Message));
  }
  db::Database& db = *host_->database();
  auto t = hs::ResolveRSVPTarget(db, acc->id, a->uid, recurrence_id);
  if (!t) {
    if (Is(t.error(), hs::ErrNotOnSyncedCalendar)) {
      return Fail(gridError(404, "no_api_event", "the invitation is not on a synced calendar"));
    }
    return Fail(t.error());
  }
  if (t->Source != acc->api->Name()) {
    return Fail(gridError(404, "no_api_event", "the invitation is on another calendar provider"));
  }
  const char z = '\0';
  // Zero bytes keep neighbouring fields from running together. The answer must stay last, because
  // eventPart cuts after the final zero byte.
  const std::string key = std::to_string(acc->id) + z + t->Source + z + t->CalendarID + z + t->EventID + z +
                          (t->Series ? "true" : "false") + z + a->answer;
  if (!rsvpRecentlySent(key, host_->clock().Now())) {
    auto [c, cancel] = WithTimeout(ctx, 40s);
    Error err = responder->RespondToEvent(c, t->CalendarID, t->EventID, t->Series,
                                          hs::CalendarOwnAddressList(db, acc->account), a->answer);
    cancel();
    if (err) {
      if (Is(err, ca::ErrNotAGuest)) return Fail(gridError(403, "not_allowed", "you are not a guest on this event"));
      auto g = classifyGridErr(err, true);
      return Fail(Error::WithPayload(g.Code + ": " + g.Message, g, err));
    }
    rsvpSent(key, host_->clock().Now());
  }
  std::vector<db::APICalendarRow> rows;
  // The provider already has the answer, so a failed store write is logged and the call still
  // succeeds.
  if (Error e = hs::MarkRSVPOnAPIRows(db, t->Rows, a->answer, address, &rows)) {
    Logf("cloudsync: rsvp %s answered through the provider; store write failed: %s", a->uid.c_str(),
         e.Message().c_str());
  }
  // The store outlives the call; the service only borrows it.
  std::shared_ptr<db::Database> borrowed(&db, [](db::Database*) {});
  hs::RecordCalendarSelfAnswer(borrowed, acc->id, a->uid, recurrence_id, address, a->answer,
                               std::chrono::time_point_cast<std::chrono::seconds>(host_->clock().Now()));
  afterCalendarWrite(acc->id);
  return rows;
}

}  // namespace kestiva::server::hubcalendar
