// The calendar side of a user's hub sync: per account, a loop that runs a
// provider calendar pass shortly after the account starts and then every 5
// minutes (Gmail without healthy push) or 15 minutes (everything else);
// the one entry through which every pass starts, with its gates (one pass
// at a time, at least 60 s apart, one delayed retry for a forced pass asked
// for too early) and the work after a pass; the change feed of provider
// rows that devices pull; and the invitation ingest after mail sync, at
// most every 10 minutes.
//
// The engine is reached only through CalendarHost, so the loop's rules are
// tested with a recording host and a fake clock.
#pragma once

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/calendarapi/calendarapi.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/provider.h"
#include "core/db/sqlite/database.h"
#include "core/services/hubclient/calendar.h"
#include "server/internal/hubcalendar/calendar_push.h"

namespace kestiva::server::hubcalendar {

// What the calendar needs of an account's stored sign-in.
struct CalendarCredential {
  std::string address;
  std::string provider;   // "gmail", "outlook", ...
  std::string authType;   // "oauth2", "password"
  std::string transport;  // "graph_api", "imap", ""
  std::string secret;     // the refresh token
};

class CalendarHost {
 public:
  virtual ~CalendarHost() = default;
  virtual db::Database* database() = 0;
  // None: the account is not running on the hub.
  virtual std::optional<CalendarCredential> credential(int64_t account_id) = 0;
  // The account's OAuth token source, shared with its mail providers so a
  // rotated refresh token is spent once.
  virtual std::shared_ptr<calendarapi::TokenSource> tokens(int64_t account_id, const CalendarCredential& cred) = 0;
  // The scopes granted to that source's token; "" when not known.
  virtual std::string grantedScopes(int64_t account_id) = 0;
  virtual void emit(const std::string& kind, const std::string& severity, const std::string& account,
                    const std::string& message, const nlohmann::json& detail) = 0;
  // Provider rows changed: the phone snapshot and the devices hear of it.
  virtual void rowsChanged() = 0;
  // Runs fn as a task of the engine (waited for at shutdown).
  virtual void spawn(std::function<void()> fn) = 0;
  virtual Clock& clock() = 0;
  // The invitation ingest pass of one account; false: no ingest here.
  virtual bool hasIngest() = 0;
  virtual Error runIngestPass(const Context& ctx, int64_t account_id) = 0;
  // The hub's push switch and routing index (calendar_push.h); none: no
  // push on this hub.
  virtual std::shared_ptr<CalendarPushRouter> pushRouter() { return nullptr; }
  // The hub user the loop belongs to, as the routing index names it.
  virtual std::string userID() { return ""; }
};

// Every wait of the loop, so tests run on a fake clock.
struct CalendarTuning {
  Duration firstDelay = std::chrono::seconds(45);
  Duration firstJitter = std::chrono::seconds(30);
  Duration gmailInterval = std::chrono::minutes(5);
  Duration otherInterval = std::chrono::minutes(15);
  Duration kickGate = std::chrono::seconds(60);
  Duration passLimit = std::chrono::minutes(5);
  Duration ingestEvery = std::chrono::minutes(10);
  Duration ingestLimit = std::chrono::minutes(10);
  // Push channels: a notice's pass waits for others of the same moment; a
  // pass that finds a sync running tries again; the limits of an ensure
  // run, a push pass and stopping an account's channels.
  Duration pushDebounce = std::chrono::milliseconds(1500);
  Duration pushRetry = std::chrono::seconds(3);
  Duration pushEnsureLimit = std::chrono::seconds(120);
  Duration pushPassLimit = std::chrono::seconds(120);
  Duration pushStopLimit = std::chrono::seconds(30);
  uint64_t seed = 0;  // 0: a random seed
};

struct CalendarFeedPage {
  std::vector<db::APICalendarRow> rows;
  int64_t next = 0;
  bool more = false;
  bool found = false;
};

// The client of a credential: Google for Gmail, Graph for Outlook on the
// Graph transport, none otherwise.
using CalendarProviderFactory = std::function<std::shared_ptr<calendarapi::Provider>(
    std::shared_ptr<calendarapi::TokenSource> tokens, const CalendarCredential& cred)>;
std::shared_ptr<calendarapi::Provider> DefaultCalendarProvider(std::shared_ptr<calendarapi::TokenSource> tokens,
                                                               const CalendarCredential& cred);

// One user's calendar work; held by a shared_ptr (timers hold weak ones).
class CalendarLoop : public std::enable_shared_from_this<CalendarLoop> {
 public:
  static std::shared_ptr<CalendarLoop> Make(CalendarHost* host, CalendarTuning tuning = {});
  // The loop keeps the host alive.
  static std::shared_ptr<CalendarLoop> Make(std::shared_ptr<CalendarHost> host, CalendarTuning tuning = {});

  CalendarProviderFactory providerFactory = DefaultCalendarProvider;

  // Until ctx ends (the account session's context); at once for an
  // account without a calendar client.
  void runLoop(const Context& ctx, int64_t account_id);
  Duration intervalOf(int64_t account_id);
  // The loop's waits: 45 s plus up to 30 s before the first pass, then the
  // interval plus up to a fifth of it.
  Duration firstWait();
  // Whether the account's credential has a calendar client (builds none).
  bool hasClient(int64_t account_id);
  Duration nextWait(int64_t account_id);
  // The pass runs in the background.
  void kick(int64_t account_id, bool force);
  void kickIngest(int64_t account_id);
  // The invitation pass of the account now, on the caller's thread and
  // past the gate (what a kick runs in the background).
  Error runIngest(const Context& ctx, int64_t account_id);

  Result<CalendarFeedPage> changes(const std::string& address, int64_t cursor, int limit);
  int64_t head(const std::string& address);

  // The per-account running flag, shared with the push passes: false when
  // a pass of the account is under way.
  bool claim(int64_t account_id);
  void release(int64_t account_id);
  // ---- Push channels (calendar_push_run.cc); nothing while the hub's
  // push is off.
  // Opens, renews, replaces and stops the account's channels; `forced`
  // names a channel to renew even when it is not due. One run per account
  // at a time: a second caller returns at once.
  Error ensurePush(const Context& ctx, int64_t account_id, const std::string& forced);
  void ensurePushAsync(int64_t account_id, const std::string& forced);
  // A notice asked for the calendar: one pass after the debounce serves
  // every calendar asked for meanwhile.
  void queuePushPass(int64_t account_id, const std::string& calendar_id);
  void runPushPasses(int64_t account_id);
  // The stored document says "ok", its run is at most 2 hours old, and
  // every stored channel is still alive.
  bool pushHealthy(int64_t account_id, TimePoint now);
  std::optional<CalendarPushStatus> pushStatus(int64_t account_id, TimePoint now);
  // The account stops: its calendar client while its credential is still
  // here, then its channels forgotten and stopped at the provider in the
  // background.
  std::shared_ptr<calendarapi::Provider> pushStopper(int64_t account_id);
  void stopPushAsync(int64_t account_id, std::shared_ptr<calendarapi::Provider> api);
  // Graph removed a subscription: its record leaves the document.
  void forgetPushChannel(int64_t account_id, const std::string& provider, const std::string& channel_id);

  // The provider rotated the refresh token during a refresh: the token
  // source is the same, so the next kick is not forced.
  void noteRotation(int64_t account_id, const std::string& old_secret, const std::string& new_secret);

  // ---- The calendar grid for devices (calendar_grid.cc); failures are
  // CalendarGridError where devices are told why.
  // False: not an account of the user.
  Result<bool> CalendarList(const std::string& address, services::hubclient::CalendarListWire* out);
  Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(const Context& ctx,
                                                                            const std::string& address,
                                                                            const std::vector<std::string>& emails,
                                                                            const std::string& from,
                                                                            const std::string& to);
  // "create", "update" or "delete"; the stored row (none after deleting an
  // event the hub never stored).
  Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(
      const Context& ctx, const std::string& address, const std::string& op, const std::string& calendar_id,
      const std::string& event_id, const std::optional<services::hubclient::CalendarEventIn>& event);
  // An answer to an invitation on a synced provider calendar, through the
  // provider; the rows it changed. The same answer within 3 minutes calls
  // the provider once (calendar_rsvp.cc).
  Result<std::vector<db::APICalendarRow>> CalendarRSVP(const Context& ctx, const std::string& address,
                                                       const std::string& uid, const std::string& recurrence_id,
                                                       const std::string& answer);

 private:
  struct gridAccount {
    bool found = false;
    int64_t id = 0;
    db::Account account;
    std::shared_ptr<calendarapi::Provider> api;  // none: no calendar API here
  };
  Result<gridAccount> calendarGridAccount(const std::string& address);
  Result<std::optional<db::APICalendarRow>> writeEventNow(
      const Context& ctx, const std::string& address, const std::string& op, const std::string& calendar_id,
      const std::string& event_id, const std::optional<services::hubclient::CalendarEventIn>& event);
  // The first create under a client key in this process: the event the
  // store keeps for the key when it is still on the calendar, otherwise a
  // new one, kept for the key.
  Result<std::optional<db::APICalendarRow>> keyedWriteNow(const Context& ctx, const std::string& address,
                                                          const std::string& client_key, const std::string& calendar_id,
                                                          const services::hubclient::CalendarEventIn& event);
  // A create under a client key: the first one goes to the provider, one
  // arriving meanwhile waits for it, later ones get its event.
  struct keyedCreate {
    std::mutex mu;  // guards done, result
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<std::optional<db::APICalendarRow>>> result;
    TimePoint at{};
  };
  void afterCalendarWrite(int64_t account_id);
  bool rsvpRecentlySent(const std::string& key, TimePoint now);
  void rsvpSent(const std::string& key, TimePoint now);

  struct calAPIState {
    bool running = false;
    bool retryArmed = false;
    std::optional<TimePoint> lastRun;
    std::string secret;
    std::shared_ptr<calendarapi::TokenSource> tokens;
    std::shared_ptr<Timer> retry;
    std::set<std::string> pushPending;
    bool pushArmed = false;
    bool pushEnsuring = false;
    std::shared_ptr<Timer> pushTimer;
  };
  struct ingestState {
    bool running = false;
    std::optional<TimePoint> lastRun;
  };

  CalendarLoop(CalendarHost* host, CalendarTuning tuning);
  Duration jitter(Duration below);
  std::shared_ptr<calendarapi::Provider> providerLocked(calAPIState& st, const CalendarCredential& cred,
                                                        std::shared_ptr<calendarapi::TokenSource> fresh);
  void pass(int64_t account_id, std::shared_ptr<calendarapi::Provider> provider, bool force,
            const std::string& address);
  void recordWriteGrant(int64_t account_id, const std::string& provider);
  // The account's calendar client, its token source (re)built as a pass's.
  std::shared_ptr<calendarapi::Provider> providerFor(int64_t account_id, const CalendarCredential& cred);
  void armPushPass(calAPIState& st, int64_t account_id, Duration after);

  std::shared_ptr<CalendarHost> owned_;
  CalendarHost* const host_;
  const CalendarTuning tuning_;
  std::mutex mu_;  // guards the maps and the random source
  std::map<int64_t, calAPIState> calAPI_;
  std::map<int64_t, ingestState> calIngest_;
  std::map<std::string, TimePoint> rsvpDone_;  // answer key -> when the provider took it
  std::map<std::string, std::shared_ptr<keyedCreate>> creates_;  // account + client key
  std::mt19937_64 rng_;
};

}  // namespace kestiva::server::hubcalendar
