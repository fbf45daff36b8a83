// Reconnect back-off of the persistent sessions.
//
// When a session loses or cannot get its connection it waits before the next
// attempt on a fixed schedule of growing delays with ±20 % jitter (1 s, 2 s,
// 4 s, 8 s, 15 s, 30 s, 60 s, 120 s, 300 s, 900 s, the last repeating),
// raised to a server's Retry-After hint (at most 1 h). A user action or a
// push can bring the next attempt forward with Wake, though never to less
// than 30 s after the start of the previous attempt. The state is kept per
// account by the sync service (ReconnectStates), so a new session object of
// the same account continues the schedule instead of restarting it.
//
// A refused password is different from a dead network: retrying it forever
// hammers the server with bad logins and can get the account locked. The
// state counts consecutive login refusals; once kLoginRefusalsBeforePark of
// them have come in a row (each after its back-off wait), the session parks
// until the user re-authorises, as it does for a revoked OAuth token.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::services::sync {

inline constexpr Duration kBackoffSchedule[] = {
    std::chrono::seconds(1),   std::chrono::seconds(2),   std::chrono::seconds(4),  std::chrono::seconds(8),
    std::chrono::seconds(15),  std::chrono::seconds(30),  std::chrono::seconds(60), std::chrono::seconds(120),
    std::chrono::seconds(300), std::chrono::seconds(900),
};
inline constexpr Duration kBackoffCeiling = std::chrono::seconds(900);
inline constexpr Duration kRetryAfterCeiling = std::chrono::hours(1);
inline constexpr Duration kWakeMinSpacing = std::chrono::seconds(30);
inline constexpr Duration kOutageSummaryPeriod = std::chrono::minutes(15);
// Consecutive refused logins after which a password session parks.
inline constexpr int kLoginRefusalsBeforePark = 3;

// What noteFailure asks the caller to log.
enum class OutageReport { kNothing = 0, kFirstFailure = 1, kSummaryDue = 2 };

struct FailureNote {
  OutageReport report = OutageReport::kNothing;
  Duration outage{0};
  int tries = 0;
};

struct ConnectedNote {
  bool outage_ended = false;
  Duration outage{0};
  int tries = 0;
};

struct WaitOutcome {
  bool early = false;  // a wake brought the attempt forward
  bool ok = false;     // false: the context ended
};

// The wrapped cause of a session that parks after refused logins: the
// session treats Is(err, errLoginRefusedPark) like a revoked OAuth token.
extern const Error errLoginRefusedPark;  // "the mail server keeps refusing the password"
// The error a session parks with after refused logins: the refusal's own
// text (what the user sees in the status and "sync:auth_error"), matching
// errLoginRefusedPark.
Error loginRefusedPark(const Error& refusal);

// One account's reconnect schedule. All methods are safe from any thread.
class reconnectState {
 public:
  reconnectState();
  reconnectState(const reconnectState&) = delete;
  reconnectState& operator=(const reconnectState&) = delete;

  // The delay before the next attempt; advances the schedule.
  Duration nextDelay(Duration retry_after_hint);
  void resetSchedule();
  void noteTry(TimePoint now);
  // lastTry + 30 s, or the zero TimePoint when no attempt was noted.
  TimePoint earliestWakeTry() const;
  FailureNote noteFailure(TimePoint now);
  // Also resets the schedule and the count of refused logins.
  ConnectedNote noteConnected(TimePoint now);

  // Counts one more refused login; true when the session should now park
  // (the count reached kLoginRefusalsBeforePark). Any other outcome of an
  // attempt should call clearLoginRefusals.
  bool noteLoginRefused();
  void clearLoginRefusals();
  // A parked session woken by another connection's sign-in (the password
  // works there) tries once more: the first refusal parks it again.
  void allowOneLoginTry();
  int loginRefusals() const;

  // Asks a waiting session to try earlier; never blocks, coalesces.
  void Wake();
  // Drops a pending wake (a non-blocking receive); true when one was pending.
  bool DrainWake();
  bool WakePending() const;

  // Test hook: replaces the jitter's random source; answers in [0, 1).
  void SetRandom(std::function<double()> rnd);
  // The schedule's steps and ceiling multiplied by `pace` (a server's
  // retry hint is kept as it is); 1 unless a program test's switch set it
  // (see ReconnectStates::SetPace).
  void SetPace(double pace);

 private:
  friend WaitOutcome waitReconnect(const Context& ctx, Duration delay, reconnectState& state, Clock* clock);

  mutable std::mutex mu_;  // guards the fields below up to rnd_
  int step_ = 0;
  bool in_outage_ = false;
  TimePoint outage_start_{};
  int tries_ = 0;
  TimePoint last_summary_{};
  TimePoint last_try_{};
  int login_refusals_ = 0;
  double pace_ = 1.0;
  std::function<double()> rnd_;

  // The one-slot wake and the waiter's timer share this; a timer that fires
  // late holds it rather than the state.
  struct wakeCore;
  const std::shared_ptr<wakeCore> wake_;
};

// Waits `delay` on `clock` (ctx's clock when null), returning early when a
// wake arrives and the previous attempt began at least 30 s ago; a wake
// before that moves the end of the wait to that moment. ok is false when
// ctx ended.
WaitOutcome waitReconnect(const Context& ctx, Duration delay, reconnectState& state, Clock* clock = nullptr);

// "45s", "12m", "1h05m".
std::string fmtOutageDur(Duration d);
// "850ms" below 1 s, "30s" below a minute, fmtOutageDur from there.
std::string fmtNextDur(Duration d);

// The server's retry hint carried by err (retryAfterOf, or an HTTP
// Retry-After header carried as an HttpHeaders payload), 0 when none.
Duration reconnectRetryAfter(const Error& err);

// Response headers of a REST error, as the REST providers attach them
// (Error::WithPayload). Names are matched case-insensitively.
struct HttpErrorHeaders {
  std::map<std::string, std::string> headers;
};

// True for a sign-in the IMAP server refused, as the record of the try
// says: a NO to LOGIN or AUTHENTICATE, not one for its own trouble
// (UNAVAILABLE, SERVERBUG, INUSE, LIMIT), a BYE, a dropped connection or a
// cancelled context.
bool isLoginRefused(const Error& err);

// The per-account states of one sync service (one per database, so the
// hub's users never share a schedule).
class ReconnectStates {
 public:
  // The account's state, created on first use; the same object for the
  // life of this registry.
  std::shared_ptr<reconnectState> For(int64_t account_id);
  // Signals the account's wake (creating its state when it had none).
  void WakeReconnect(int64_t account_id);
  // Signals every state's wake.
  void WakeAll();
  // The pace of every state's schedule, those made before and after
  // (reconnectState::SetPace); for program tests.
  void SetPace(double pace);
  double Pace();

 private:
  std::mutex mu_;  // guards states_ and pace_
  std::map<int64_t, std::shared_ptr<reconnectState>> states_;
  double pace_ = 1.0;
};

}  // namespace kestiva::services::sync
