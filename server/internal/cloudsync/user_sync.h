// The engine's per-user and per-account records: what the package's files
// share, and what tests and benchmarks reach through Engine::configureUser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/mailprovider/mailprovider.h"
#include "core/metasync/metasync.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/hubstore.h"

namespace kestiva::events {
class Emitter;
}
namespace kestiva::services::calendar {
class CalendarIngest;
class RSVPService;
struct AnswerChange;
}
namespace kestiva::services::content {
class ContentService;
}
namespace kestiva::services::email {
class EmailService;
}
namespace kestiva::services::ingest {
class IngestService;
}
namespace kestiva::server::hubcalendar {
class CalendarLoop;
}
namespace kestiva::services::mailbox {
class MailboxActions;
}
namespace kestiva::services::operations {
class OperationsService;
class OperationDrainer;
}  // namespace kestiva::services::operations
namespace kestiva::services::send {
class SendService;
}

namespace kestiva::server::cloudsync {

using namespace std::chrono_literals;
using services::sync::history::ArchiveBackfillResult;
using services::sync::history::HubFirstPassResult;

inline long long ll(int64_t v) { return static_cast<long long>(v); }

// Where the replay of a kind's records keeps the clock it last applied
// for each key (the hub's own records of the kind note theirs there too).
inline std::string replayClocks(const std::string& ns) { return "replay:" + ns; }

// An account's standin credential with its opened secret (a password or a
// refresh token). Opened secrets live only here, in memory.
struct credential {
  StandinCredential rec;
  std::string secret;
};

struct accountSession {
  std::shared_ptr<services::sync::PersistentSession> session;
  CancelFunc cancel;
  Context ctx;
  std::string email;
  TimePoint startedAt{};
};

// ---- First pass.

struct firstPassState {
  std::string phase;  // "running", "retrying", "stalled", "complete", "gave_up"
  int attempts = 0;
  std::string lastError;
  TimePoint nextRetryAt{};
  bool supervising = false;  // the first attempt runs before the live session
};

struct firstPassTuning {
  Duration tick = 30s;
  Duration stallAfter = 8min;
  Duration attemptBudget = 30min;
  Duration backoffMin = 30s;
  Duration backoffMax = 30min;
  Duration abandonWait = 2min;
  int stalledAfter = 3;
  int maxPartialAttempts = 5;
  int maxRetryAttempts = 8;
  Duration maxRetryTime = 6h;
};

struct firstPassOutcome {
  int folders = 0;
  int64_t messages = 0;
  Error partial;
  Error err;
  bool stalled = false;
  bool progressing = false;
  std::string note;
};

enum class verdict { kComplete = 0, kGaveUp = 1, kRetry = 2, kCancelled = 3 };

bool isCredentialDead(const Error& err);
// The mark of an account the user's devices withdrew from cloud sync
// (Engine::StopAccount), beside the hub's copy switched off: a copy that is
// only switched off (seeded so from a device's store) still syncs once its
// sign-in is here, as it always did.
Error markWithdrawn(db::Database& db, int64_t account_id, bool withdrawn);
bool withdrawnFromCloudSync(db::Database& db, const db::Account& account);
// Why the hub makes no change of the account for a device or the phone, in
// the user's words with api::ErrTriageNotServed as their cause: one of the
// user's devices withdrew it from the hub, or the hub holds no sign-in for
// it. None when the hub serves it. A change taken for such an account would
// be confirmed to whoever made it and never made, while a device can make
// it itself once signed in to the account.
Error refuseUnserved(userSync& us, const db::Account& account);
std::string firstPassErrText(const Error& err);

// ---- Slots: one holder at a time, handed back by the release action.
class oneSlot {
 public:
  // Waits until the slot is free, ctx ends, or `limit` (on ctx's clock)
  // passes; the release action and true when it got the slot.
  std::pair<std::function<void()>, bool> acquire(const Context& ctx, std::optional<Duration> limit = std::nullopt);
  bool held();

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();  // guards held_
  std::shared_ptr<std::condition_variable> cv_ = std::make_shared<std::condition_variable>();
  std::shared_ptr<bool> held_ = std::make_shared<bool>(false);
};

// ---- Watchdog.
struct writerHealth {
  db::PoolStats stats;
  bool probeBlocked = false;
};

struct scanRef {
  std::string userID;
  std::string email;
  int64_t accountID = 0;
  std::shared_ptr<services::sync::PersistentSession> session;
  TimePoint startedAt{};
  std::shared_ptr<userSync> us;
};

struct stallVerdict {
  bool stalled = false;
  std::string reason;
  std::string severity;
};
stallVerdict stallDecision(TimePoint start, Duration threshold, TimePoint now,
                           const services::sync::StatusSnapshot& status);

// ---- Body warming.
struct warmPacing {
  Duration start = 60s, batch = 10s, idle = 10min, pressure = 2min;
};

class bodyWarmer {
 public:
  int64_t accountID = 0;
  std::string email;
  std::function<Result<std::vector<std::string>>(int days, int per_folder, int limit)> list;
  std::function<Error(const std::string& id)> warm;
  std::function<bool()> underPressure;
  std::function<void(Duration)> markPressure;
  std::function<void(const std::string& kind, const std::string& severity, const std::string& message,
                     const nlohmann::json* detail)>
      emit;
  Context ctx;
  std::function<void(std::function<void()>)> spawn;
  warmPacing pacing;

  std::atomic<bool> arrivalBusy{false};
  std::atomic<int64_t> warmed{0};

  void run(const Context& ctx);
  std::pair<int, int> runPass(const Context& ctx);
  void runEagerRecent(const Context& ctx, int count);
  void kickArrival(int arrivals);
  void runArrival(const Context& ctx, int count);
  void noteErr(const Error& err);
  std::string lastErr();
  std::string state() const { return state_; }

 private:
  void logState(const std::string& state, const std::string& line);
  std::mutex errMu_;  // guards lastErr_
  std::string lastErr_;
  // The paced loop's alone.
  int noProg_ = 0;
  bool stalled_ = false;
  bool reported_ = false;
  std::string state_;
};

struct pendingCount {
  int64_t n = 0;
  TimePoint at{};
};
struct attachIndexState {
  bool running = false;
  TimePoint lastRun{};
};

// A rotated refresh token whose sealed write has not landed yet.
struct pendingRotation {
  std::string address;
  std::string base;    // the secret the store still holds
  std::string latest;  // the token the provider uses now
};

// 24 random bytes as hex: the secret a push subscription carries.
std::string newClientState();

// ---- One user's sync state.

class oauthRefresher;
Result<std::unique_ptr<mailprovider::MailProvider>> buildProvider(const std::string& secret,
                                                                  std::shared_ptr<oauthRefresher> refresher,
                                                                  const StandinCredential& rec,
                                                                  const ProviderEndpoints& ep);
std::string providerLabel(const std::string& provider);
std::string syncHealthMessage(const std::string& provider, const std::string& state);

class userSync : public std::enable_shared_from_this<userSync> {
 public:
  Engine* engine = nullptr;
  std::string userID;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<services::sync::ConnPool> pool;
  std::unique_ptr<services::sync::SyncService> svc;
  std::shared_ptr<services::ingest::IngestService> ingest;
  std::shared_ptr<services::allowlist::AllowList> allow;
  std::unique_ptr<services::sync::history::HistoryService> hist;
  std::shared_ptr<services::content::ContentService> content;
  std::shared_ptr<services::operations::OperationsService> ops;
  std::shared_ptr<services::operations::OperationDrainer> drainer;
  std::shared_ptr<events::Emitter> sink;  // the operations' event sink
  std::shared_ptr<services::send::SendService> send;  // devices' sends and triage
  // Moves of stored mail that replayed blocks and mutes make.
  std::shared_ptr<services::mailbox::MailboxActions> mailbox;
  // The phone work's reads (lists, threads, notes); made on first use
  // under mu (lumbet_users.cc).
  std::shared_ptr<services::email::EmailService> emailSvc;
  // Invitation answers of every path (the phone, the assistant): through
  // the provider calendar when it holds the invitation, else mailed; the
  // drainer undoes a mailed answer that failed for good through it.
  std::shared_ptr<services::calendar::RSVPService> rsvp;
  // The invitations read out of the user's mail: the background pass
  // after sync passes and the cards' reads on demand (calendar_api.cc,
  // made on first use under mu).
  std::shared_ptr<services::calendar::CalendarIngest> calendarIngest;

  std::mutex mu;  // guards every map below, life and lifeCancel
  Context life;
  CancelFunc lifeCancel;
  std::map<int64_t, credential> creds;
  std::map<int64_t, accountSession> sessions;
  std::map<int64_t, std::string> backfillErr;
  // A running walk or retry loop: its context and a token that tells it
  // apart from a later one of the same account.
  struct reg {
    Context ctx;
    uint64_t token = 0;
    // Another walk was asked for while this one ran.
    bool again = false;
  };
  uint64_t nextToken = 1;
  std::map<int64_t, reg> backfillActive, archiveActive;
  std::set<int64_t> extending;
  std::map<int64_t, std::shared_ptr<oneSlot>> walkSlots, seedSlots;
  std::map<int64_t, std::shared_ptr<bodyWarmer>> warmers;
  std::map<int64_t, pendingCount> bodyPending;
  std::map<int64_t, attachIndexState> attachIndex;
  std::map<int64_t, firstPassState> firstPass;
  std::map<int64_t, reg> firstPassRetrying;
  std::map<int64_t, pendingRotation> rotations;
  // One OAuth token source per account, shared by all its providers: with
  // a provider that rotates refresh tokens, two sources holding copies of
  // one token would spend it twice, and the provider revokes the grant.
  std::map<int64_t, std::shared_ptr<oauthRefresher>> refreshers;
  std::map<int64_t, std::string> health;  // last sync-health state per account
  std::shared_ptr<hubcalendar::CalendarLoop> calendar;  // calendar_api.cc, made on first use
  bool stopped = false;

  // ---- Replacements (tests); unset: the defaults.
  std::optional<firstPassTuning> firstPassTune;
  std::function<Result<HubFirstPassResult>(const Context& ctx, int64_t account_id)> firstPassRun;
  std::function<std::pair<int64_t, int64_t>(int64_t account_id)> firstPassProgressFn;
  std::function<bool(int64_t account_id)> firstPassWindowFilledFn;
  std::function<Error(const Context& ctx, int64_t account_id, int days)> extendWindow;
  std::function<Duration(int days)> backfillPause;
  std::function<Result<ArchiveBackfillResult>(const Context& ctx, int64_t account_id)> archivePass;
  std::optional<Duration> archivePause, archiveDelay;
  std::function<Result<services::allowlist::SentAllowListResult>(const Context& ctx, int64_t account_id)>
      sentWalkPass;
  std::optional<Duration> sentWalkPause, sentWalkDelay;
  std::optional<warmPacing> warmPace;

  // Records a hub event for this user.
  void emit(const std::string& kind, const std::string& severity, const std::string& account,
            const std::string& message, const nlohmann::json* detail = nullptr);
  std::vector<uint8_t> dek();
  // Runs fn with the user's data key, wiped afterwards; not at all without
  // a 32-byte key.
  void withDEK(const std::function<void(std::string_view key)>& fn);
  std::string accountEmail(int64_t account_id);
  void spawn(std::function<void()> fn);
  // A read, flag or folder change the hub makes of a message itself (the
  // phone's, its passes', its replays'): its clock, later than any change
  // of that field applied here, recorded as applied and published as the
  // field's record, so that a device's change made before it loses here
  // and on every device, and a later one wins. "" for other kinds and a
  // message without a Message-ID.
  std::string recordOwnChange(const db::EmailDB& email, const std::string& ns, const std::string& payload,
                              bool deleted);
  // The same for a snooze the hub gives a message itself (one it moved
  // with its conversation, one its thread extension reached): published as
  // the message's "email_snooze" record, so every device holds it too.
  std::string recordOwnSnooze(const db::EmailDB& email, const std::string& payload);
  // What both publish: the record of kind `ns`, its clock recorded as
  // applied.
  std::string publishOwnRecord(const db::EmailDB& email, const std::string& ns, const std::string& payload,
                               bool deleted);
  // An invitation's answer the hub gave (from the phone, or by its
  // assistant), took back after its reply failed for good, or put back as
  // the reply went: published as the invitation's answer record, its clock
  // noted as replayed here. One taken back is not published while a later
  // answer from a device is stored: that one stands.
  void publishCalendarAnswer(const services::calendar::AnswerChange& c);

  // ---- Accounts (account.cc).
  void runAccount(const Context& ctx, int64_t account_id, std::shared_ptr<services::sync::PersistentSession> s);
  bool firstPassThenSession(const Context& ctx, int64_t account_id,
                            const std::shared_ptr<services::sync::PersistentSession>& s);
  Result<db::Account> ensureAccount(const StandinCredential& rec);
  void markSessionStarted(int64_t account_id, const std::shared_ptr<services::sync::PersistentSession>& s);
  Result<std::unique_ptr<mailprovider::MailProvider>> provide(int64_t account_id);
  void retryPendingRotation(int64_t account_id);

  // ---- First pass (firstpass.cc).
  std::pair<bool, bool> firstPassFirstAttempt(const Context& ctx, int64_t account_id);
  firstPassOutcome firstPassAttempt(const Context& ctx, int64_t account_id, const firstPassTuning& t);
  // The same, the run's task calling `release` when the run really ends.
  firstPassOutcome firstPassAttemptHolding(const Context& ctx, int64_t account_id, const firstPassTuning& t,
                                           std::function<void()> release);
  verdict firstPassJudge(const Context& ctx, int64_t account_id, const std::string& address, int n,
                         const firstPassOutcome& o, const firstPassTuning& t, int r, bool supervising);
  void startFirstPassRetries(const Context& ctx, int64_t account_id);
  void firstPassRetries(const Context& ctx, int64_t account_id);
  void setFirstPass(int64_t account_id, firstPassState st);
  std::optional<firstPassState> firstPassSnapshot(int64_t account_id);
  struct marker {
    std::string state;
    TimePoint at{};
    bool legacy = false;
  };
  std::optional<marker> firstPassMarker(int64_t account_id, const std::string& address);
  bool firstPassNeeded(int64_t account_id, const std::string& address);
  void writeMarker(int64_t account_id, const std::string& value, const char* what);
  void markFirstPassDone(int64_t account_id, const std::string& address);
  int64_t firstPassHubRows(int64_t account_id);
  bool firstPassWindowFilled(int64_t account_id);
  firstPassTuning tuning();
  std::pair<std::function<void()>, bool> acquireSeedSlot(const Context& ctx, int64_t account_id);
  std::shared_ptr<oneSlot> seedSlot(int64_t account_id);

  // ---- History walks (backfill.cc).
  void backfill(const Context& ctx, int64_t account_id);
  void archiveBackfill(const Context& ctx, int64_t account_id);
  void sentAllowListBackfill(const Context& ctx, int64_t account_id);
  void healImbox(int64_t account_id);
  bool windowReached(int64_t account_id, int days);
  Error runExtendWindow(const Context& ctx, int64_t account_id, int days);
  std::pair<std::function<void()>, bool> acquireWalkSlot(const Context& ctx, int64_t account_id);
  // 0 when another walk of the account is alive, else the claim's token.
  uint64_t claimWalker(std::map<int64_t, reg>& registry, const Context& ctx, int64_t account_id);
  // True when another walk was asked for while this one ran: what changed
  // meanwhile (a deepened ceiling) may need one.
  bool endWalker(std::map<int64_t, reg>& registry, uint64_t token, int64_t account_id);
  void setBackfillErr(int64_t account_id, const std::string& text);
  void setExtending(int64_t account_id, bool on);
  bool accountSeeding(int64_t account_id);
  bool anySeeding();
  void nudgeBackfill(int64_t account_id);
  // (done, capped at the envelope ceiling)
  std::pair<bool, bool> backfillDone(const db::Account& account);
  void kickAttachmentIndex(int64_t account_id);
  void postSync(int64_t account_id);

  // ---- Body warming (warm.cc).
  void warmBodies(const Context& ctx, int64_t account_id);
  void kickBodyWarm(int64_t account_id, int arrivals);
  int64_t pendingBodies(int64_t account_id);
  std::tuple<int64_t, int64_t, std::string> bodyWarmStatus(int64_t account_id);

  // ---- Self identity (identity.cc).
  void runSelfIdentityLoop(const Context& ctx, int64_t account_id);

  // ---- Image privacy (imagebridge.cc): the body's analysis with the
  // user's and the sender's image choices.
  MailPrivacyInfo mailPrivacyRow(const std::optional<db::EmailDB>& row, const std::string& html);

  // ---- Provider push (push.cc, graphpush.cc).
  bool pushCapable(int64_t account_id);
  bool graphCapable(int64_t account_id);
  std::optional<graphSubRecord> loadGraphSub(int64_t account_id);
  void saveGraphSub(int64_t account_id, const std::optional<graphSubRecord>& r);
};

// One user's state while it loads (the watchdog walks them too): the first caller opens the database,
// later callers wait for that open instead of opening a second handle. The
// engine's lock guards only the map, so a slow open stalls nobody else.
struct Engine::loading {
  std::mutex mu;  // guards done, us, err
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<userSync> us;
  Error err;
};

// The ladder of history windows, in days.
inline constexpr int kLadder[] = {90, 180, 365, 730, 1825, 3650};
inline constexpr int64_t kEnvelopeCeiling = 40000;
inline constexpr int kWarmWindowDays = 90;

}  // namespace kestiva::server::cloudsync
